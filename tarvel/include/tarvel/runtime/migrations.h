#pragma once
// What a runtime answers when asked for a data migration: a script that a
// worker thread runs over the service's migration namespace, or a refusal.
// Scripts are run at most once, each on a thread of its own.

#include <expected>
#include <functional>
#include <string>
#include <utility>
#include <variant>

#include "tarvel/helpers/semver.h"
#include "tarvel/runtime/types.h"
#include "tarvel_merkledb/migration.h"

namespace tarvel {

// A runtime's refusal to give a migration script.
struct InitMigrationError {
  struct StartTooOld {
    Version min_supported;
    bool operator==(const StartTooOld&) const = default;
  };
  struct StartTooNew {
    Version max_supported;
    bool operator==(const StartTooNew&) const = default;
  };
  struct StartNotSupported {
    std::string text;
    bool operator==(const StartNotSupported&) const = default;
  };
  struct Unsupported {
    bool operator==(const Unsupported&) const = default;
  };

  std::variant<StartTooOld, StartTooNew, StartNotSupported, Unsupported> kind;

  std::string message() const;
  bool operator==(const InitMigrationError&) const = default;
};

// What a script works with: the storage helper of the migration namespace
// (which also tells whether the migration was aborted), the service and the
// data version the script starts from.
// The worker finishes the helper once the script has succeeded.
struct MigrationContext {
  tarvel_merkledb::MigrationHelper helper;
  InstanceSpec instance_spec;
  Version data_version;
};

// A failed script: the storage engine's migration error (aborted, or the
// merge failed), or the script's own failure text.
struct MigrationScriptError {
  std::variant<tarvel_merkledb::MigrationError, std::string> error;

  static MigrationScriptError storage(tarvel_merkledb::MigrationError error) { return {std::move(error)}; }
  static MigrationScriptError custom(std::string text) { return {std::move(text)}; }

  bool is_storage() const { return error.index() == 0; }
  // The storage error's message or the script's text.
  std::string message() const;
};

class MigrationScript {
 public:
  using Logic = std::move_only_function<std::expected<void, MigrationScriptError>(MigrationContext&)>;

  MigrationScript(std::string name, Version end_version, Logic logic)
      : name_(std::move(name)), end_version_(std::move(end_version)), logic_(std::move(logic)) {}
  MigrationScript(MigrationScript&&) noexcept = default;
  MigrationScript& operator=(MigrationScript&&) noexcept = default;
  MigrationScript(const MigrationScript&) = delete;
  MigrationScript& operator=(const MigrationScript&) = delete;

  // Names the worker thread and the log lines.
  const std::string& name() const { return name_; }
  // The data version the script produces.
  const Version& end_version() const { return end_version_; }

  // Runs the script once.
  std::expected<void, MigrationScriptError> execute(MigrationContext& context) && { return logic_(context); }

 private:
  std::string name_;
  Version end_version_;
  Logic logic_;
};

}  // namespace tarvel
