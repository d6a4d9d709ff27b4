#pragma once
// Messages of "tarvel/runtime/errors.proto": execution errors and call
// results. `ExecutionError` writes its backtrace (field 8) before the members
// of its two oneof groups (4/5, then 6/7).

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tarvel_proto/message.h"
#include "tarvel_proto/well_known.h"

namespace pb::tarvel::runtime {

enum class ErrorKind : std::int32_t { UNEXPECTED = 0, CORE = 1, RUNTIME = 2, SERVICE = 3, COMMON = 4 };

struct CallSite {
  enum class Type : std::int32_t { METHOD = 0, CONSTRUCTOR = 1, BEFORE_TRANSACTIONS = 2, AFTER_TRANSACTIONS = 3, RESUME = 4 };

  Type call_type = Type::METHOD;
  std::uint32_t instance_id = 0;
  std::uint32_t method_id = 0;
  std::string interface{};
  tarvel_proto::UnknownFields unknown_fields{};

  bool operator==(const CallSite&) const = default;
  static const tarvel_proto::MessageInfo& pb_info();
};

struct ExecutionError {
  ErrorKind kind = ErrorKind::UNEXPECTED;
  std::uint32_t code = 0;
  std::string description{};
  // runtime_id or no_runtime_id.
  std::variant<std::monostate, std::uint32_t, google::protobuf::Empty> runtime{};
  // call_site or no_call_site.
  std::variant<std::monostate, CallSite, google::protobuf::Empty> call_info{};
  std::vector<CallSite> backtrace{};
  tarvel_proto::UnknownFields unknown_fields{};

  // The oneof members, by their place in the variants.
  static constexpr std::size_t RUNTIME_ID = 1, NO_RUNTIME_ID = 2;
  static constexpr std::size_t CALL_SITE = 1, NO_CALL_SITE = 2;

  bool operator==(const ExecutionError&) const = default;
  static const tarvel_proto::MessageInfo& pb_info();
};

struct ExecutionErrorAux {
  std::string description{};
  std::vector<CallSite> backtrace{};
  tarvel_proto::UnknownFields unknown_fields{};

  bool operator==(const ExecutionErrorAux&) const = default;
  static const tarvel_proto::MessageInfo& pb_info();
};

struct ExecutionStatus {
  // ok or error.
  std::variant<std::monostate, google::protobuf::Empty, ExecutionError> result{};
  tarvel_proto::UnknownFields unknown_fields{};

  static constexpr std::size_t OK = 1, ERROR = 2;

  bool operator==(const ExecutionStatus&) const = default;
  static const tarvel_proto::MessageInfo& pb_info();
};

}  // namespace pb::tarvel::runtime
