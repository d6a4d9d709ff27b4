// The service frame: genesis, `initialize`, routing, `Configure`, the shared
// checks of the transactions and the error table.

#include "tarvel_supervisor/supervisor.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tarvel/blockchain/builder.h"
#include "tarvel/blockchain/schema.h"
#include "tarvel/proto/sources.h"
#include "tarvel/runtime/dispatcher/dispatcher.h"
#include "tarvel/runtime/dispatcher/schema.h"
#include "tarvel_builtin/proto_sources.h"
#include "tarvel_builtin/runtime.h"
#include "tarvel_builtin_testing/ledger.h"
#include "tarvel_merkledb/access/extensions.h"
#include "tarvel_merkledb_testing/memory_db.h"
#include "tarvel_supervisor/schema.h"
#include "tarvel_supervisor/transactions.h"
#include "tarvel_testing/hex.h"

namespace tarvel_supervisor {
namespace {

namespace mdb = tarvel_merkledb;
using tarvel::Caller;
using tarvel::ErrorKind;
using tarvel::InstanceDescriptor;
using tarvel::InstanceStatus;
using tarvel_builtin_testing::outcome;
using tarvel_testing::hex;
using Tx = tarvel::Verified<tarvel::AnyTx>;

// Runs the supervisor service against an in-memory ledger, from genesis down to single checks.
// Most tests build a `Calls`, which holds a fork with one validator and runs a lambda in a real
// execution context; `outcome` then turns the result into text that tables can compare. Routing is
// observed through a supervisor that records its transactions instead of carrying them out.
// Genesis and the index mismatch go through the real service runtime, because what is checked
// there depends on it.
tarvel_crypto::KeyPair keypair(std::uint8_t seed_byte) {
  std::array<std::uint8_t, 32> seed{};
  // Only the first byte of the seed varies, so the same argument gives the same key pair on every
  // run, and different arguments give the tests distinct identities.
  seed[0] = seed_byte;
  return tarvel_crypto::KeyPair::from_seed(tarvel_crypto::Seed(seed));
}

const tarvel_crypto::PublicKey kServiceKey = keypair(1).public_key();
const tarvel_crypto::PublicKey kConsensusKey = keypair(2).public_key();

tarvel::ConsensusConfig one_validator() {
  // The consensus key comes first. Both keys have the same type, so swapping them would compile,
  // but calls signed with `kServiceKey` would no longer count as a validator's.
  return tarvel::ConsensusConfig{}.with_validator_keys({tarvel::ValidatorKeys{kConsensusKey, kServiceKey}});
}

// Id 0 and this name are what the genesis test finds for the built-in instance, so hand-made calls
// run under the same identity.
const InstanceDescriptor kSupervisor{0, "supervisor"};

// Calls over one fork of a memory database holding a consensus
// configuration, through a dispatcher without runtimes.
class Calls {
 public:
  // The consensus configuration is written in the body, when the fork already exists. It is what
  // makes `kServiceKey` a validator's key in the calls below.
  Calls() : blockchain_(db_, keypair(7), tarvel::api_channel<Tx>(4).first), dispatcher_(blockchain_, {}) {
    tarvel::CoreSchema<mdb::Fork*>(&fork_).consensus_config_entry().set(one_validator());
  }

  // `body` with the context of a call of the supervisor by `caller`,
  // through `interface` ("" for its own).
  CallResult call(Caller caller, std::string_view interface, const std::function<CallResult(ExecutionContext&)>& body) {
    // A new top-level context is made for each call and used up by it. What the body writes goes
    // to the shared fork, so later calls and `stored_config` see it.
    tarvel::TopLevelContext top(fork_, dispatcher_, kSupervisor, std::move(caller), std::nullopt);
    return std::move(top).call([&](ExecutionContext& context) -> CallResult {
      // `Supervisor::call` gets a method number and arguments but no interface name, so the name
      // has to come from the context. An empty name uses the top-level context as it is; any other
      // needs a child context that carries it.
      if (interface.empty()) return body(context);
      auto child = context.child_context(interface, kSupervisor);
      return body(child);
    });
  }
  CallResult by_validator(std::string_view interface, const std::function<CallResult(ExecutionContext&)>& body) {
    // Signs as the one configured validator, by its service key.
    return call(Caller{Caller::TransactionAuthor{kServiceKey}}, interface, body);
  }

  std::optional<SupervisorConfig> stored_config() {
    // Reads through the same fork without a merge. The result is empty as long as no configuration
    // has been stored, which the tables use to show that a call wrote none.
    return open_schema(mdb::Prefixed<mdb::Fork*>(std::string(SUPERVISOR_NAME), &fork_)).configuration.get();
  }
  void store_instance(const tarvel::InstanceState& state) { tarvel_builtin_testing::store_instance(fork_, state); }

  // Lets a test plant indexes before the supervisor is called.
  mdb::Fork& fork() noexcept { return fork_; }
  tarvel::Blockchain& blockchain() noexcept { return blockchain_; }

 private:
  // The order of these members matters, since they are built from top to bottom: the blockchain
  // and the fork both need the database, and the dispatcher needs the blockchain. They are
  // destroyed in reverse, the fork first.
  std::shared_ptr<mdb::Database> db_ = std::make_shared<tarvel_merkledb_testing::MemoryDatabase>();
  tarvel::Blockchain blockchain_;
  tarvel::Dispatcher dispatcher_;
  mdb::Fork fork_ = db_->fork();
};

// A supervisor whose transactions record their name and argument.
class RecordingSupervisor final : public Supervisor {
 public:
  // The argument goes into the note as its debug string, so the routing test can compare what was
  // decoded and not just which method ran.
  CallResult request_artifact_deploy(ExecutionContext&, DeployRequest r) override {
    return note("request_artifact_deploy " + r.debug_string());
  }
  // Only the name is noted, so a row for this method shows that it was reached, not what it was
  // given.
  CallResult report_deploy_result(ExecutionContext&, DeployResult) override { return note("report_deploy_result"); }
  CallResult propose_config_change(ExecutionContext&, ConfigPropose p) override {
    return note("propose_config_change " + p.debug_string());
  }
  CallResult confirm_config_change(ExecutionContext&, ConfigVote v) override {
    // The first eight hex digits are enough to show which hash arrived.
    return note("confirm_config_change " + v.propose_hash.to_hex().substr(0, 8));
  }
  CallResult request_migration(ExecutionContext&, MigrationRequest r) override {
    return note("request_migration " + r.debug_string());
  }
  CallResult report_migration_result(ExecutionContext&, MigrationResult) override {
    return note("report_migration_result");
  }

  // Holds the notes in the order of the calls, and stays empty when a call is refused before it
  // reaches a transaction.
  std::vector<std::string> calls;

 private:
  CallResult note(std::string text) {
    // Each note reports success, so an error in the routing test can come only from routing or
    // decoding.
    calls.push_back(std::move(text));
    return {};
  }
};

TEST(SupervisorFrame, GenesisStartsTheBuiltinInstance) {
  // Each mode gets its own database, since genesis is created once for a chain.
  for (const auto& config : {SupervisorConfig{Mode::Simple}, SupervisorConfig{Mode::Decentralized}}) {
    auto db = std::make_shared<tarvel_merkledb_testing::MemoryDatabase>();
    tarvel::Blockchain blockchain(db, keypair(7), tarvel::api_channel<Tx>(4).first);
    tarvel::GenesisConfigBuilder genesis(one_validator());
    tarvel_builtin::ServiceRuntimeBuilder runtimes;
    // The instance is registered with the genesis configuration and with the runtime builder in
    // one call. It has to come before both are built below, or one of them would lack the
    // supervisor.
    std::move(Supervisor::builtin_instance(config)).deploy(genesis, runtimes);
    auto runtime = std::move(runtimes).build(std::nullopt);
    auto built = tarvel::BlockchainBuilder(blockchain)
                     .with_runtime(tarvel::RuntimeInstance(tarvel::RuntimeIdentifier::Tarvel, std::move(runtime)))
                     .with_genesis_config(std::move(genesis).build())
                     .build();
    // Taken from the database itself after the build, so what is read here has really been stored
    // by genesis.
    auto snapshot = db->snapshot();
    auto state = tarvel::Schema<const mdb::Snapshot*>(snapshot.get()).get_instance(tarvel::InstanceId{0});
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ(state->spec.name, "supervisor");
    // The text is the runtime id, the name and the version: runtime 0, then `tarvel-supervisor`,
    // then 1.0.0.
    EXPECT_EQ(state->spec.artifact.to_string(), "0:tarvel-supervisor:1.0.0");
    auto schema = open_schema(mdb::Prefixed<const mdb::Snapshot*>(std::string(SUPERVISOR_NAME), snapshot.get()));
    // The mode must have travelled from the instance's constructor bytes, through `initialize`,
    // into the stored configuration.
    EXPECT_EQ(load_config(schema), config);
  }
  const auto spec = Supervisor::builtin_instance(SupervisorConfig{Mode::Decentralized});
  ASSERT_EQ(spec.instances().size(), 1u);
  // The constructor is the configuration's protobuf form, field 1 with the value 1 for
  // decentralized. In simple mode it would be empty.
  EXPECT_EQ(spec.instances()[0].constructor, hex("08 01"));
  EXPECT_EQ(SupervisorFactory().debug_string(), "Supervisor");
  EXPECT_EQ(Supervisor().debug_string(), "Supervisor");
}

TEST(SupervisorFrame, Initialize) {
  struct Case {
    const char* name;
    const char* parameters;
    std::string outcome;
    std::optional<SupervisorConfig> stored;
  };
  // Mode 5 is well-formed protobuf and is accepted: the unknown value is set aside and the mode
  // keeps its default. The garbage row is a tag without a value, and 0a marks field 1 as
  // length-delimited instead of a varint. Both fail with the same error and must store nothing.
  const Case cases[] = {
      {"empty is simple", "", "ok", SupervisorConfig{Mode::Simple}},
      {"decentralized", "08 01", "ok", SupervisorConfig{Mode::Decentralized}},
      {"an undeclared mode is simple", "08 05", "ok", SupervisorConfig{Mode::Simple}},
      {"garbage", "08", "service:53 Invalid configuration for supervisor.", std::nullopt},
      {"wrong wire type", "0a 00", "service:53 Invalid configuration for supervisor.", std::nullopt},
  };
  for (const auto& c : cases) {
    // A fresh fork for each row, so a configuration stored by one row cannot make a later failing
    // row look as if it had written something.
    Calls calls;
    Supervisor supervisor;
    auto result = calls.call(Caller{Caller::BlockchainEvent{}}, "", [&](ExecutionContext& context) {
      return supervisor.initialize(context, hex(c.parameters));
    });
    EXPECT_EQ(outcome(result), c.outcome) << c.name;
    EXPECT_EQ(calls.stored_config(), c.stored) << c.name;
  }
}

TEST(SupervisorFrame, AnIndexOfAnotherTypeFailsInitializeAsUnexpected) {
  Calls calls;
  // Puts a list where the schema expects a proof map. It must be there before the service is
  // added, because the mismatch shows when the schema is opened.
  mdb::get_list<std::uint64_t>(&calls.fork(), "supervisor.deploy_states").push(1);
  // The real runtime is used here instead of calling `initialize` directly. `open_schema` panics
  // on such an index, and the test wants to see an error result of the unexpected kind come back
  // to the caller.
  auto runtime =
      std::move(tarvel_builtin::ServiceRuntime::builder().with_factory(SupervisorFactory())).build(std::nullopt);
  runtime->initialize(calls.blockchain());
  // The artifact has to be deployed, and the deployment waited for, before an instance of it can
  // be added.
  ASSERT_TRUE(runtime->deploy_artifact(Supervisor::artifact_id(), {}).wait().has_value());
  auto result = calls.call(Caller{Caller::BlockchainEvent{}}, "", [&](ExecutionContext& context) -> CallResult {
    // Empty parameters are valid and mean simple mode, so the failure can only be due to the
    // planted index.
    return runtime->initiate_adding_service(context, Supervisor::artifact_id(), {});
  });
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, ErrorKind::unexpected());
  EXPECT_TRUE(result.error().description.starts_with("MerkleDB error: ")) << result.error().description;
}

TEST(SupervisorFrame, Routing) {
  const DeployRequest deploy{Supervisor::artifact_id(), {}, tarvel::Height{3}, 0};
  // The same proposal as the hex in the table: height 5, one stop of instance 3, number 1. The row
  // therefore ties fixed bytes to the decoded value.
  const ConfigPropose propose{tarvel::Height{5}, {ConfigChange{StopService{3}}}, 1};
  const std::string malformed = "common:3 Malformed arguments for calling a service interface method: ";
  struct Case {
    const char* name;
    std::string interface;
    std::uint32_t method;
    Bytes arguments;
    std::string outcome;  // a prefix of it for common error 3
    std::string recorded;
  };
  // Method 6 is refused in the same way with garbage and with nothing, so the number is checked
  // before the arguments are decoded. The short hash is valid protobuf and fails one step later,
  // when the message is converted. Interface names are compared whole, so one character less or
  // more is already another interface.
  const std::vector<Case> cases = {
      {"deploy", "", 0, mdb::to_bytes(deploy), "ok", "request_artifact_deploy " + deploy.debug_string()},
      {"deploy result", "", 1, mdb::to_bytes(DeployResult{deploy, {}}), "ok", "report_deploy_result"},
      {"proposal", "", 2, hex("08 05 12 04 22 02 08 03 18 01"), "ok",
       "propose_config_change " + propose.debug_string()},
      {"vote", "", 3, mdb::to_bytes(ConfigVote{tarvel_crypto::hash(Bytes{})}), "ok", "confirm_config_change e3b0c442"},
      {"migration", "", 4, mdb::to_bytes(MigrationRequest{Supervisor::artifact_id(), "s", tarvel::Height{1}, 0}), "ok",
       "request_migration " + MigrationRequest{Supervisor::artifact_id(), "s", tarvel::Height{1}, 0}.debug_string()},
      {"migration result", "", 5,
       mdb::to_bytes(MigrationResult{MigrationRequest{Supervisor::artifact_id(), "s", tarvel::Height{1}, 0},
                                     tarvel::MigrationStatus{std::unexpected(std::string("x"))}}),
       "ok", "report_migration_result"},
      {"method 6 with garbage", "", 6, hex("ff ff"), "common:1 The method is absent in the service.", ""},
      {"method 6 empty", "", 6, {}, "common:1 The method is absent in the service.", ""},
      {"method 3 with garbage", "", 3, hex("0a"), malformed + "truncated", ""},
      {"vote with a short hash", "", 3, hex("0a 02 0a 00"), malformed + "Wrong Hash size", ""},
      {"one character short", "tarvel.Configur", 0, {}, "common:0 The interface is absent in the service.", ""},
      {"one character more", "tarvel.Configure2", 0, {}, "common:0 The interface is absent in the service.", ""},
      {"another name", "vask.Registry", 0, {}, "common:0 The interface is absent in the service.", ""},
      {"verify_config", "tarvel.Configure", 0, hex("08 01"), "ok", ""},
      {"Configure method 2", "tarvel.Configure", 2, hex("08 01"), "common:1 The method is absent in the service.", ""},
      {"Configure with garbage", "tarvel.Configure", 1, hex("08"), malformed, ""},
  };
  for (const auto& c : cases) {
    // A new ledger and a new recorder for each row keep both the notes and the stored
    // configuration from carrying over.
    Calls calls;
    RecordingSupervisor supervisor;
    auto result = calls.by_validator(
        c.interface, [&](ExecutionContext& context) { return supervisor.call(context, c.method, c.arguments); });
    const std::string got = outcome(result);
    // The detail after the common:3 text is not fixed for the Configure row, so such outcomes are
    // compared by their beginning and the rest exactly.
    if (c.outcome.starts_with("common:3")) {
      EXPECT_TRUE(got.starts_with(c.outcome)) << c.name << ": " << got;
    } else {
      EXPECT_EQ(got, c.outcome) << c.name;
    }
    // Exactly one note for a routed transaction and none otherwise, so arguments that cannot be
    // decoded never reach a handler in this table.
    EXPECT_EQ(supervisor.calls, c.recorded.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.recorded})
        << c.name;
    // This matters most for the `verify_config` row: method 0 of Configure answers ok for
    // decentralized mode but must not store it.
    EXPECT_FALSE(calls.stored_config().has_value()) << c.name;
  }
}

TEST(SupervisorFrame, ConfigureAppliesTheMode) {
  Calls calls;
  Supervisor supervisor;
  // Starting from simple mode makes the later change visible, as the call below asks for the other
  // mode.
  ASSERT_TRUE(calls.call(Caller{Caller::BlockchainEvent{}}, "",
                         [&](ExecutionContext& context) { return supervisor.initialize(context, {}); }));
  EXPECT_EQ(calls.stored_config(), SupervisorConfig{Mode::Simple});
  auto applied = calls.by_validator("tarvel.Configure", [&](ExecutionContext& context) {
    // Method 1 of Configure applies what it is given, where method 0 only checks it. The new
    // configuration replaces the stored one on the same fork.
    return supervisor.call(context, 1, mdb::to_bytes(SupervisorConfig{Mode::Decentralized}));
  });
  EXPECT_EQ(outcome(applied), "ok");
  EXPECT_EQ(calls.stored_config(), SupervisorConfig{Mode::Decentralized});
}

TEST(SupervisorChecks, GetValidator) {
  struct Case {
    const char* name;
    Caller caller;
    std::string outcome;
  };
  const std::string refused = "common:2 This caller is not authorized to call this method.";
  // Being a validator is decided by the service key alone: the same validator's consensus key is
  // refused. Calls from a service or from the blockchain have no transaction author and are
  // refused too.
  const Case cases[] = {
      {"a validator's service key", Caller{Caller::TransactionAuthor{kServiceKey}}, "ok"},
      {"a validator's consensus key", Caller{Caller::TransactionAuthor{kConsensusKey}}, refused},
      {"another key", Caller{Caller::TransactionAuthor{keypair(3).public_key()}}, refused},
      {"a service", Caller{Caller::ServiceInstance{5}}, refused},
      {"the blockchain", Caller{Caller::BlockchainEvent{}}, refused},
  };
  for (const auto& c : cases) {
    Calls calls;
    auto result = calls.call(c.caller, "", [](ExecutionContext& context) -> CallResult {
      auto key = get_validator(context);
      // The error is passed on unchanged, so the table sees the code and text that `get_validator`
      // produced.
      if (!key) return std::unexpected(key.error());
      // An ASSERT would not compile here, because it returns nothing from a lambda that must
      // return a CallResult.
      EXPECT_EQ(*key, kServiceKey);
      return {};
    });
    EXPECT_EQ(outcome(result), c.outcome) << c.name;
  }
}

TEST(SupervisorChecks, Instances) {
  Calls calls;
  const auto artifact = Supervisor::artifact_id();
  const auto spec = [&](tarvel::InstanceId id, std::string name) {
    return tarvel::InstanceSpec::from_raw_parts(id, std::move(name), artifact);
  };
  // One instance for each situation the checks tell apart: 3 may be frozen, 4 already is, and 5
  // has no status yet.
  calls.store_instance(tarvel::InstanceState{spec(3, "active"), std::nullopt, InstanceStatus::active(), std::nullopt});
  calls.store_instance(tarvel::InstanceState{spec(4, "frozen"), std::nullopt, InstanceStatus::frozen(), std::nullopt});
  calls.store_instance(tarvel::InstanceState{spec(5, "pending"), std::nullopt, std::nullopt, std::nullopt});

  // Counts how often the status is really put to the predicate.
  int predicate_calls = 0;
  const auto can_be_frozen = [&](const InstanceStatus& s) {
    ++predicate_calls;
    return s.can_be_frozen();
  };
  struct Case {
    const char* name;
    std::function<std::expected<tarvel::InstanceState, ExecutionError>(ExecutionContext&)> check;
    std::string outcome;  // "ok <name>" or the error
  };
  // The verb given to `validate_status` appears in the message, as in `attempt to freeze service`.
  // A missing status is refused without asking the predicate and shown as (none), and an unknown
  // id fails earlier with the same text as `get_instance`, only with its own number.
  const Case cases[] = {
      {"by id", [](ExecutionContext& c) { return get_instance(c, 3); }, "ok active"},
      {"unknown id", [](ExecutionContext& c) { return get_instance(c, 9); },
       "service:49 Instance with ID 9 is absent from the blockchain"},
      {"by name", [](ExecutionContext& c) { return get_instance_by_name(c, "frozen"); }, "ok frozen"},
      {"unknown name", [](ExecutionContext& c) { return get_instance_by_name(c, "nope"); },
       "service:49 Instance with name `nope` is absent from blockchain"},
      {"status passes", [&](ExecutionContext& c) { return validate_status(c, 3, "freeze", can_be_frozen); },
       "ok active"},
      {"status refused", [&](ExecutionContext& c) { return validate_status(c, 4, "freeze", can_be_frozen); },
       "service:49 Discarded an attempt to freeze service `frozen` with inappropriate status (frozen)"},
      {"no status", [&](ExecutionContext& c) { return validate_status(c, 5, "stop", can_be_frozen); },
       "service:49 Discarded an attempt to stop service `pending` with inappropriate status (none)"},
      {"status of an unknown id", [&](ExecutionContext& c) { return validate_status(c, 8, "stop", can_be_frozen); },
       "service:49 Instance with ID 8 is absent from the blockchain"},
  };
  for (const auto& c : cases) {
    std::string got;
    (void)calls.by_validator("", [&](ExecutionContext& context) -> CallResult {
      // The check's own answer is turned into text inside the call, and the call then succeeds
      // whatever the answer was, which is why its result is discarded.
      auto r = c.check(context);
      got = r ? "ok " + r->spec.name : r.error().kind.to_string() + " " + r.error().description;
      return {};
    });
    EXPECT_EQ(got, c.outcome) << c.name;
  }
  EXPECT_EQ(predicate_calls, 2);  // not for the missing status or the unknown id
}

TEST(SupervisorErrors, Table) {
  struct Case {
    ExecutionError error;
    std::string expected;
  };
  // The three groups use separate code ranges: common errors from 0, configuration errors from 48
  // and migration errors from 64. `malformed_propose` shares code 49 with MalformedProposal but
  // carries the text of the conversion error, so a caller can tell such errors apart only by
  // description.
  const Case cases[] = {
      {tarvel::to_execution_error(CommonError::DeadlineExceeded),
       "service:0 Deadline exceeded for the current transaction."},
      {tarvel::to_execution_error(CommonError::ActualFromIsPast),
       "service:1 Actual height for transaction is in the past."},
      {tarvel::to_execution_error(ConfigurationError::ActiveProposalExists),
       "service:48 Active configuration change proposal already exists."},
      {tarvel::to_execution_error(ConfigurationError::MalformedProposal),
       "service:49 Malformed configuration change proposal."},
      {tarvel::to_execution_error(ConfigurationError::ProposalNotRegistered),
       "service:50 This configuration change proposal is not registered."},
      {tarvel::to_execution_error(ConfigurationError::DuplicateVote),
       "service:51 Transaction author attempts to vote twice."},
      {tarvel::to_execution_error(ConfigurationError::IncorrectConfigurationNumber),
       "service:52 Incorrect configuration number."},
      {tarvel::to_execution_error(ConfigurationError::InvalidSupervisorConfig),
       "service:53 Invalid configuration for supervisor."},
      {tarvel::to_execution_error(MigrationError::MigrationNotRegistered),
       "service:64 Migration request has not been registered or accepted."},
      {tarvel::to_execution_error(MigrationError::MigrationExecutionFailed),
       "service:65 Migration was started but failed during the execution."},
      {tarvel::to_execution_error(MigrationError::StateHashMismatch),
       "service:66 Several nodes reported different state hashes."},
      {malformed_propose(tarvel_proto::ConvertError("Wrong Hash size")), "service:49 Wrong Hash size"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.kind.to_string() + " " + c.error.description, c.expected);
    // Errors made outside a call name neither a runtime nor a call site.
    EXPECT_FALSE(c.error.runtime_id.has_value());
    EXPECT_FALSE(c.error.call_site.has_value());
  }
}

TEST(SupervisorFrame, ProtobufSources) {
  const auto spec = SupervisorFactory().artifact_protobuf_spec();
  // The number of sources is asserted first because the next lines index into the list.
  ASSERT_EQ(spec.sources.size(), 2u);
  EXPECT_EQ(spec.sources[0], tarvel_builtin::ProtoSourceFile("service.proto", service_proto_text()));
  EXPECT_EQ(spec.sources[1], tarvel_builtin::ProtoSourceFile("schema.proto", schema_proto_text()));
  // The order is part of the check, as the includes are compared position by position.
  const std::vector<std::string> names = {
      "tarvel/runtime/errors.proto", "tarvel/key_value_sequence.proto", "tarvel/runtime/lifecycle.proto",
      "tarvel/blockchain.proto",     "tarvel/runtime/base.proto",       "tarvel/runtime/auth.proto",
      "tarvel/crypto/types.proto",   "tarvel/messages.proto",           "tarvel/proofs.proto"};
  ASSERT_EQ(spec.includes.size(), names.size());
  const auto core = tarvel::core_proto_sources();
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(spec.includes[i].name, names[i]);
    // The core sources are searched by name, so their own order does not matter.
    auto it = std::find_if(core.begin(), core.end(), [&](const auto& s) { return s.name == names[i]; });
    // Stops here when a name is missing, since the end iterator must not be dereferenced below.
    ASSERT_NE(it, core.end());
    EXPECT_EQ(spec.includes[i].content, it->text);
  }
  // Served by the runtime's sources query: the two own files only, as the
  // includes are all core files.
  auto runtime = tarvel_builtin::ServiceRuntime::builder().with_factory(SupervisorFactory());
  const auto sources = tarvel_builtin::ProtoSources::from_artifacts(runtime.factories());
  const auto served = tarvel_builtin::proto_sources(
      sources, {tarvel_builtin::ProtoSourcesQuery::Artifact{"tarvel-supervisor", *tarvel::Version::parse("1.0.0")}});
  ASSERT_TRUE(served.has_value());
  ASSERT_EQ(served->size(), 2u);
  EXPECT_EQ((*served)[0], tarvel_builtin::ProtoSourceFile("service.proto", service_proto_text()));
  EXPECT_EQ((*served)[1], tarvel_builtin::ProtoSourceFile("schema.proto", schema_proto_text()));
}

}  // namespace
}  // namespace tarvel_supervisor
