/*
 * Turns migration failures into readable text, with the wording chosen by the alternative that the
 * error's variant holds.
 */
#include "tarvel/runtime/migrations.h"

namespace tarvel {

std::string InitMigrationError::message() const {
  // std::visit needs an overload for every alternative, so a new kind of error will not compile
  // until it has a text here.
  struct Visitor {
    std::string operator()(const StartTooOld& e) const {
      return "The provided start version is too far in the past; the minimum supported version is " +
             e.min_supported.to_string();
    }
    std::string operator()(const StartTooNew& e) const {
      return "The provided start version is greater than the maximum supported version (" +
             e.max_supported.to_string() + ")";
    }
    std::string operator()(const StartNotSupported& e) const { return "Start version is not supported: " + e.text; }
    std::string operator()(const Unsupported&) const { return "Data migrations are not supported by the artifact"; }
  };
  return std::visit(Visitor{}, kind);
}

std::string MigrationScriptError::message() const {
  if (const auto* storage = std::get_if<tarvel_merkledb::MigrationError>(&error)) return storage->message();
  // Expects a string whenever no storage error is held; std::get throws on any other alternative.
  return std::get<std::string>(error);
}

}  // namespace tarvel
