/*
 * Pins how an execution error is built, extended and shown: its short message, debug text, JSON,
 * protobuf and binary forms, and its creation from a caught exception. Several tests start from
 * one shared error that has been given three call sites in turn. The runtime id and the first call
 * site stay once set, while later call sites go to the backtrace. Texts are compared exactly, so a
 * change in wording, key order or the rules for leaving out empty parts fails a test.
 */
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tarvel_base/panic.h"
#include "tarvel/runtime/error.h"

namespace {

using tarvel::CallSite;
using tarvel::CallType;
using tarvel::CoreError;
using tarvel::ErrorKind;
using tarvel::ExecutionError;
using tarvel::ExecutionStatus;
using json = nlohmann::ordered_json;
using PbError = pb::tarvel::runtime::ExecutionError;

// A service:5 error "boom" that passed through three calls.
ExecutionError travelled_error() {
  // The first site, method 3 of service 100, stays in call_site. The later two are appended to the
  // backtrace, with service 5 at index 0 and service 7 at index 1.
  ExecutionError error(ErrorKind::service(5), "boom");
  error.set_call_site(CallSite::create(100, CallType::method("", 3)));
  error.set_call_site(CallSite::create(5, CallType::constructor()));
  error.set_call_site(CallSite::create(7, CallType::after_transactions()));
  return error;
}

TEST(ExecutionErrorText, CoreErrorConversion) {
  const auto error = tarvel::to_execution_error(CoreError::IncorrectInstanceId);
  EXPECT_EQ(error.kind, ErrorKind::core(7));
  EXPECT_EQ(error.message(),
            "Execution error with code `core:7` occurred: Suitable runtime for the given service instance ID is not "
            "found.");
  // ordered_json keeps insertion order, so the whole dump can be compared. Keys for an unset
  // runtime id, call site or backtrace are left out, not written as null.
  EXPECT_EQ(json(error).dump(),
            R"({"type":"core_error","description":"Suitable runtime for the given service instance ID is not found.","code":7})");
  EXPECT_EQ(tarvel::debug_string(CoreError::IncorrectInstanceId), "IncorrectInstanceId");
  EXPECT_EQ(error.kind.debug_string(), "Core { code: 7 }");
  EXPECT_EQ(tarvel::to_execution_error(tarvel::CommonError::MethodAbsent).kind, ErrorKind::common(1));
}

TEST(ExecutionErrorText, CallSitesAndRuntimes) {
  const auto error = travelled_error();
  EXPECT_EQ(error.message(), "Execution error with code `service:5` occurred in method 3 of service 100: boom");
  // The debug text leaves the call site out of its first line and lists it as entry 0, ahead of
  // the backtrace entries.
  EXPECT_EQ(error.debug_string(),
            "Execution error with code `service:5` occurred: boom\nError backtrace (most recent call first):\n"
            "   0: method 3 of service 100\n   1: constructor of service 5\n   2: after_transactions hook of service "
            "7\n");

  struct Case {
    std::optional<std::uint32_t> runtime_id;
    std::optional<CallSite> call_site;
    std::string text;
  };
  const std::string opening = "Execution error with code `service:5` occurred";
  // A call site takes precedence over a runtime id: the first row has both and shows only the
  // site. Without a site, ids 0 and 1 are named and 7 is printed as a number. An empty interface
  // gives "method 3", a named one the longer form.
  for (const auto& c : std::vector<Case>{
           {0, CallSite::create(100, CallType::method("", 3)), opening + " in method 3 of service 100: x"},
           {7, std::nullopt, opening + " in non-default runtime with id 7: x"},
           {0, std::nullopt, opening + " in Tarvel runtime: x"},
           {1, std::nullopt, opening + " in Java runtime: x"},
           {std::nullopt, CallSite::create(5, CallType::method("tarvel.Configure", 1)),
            opening + " in tarvel.Configure::(method 1) of service 5: x"},
           {std::nullopt, CallSite::create(5, CallType::resume()), opening + " in resuming routine of service 5: x"},
           {std::nullopt, CallSite::create(5, CallType::before_transactions()),
            opening + " in before_transactions hook of service 5: x"},
       }) {
    ExecutionError error(ErrorKind::service(5), "x");
    error.runtime_id = c.runtime_id;
    error.call_site = c.call_site;
    EXPECT_EQ(error.message(), c.text);
  }
  // An empty description drops the colon too, and with neither site nor runtime there is no
  // location part.
  EXPECT_EQ(ExecutionError(ErrorKind::unexpected(), "").message(), "Execution error with code `unexpected` occurred");
  EXPECT_EQ(tarvel::stack_overflow(128).description, "Maximum depth of call stack (128) has been reached.");
  EXPECT_EQ(tarvel::stack_overflow(128).kind, ErrorKind::core(8));
  EXPECT_EQ(tarvel::malformed_arguments(tarvel_proto::ConvertError("bad", tarvel_proto::ConvertError("cause"))).description,
            "Malformed arguments for calling a service interface method: bad");
}

TEST(ExecutionErrorGrowth, RuntimeIdCallSitesAndAux) {
  auto error = travelled_error();
  error.set_runtime_id(0);
  // Id 0 counts as set, so this call changes nothing. Testing for zero instead of for presence
  // would let 3 replace it.
  error.set_runtime_id(3);
  EXPECT_EQ(error.runtime_id, 0u);
  EXPECT_EQ(error.call_site->instance_id, 100u);
  ASSERT_EQ(error.backtrace.size(), 2u);

  const auto before = error;
  // Moves the description and backtrace into aux and leaves the kind, runtime id and call site.
  // The split changes error itself, hence the copy taken first.
  auto aux = error.split_aux();
  EXPECT_EQ(error.description, "");
  EXPECT_TRUE(error.backtrace.empty());
  EXPECT_EQ(error.message(), "Execution error with code `service:5` occurred in method 3 of service 100");
  auto restored = error;
  restored.recombine_with_aux(aux);
  EXPECT_EQ(restored, before);
  EXPECT_EQ(tarvel_merkledb::from_bytes<tarvel::ExecutionErrorAux>(tarvel_merkledb::to_bytes(aux)).value(), aux);
}

TEST(ExecutionErrorPanic, PayloadKinds) {
  struct Case {
    std::exception_ptr payload;
    std::string description;
  };
  // The payload's type decides the text. make_exception_ptr takes its argument by value, so the
  // literal arrives as a const char pointer. A ConvertError gives its outer message without the
  // cause, and an int, which carries no text, gives an empty description.
  for (const auto& c : std::vector<Case>{
           {std::make_exception_ptr(tarvel::Panic("stop")), "stop"},
           {std::make_exception_ptr("constant"), "constant"},
           {std::make_exception_ptr(std::string("owned")), "owned"},
           {std::make_exception_ptr(tarvel_proto::ConvertError("outer", tarvel_proto::ConvertError("inner"))),
            "outer"},
           {std::make_exception_ptr(std::runtime_error("what")), "what"},
           {std::make_exception_ptr(42), ""},
       }) {
    const auto error = ExecutionError::from_panic(c.payload);
    EXPECT_EQ(error.kind, ErrorKind::unexpected());
    EXPECT_EQ(error.description, c.description);
  }
}

// Empty states that there is no runtime id or call site, which differs from leaving the field
// unset. Reading demands one or the other, so the tests start from this message and clear a field.
PbError message_with_markers(pb::tarvel::runtime::ErrorKind kind, std::uint32_t code) {
  PbError m;
  m.kind = kind;
  m.code = code;
  m.runtime = pb::google::protobuf::Empty{};
  m.call_info = pb::google::protobuf::Empty{};
  return m;
}

TEST(ExecutionErrorProtobuf, ReadingChecksInOrder) {
  using K = pb::tarvel::runtime::ErrorKind;
  struct Case {
    PbError message;
    std::string error;
  };
  auto no_runtime = message_with_markers(K::CORE, 3);
  no_runtime.runtime = std::monostate{};
  auto no_site = message_with_markers(K::CORE, 3);
  no_site.call_info = std::monostate{};
  // Breaks three rules at once: the code is out of range, a panic code must be zero, and the
  // runtime field is unset. The range error is reported, so that check comes before the other two.
  auto range_first = message_with_markers(K::UNEXPECTED, 256);
  range_first.runtime = std::monostate{};
  for (const auto& c : std::vector<Case>{
           {message_with_markers(K::UNEXPECTED, 1), "Error code for panic should be zero"},
           {message_with_markers(K::CORE, 256), "out of range integral type conversion attempted"},
           {range_first, "out of range integral type conversion attempted"},
           {no_runtime, "No runtime info or no_runtime_id marker"},
           {no_site, "No call site info or no_call_site marker"},
       }) {
    auto read = tarvel_proto::from_pb<ExecutionError>(c.message);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().message(), c.error);
  }
  auto common = tarvel_proto::from_pb<ExecutionError>(message_with_markers(K::COMMON, 3)).value();
  EXPECT_EQ(common, ExecutionError(ErrorKind::common(3), ""));
}

TEST(ExecutionErrorProtobuf, BacktraceIsReadButNeverWritten) {
  auto error = travelled_error();
  error.set_runtime_id(0);
  const auto message = tarvel_proto::to_pb(error);
  EXPECT_TRUE(message.backtrace.empty());
  EXPECT_EQ(message.kind, pb::tarvel::runtime::ErrorKind::SERVICE);

  auto with_backtrace = message;
  // Writing drops the backtrace, so it is put back by hand to show that reading accepts one and
  // keeps its order.
  with_backtrace.backtrace = {tarvel_proto::to_pb(error.backtrace[0]), tarvel_proto::to_pb(error.backtrace[1])};
  EXPECT_EQ(tarvel_proto::from_pb<ExecutionError>(with_backtrace).value(), error);

  auto without = error;
  without.backtrace.clear();
  // The binary form loses the backtrace as well, so a stored error equals the live one only after
  // that field is cleared.
  EXPECT_EQ(tarvel_merkledb::from_bytes<ExecutionError>(tarvel_merkledb::to_bytes(error)).value(), without);

  // Every kind maps to its own protobuf number and back.
  for (auto kind : {ErrorKind::unexpected(), ErrorKind::common(1), ErrorKind::core(2), ErrorKind::runtime(3),
                    ErrorKind::service(4)}) {
    const ExecutionError e(kind, "d");
    // These errors have no runtime id or call site, so the round trip also needs to_pb to write
    // the Empty markers.
    EXPECT_EQ(tarvel_proto::from_pb<ExecutionError>(tarvel_proto::to_pb(e)).value(), e);
  }
}

TEST(ExecutionStatusTest, FormsAndJson) {
  // A default-built message reads as success, not as an error.
  EXPECT_EQ(tarvel_proto::from_pb<ExecutionStatus>({}).value(), ExecutionStatus{});
  EXPECT_EQ(json(ExecutionStatus{}).dump(), R"({"type":"success"})");
  const ExecutionStatus failed{std::unexpected(ExecutionError(ErrorKind::unexpected(), ""))};
  // An unexpected error shows no code, and its empty description is left out, so just the type
  // remains.
  EXPECT_EQ(json(failed).dump(), R"({"type":"unexpected_error"})");
  EXPECT_EQ(tarvel_proto::from_pb<ExecutionStatus>(tarvel_proto::to_pb(failed)).value(), failed);
  EXPECT_EQ(tarvel_proto::from_pb<ExecutionStatus>(tarvel_proto::to_pb(ExecutionStatus{})).value(), ExecutionStatus{});

  auto error = travelled_error();
  error.set_runtime_id(0);
  // The interface key is absent because service 100 was called with an empty interface name. The
  // constructor and hook entries carry no method_id.
  EXPECT_EQ(json(error).dump(),
            R"({"type":"service_error","description":"boom","code":5,"runtime_id":0,)"
            R"("call_site":{"instance_id":100,"call_type":"method","method_id":3},)"
            R"("backtrace":[{"instance_id":5,"call_type":"constructor"},)"
            R"({"instance_id":7,"call_type":"after_transactions"}]})");
  EXPECT_EQ(json(CallSite::create(5, CallType::method("tarvel.Configure", 1))).dump(),
            R"({"instance_id":5,"call_type":"method","interface":"tarvel.Configure","method_id":1})");
  EXPECT_EQ(json(CallSite::create(5, CallType::resume())).dump(), R"({"instance_id":5,"call_type":"resume"})");
}

}  // namespace
