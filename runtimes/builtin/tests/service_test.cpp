/*
 * These tests check how service factories are registered, how a call is signed into a transaction,
 * and how a service picks the method a call runs. The registration tests build a genesis
 * configuration and a runtime builder from toy factories, then read both back, partly as text so
 * that one comparison covers id, name and constructor bytes. The routing test runs a freshly
 * created service inside a context from support.h, where the interface name decides what kind of
 * context the service sees. Table-driven tests make new builders, contexts and hooks for each
 * case, so no case sees what another left behind.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support.h"
#include "tarvel_base/panic.h"
#include "tarvel_builtin/service.h"
#include "tarvel_builtin/spec.h"
#include "tarvel_builtin_testing/toy_service.h"
#include "tarvel_core_testing/log_capture.h"
#include "tarvel_crypto/hex.h"
#include "tarvel_testing/expect.h"

namespace {

using namespace tarvel_builtin_test;
using tarvel_builtin::ServiceRuntimeBuilder;
using tarvel_builtin::Spec;
using tarvel_builtin_testing::Increment;
using tarvel_builtin_testing::ToyFactory;

tarvel::ConsensusConfig consensus() { return tarvel::ConsensusConfig{}; }

// Gives one text per instance, in stored order: the spec, a space, then the constructor in hex. An
// empty constructor leaves the space at the end, as in "0:toy-service:1.0.0@7:toy ", so the
// expected texts must keep it.
std::vector<std::string> instance_texts(const tarvel::GenesisConfig& config) {
  std::vector<std::string> out;
  for (const auto& instance : config.builtin_instances) {
    out.push_back(instance.instance_spec.to_string() + " " + tarvel_crypto::hex_encode(instance.constructor));
  }
  return out;
}

// ---- Registration ----------------------------------------------------------

TEST(Registration, SpecsDeployIntoBothBuilders) {
  using ToySpec = Spec<ToyFactory>;
  // `describe` receives a fresh spec and returns it with instances added; `instances` is compared
  // in order, so a reordering fails the test as much as a missing entry does.
  struct Case {
    std::string name;
    std::function<ToySpec(ToySpec)> describe;
    std::vector<std::string> instances;
  };
  const std::string a = "0:toy-service:1.0.0";
  const std::vector<Case> cases = {
      {"default instance twice keeps one",
       [](ToySpec spec) { return std::move(spec).with_default_instance().with_default_instance(); },
       {a + "@7:toy "}},
      {"default first, then the others in order",
       [](ToySpec spec) {
         // The default instance is described second but expected first, while 3 and 1 keep the
         // order of their calls and are not sorted by id. The constructors show the encoding: the
         // 64-bit 5 becomes eight little-endian bytes, 0500000000000000, and "x" becomes its
         // single byte 78 with no length prefix.
         return std::move(spec)
             .with_instance(3, "three", std::uint64_t{5})
             .with_default_instance()
             .with_instance(1, "one", std::string("x"));
       },
       {a + "@7:toy ", a + "@3:three 0500000000000000", a + "@1:one 78"}},
      {"no instances", [](ToySpec spec) { return spec; }, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tarvel::GenesisConfigBuilder genesis(consensus());
    ServiceRuntimeBuilder runtime;
    c.describe(ToySpec(ToyFactory())).deploy(genesis, runtime);
    const auto config = std::move(genesis).build();
    // Holds for the case without instances too: deploying a spec registers its artifact and
    // factory even when nothing is to be started.
    ASSERT_EQ(config.artifacts.size(), 1u);
    EXPECT_EQ(config.artifacts[0].artifact.to_string(), a);
    EXPECT_TRUE(config.artifacts[0].payload.empty());
    EXPECT_EQ(instance_texts(config), c.instances);
    ASSERT_EQ(runtime.factories().size(), 1u);
    EXPECT_EQ(runtime.factories().begin()->second->debug_string(), "WithoutMigrations(ToyFactory)");
  }
}

TEST(Registration, FactoryOfTheSameArtifactIsReplaced) {
  // The capture must exist before the builder runs, because the messages compared at the end are
  // logged while factories are added.
  tarvel_core_testing::LogCapture capture("tarvel_builtin::runtime", spdlog::level::trace);
  // The two hook objects serve as identities: comparing pointers later tells which of the
  // factories survived.
  auto first = std::make_shared<tarvel_builtin_testing::ToyHooks>();
  auto second = std::make_shared<tarvel_builtin_testing::ToyHooks>();
  auto builder = ServiceRuntimeBuilder()
                     .with_factory(ToyFactory(first))
                     .with_factory(ToyFactory(second, *tarvel::Version::parse("1.0.0+build.2")));
  ASSERT_EQ(builder.factories().size(), 1u);
  const auto& [id, factory] = *builder.factories().begin();
  // The key has to be replaced along with the factory. The two ids compare equal, and assigning to
  // an existing key of a standard map would keep the old key, whose build is empty.
  EXPECT_EQ(id.version.build, "build.2");
  const auto* wrapped = dynamic_cast<const tarvel_builtin::WithoutMigrations<ToyFactory>*>(factory.get());
  ASSERT_NE(wrapped, nullptr);
  EXPECT_EQ(wrapped->factory().hooks(), second);
  // Both additions are logged alike; the replacement gets no message of its own.
  EXPECT_EQ(capture.texts("trace"),
            (std::vector<std::string>{"Added available artifact 0:toy-service:1.0.0 without migration support",
                                      "Added available artifact 0:toy-service:1.0.0+build.2 without migration support"}));
}

TEST(Registration, WithoutMigrationsRefusesEveryVersion) {
  const tarvel_builtin::WithoutMigrations<ToyFactory> factory{ToyFactory()};
  EXPECT_EQ(factory.debug_string(), "WithoutMigrations(ToyFactory)");
  EXPECT_EQ(factory.artifact_id(), artifact("toy-service"));
  EXPECT_EQ(factory.artifact_protobuf_spec(), ToyFactory().artifact_protobuf_spec());
  // The versions lie below, at and above the artifact's own 1.0.0, with a pre-release among them,
  // so the refusal cannot depend on how the versions compare.
  for (const char* version : {"0.0.1", "0.9.0", "1.0.0", "1.0.0-rc.1", "2.0.0"}) {
    SCOPED_TRACE(version);
    const auto scripts = factory.migration_scripts(*tarvel::Version::parse(version));
    ASSERT_FALSE(scripts.has_value());
    EXPECT_EQ(scripts.error().message(), "Data migrations are not supported by the artifact");
  }
}

TEST(Registration, ProtobufSpecKeepsOrder) {
  // "b.proto" is given before "a.proto" so that sorting by name would be noticed.
  const tarvel_builtin::ArtifactProtobufSpec spec({{"b.proto", "B"}, {"a.proto", "A"}}, {{"c.proto", "C"}});
  ASSERT_EQ(spec.sources.size(), 2u);
  EXPECT_EQ(spec.sources[0], tarvel_builtin::ProtoSourceFile("b.proto", "B"));
  EXPECT_EQ(spec.sources[1], tarvel_builtin::ProtoSourceFile("a.proto", "A"));
  ASSERT_EQ(spec.includes.size(), 1u);
  EXPECT_EQ(spec.includes[0].name, "c.proto");
  EXPECT_EQ(tarvel_builtin::ArtifactProtobufSpec(), tarvel_builtin::ArtifactProtobufSpec({}, {}));
}

TEST(Registration, ArtifactHashIgnoresBuildMetadata) {
  const tarvel_builtin::ArtifactIdHash hash;
  // Ids that compare equal must hash equally, or a hash table could hold the same artifact twice.
  EXPECT_EQ(hash(artifact("a", "1.0.0")), hash(artifact("a", "1.0.0+x.1")));
  EXPECT_EQ(artifact("a", "1.0.0"), artifact("a", "1.0.0+x.1"));
}

// ---- Stubs -----------------------------------------------------------------

TEST(Stubs, KeyPairSignsTransactions) {
  const auto keys = keypair();
  const auto tx = tarvel_builtin::generic_call(keys, 5, tarvel::MethodDescriptor{"", 3}, bytes("A"));
  EXPECT_EQ(tx.inner().call_info, (tarvel::CallInfo{5, 3}));
  EXPECT_EQ(tx.inner().arguments, bytes("A"));
  EXPECT_EQ(tx.author(), keys.public_key());
  // Verifies the signature again from the raw message, independently of the object that
  // `generic_call` returned.
  EXPECT_TRUE(tarvel::SignedMessage(tx.raw()).into_verified<tarvel::AnyTx>().has_value());

  static_assert(tarvel_builtin::GenericCall<tarvel_crypto::KeyPair, tarvel::InstanceId>);
  // Only the default interface, whose name is empty, is accepted here; a named one stops with a
  // panic instead of returning an error.
  EXPECT_THROW_MSG(tarvel_builtin::generic_call(keys, 5, tarvel::MethodDescriptor{"tarvel.Configure", 0}, {}),
                   tarvel::Panic, "Creating transactions with non-default interface is not yet supported");
}

// ---- Routing ---------------------------------------------------------------

std::vector<std::uint8_t> increment(std::uint64_t by) { return tarvel_merkledb::to_bytes(Increment{by}); }

TEST(Routing, ByInterfaceNameThenMethodId) {
  struct Case {
    std::string name;
    bool bare;
    std::string interface;
    std::uint32_t method;
    std::vector<std::uint8_t> arguments;
    std::string outcome;  // "ok" or "<kind> <description>"
    std::vector<std::string> journal;
  };
  // Used with a known and an unknown method. Method 9 must answer common:1 and not common:3, which
  // shows that the method id is checked before the arguments are decoded.
  const std::vector<std::uint8_t> garbage = {0xff, 0xff, 0xff};
  const std::vector<Case> cases = {
      {"own interface", false, "", 0, increment(2), "ok", {}},
      {"own method error", false, "", 0, increment(0), "service:0 Zero increment", {}},
      {"configure 0", false, "tarvel.Configure", 0, {}, "ok", {"verify_config 7"}},
      {"configure 1", false, "tarvel.Configure", 1, {}, "ok", {"apply_config 7"}},
      {"configure unknown method", false, "tarvel.Configure", 2, {}, "common:1 The method is absent in the service.",
       {}},
      {"other name", false, "tarvel.Other", 0, increment(1), "common:0 The interface is absent in the service.", {}},
      {"no interfaces, own", true, "", 0, increment(1), "common:0 The interface is absent in the service.", {}},
      {"no interfaces, configure", true, "tarvel.Configure", 0, {},
       "common:0 The interface is absent in the service.", {}},
      {"unknown method, garbage", false, "", 9, garbage, "common:1 The method is absent in the service.", {}},
      {"bad arguments", false, "", 0, garbage,
       "common:3 Malformed arguments for calling a service interface method: " +
           std::string(tarvel_merkledb::from_bytes<Increment>(garbage).error().text),
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Contexts contexts;
    auto hooks = std::make_shared<tarvel_builtin_testing::ToyHooks>();
    // The bare service never receives `hooks`, so its journal stays empty whatever the call does.
    auto service = c.bare ? tarvel_builtin_testing::BareFactory().create_instance()
                          : ToyFactory(hooks).create_instance();
    // An empty interface name runs the call in the top-level context; any other name runs it in a
    // child context that carries the name. The service is called the same way in both, so the
    // context alone tells it which interface is meant.
    const auto result = contexts.call(tarvel::InstanceDescriptor{7, "toy"}, c.interface,
                                      [&](tarvel::ExecutionContext& context) {
                                        return service->call(context, c.method, c.arguments);
                                      });
    // Joins error kind and description into one text, for example "service:0 Zero increment" for
    // an increment by 0, so a case checks both at once.
    const std::string outcome =
        result ? "ok" : result.error().kind.to_string() + " " + result.error().description;
    EXPECT_EQ(outcome, c.outcome);
    EXPECT_EQ(hooks->journal->events(), c.journal);
  }
}

}  // namespace
