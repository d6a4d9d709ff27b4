/*
 * Checks what happens when one service method calls another through its execution context: how
 * deep calls may nest, what the callee sees, how an error travels outward, and what a failed inner
 * call forbids afterwards. Tests install lambdas as service methods, then execute a transaction
 * that enters service 5 at method 0, from where generic_call_mut passes control on. Outcomes are
 * read from the returned result, the "log" lists on the fork and, for some failures, captured log
 * text.
 */
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dispatcher_fixture.h"
#include "tarvel/runtime/execution_context.h"

namespace {

using namespace tarvel_test;
using tarvel::CallResult;
using tarvel::CallSite;
using tarvel::CallType;
using tarvel::CoreError;
using tarvel::ExecutionContext;
using tarvel::ExecutionError;
using tarvel::InstanceDescriptor;
using tarvel::MethodDescriptor;
using ForkSchema = tarvel::Schema<mdb::Fork*>;

// Services 5 "s", 6 "t" and 4 "off" (stopped) on runtime 0, 7 "u" on
// runtime 7. Each test gives them behaviours; transactions call 5's method 0.
class NestedCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    node_.genesis({artifact(0, "a"), artifact(7, "a")},
                  {spec(5, "s", artifact(0, "a")), spec(6, "t", artifact(0, "a")), spec(4, "off", artifact(0, "a")),
                   spec(7, "u", artifact(7, "a"))});
    node_.block([](mdb::Fork& fork) {
      EXPECT_TRUE(ForkSchema(&fork).initiate_simple_service_transition(4, tarvel::InstanceStatus::stopped()));
    });
  }

  // Returns a reference, so assigning a lambda to it sets the behaviour for later calls. The
  // runtime choice mirrors the genesis specs; an instance added on another runtime needs a change
  // here too.
  TestService::CallWithArguments& method(tarvel::InstanceId id, std::uint32_t method_id) {
    return node_.service(id, id == 7 ? 7 : 0).methods[method_id];
  }

  // One transaction to 5's method 0 on a fresh fork, which is kept in
  // `fork_` for inspection.
  CallResult run() {
    // Replaces any earlier fork, so a second run in the same test sees nothing the first one
    // pushed. The loops over cases depend on that.
    fork_.emplace(node_.db->fork());
    return node_.execute(*fork_, 5, 0);
  }
  std::vector<std::uint64_t> log(const std::string& service) {
    return list_values<mdb::Fork*>(&*fork_, service, "log");
  }

  // Declared before fork_ so that it is destroyed after it: the fork comes from this node's
  // database.
  Node node_{{0, 7}};
  std::optional<mdb::Fork> fork_;
};

TEST_F(NestedCalls, DepthLimit) {
  struct Case {
    std::uint64_t deepest_call;  // the depth whose context still calls
    std::optional<ExecutionError> refused;
  };
  // Depth starts at 0, so a limit of 128 allows depths 0 to 127. With 126, depth 126 makes the
  // last call and depth 127 just returns. With 127, depth 127 calls too and is refused.
  const std::vector<Case> cases = {
      {126, std::nullopt},
      {127, core_error(CoreError::StackOverflow, "Maximum depth of call stack (128) has been reached.")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.deepest_call);
    std::optional<ExecutionError> refused;
    method(5, 0) = [&](ExecutionContext& context, tarvel_crypto::ByteSpan) -> CallResult {
      const auto depth = context.nesting_depth();
      push(context, "log", depth);
      if (depth > c.deepest_call) return {};
      auto result = context.generic_call_mut(5, MethodDescriptor{"", 0}, {});
      // Only the level whose own call was refused gets past this line. It then returns success, so
      // the levels above it see a good result.
      if (result) return result;
      refused = result.error();
      // The refusal leaves the flag alone: the caller still reads its data.
      EXPECT_EQ(list_values<mdb::Fork*>(&context.data().fork(), "s", "log").back(), depth);
      return {};
    };
    ASSERT_TRUE(run().has_value());
    EXPECT_EQ(refused, c.refused);
    const auto written = log("s");
    ASSERT_FALSE(written.empty());
    // Both cases log the depths 0 to 127, because a refused call runs no method and pushes no 128.
    EXPECT_EQ(written.size(), 128u);
    EXPECT_EQ(written.back(), 127u);
  }
}

TEST_F(NestedCalls, UnreachableCalleesLeaveTheFlagAlone) {
  struct Case {
    std::string name;
    tarvel::InstanceId callee;
  };
  const std::vector<Case> cases = {{"stopped", 4}, {"unknown", 9}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    method(4, 0) = [](ExecutionContext&, tarvel_crypto::ByteSpan) -> CallResult {
      ADD_FAILURE() << "a stopped service is never called";
      return {};
    };
    method(5, 0) = [&](ExecutionContext& context, tarvel_crypto::ByteSpan) -> CallResult {
      EXPECT_EQ(context.generic_call_mut(c.callee, MethodDescriptor{"", 0}, {}),
                std::unexpected(tarvel::to_execution_error(CoreError::IncorrectInstanceId)));
      // This push works, and the transaction succeeds, because the callee never ran. After a
      // callee that ran and failed, touching the data would end the call.
      push(context, "log", 1);
      return {};
    };
    ASSERT_TRUE(run().has_value());
    EXPECT_EQ(log("s"), std::vector<std::uint64_t>{1});
  }
}

TEST_F(NestedCalls, CalleeSeesTheCallingServiceAndTheTransaction) {
  std::optional<tarvel_crypto::Hash> top_hash;
  method(5, 0) = [&](ExecutionContext& context, tarvel_crypto::ByteSpan) -> CallResult {
    top_hash = context.transaction_hash();
    return context.generic_call_mut(6, MethodDescriptor{"tarvel.Configure", 3}, {9, 8});
  };
  method(6, 3) = [&](ExecutionContext& context, tarvel_crypto::ByteSpan arguments) -> CallResult {
    EXPECT_EQ(context.caller(), tarvel::Caller{tarvel::Caller::ServiceInstance{5}});
    EXPECT_EQ(context.instance(), (InstanceDescriptor{6, "t"}));
    EXPECT_EQ(context.interface_name(), "tarvel.Configure");
    EXPECT_EQ(context.nesting_depth(), 1u);
    EXPECT_EQ(context.transaction_hash(), top_hash);
    EXPECT_EQ(std::vector<std::uint8_t>(arguments.begin(), arguments.end()), (std::vector<std::uint8_t>{9, 8}));
    // A reborrow for another instance keeps the caller, depth and interface.
    auto other = context.reborrow(InstanceDescriptor{9, "z"});
    EXPECT_EQ(other.caller(), context.caller());
    EXPECT_EQ(other.nesting_depth(), 1u);
    EXPECT_EQ(other.interface_name(), "tarvel.Configure");
    EXPECT_EQ(other.instance(), (InstanceDescriptor{9, "z"}));
    EXPECT_EQ(other.transaction_hash(), top_hash);
    push(context, "log", 6);
    return {};
  };
  ASSERT_TRUE(run().has_value());
  // Two empty optionals compare equal, so the comparisons inside the callee would also pass with
  // no hash at all.
  EXPECT_TRUE(top_hash.has_value());
  EXPECT_EQ(log("t"), std::vector<std::uint64_t>{6});
}

TEST_F(NestedCalls, ErrorsKeepTheirFirstSiteAndGrowOutward) {
  method(5, 0) = [](ExecutionContext& context, tarvel_crypto::ByteSpan) {
    return context.generic_call_mut(6, MethodDescriptor{"a", 1}, {});
  };
  method(6, 1) = [](ExecutionContext& context, tarvel_crypto::ByteSpan) {
    return context.generic_call_mut(7, MethodDescriptor{"b", 2}, {});
  };
  method(7, 2) = [](ExecutionContext&, tarvel_crypto::ByteSpan) -> CallResult {
    return std::unexpected(service_error(4, "deep failure"));
  };
  ExecutionError expected = service_error(4, "deep failure");
  // Runtime id and call site stay those of service 7, where the error arose. Each caller it leaves
  // through is then added to the backtrace: 6's method 1 first, 5's method 0 last.
  expected.runtime_id = 7;
  expected.call_site = CallSite::create(7, CallType::method("b", 2));
  expected.backtrace = {CallSite::create(6, CallType::method("a", 1)), CallSite::create(5, CallType::method("", 0))};
  EXPECT_EQ(run(), std::unexpected(expected));
}

TEST_F(NestedCalls, SwallowedErrorFailsTheTransaction) {
  // An earlier transaction of the block stays.
  fork_.emplace(node_.db->fork());
  method(6, 0) = appends(60);
  ASSERT_TRUE(node_.execute(*fork_, 6, 0).has_value());

  method(5, 0) = [](ExecutionContext& context, tarvel_crypto::ByteSpan) -> CallResult {
    push(context, "log", 5);
    // Method 1 runs and fails, so unlike a refused call this one counts against the caller, and
    // returning {} no longer means success.
    EXPECT_FALSE(context.generic_call_mut(6, MethodDescriptor{"", 1}, {}));
    return {};
  };
  method(6, 1) = [](ExecutionContext& context, tarvel_crypto::ByteSpan) -> CallResult {
    push(context, "log", 61);
    return std::unexpected(service_error(1, "no"));
  };
  LogCapture capture;
  ExecutionError expected =
      tarvel::to_execution_error(CoreError::IncorrectCall);
  expected.runtime_id = 0;
  expected.call_site = CallSite::create(5, CallType::method("", 0));
  // run() would replace the fork and lose the 60. The trailing 1 goes with "transaction #2" in the
  // log text below; calls that omit it give #1.
  EXPECT_EQ(node_.execute(*fork_, 5, 0, 1), std::unexpected(expected));
  EXPECT_EQ(expected.description,
            "Incorrect call handler: an inner call has returned an error, but it was not propagated.");
  // The rollback covers the caller's 5 and the callee's 61 alike, leaving just the 60 from the
  // transaction before.
  EXPECT_TRUE(log("s").empty());
  EXPECT_EQ(log("t"), std::vector<std::uint64_t>{60});
  EXPECT_EQ(capture.texts("info"),
            std::vector<std::string>{"transaction #2 at Height(0) failed: " + expected.debug_string()});
}

TEST_F(NestedCalls, DataAccessAfterAFailedNestedCallStopsTheCall) {
  const std::vector<std::pair<std::string, std::function<void(ExecutionContext&)>>> accesses = {
      {"data", [](ExecutionContext& context) { (void)context.data(); }},
      {"service_data", [](ExecutionContext& context) { (void)context.service_data(); }},
      {"reborrow", [](ExecutionContext& context) { (void)context.reborrow(InstanceDescriptor{9, "z"}); }},
      {"child_context", [](ExecutionContext& context) { (void)context.child_context("", InstanceDescriptor{6, "t"}); }},
      {"a further call", [](ExecutionContext& context) { (void)context.generic_call_mut(6, MethodDescriptor{"", 0}, {}); }},
  };
  // This callee would succeed, so when "a further call" fails, the cause is the earlier error.
  method(6, 0) = appends(6);
  method(6, 1) = [](ExecutionContext&, tarvel_crypto::ByteSpan) -> CallResult {
    return std::unexpected(service_error(1, "no"));
  };
  for (const auto& [name, access] : accesses) {
    SCOPED_TRACE(name);
    method(5, 0) = [&](ExecutionContext& context, tarvel_crypto::ByteSpan) -> CallResult {
      EXPECT_FALSE(context.generic_call_mut(6, MethodDescriptor{"", 1}, {}));
      // The access itself has to end the method. If control reached the return, the error would be
      // IncorrectCall, as for a swallowed error, and not the unexpected kind checked below.
      access(context);
      return {};
    };
    LogCapture capture;
    const auto result = run();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, tarvel::ErrorKind::unexpected());
    EXPECT_EQ(result.error().description, tarvel::ACCESS_AFTER_ERROR);
    EXPECT_EQ(result.error().call_site, CallSite::create(5, CallType::method("", 0)));
    // Unexpected errors are logged at error level, while the swallowed error above went to info.
    EXPECT_EQ(capture.texts("error"), std::vector<std::string>{"transaction #1 at Height(0) resulted in unexpected "
                                                               "error: " +
                                                               result.error().debug_string()});
    EXPECT_TRUE(log("t").empty());
  }
}

}  // namespace
