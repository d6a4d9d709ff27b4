/*
 * Exercises the boundary between the node core and a runtime, from deployment results to data
 * migration. A deployment result travels from a sender to the receiver that waits for it, while
 * follow-up work is queued in a mailbox and taken out as a list of actions. A stub runtime
 * remembers its deployed artifacts and is driven through the instance object that owns it. The
 * migration test runs a script on a helper's fork and must finish the helper before the written
 * value can be read from a snapshot.
 */
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tarvel/runtime/runtime.h"
#include "tarvel_merkledb/access/extensions.h"
#include "tarvel_merkledb_testing/memory_db.h"

namespace {
namespace runtime_interface_test {  // this file's own names, apart from the test files compiled with it

using tarvel::ArtifactId;
using tarvel::CommitAction;
using tarvel::DeployResult;
using tarvel::ErrorKind;
using tarvel::ExecutionError;
using tarvel::Receiver;

// The parse result is unwrapped without a check, so callers must pass valid text of the form
// runtime_id:name:version.
ArtifactId artifact(const char* text) { return ArtifactId::from_str(text).value(); }

TEST(OneShot, WithResultGivesTheSameResult) {
  ExecutionError error(ErrorKind::runtime(4), "no such artifact");
  // Runtime id 0 differs from no id at all, so the comparison also covers an error whose optional
  // id is filled in.
  error.set_runtime_id(0);
  EXPECT_EQ(Receiver::with_result(std::unexpected(error)).wait(), DeployResult(std::unexpected(error)));
  // Empty braces build the success value, since a deployment has nothing to return.
  EXPECT_TRUE(Receiver::with_result({}).wait().has_value());
}

TEST(OneShot, SenderOnAnotherThread) {
  {
    auto [sender, receiver] = Receiver::channel();
    // Sending consumes the sender, so the lambda owns it and must be mutable to move from its
    // capture.
    std::thread worker([s = std::move(sender)]() mutable { ASSERT_TRUE(std::move(s).send({}).has_value()); });
    EXPECT_TRUE(std::move(receiver).wait().has_value());
    worker.join();
  }
  auto [sender, receiver] = Receiver::channel();
  // The sender moves into a local that dies when the lambda returns, without sending anything. The
  // waiting side must then receive an error instead of blocking forever.
  std::thread worker([s = std::move(sender)]() mutable { auto dropped = std::move(s); });
  const auto result = std::move(receiver).wait();
  // The join comes before the assertions because a failed ASSERT leaves the function, and
  // destroying a thread that is still joinable terminates the process.
  worker.join();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(),
            ExecutionError(ErrorKind::unexpected(), "An error during waiting for deployment status occurred"));
  // The error made for a lost sender names neither a runtime nor a call site, so nothing is
  // wrongly blamed.
  EXPECT_EQ(result.error().runtime_id, std::nullopt);
  EXPECT_EQ(result.error().call_site, std::nullopt);
}

TEST(MailboxTest, ActionsComeOutInPushOrder) {
  tarvel::Mailbox mailbox;
  int calls = 0;
  for (const char* text : {"0:first:1.0.0", "1:second:1.0.0"}) {
    // The callback counts its runs through a reference, so calls must outlive the actions. Pushing
    // only stores it.
    mailbox.push(CommitAction{CommitAction::DeployArtifact{artifact(text), {1}, [&calls](DeployResult r) {
                                                              ++calls;
                                                              return r;
                                                            }}});
  }
  // Taking the actions consumes the mailbox. The size is asserted next because the following lines
  // index into the list.
  auto actions = std::move(mailbox).into_actions();
  ASSERT_EQ(actions.size(), 2u);
  auto& first = std::get<CommitAction::DeployArtifact>(actions[0].kind);
  EXPECT_EQ(first.artifact.name, "first");
  EXPECT_EQ(std::get<CommitAction::DeployArtifact>(actions[1].kind).artifact.name, "second");
  EXPECT_TRUE(first.then({}).has_value());
  // Two actions were queued but only the first callback was called by hand, so a count of 1 shows
  // that neither push nor into_actions ran one.
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(std::move(tarvel::Mailbox()).into_actions().empty());
}

// A runtime that implements every slot and deploys synchronously.
class StubRuntime final : public tarvel::Runtime {
 public:
  void initialize(tarvel::Blockchain&) override {}
  bool is_supported(tarvel::RuntimeCapability capability) const override {
    return capability == tarvel::RuntimeCapability::FreezingServices;
  }
  void on_resume() override {}
  // The artifact is recorded before the receiver is returned, and that receiver already holds its
  // result, so waiting on it does not block. Deploying the same artifact twice stores it twice.
  Receiver deploy_artifact(ArtifactId artifact, std::vector<std::uint8_t>) override {
    deployed_.push_back(std::move(artifact));
    return Receiver::with_result({});
  }
  bool is_artifact_deployed(const ArtifactId& artifact) const override {
    return std::find(deployed_.begin(), deployed_.end(), artifact) != deployed_.end();
  }
  // Removes every equal entry, so one unload undoes repeated deployments; an unknown artifact
  // changes nothing.
  void unload_artifact(const ArtifactId& artifact) override { std::erase(deployed_, artifact); }
  tarvel::CallResult initiate_adding_service(tarvel::ExecutionContext&, const ArtifactId&,
                                             std::vector<std::uint8_t>) const override {
    return {};
  }
  tarvel::CallResult initiate_resuming_service(tarvel::ExecutionContext&, const ArtifactId&,
                                               std::vector<std::uint8_t>) const override {
    return {};
  }
  void update_service_status(const tarvel_merkledb::Snapshot&, const tarvel::InstanceState&) override {}
  // Refuses whatever artifact and version are given, which lets the test below check the text of
  // the Unsupported error.
  std::expected<std::optional<tarvel::MigrationScript>, tarvel::InitMigrationError> migrate(
      const ArtifactId&, const tarvel::Version&) const override {
    return std::unexpected(tarvel::InitMigrationError{tarvel::InitMigrationError::Unsupported{}});
  }
  // No method exists in the stub, so each call ends in MethodAbsent converted to an execution
  // error.
  tarvel::CallResult execute(tarvel::ExecutionContext&, std::uint32_t, tarvel_crypto::ByteSpan) const override {
    return std::unexpected(tarvel::to_execution_error(tarvel::CommonError::MethodAbsent));
  }
  tarvel::CallResult before_transactions(tarvel::ExecutionContext&) const override { return {}; }
  tarvel::CallResult after_transactions(tarvel::ExecutionContext&) const override { return {}; }
  // Every commit queues one more deployment, and its callback hands the result back unchanged.
  void after_commit(const tarvel_merkledb::Snapshot&, tarvel::Mailbox& mailbox) override {
    mailbox.push(CommitAction{CommitAction::DeployArtifact{artifact("0:late:1.0.0"), {}, [](DeployResult r) { return r; }}});
  }
  std::string debug_string() const override { return "StubRuntime"; }

 private:
  std::vector<ArtifactId> deployed_;
};

TEST(RuntimeInterface, StubRuntimeInAnInstance) {
  tarvel::RuntimeInstance instance(tarvel::RuntimeIdentifier::Tarvel, std::make_unique<StubRuntime>());
  EXPECT_EQ(instance.id, 0u);
  // The instance owns the runtime, so this reference is valid only while the instance lives.
  auto& runtime = *instance.instance;
  EXPECT_TRUE(runtime.deploy_artifact(artifact("0:a:1.0.0"), {}).wait().has_value());
  EXPECT_TRUE(runtime.is_artifact_deployed(artifact("0:a:1.0.0")));
  runtime.unload_artifact(artifact("0:a:1.0.0"));
  EXPECT_FALSE(runtime.is_artifact_deployed(artifact("0:a:1.0.0")));
  EXPECT_EQ(runtime.migrate(artifact("0:a:2.0.0"), tarvel::Version{1, 0, 0}).error().message(),
            "Data migrations are not supported by the artifact");
  EXPECT_EQ(runtime.debug_string(), "StubRuntime");
  // A plain number works as an id too, for runtimes outside the RuntimeIdentifier values.
  EXPECT_EQ(tarvel::RuntimeInstance(7, std::make_unique<StubRuntime>()).id, 7u);
}

TEST(RuntimeInterface, Texts) {
  EXPECT_EQ(tarvel::runtime_name(0), "Tarvel runtime");
  EXPECT_EQ(tarvel::runtime_name(1), "Java runtime");
  // Ids without a name of their own fall back to a text containing the number.
  EXPECT_EQ(tarvel::runtime_name(5), "Runtime with ID 5");
  EXPECT_EQ(tarvel::to_u32(tarvel::RuntimeIdentifier::Java), 1u);

  using E = tarvel::InitMigrationError;
  // The extra parentheses keep the commas inside the braces from being read as separate macro
  // arguments.
  EXPECT_EQ((E{E::StartTooOld{tarvel::Version{1, 2, 0}}}.message()),
            "The provided start version is too far in the past; the minimum supported version is 1.2.0");
  EXPECT_EQ((E{E::StartTooNew{tarvel::Version{3, 0, 0}}}.message()),
            "The provided start version is greater than the maximum supported version (3.0.0)");
  EXPECT_EQ(E{E::StartNotSupported{"odd"}}.message(), "Start version is not supported: odd");
}

TEST(RuntimeInterface, MigrationScriptWorksThroughTheHelper) {
  auto db = std::make_shared<tarvel_merkledb_testing::MemoryDatabase>();
  int runs = 0;
  tarvel::MigrationScript script(
      "s.migrate", tarvel::Version{2, 0, 0},
      [&runs](tarvel::MigrationContext& context) -> std::expected<void, tarvel::MigrationScriptError> {
        ++runs;
        // The script stores the major part of the old data version, 1 for 1.0.0. The test can
        // therefore tell that the context reached the script, not just that something was written.
        tarvel_merkledb::get_proof_entry<std::uint32_t>(&context.helper.fork(),
                                                        tarvel_merkledb::IndexAddress("s.value", std::nullopt, true))
            .set(context.data_version.major);
        return {};
      });
  EXPECT_EQ(script.name(), "s.migrate");
  EXPECT_EQ(script.end_version(), (tarvel::Version{2, 0, 0}));
  auto [helper, handle] = tarvel_merkledb::MigrationHelper::with_handle(db, "s");
  // The helper moves into the context for the run and is moved out again for finish.
  tarvel::MigrationContext context{std::move(helper), tarvel::InstanceSpec{1, "s", artifact("0:a:1.0.0")},
                                   tarvel::Version{1, 0, 0}};
  // Running consumes the script, so its name and end version are checked beforehand.
  ASSERT_TRUE(std::move(script).execute(context).has_value());
  EXPECT_EQ(runs, 1);
  ASSERT_TRUE(std::move(context.helper).finish().has_value());
  // The snapshot is taken after finish, since an earlier one would not contain the script's write.
  const std::shared_ptr<const tarvel_merkledb::Snapshot> snapshot = db->snapshot();
  EXPECT_EQ(tarvel_merkledb::get_proof_entry<std::uint32_t>(
                snapshot, tarvel_merkledb::IndexAddress("s.value", std::nullopt, true))
                .get(),
            1u);

  const auto failing = tarvel::MigrationScriptError::custom("failed for t");
  EXPECT_FALSE(failing.is_storage());
  EXPECT_EQ(failing.message(), "failed for t");
  // A storage error takes its message from the wrapped database error, while a custom one repeats
  // the given text.
  const auto aborted = tarvel::MigrationScriptError::storage({tarvel_merkledb::MigrationError::Kind::Aborted, {}});
  EXPECT_TRUE(aborted.is_storage());
  EXPECT_EQ(aborted.message(), "Migration was aborted");
}

}  // namespace runtime_interface_test
}  // namespace
