/*
 * Drives the service runtime directly, without a blockchain executing blocks, and checks
 * deployment, status reports, lifecycle calls, error handling and endpoint pushes. The fixture
 * plays the core's part: it reports instance states, supplies execution contexts and reads the
 * endpoint channel. Status reports change the set of started services and raise a changed flag; a
 * push then sends the complete endpoint list and clears that flag. Failures come in two kinds that
 * the tests keep apart: ordinary error results, and stops, whose text is captured and compared in
 * full.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support.h"
#include "tarvel_builtin/runtime.h"
#include "tarvel_builtin_testing/toy_service.h"
#include "tarvel_core_testing/log_capture.h"
#include "tarvel_merkledb/error.h"

namespace {

using namespace tarvel_builtin_test;
using tarvel::InstanceStatus;
using tarvel_builtin::ServiceRuntime;
using tarvel_builtin_testing::BareFactory;
using tarvel_builtin_testing::Increment;
using tarvel_builtin_testing::ToyFactory;
using tarvel_builtin_testing::ToyHooks;

const tarvel::ArtifactId kToy = artifact("toy-service");
const tarvel::ArtifactId kToy2 = artifact("toy-service", "2.0.0");
const tarvel::ArtifactId kBare = artifact("bare");

// A runtime with the toy artifact in versions 1 and 2 and the bare artifact,
// initialised over a memory database, optionally with an endpoint channel.
struct Fixture {
  // Without a channel the runtime is built with an empty sender, and pushes then have nowhere to
  // go. Without factories no artifact is available at all.
  explicit Fixture(bool with_channel = true, std::size_t capacity = 8, bool with_factories = true) {
    auto builder = ServiceRuntime::builder();
    if (with_factories) {
      builder = std::move(builder)
                    .with_factory(ToyFactory(hooks))
                    .with_factory(ToyFactory(hooks, kToy2.version))
                    .with_factory(BareFactory());
    }
    std::optional<tarvel_api::EndpointSender> sender;
    if (with_channel) {
      auto [s, r] = tarvel_api::endpoint_channel(capacity);
      sender.emplace(std::move(s));
      receiver.emplace(std::move(r));
    }
    runtime = std::move(builder).build(std::move(sender));
    // Has to come before a push that covers started instances, which otherwise stops with a
    // "called before it was initialized" message.
    runtime->initialize(contexts.blockchain());
  }

  void report(const tarvel::InstanceState& state) { runtime->update_service_status(*contexts.snapshot(), state); }
  // Starting is nothing more than reporting the active status. No deployment is needed first; a
  // factory for the artifact is enough.
  void start(tarvel::InstanceId id, std::string name, const tarvel::ArtifactId& from = kToy) {
    report(instance_state(id, std::move(name), from, InstanceStatus::active()));
  }
  // "id:name:artifact" of every started instance, in ascending id.
  std::vector<std::string> started() const {
    std::vector<std::string> out;
    for (const auto& [id, instance] : runtime->started_services()) {
      out.push_back(instance.descriptor().to_string() + ":" + instance.artifact_id.to_string());
    }
    return out;
  }
  // The context names the instance "toy" whatever `id` is, with the default empty interface.
  tarvel::CallResult execute(tarvel::InstanceId id, std::uint32_t method, const std::vector<std::uint8_t>& arguments) {
    return contexts.call(tarvel::InstanceDescriptor{id, "toy"}, "", [&](tarvel::ExecutionContext& context) {
      return runtime->execute(context, method, arguments);
    });
  }
  // The prefixes of the next endpoint update, which must be queued or come.
  std::vector<std::string> next_push() {
    // Blocks until a message arrives, so a test that expects no push must use
    // `nothing_more_pushed` instead. "closed" means that the channel ended without another
    // message.
    auto message = run_sync(receiver->receive());
    std::vector<std::string> out;
    if (!message) return {"closed"};
    for (const auto& [prefix, builder] : message->endpoints) out.push_back(prefix);
    return out;
  }
  // True when nothing more was pushed: drops the runtime (the last sender).
  bool nothing_more_pushed() {
    // The order matters: while the runtime holds the sender, an empty channel would keep `receive`
    // waiting forever. Once it is gone, `receive` yields either a leftover message or the end of
    // the channel. The fixture has no runtime after this call.
    runtime.reset();
    return !run_sync(receiver->receive()).has_value();
  }

  std::shared_ptr<ToyHooks> hooks = std::make_shared<ToyHooks>();
  Contexts contexts;
  std::optional<tarvel_api::EndpointReceiver> receiver;
  // Declared last, so it is destroyed before the contexts, the hooks and the receiver.
  std::unique_ptr<ServiceRuntime> runtime;
};

// Waits for the deployment to finish and turns its result into text, "ok" on success. A stop
// passes through to the caller, which wraps the call in `stop_text`.
std::string deploy(ServiceRuntime& runtime, const tarvel::ArtifactId& id, std::vector<std::uint8_t> spec = {}) {
  return outcome(runtime.deploy_artifact(id, std::move(spec)).wait());
}

// ---- Deployment -------------------------------------------------------------

TEST(Deployment, StepsInOrder) {
  const std::string not_available = "Runtime failed to deploy artifact with id 0:missing:1.0.0, it is not listed among "
                                    "available artifacts. Available artifacts: ";
  // `predeploy` deploys the target once before the checked attempt. An empty `outcomes` selects
  // the branch that parses the list of available artifacts; otherwise the first entry is the
  // expected text.
  struct Case {
    std::string name;
    bool factories;
    bool predeploy;
    tarvel::ArtifactId target;
    std::vector<std::uint8_t> spec;
    std::vector<std::string> outcomes;  // any one of them
  };
  // The order of the checks shows in the third case: a non-empty specification is refused with an
  // error even for a deployed artifact, where an empty one would stop.
  const std::vector<Case> cases = {
      {"available", true, false, kToy, {}, {"ok"}},
      {"non-empty spec", true, false, kToy, {1}, {"runtime:0 " + std::string(tarvel_builtin::to_string(
                                                                     tarvel_builtin::ServiceRuntimeError::NonEmptySpecification))}},
      {"non-empty spec of a deployed artifact", true, true, kToy, {1},
       {"runtime:0 Cannot deploy artifact because it has non-empty specification."}},
      {"deployed again", true, true, kToy, {},
       {"stop BUG: Core requested deploy of already deployed artifact " + kToy.debug_string()}},
      {"no factories", false, false, artifact("missing"), {}, {"runtime:1 " + not_available + "None"}},
      {"not available",
       true,
       false,
       artifact("missing"),
       {},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(false, 8, c.factories);
    if (c.predeploy) {
      ASSERT_EQ(deploy(*f.runtime, c.target), "ok");
    }
    // Created after the predeployment, so that its trace record does not count towards the checked
    // attempt.
    tarvel_core_testing::LogCapture capture("tarvel_builtin::runtime", spdlog::level::trace);
    std::string result;
    // `result` stays empty if the deployment stops, and the next line then replaces it with the
    // stop text. This lets one expected string cover success, error and stop.
    const std::string stop = stop_text([&] { result = deploy(*f.runtime, c.target, c.spec); });
    if (stop != "no stop") result = "stop " + stop;
    if (c.outcomes.empty()) {
      // Three factories in the map's order: check the list as a set.
      ASSERT_TRUE(result.starts_with("runtime:1 " + not_available)) << result;
      std::vector<std::string> ids;
      std::string list = result.substr(("runtime:1 " + not_available).size());
      // Splits the list at ", ". For "0:bare:1.0.0, 0:toy-service:1.0.0" the comma is at 12, so
      // the first id is characters 0 to 11 and the next search starts at 14. With no further
      // comma, `substr` takes the rest and `npos` ends the loop.
      for (std::size_t at = 0; at != std::string::npos;) {
        const auto comma = list.find(", ", at);
        ids.push_back(list.substr(at, comma == std::string::npos ? comma : comma - at));
        at = comma == std::string::npos ? comma : comma + 2;
      }
      std::sort(ids.begin(), ids.end());
      EXPECT_EQ(ids, (std::vector<std::string>{"0:bare:1.0.0", "0:toy-service:1.0.0", "0:toy-service:2.0.0"}));
      continue;
    }
    EXPECT_EQ(result, c.outcomes[0]);
    // A refused attempt must not change the state: the artifact counts as deployed only if it was
    // before or if this attempt succeeded.
    EXPECT_EQ(f.runtime->is_artifact_deployed(c.target), c.predeploy || result == "ok");
    // Success leaves exactly one trace record, and a refusal or a stop leaves none.
    EXPECT_EQ(capture.texts("trace"),
              result == "ok" ? std::vector<std::string>{"Deployed artifact: " + c.target.to_string()}
                             : std::vector<std::string>{});
  }
}

TEST(Deployment, UnloadThenDeployAgainAndBuildMetadata) {
  Fixture f(false);
  EXPECT_EQ(deploy(*f.runtime, artifact("toy-service", "1.0.0+first")), "ok");
  EXPECT_TRUE(f.runtime->is_artifact_deployed(kToy)) << "build metadata names the same artifact";
  EXPECT_EQ(stop_text([&] { deploy(*f.runtime, kToy); }),
            "BUG: Core requested deploy of already deployed artifact " + kToy.debug_string());
  // Unloading ignores build metadata too: "+other" removes the artifact that was deployed as
  // "+first".
  f.runtime->unload_artifact(artifact("toy-service", "1.0.0+other"));
  EXPECT_FALSE(f.runtime->is_artifact_deployed(kToy));
  EXPECT_EQ(deploy(*f.runtime, kToy), "ok") << "the factory stays available";
  EXPECT_TRUE(f.runtime->is_supported(tarvel::RuntimeCapability::FreezingServices));
}

// ---- Status reports -----------------------------------------------------------

TEST(StatusReports, StartKeepReplaceOrRemove) {
  // The instance still belongs to version 1 while its data moves to version 2, so the runtime is
  // expected to start the version 1 object.
  const auto migrating = InstanceStatus::migrating(tarvel::InstanceMigration{kToy2, kToy2.version, std::nullopt});
  // `before` holds reports made ahead of the checked one. `same_object` tells whether the service
  // object must survive the report, which the descriptor and artifact id alone would not reveal.
  struct Case {
    std::string name;
    std::vector<tarvel::InstanceState> before;
    tarvel::InstanceState report;
    std::vector<std::string> started;
    bool changed;
    bool same_object;
  };
  // Every state concerns instance 7 "toy"; only the artifact, the status and the data version
  // vary.
  const auto state = [](const tarvel::ArtifactId& from, InstanceStatus status,
                        std::optional<tarvel::Version> data_version = std::nullopt) {
    return instance_state(7, "toy", from, std::move(status), std::move(data_version));
  };
  const std::string toy1 = "7:toy:0:toy-service:1.0.0";
  // Active, frozen and migrating all keep a service object, so moving between active and frozen is
  // no change. A data version ahead of the artifact, here 2.0.0 against 1.0.0, removes the object
  // although the status is active.
  const std::vector<Case> cases = {
      {"active starts", {}, state(kToy, InstanceStatus::active()), {toy1}, true, false},
      {"frozen starts", {}, state(kToy, InstanceStatus::frozen()), {toy1}, true, false},
      {"migrating starts", {}, state(kToy, migrating), {toy1}, true, false},
      {"frozen keeps", {state(kToy, InstanceStatus::active())}, state(kToy, InstanceStatus::frozen()), {toy1}, false,
       true},
      {"repeated active", {state(kToy, InstanceStatus::active())}, state(kToy, InstanceStatus::active()), {toy1},
       false, true},
      {"build metadata alone", {state(kToy, InstanceStatus::active())},
       state(artifact("toy-service", "1.0.0+b"), InstanceStatus::active()), {toy1}, false, true},
      {"stopped removes", {state(kToy, InstanceStatus::active())}, state(kToy, InstanceStatus::stopped()), {}, true,
       false},
      {"stopped of an instance never started", {}, state(kToy, InstanceStatus::stopped()), {}, false, false},
      {"newer version replaces", {state(kToy, InstanceStatus::active())}, state(kToy2, InstanceStatus::active()),
       {"7:toy:0:toy-service:2.0.0"}, true, false},
      {"data version removes", {state(kToy, InstanceStatus::active())},
       state(kToy, InstanceStatus::active(), kToy2.version), {}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(false);
    for (const auto& before : c.before) f.report(before);
    // Remembers the object's address before the report. It is null when nothing was started, so a
    // newly started object always differs from it.
    const tarvel_builtin::Service* object =
        f.runtime->started_services().empty() ? nullptr : f.runtime->started_services().begin()->second.service.get();
    // Clears the flag raised by the `before` reports; otherwise the check of `c.changed` could not
    // tell which report set it.
    f.runtime->push_api_changes();
    ASSERT_FALSE(f.runtime->changed_services_since_last_block());
    f.report(c.report);
    EXPECT_EQ(f.started(), c.started);
    EXPECT_EQ(f.runtime->changed_services_since_last_block(), c.changed);
    // With no started service, `begin()` would be the end iterator and must not be dereferenced.
    if (!c.started.empty()) {
      EXPECT_EQ(f.runtime->started_services().begin()->second.service.get() == object, c.same_object);
    }
  }
}

TEST(StatusReports, Stops) {
  Fixture f(false);
  f.start(7, "toy");
  // An artifact with another name can't take over a running instance, unlike the newer version of
  // the same artifact in the test above.
  EXPECT_EQ(stop_text([&] { f.report(instance_state(7, "toy", kBare, InstanceStatus::active())); }),
            "BUG: Requested artifact 0:bare:1.0.0 does not match the artifact 0:toy-service:1.0.0 of the running "
            "service 7:toy; either the core's service lifecycle workflow or the version of the service runtime is "
            "wrong");
  EXPECT_EQ(stop_text([&] { f.report(instance_state(7, "toy", kToy, std::nullopt)); }),
            "BUG: Removing the status of service 7:toy is not supported by the service runtime");
  // Instance 8 was never started, so the report has to create it, and no factory exists for the
  // missing artifact.
  EXPECT_EQ(stop_text([&] { f.report(instance_state(8, "other", artifact("missing"), InstanceStatus::active())); }),
            "BUG: Attempt to create a new service instance failed; within `instantiate_adding_service` we were able "
            "to create a new instance, but now we are not.");
}

// ---- Lifecycle calls and the guard ---------------------------------------------

TEST(Lifecycle, AddingAndResumingUseFreshOrStartedObjects) {
  Fixture f(false);
  const tarvel::InstanceDescriptor toy{7, "toy"};
  // The argument byte 0xab reappears as "ab" in the journal, which shows that it reaches the
  // service's initialisation.
  const auto add = [&](const tarvel::ArtifactId& from) {
    return outcome(f.contexts.call(toy, "", [&](tarvel::ExecutionContext& context) {
      return f.runtime->initiate_adding_service(context, from, {0xab});
    }));
  };
  const auto resume = [&](const tarvel::ArtifactId& from) {
    return outcome(f.contexts.call(toy, "", [&](tarvel::ExecutionContext& context) {
      return f.runtime->initiate_resuming_service(context, from, {});
    }));
  };
  EXPECT_EQ(add(kToy), "ok");
  EXPECT_TRUE(f.runtime->started_services().empty()) << "adding starts nothing";
  EXPECT_EQ(resume(kToy), "ok") << "a fresh object resumes";
  EXPECT_TRUE(f.runtime->started_services().empty());
  f.start(7, "toy");
  EXPECT_EQ(resume(kToy), "ok") << "the started object resumes";
  // The running object belongs to 1.0.0, so resuming with 2.0.0 needs a new one. The list of
  // started services stays at 1.0.0, because only a status report changes it.
  EXPECT_EQ(resume(kToy2), "ok") << "an upgrade resumes a fresh object";
  EXPECT_EQ(f.started(), std::vector<std::string>{"7:toy:0:toy-service:1.0.0"});
  // One initialisation and three resumes. The journal line is the same for a fresh and a started
  // object, so it shows the calls but not which object took them.
  EXPECT_EQ(f.hooks->journal->events(),
            (std::vector<std::string>{"initialize 7:toy ab", "resume 7:toy", "resume 7:toy", "resume 7:toy"}));

  const std::string missing = "BUG: Core requested service instance start (toy) of not deployed artifact 0:missing:1.0.0";
  EXPECT_EQ(stop_text([&] { add(artifact("missing")); }), missing);
  // Removes the started object first, so that the resume below has to create one and meets the
  // missing artifact.
  f.runtime->update_service_status(*f.contexts.snapshot(),
                                   instance_state(7, "toy", kToy, InstanceStatus::stopped()));
  EXPECT_EQ(stop_text([&] { resume(artifact("missing")); }), missing);
}

TEST(Guard, ExceptionsFailOnlyTheCall) {
  Fixture f(false);
  f.start(7, "toy");
  struct Case {
    std::string argument;
    std::string outcome;
  };
  // Whatever the service throws becomes an "unexpected" error with the exception's text; the last
  // case has no text to carry over.
  const std::vector<Case> cases = {
      {"runtime_error:x", "unexpected x"},
      {"panic:x", "unexpected x"},
      {"int", "unexpected "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argument);
    EXPECT_EQ(outcome(f.execute(7, 1, bytes(c.argument))), c.outcome);
    // A fresh call after each failure shows that the instance stays started and usable.
    EXPECT_EQ(outcome(f.execute(7, 0, tarvel_merkledb::to_bytes(Increment{1}))), "ok") << "the next call works";
  }
  // A storage error is the exception to the rule: it passes through `execute` to the caller
  // instead of becoming a call result.
  EXPECT_THROW(f.execute(7, 1, bytes("storage:disk")), tarvel_merkledb::StorageError);
}

TEST(Guard, StopsOfUnknownInstancesAndArtifacts) {
  Fixture f(false);
  const tarvel::InstanceDescriptor ghost{9, "ghost"};
  // Runs `body` in the context of instance 9, which was never started, and returns the stop text.
  // The call's own result is dropped.
  const auto in_context = [&](auto body) {
    return stop_text([&] { f.contexts.call(ghost, "", [&](tarvel::ExecutionContext& context) { return body(context); }); });
  };
  EXPECT_EQ(in_context([&](tarvel::ExecutionContext& c) { return f.runtime->execute(c, 0, {}); }),
            "BUG: an attempt to execute transaction of unknown service.");
  EXPECT_EQ(in_context([&](tarvel::ExecutionContext& c) { return f.runtime->before_transactions(c); }),
            "`before_transactions` called with non-existing `instance_id`");
  EXPECT_EQ(in_context([&](tarvel::ExecutionContext& c) { return f.runtime->after_transactions(c); }),
            "`after_transactions` called with non-existing `instance_id`");
  EXPECT_EQ(stop_text([&] { (void)f.runtime->migrate(artifact("missing"), kToy.version); }),
            "BUG: `migrate` call to a non-existing artifact " + artifact("missing").debug_string());
  // This artifact exists, so the refusal is an ordinary error value and not a stop.
  const auto refused = f.runtime->migrate(kToy2, kToy.version);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "Data migrations are not supported by the artifact");
}

// ---- Pushes --------------------------------------------------------------------

TEST(Pushes, CompleteListsOnlyWhenChanged) {
  Fixture f;
  f.runtime->on_resume();
  EXPECT_EQ(f.next_push(), std::vector<std::string>{"runtimes/builtin"}) << "the first push always sends";
  // Nothing changed since the first push, so this one sends no message. The next `next_push` would
  // otherwise return "runtimes/builtin" alone.
  f.runtime->push_api_changes();
  f.start(7, "toy");
  f.start(3, "three");
  // Replaces the default "services/<name>" prefix. Both services share the hooks, so the same path
  // appears twice, once for each.
  f.hooks->root_path = "toy-root";
  f.runtime->push_api_changes();
  EXPECT_EQ(f.next_push(), (std::vector<std::string>{"toy-root", "toy-root", "runtimes/builtin"}));
  f.hooks->root_path.reset();
  f.report(instance_state(7, "toy", kToy, InstanceStatus::stopped()));
  f.runtime->push_api_changes();
  EXPECT_EQ(f.next_push(), (std::vector<std::string>{"services/three", "runtimes/builtin"}));
  // Ids 1 and 5 lie on either side of the running 3, so the expected list shows the order by id
  // and not by start.
  f.start(1, "one");
  f.start(5, "five");
  f.runtime->push_api_changes();
  EXPECT_EQ(f.next_push(), (std::vector<std::string>{"services/one", "services/three", "services/five",
                                                     "runtimes/builtin"}));
  // Every push that sends wires all started services again, not just the new ones: first 3 and 7,
  // then 3 alone, then 1, 3 and 5.
  EXPECT_EQ(f.hooks->journal->events(),
            (std::vector<std::string>{"wire_api 3:three", "wire_api 7:toy", "wire_api 3:three", "wire_api 1:one",
                                      "wire_api 3:three", "wire_api 5:five"}));
  f.runtime->push_api_changes();
  EXPECT_TRUE(f.nothing_more_pushed());
}

TEST(Pushes, FlagClearsWithoutAChannel) {
  for (const bool closed : {false, true}) {
    SCOPED_TRACE(closed ? "closed channel" : "no channel");
    // `closed` also decides whether a channel exists: true builds one and then drops its receiver,
    // false builds none.
    Fixture f(closed);
    if (closed) f.receiver.reset();
    f.start(7, "toy");
    ASSERT_TRUE(f.runtime->changed_services_since_last_block());
    // The flag clears even though no one can receive the list, so a push without a reader neither
    // blocks nor stays pending.
    f.runtime->push_api_changes();
    EXPECT_FALSE(f.runtime->changed_services_since_last_block());
  }
}

TEST(Pushes, FullChannelMakesThePushWait) {
  Fixture f(true, 1);
  f.runtime->push_api_changes();  // fills the channel
  f.start(7, "toy");
  // Needs its own thread: the push waits for room in the channel, and this thread is the one that
  // makes room by receiving.
  std::thread committer([&] { f.runtime->push_api_changes(); });
  std::vector<std::vector<std::string>> received;
  // The outcome does not depend on which thread is faster, because the first message is already
  // queued and the second can only follow it.
  run_sync([&]() -> boost::asio::awaitable<void> {
    for (int i = 0; i < 2; ++i) {
      auto message = co_await f.receiver->receive();
      std::vector<std::string> prefixes;
      for (const auto& [prefix, builder] : message->endpoints) prefixes.push_back(prefix);
      received.push_back(prefixes);
    }
  }());
  // The flag is read below without a lock, so the pushing thread must have ended first.
  committer.join();
  EXPECT_EQ(received, (std::vector<std::vector<std::string>>{{"runtimes/builtin"},
                                                             {"services/toy", "runtimes/builtin"}}));
  EXPECT_FALSE(f.runtime->changed_services_since_last_block());
}

TEST(Pushes, InstancesNeedTheBlockchain) {
  auto runtime = ServiceRuntime::builder().with_factory(ToyFactory()).build(std::nullopt);
  // A status report works before `initialize`, since creating the service object does not use the
  // blockchain. The push that follows does need it.
  runtime->update_service_status(*tarvel_merkledb_testing::MemoryDatabase().snapshot(),
                                 instance_state(7, "toy", kToy, InstanceStatus::active()));
  EXPECT_EQ(stop_text([&] { runtime->push_api_changes(); }),
            "BUG: Service runtime method called before it was initialized");
  EXPECT_TRUE(runtime->debug_string().starts_with("ServiceRuntime { blockchain: None, api_notifier: None, "));
}

}  // namespace
