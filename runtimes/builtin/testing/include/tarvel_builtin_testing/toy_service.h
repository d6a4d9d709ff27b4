#pragma once
// A small service for tests of the service runtime and of what is built on
// it: a counter kept in its own data, a method that fails as its argument
// says, the configuration interface, and a journal of every hook it runs.
//
// Methods of its own interface:
//   0 `increment` (`Increment`): adds `by` to the proof entry "counter";
//     a zero `by` is refused with service error 0 "Zero increment".
//   1 `raise` (bytes): throws what the bytes name: "runtime_error:<text>",
//     "panic:<text>" (`tarvel::panic`), "int", "storage:<text>" (a
//     `StorageError`); anything else succeeds.
// Configuration interface: 0 `verify_config` and 1 `apply_config` (bytes),
// which journal the call and succeed.
//
// Journal entries: "initialize <id>:<name> <constructor hex>", "resume
// <id>:<name>", "before_transactions <id>", "after_transactions <id>",
// "verify_config <id>", "apply_config <id>", "wire_api <id>:<name>" and
// "after_commit <id>:<name> validator=<id|none> broadcaster=<yes|no>
// supervisor=<yes|no>".
// Tests share the journal and optional hooks with every instance through
// the factory's `ToyHooks`.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tarvel/helpers/semver.h"
#include "tarvel_builtin/after_commit.h"
#include "tarvel_builtin/service.h"
#include "tarvel_core_testing/test_runtime.h"
#include "tarvel_proto/convert.h"
#include "tarvel_proto/message.h"

namespace pb::tarvel_toy {

struct Increment {
  std::uint64_t by = 0;
  tarvel_proto::UnknownFields unknown_fields{};

  bool operator==(const Increment&) const = default;
  static const tarvel_proto::MessageInfo& pb_info();
};

}  // namespace pb::tarvel_toy

namespace tarvel_builtin_testing {

using tarvel_core_testing::Journal;

// The argument of `increment`.
struct Increment {
  std::uint64_t by = 0;

  pb::tarvel_toy::Increment to_pb() const { return pb::tarvel_toy::Increment{by, {}}; }
  static tarvel_proto::ConvertResult<Increment> from_pb(pb::tarvel_toy::Increment message) {
    return Increment{message.by};
  }
  bool operator==(const Increment&) const = default;
};

// What every instance made by one factory shares with the test.
struct ToyHooks {
  std::shared_ptr<Journal> journal = std::make_shared<Journal>();
  // Root path set in `wire_api`, if any.
  std::optional<std::string> root_path;
  // Run in `after_commit` after the journal entry, if set.
  std::function<void(tarvel_builtin::AfterCommitContext&)> after_commit;
  // Run in `wire_api` after the root path is set, if set: the test's routes.
  std::function<void(tarvel_builtin::ServiceApiBuilder&)> wire_api;
};

class ToyService final : public tarvel_builtin::Service {
 public:
  static constexpr tarvel::InstanceId DEFAULT_INSTANCE_ID = 7;
  static constexpr std::string_view DEFAULT_INSTANCE_NAME = "toy";

  explicit ToyService(std::shared_ptr<ToyHooks> hooks) : hooks_(std::move(hooks)) {}

  tarvel::CallResult initialize(tarvel::ExecutionContext& context, std::vector<std::uint8_t> parameters) override;
  tarvel::CallResult resume(tarvel::ExecutionContext& context, std::vector<std::uint8_t> parameters) override;
  tarvel::CallResult before_transactions(tarvel::ExecutionContext& context) override;
  tarvel::CallResult after_transactions(tarvel::ExecutionContext& context) override;
  void after_commit(tarvel_builtin::AfterCommitContext& context) override;
  void wire_api(tarvel_builtin::ServiceApiBuilder& builder) override;
  std::string debug_string() const override { return "ToyService"; }
  tarvel::CallResult call(tarvel::ExecutionContext& context, std::uint32_t method_id,
                          tarvel_crypto::ByteSpan arguments) override;

  tarvel::CallResult increment(tarvel::ExecutionContext& context, Increment argument);
  tarvel::CallResult raise(tarvel::ExecutionContext& context, std::vector<std::uint8_t> argument);
  tarvel::CallResult verify_config(tarvel::ExecutionContext& context, std::vector<std::uint8_t> argument);
  tarvel::CallResult apply_config(tarvel::ExecutionContext& context, std::vector<std::uint8_t> argument);

 private:
  void record(const std::string& event) const { hooks_->journal->record(event); }
  std::shared_ptr<ToyHooks> hooks_;
};

// The toy artifact "toy-service" (version 1.0.0 unless given), runtime 0.
class ToyFactory final : public tarvel_builtin::ServiceFactory {
 public:
  using ServiceType = ToyService;

  explicit ToyFactory(std::shared_ptr<ToyHooks> hooks = std::make_shared<ToyHooks>(),
                      tarvel::Version version = tarvel::Version{1, 0, 0, {}, {}}, std::string name = "toy-service")
      : hooks_(std::move(hooks)), version_(std::move(version)), name_(std::move(name)) {}

  tarvel::ArtifactId artifact_id() const override {
    return tarvel::ArtifactId::from_raw_parts(0, name_, version_);
  }
  // One source file, "toy.proto", including "tarvel/crypto/types.proto".
  tarvel_builtin::ArtifactProtobufSpec artifact_protobuf_spec() const override;
  std::unique_ptr<tarvel_builtin::Service> create_instance() const override {
    return std::make_unique<ToyService>(hooks_);
  }
  std::string debug_string() const override { return "ToyFactory"; }

  const std::shared_ptr<ToyHooks>& hooks() const noexcept { return hooks_; }

 private:
  std::shared_ptr<ToyHooks> hooks_;
  tarvel::Version version_;
  std::string name_;
};

// A factory without an artifact protobuf description and no interfaces: every
// call fails with common error 0 (artifact "bare", 1.0.0).
class BareFactory final : public tarvel_builtin::ServiceFactory {
 public:
  tarvel::ArtifactId artifact_id() const override {
    return tarvel::ArtifactId::from_raw_parts(0, "bare", tarvel::Version{1, 0, 0, {}, {}});
  }
  tarvel_builtin::ArtifactProtobufSpec artifact_protobuf_spec() const override { return {}; }
  std::unique_ptr<tarvel_builtin::Service> create_instance() const override;
  std::string debug_string() const override { return "BareFactory"; }
};

}  // namespace tarvel_builtin_testing
