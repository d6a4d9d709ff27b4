// The service routes and the runtime's "proto-sources" endpoint, answered by
// the web application of the endpoint sets the runtime pushes (the request
// path of a server worker, without sockets).

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "http_client.h"
#include "support.h"
#include "tarvel/proto/sources.h"
#include "tarvel_api/backends/web/app.h"
#include "tarvel_async/loop.h"
#include "tarvel_builtin/api.h"
#include "tarvel_builtin/proto_sources.h"
#include "tarvel_builtin/runtime.h"
#include "tarvel_builtin_testing/toy_service.h"
#include "tarvel_proto/field_table.h"
#include "tarvel_testing/expect.h"

namespace pb::tarvel_api_test {

// The wire form of the greeting: one string as field 1, with room for fields the decoder does not
// know.
struct Greeting {
  std::string name{};
  tarvel_proto::UnknownFields unknown_fields{};
  bool operator==(const Greeting&) const = default;
  static const tarvel_proto::MessageInfo& pb_info() {
    // Built on first use and shared by later calls.
    static const auto info = tarvel_proto::make_message<Greeting>(
        "tarvel_api_test.Greeting", {tarvel_proto::field<&Greeting::name>(1, "name")});
    return info;
  }
};

}  // namespace pb::tarvel_api_test

namespace {

using namespace tarvel_builtin_test;
using tarvel::InstanceStatus;
using tarvel_api::ApiAccess;
using tarvel_api::Error;
using tarvel_api::Response;
using tarvel_builtin::ServiceApiState;
using tarvel_builtin_testing::ToyFactory;
using tarvel_builtin_testing::ToyHooks;
using Json = nlohmann::json;

// The input of a protocol-buffer route: its message refuses an empty name.
struct Greeting {
  std::string name;
  pb::tarvel_api_test::Greeting to_pb() const { return {name, {}}; }
  // In proto3 an absent string decodes as an empty one, so a body of zero bytes is refused here
  // just like an explicitly empty name.
  static tarvel_proto::ConvertResult<Greeting> from_pb(pb::tarvel_api_test::Greeting message) {
    if (message.name.empty()) return std::unexpected(tarvel_proto::ConvertError("Empty name"));
    return Greeting{std::move(message.name)};
  }
};
// The second argument carries no data; its type selects this overload for the record reader.
tarvel_records::Result<Greeting> read_value(const tarvel_records::Node& node, std::type_identity<Greeting>) {
  static const auto fields = tarvel_records::Fields<Greeting>("Greeting").required("name", &Greeting::name);
  return fields.read(node);
}

// The input of the other routes: whether the handler fails.
struct Probe {
  bool fail = false;
};
// A missing "fail" leaves the default false, so a GET without a query and a POST of {} both let
// the handler succeed.
tarvel_records::Result<Probe> read_value(const tarvel_records::Node& node, std::type_identity<Probe>) {
  static const auto fields = tarvel_records::Fields<Probe>("Probe").defaulted("fail", &Probe::fail);
  return fields.read(node);
}

using Answer = boost::asio::awaitable<std::expected<std::string, Error>>;

// "<status> broadcaster=<yes|no>", or the handler's own error with a source.
// Private routes only: public states have no broadcaster to ask for.
Answer describe(ServiceApiState state, Probe probe) {
  // The source set here should not reach the client: the tests expect the instance "5:toy" in its
  // place.
  if (probe.fail) co_return std::unexpected(Error::bad_request().title("Handler failed").source("mine"));
  const auto broadcaster = state.broadcaster();
  co_return std::string(state.status().to_string()) + " broadcaster=" +
      (broadcaster ? "yes " + broadcaster->instance().to_string() : std::string("no"));
}

// "<status>", or the handler's own error with a source.
Answer describe_public(ServiceApiState state, Probe probe) {
  if (probe.fail) co_return std::unexpected(Error::bad_request().title("Handler failed").source("mine"));
  co_return std::string(state.status().to_string());
}

// A public handler that asks for a broadcaster: a programming error.
Answer ask_broadcaster(ServiceApiState state, Probe) {
  (void)state.broadcaster();
  co_return std::string("asked");
}

// The handler ignores the state, but the state is still built for each request, so a removed
// service is refused before this runs.
Answer greet(ServiceApiState, Greeting greeting) { co_return "hello " + greeting.name; }

// A factory shaped like the registry's: one source, one core include.
class VaskFactory final : public tarvel_builtin::ServiceFactory {
 public:
  tarvel::ArtifactId artifact_id() const override { return artifact("vask"); }
  // The include is copied from the core sources under its own name, so name and text both equal a
  // core file. The toy's include has the same name but other text, and the two are served
  // differently. The lookup result is used directly, so that file must exist among the core
  // sources.
  tarvel_builtin::ArtifactProtobufSpec artifact_protobuf_spec() const override {
    const auto core = tarvel::core_proto_sources();
    const auto types = std::find_if(core.begin(), core.end(),
                                    [](const auto& file) { return file.name == "tarvel/crypto/types.proto"; });
    // The factory's own sources come first, the files they include second.
    return tarvel_builtin::ArtifactProtobufSpec({{"service.proto", "syntax = \"proto3\";\n"}},
                                                {{"tarvel/crypto/types.proto", types->text}});
  }
  // Only the sources of "vask" matter to these tests; no instance of it is started, so a toy
  // service will do.
  std::unique_ptr<tarvel_builtin::Service> create_instance() const override {
    return ToyFactory().create_instance();
  }
  std::string debug_string() const override { return "VaskFactory"; }
};

const tarvel::InstanceDescriptor kToyInstance{5, "toy"};
const tarvel::ArtifactId kToyArtifact = artifact("toy-service");

// A runtime over a memory database with the toy service 5 "toy" started,
// whose routes are the test's; the stored state is set by the test.
struct Node {
  Node() {
    // The hook is set before the toy is started and its routes are pushed, because that is when
    // the runtime calls it.
    hooks->wire_api = [](tarvel_builtin::ServiceApiBuilder& builder) {
      builder.public_scope()
          .endpoint("state", &describe_public)
          .endpoint_mut("state", &describe_public)
          .endpoint("ask-broadcaster", &ask_broadcaster)
          .pb_endpoint_mut("greet", &greet);
      builder.private_scope().endpoint("private-state", &describe).endpoint_mut("private-state", &describe);
    };
    auto [sender, receiver] = tarvel_api::endpoint_channel(8);
    endpoints.emplace(std::move(receiver));
    // Both toy versions share the same hooks, so moving the instance from 1.0.0 to 2.0.0 keeps the
    // routes and changes only the artifact behind them.
    runtime = tarvel_builtin::ServiceRuntime::builder()
                  .with_factory(ToyFactory(hooks))
                  .with_factory(ToyFactory(hooks, kToy2Version()))
                  .with_factory(VaskFactory())
                  .with_factory(tarvel_builtin_testing::BareFactory())
                  .build(std::move(sender));
    runtime->initialize(blockchain);
    // "vask" deployed, the other artifacts only available: all are served.
    EXPECT_TRUE(runtime->deploy_artifact(artifact("vask"), {}).wait().has_value());
    // The database is still empty here. The runtime starts the instance from the state passed in,
    // while requests read the stored one, so a test can make the two disagree.
    runtime->update_service_status(*db->snapshot(), instance_state(5, "toy", kToyArtifact, InstanceStatus::active()));
    push();
  }
  static tarvel::Version kToy2Version() { return *tarvel::Version::parse("2.0.0"); }

  // Writes the consensus configuration and, when given, the toy's state.
  void store(std::optional<tarvel::InstanceState> state,
             const tarvel::ConsensusConfig& config = one_validator(keypair().public_key())) {
    // An empty state writes no instance, but it does not erase one stored earlier. A test that
    // needs the service to be gone must start from a new Node.
    auto fork = db->fork();
    store_chain(fork, 1, config);
    if (state) store_instance(fork, *state);
    ASSERT_TRUE(db->merge(std::move(fork).into_patch()).has_value());
  }
  // Takes the pushed endpoint sets, which the runtime must send.
  void push() {
    // The fatal assertion below is allowed because this is a void method; Google Test does not
    // permit one directly in a constructor.
    runtime->push_api_changes();
    auto message = run_sync(endpoints->receive());
    ASSERT_TRUE(message.has_value());
    prefixes.clear();
    for (const auto& [prefix, builder] : message->endpoints) prefixes.push_back(prefix);
    // Replaced and not extended, so that routes missing from the new push really disappear.
    aggregator = tarvel_api::ApiAggregator();
    aggregator.extend(std::move(message->endpoints));
  }
  Response request(ApiAccess access, tarvel_api::Method method, std::string target,
                   std::optional<std::string> content_type = std::nullopt, std::string body = {}) {
    // A new application is made for each request, so a request sees the routes of the latest push.
    // The address only fills the configuration; nothing listens on it.
    auto app = (*tarvel_api::make_app_factory(aggregator, access,
                                              tarvel_api::WebServerConfig(tarvel_async::SocketAddress{"127.0.0.1", 0})))();
    tarvel_api::Request request{std::move(method), "/api/" + std::move(target), {}, app.settings()};
    if (content_type) request.headers.append("Content-Type", *content_type);
    std::vector<tarvel_crypto::Bytes> chunks;
    // An empty body becomes no chunks at all, not one empty chunk.
    if (!body.empty()) chunks.emplace_back(body.begin(), body.end());
    return run_sync(app.handle(std::move(request), tarvel_api::make_memory_body(std::move(chunks))));
  }
  Response get(std::string target, ApiAccess access = ApiAccess::Public) {
    return request(access, tarvel_api::Method::get(), std::move(target));
  }
  Response post(std::string target, std::optional<std::string> content_type, std::string body,
                ApiAccess access = ApiAccess::Public) {
    return request(access, tarvel_api::Method::post(), std::move(target), std::move(content_type), std::move(body));
  }

  // The order of these members matters: the blockchain is built from the database declared above
  // it, and the runtime is destroyed before the hooks, database and blockchain it was given.
  std::shared_ptr<ToyHooks> hooks = std::make_shared<ToyHooks>();
  std::shared_ptr<mdb::Database> db = std::make_shared<tarvel_merkledb_testing::MemoryDatabase>();
  tarvel::Blockchain blockchain{db, keypair(), tarvel::api_channel<Tx>(4).first};
  std::optional<tarvel_api::EndpointReceiver> endpoints;
  std::unique_ptr<tarvel_builtin::ServiceRuntime> runtime;
  tarvel_api::ApiAggregator aggregator;
  std::vector<std::string> prefixes;
};

// "<status> <title>|<detail>|<source>" of an error answer, "<status> <body>"
// of another.
std::string summary(const Response& response) {
  // A success keeps its raw JSON body, so a returned string shows its quotes, as in 200 "active".
  // An error with no detail leaves nothing between the bars: "400 Handler failed||5:toy". The last
  // bar appears only when the body has a source, so comparing whole strings also checks that a
  // source is absent.
  if (response.status == 200) return "200 " + response.body;
  if (response.body.empty()) return std::to_string(response.status);
  const auto body = Json::parse(response.body);
  std::string out = std::to_string(response.status) + " " + body.value("title", "") + "|" + body.value("detail", "");
  if (body.contains("source")) out += "|" + body["source"].get<std::string>();
  return out;
}

const std::string kGone =
    "500 Service is gone|Service `5:toy` has been removed from the blockchain services, making it impossible to process "
    "HTTP handlers";
// The argument is the version found in the stored state. The artifact at the end is the one whose
// routes are mounted, fixed here to 1.0.0.
std::string upgraded(const std::string& version) {
  return "503 Service has been upgraded, but its HTTP handlers are not rebooted yet|Service `5:toy` was upgraded to "
         "version " +
         version +
         ", making it impossible to continue using HTTP handlers from artifact `0:toy-service:1.0.0`. Depending on "
         "administrative actions, the server may be soon rebooted with updated endpoints";
}

// Versions are compared before the status is looked at: a stored 2.0.0 artifact without a status
// answers 503, while the mounted artifact without a status answers 500. A data version, when
// present, counts in place of the artifact's version, and build metadata is ignored, so
// 1.0.0+other still matches 1.0.0. Stopped and frozen states are served, but without a
// broadcaster.
TEST(ServiceState, BuiltPerRequestOrRefused) {
  const auto toy = [](const tarvel::ArtifactId& from, std::optional<InstanceStatus> status,
                      std::optional<tarvel::Version> data_version = std::nullopt) {
    return instance_state(5, "toy", from, std::move(status), std::move(data_version));
  };
  // The configuration names a key that is not this node's, which makes the node an auditor.
  const auto auditor = one_validator(keypair(60).public_key());
  struct Case {
    std::string name;
    std::optional<tarvel::InstanceState> state;
    tarvel::ConsensusConfig config;
    std::string answer;
  };
  const auto validator = one_validator(keypair().public_key());
  const std::vector<Case> cases = {
      {"unknown id", std::nullopt, validator, kGone},
      {"no status", toy(kToyArtifact, std::nullopt), validator, kGone},
      {"no status, another artifact", toy(artifact("toy-service", "2.0.0"), std::nullopt), validator,
       upgraded("2.0.0")},
      {"migrated data", toy(kToyArtifact, InstanceStatus::active(), *tarvel::Version::parse("2.0.0-rc.1+b7")),
       validator, upgraded("2.0.0-rc.1+b7")},
      {"build metadata differs", toy(artifact("toy-service", "1.0.0+other"), InstanceStatus::active()), validator,
       "200 \"active broadcaster=yes 5:toy\""},
      {"stopped", toy(kToyArtifact, InstanceStatus::stopped()), validator, "200 \"stopped broadcaster=no\""},
      {"frozen", toy(kToyArtifact, InstanceStatus::frozen()), validator, "200 \"frozen broadcaster=no\""},
      {"active on an auditor", toy(kToyArtifact, InstanceStatus::active()), auditor, "200 \"active broadcaster=no\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs its own node, because storing an empty state would leave the state of the
    // previous case in place.
    Node node;
    node.store(c.state, c.config);
    EXPECT_EQ(summary(node.get("services/toy/private-state", ApiAccess::Private)), c.answer);
    // The same answer is expected whether the input comes from a query or from a JSON body.
    EXPECT_EQ(summary(node.post("services/toy/private-state", "application/json", "{}", ApiAccess::Private)),
              c.answer);
    // Public routes get the same state, without the broadcaster.
    const auto cut = c.answer.find(" broadcaster=");
    // Cuts the broadcaster part and closes the quote again: 200 "active broadcaster=yes 5:toy"
    // becomes 200 "active". The refusals have no such part and stay as they are.
    const auto public_answer = cut == std::string::npos ? c.answer : c.answer.substr(0, cut) + "\"";
    EXPECT_EQ(summary(node.get("services/toy/state")), public_answer);
    EXPECT_EQ(summary(node.post("services/toy/state", "application/json", "{}")), public_answer);
  }
}

TEST(ServiceState, PublicRoutesHaveNoBroadcaster) {
  // The node's service key signs only for its operators: a public handler
  // that asks for a broadcaster is a programming error, stopped on the spot,
  // whatever the instance's status or the node's role.
  Node node;
  node.store(instance_state(5, "toy", kToyArtifact, InstanceStatus::active()));
  // The instance is active and the node is a validator, the one combination that yields a
  // broadcaster on a private route. The panic leaves the request as an exception and is not turned
  // into an error response.
  EXPECT_THROW_MSG((void)node.get("services/toy/ask-broadcaster"), tarvel::Panic,
                   std::string(tarvel_builtin::PUBLIC_BROADCASTER));
  EXPECT_EQ(summary(node.get("services/toy/private-state", ApiAccess::Private)), "200 \"active broadcaster=yes 5:toy\"");
}

TEST(ServiceState, InputFirstAndSourceOnHandlerErrors) {
  Node node;
  // With no stored instance, a request that got as far as building the state would answer 500. A
  // 400 therefore proves that the input was read first.
  node.store(std::nullopt);
  EXPECT_TRUE(summary(node.get("services/toy/state?fail=maybe")).starts_with("400 Query parse error|"))
      << "the query is read before the state is built";
  EXPECT_TRUE(summary(node.post("services/toy/state", "application/json", "{")).starts_with("400 JSON body parse error|"));
  EXPECT_EQ(summary(node.get("services/toy/state")), kGone) << "no source member";

  node.store(instance_state(5, "toy", kToyArtifact, InstanceStatus::active()));
  // The title comes from the handler, the detail is empty, and the handler's source "mine" has
  // been replaced by the instance.
  EXPECT_EQ(summary(node.get("services/toy/state?fail=true")), "400 Handler failed||5:toy");
  EXPECT_EQ(summary(node.post("services/toy/state", "application/json", R"({"fail":true})")),
            "400 Handler failed||5:toy");
}

TEST(ServiceState, ProtobufOrJsonBodies) {
  const auto greeting = [](std::string name) {
    auto bytes = *tarvel_proto::encode(pb::tarvel_api_test::Greeting{std::move(name), {}});
    return std::string(bytes.begin(), bytes.end());
  };
  // The field costs four bytes besides the name: one for the tag and three for the length, since
  // 262140 needs three groups of seven bits. The message is then exactly 262144 bytes, the largest
  // accepted.
  const std::string large_name(262144 - 4, 'a');
  ASSERT_EQ(greeting(large_name).size(), 262144u);
  struct Case {
    std::string name;
    std::optional<std::string> content_type;
    std::string body;
    std::string answer;  // or its beginning, ending in "..."
  };
  // The content type is compared with case, but parameters such as a charset and surrounding
  // spaces are ignored. The malformed message announces five bytes for field 1 and supplies two;
  // its literal is split so that the "ab" is not read as part of the hex escape. One more letter
  // in the largest name gives 262145 bytes, which is refused for size before any decoding.
  const std::vector<Case> cases = {
      {"no content type", std::nullopt, "{}",
       "400 Invalid content type|Invalid content type: . Use `application/json` or `application/octet-stream`"},
      {"capitals", "Application/JSON", "{}",
       "400 Invalid content type|Invalid content type: Application/JSON. Use `application/json` or "
       "`application/octet-stream`"},
      {"json with a charset", "application/json; charset=utf-8", R"({"name":"json"})", "200 \"hello json\""},
      {"malformed json", " application/json ", R"({"name":)", "400 Cannot read JSON from request body|..."},
      {"protobuf", "application/octet-stream", greeting("pb"), "200 \"hello pb\""},
      {"largest protobuf", "application/octet-stream", greeting(large_name), "200 \"hello " + large_name + "\""},
      {"protobuf one byte over", "application/octet-stream", greeting(large_name + "a"),
       "400 Cannot read Protobuf from request body|Payload reached size limit of 262144 bytes"},
      {"malformed protobuf", "application/octet-stream", "\x0a\x05" "ab",
       "400 Cannot parse Protobuf message|..."},
      {"refused by from_pb", "application/octet-stream", greeting(""), "400 Cannot convert Protobuf message|Empty name"},
      {"empty body", "application/octet-stream", "", "400 Cannot convert Protobuf message|Empty name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Node node;
    node.store(instance_state(5, "toy", kToyArtifact, InstanceStatus::active()));
    const auto answer = summary(node.post("services/toy/greet", c.content_type, c.body));
    // Only the beginning is fixed, because the rest is the parser's own wording. The second check
    // demands that some wording follows the title and the bar.
    if (c.answer.ends_with("...")) {
      EXPECT_TRUE(answer.starts_with(c.answer.substr(0, c.answer.size() - 3))) << answer;
      EXPECT_GT(answer.size(), c.answer.size() - 3) << "with the reader's text";
    } else {
      EXPECT_EQ(answer, c.answer);
    }
  }
  Node removed;
  // The service is gone for both requests below: the bad body is reported as such, and only the
  // valid one gets as far as the missing state.
  removed.store(std::nullopt);
  EXPECT_EQ(summary(removed.post("services/toy/greet", "application/octet-stream", greeting(""))),
            "400 Cannot convert Protobuf message|Empty name")
      << "the body is read before the state is built";
  EXPECT_EQ(summary(removed.post("services/toy/greet", "application/octet-stream", greeting("x"))), kGone);
}

TEST(Mounting, RootPathsScopesAndPushes) {
  Node node;
  node.store(instance_state(5, "toy", kToyArtifact, InstanceStatus::active()));
  // The service comes first and the runtime's own endpoint last. Without a root path of its own,
  // the service is mounted under its instance name.
  EXPECT_EQ(node.prefixes, (std::vector<std::string>{"services/toy", "runtimes/builtin"}));
  EXPECT_EQ(node.get("services/toy/private-state").status, 404) << "private routes only on the private server";
  EXPECT_EQ(summary(node.get("services/toy/private-state", ApiAccess::Private)), "200 \"active broadcaster=yes 5:toy\"");
  // The separation works both ways: the public route is absent from the private server.
  EXPECT_EQ(node.get("services/toy/state", ApiAccess::Private).status, 404);

  // The old hook is copied out first. Calling it through the node inside the new one would make
  // the new hook call itself without end.
  auto wire = node.hooks->wire_api;
  node.hooks->wire_api = [wire](tarvel_builtin::ServiceApiBuilder& builder) {
    // The second call overrides the first, so "first" never shows up among the prefixes.
    builder.with_root_path("first").with_root_path("toy-root");
    wire(builder);
  };
  // Only the runtime is told about 2.0.0; the stored state still names 1.0.0. The new routes
  // therefore treat the stored version as the differing one and refuse.
  node.runtime->update_service_status(*node.db->snapshot(), instance_state(5, "toy", artifact("toy-service", "2.0.0"),
                                                                           InstanceStatus::active()));
  node.push();
  EXPECT_EQ(node.prefixes, (std::vector<std::string>{"toy-root", "runtimes/builtin"}));
  // The helper writes 1.0.0 in both places, and here the artifact must read 2.0.0. The search text
  // includes the backquotes, 21 characters in all, so it skips the plain version earlier in the
  // message.
  EXPECT_EQ(summary(node.get("toy-root/state")), upgraded("1.0.0").replace(upgraded("1.0.0").find("`0:toy-service:1.0.0`"), 21, "`0:toy-service:2.0.0`"))
      << "routes of the new artifact against the old stored state";

  // Once the runtime itself hears of the stop, the routes go away and the path answers 404. This
  // differs from a stopped state that is merely stored, where routes still mounted keep answering.
  node.runtime->update_service_status(*node.db->snapshot(),
                                      instance_state(5, "toy", kToyArtifact, InstanceStatus::stopped()));
  node.push();
  EXPECT_EQ(node.prefixes, (std::vector<std::string>{"runtimes/builtin"}));
  EXPECT_EQ(node.get("toy-root/state").status, 404);
  // The runtime's endpoint is part of every push, even when no service has routes.
  EXPECT_EQ(node.get("runtimes/builtin/proto-sources?type=core").status, 200);
}

// ---- Proto sources ---------------------------------------------------------

std::vector<std::string> names(const Response& response) {
  // Keeps the order of the answer, which the tests compare as well.
  std::vector<std::string> out;
  for (const auto& file : Json::parse(response.body)) out.push_back(file.at("name").get<std::string>());
  return out;
}

TEST(ProtoSources, Queries) {
  Node node;
  const auto core = node.get("runtimes/builtin/proto-sources?type=core");
  ASSERT_EQ(core.status, 200);
  EXPECT_EQ(names(core),
            (std::vector<std::string>{"tarvel/messages.proto", "tarvel/key_value_sequence.proto",
                                      "tarvel/blockchain.proto", "tarvel/proofs.proto", "tarvel/runtime/auth.proto",
                                      "tarvel/runtime/lifecycle.proto", "tarvel/runtime/errors.proto",
                                      "tarvel/runtime/base.proto", "tarvel/proof/list_proof.proto",
                                      "tarvel/crypto/types.proto", "tarvel/proof/map_proof.proto",
                                      "tarvel/common/bit_vec.proto"}));
  // Parsed with the ordered type because the plain one sorts members by key, which would put
  // "content" before "name" whatever the server sent.
  const auto first = nlohmann::ordered_json::parse(core.body)[0];
  EXPECT_EQ(first.begin().key(), "name");
  EXPECT_EQ(first["content"].get<std::string>(), std::string(tarvel::core_proto_sources()[0].text));

  struct Case {
    std::string query;
    std::string answer;
  };
  // "%2B" decodes to a plus sign, and the build metadata after it does not affect the lookup; the
  // unknown parameter "other" is ignored. "vask" lists just its own file, while the toy lists its
  // include too. "bare" is known but has no sources, so it answers 200 with an empty list, unlike
  // the unknown version 2.0.0 of "vask", which answers 404.
  const std::vector<Case> cases = {
      {"type=artifact&name=vask&version=1.0.0", "service.proto"},
      {"type=artifact&name=vask&version=1.0.0%2Bbuild.9&other=1", "service.proto"},
      {"type=artifact&name=toy-service&version=1.0.0", "toy.proto tarvel/crypto/types.proto"},
      {"type=artifact&name=toy-service&version=2.0.0", "toy.proto tarvel/crypto/types.proto"},
      {"type=artifact&name=bare&version=1.0.0", ""},
      {"type=artifact&name=vask&version=2.0.0",
       "404 Artifact sources not found|Unable to find sources for artifact 0:vask:2.0.0"},
      {"type=artifact&name=&version=1.0.0",
       "400 Invalid query|Invalid artifact query: Artifact name should not be empty"},
      {"type=artifact&name=a%20b&version=1.0.0",
       "400 Invalid query|Invalid artifact query: Artifact name contains an illegal character, use only: `a-zA-Z0-9` "
       "and `/_.-`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const auto response = node.get("runtimes/builtin/proto-sources?" + c.query);
    // Errors are compared as a summary and must carry the problem media type; successes are
    // compared by their file names joined with spaces.
    if (response.status != 200) {
      EXPECT_EQ(summary(response), c.answer);
      EXPECT_EQ(response.headers.get("content-type"), "application/problem+json");
      continue;
    }
    std::string joined;
    for (const auto& name : names(response)) joined += (joined.empty() ? "" : " ") + name;
    EXPECT_EQ(joined, c.answer);
  }
  // These fail while the query is being read. An empty or badly spelled name is well formed as a
  // query and is refused one step later, with another title.
  for (const char* bad : {"type=bogus", "type=artifact&name=vask", "name=vask&version=1.0.0",
                          "type=artifact&name=vask&version=one"}) {
    SCOPED_TRACE(bad);
    EXPECT_TRUE(summary(node.get(std::string("runtimes/builtin/proto-sources?") + bad))
                    .starts_with("400 Query parse error|"));
  }
}

// The same vectors as clients reach them: the runtime's pushes served by the
// API manager on loopback.
TEST(ProtoSources, OverLoopback) {
  const auto port = tarvel_api::testing::free_port();
  std::map<ApiAccess, tarvel_api::WebServerConfig> servers;
  servers.emplace(ApiAccess::Public, tarvel_api::WebServerConfig(tarvel_async::SocketAddress{"127.0.0.1", port}));
  auto manager = std::make_shared<tarvel_api::ApiManager>(
      tarvel_api::ApiManagerConfig(std::move(servers), tarvel_api::ApiAggregator()));
  auto [sender, receiver] = tarvel_api::endpoint_channel(8);
  auto shared_receiver = std::make_shared<tarvel_api::EndpointReceiver>(std::move(receiver));
  // The coroutine moves the manager and the receiver out of their pointers, so it can run just
  // once.
  std::thread manager_thread =
      tarvel_async::run_system("tarvel-node", [manager, shared_receiver]() -> boost::asio::awaitable<void> {
        (void)co_await tarvel_api::ApiManager::run(std::move(*manager), std::move(*shared_receiver));
      });
  // The sender moves into the runtime and no copy stays behind; the shutdown at the end of the
  // test depends on that.
  auto runtime = tarvel_builtin::ServiceRuntime::builder().with_factory(VaskFactory()).build(std::move(sender));
  // No instance is started and no block committed here, so resuming is what makes the runtime send
  // its endpoints.
  runtime->on_resume();
  // The server comes up on another thread, so requests have to wait until the port accepts
  // connections.
  ASSERT_TRUE(tarvel_testing::eventually([&] { return tarvel_api::testing::port_accepts(port); }));

  const auto get = [port](const std::string& query) {
    auto response = tarvel_api::testing::http_request(port, "GET", "/api/runtimes/builtin/proto-sources?" + query);
    EXPECT_TRUE(response.has_value()) << query;
    // A failed request is recorded above and then replaced by an empty response, so the checks
    // that follow fail normally and do not read a missing value.
    return response.value_or(tarvel_api::testing::ClientResponse{});
  };
  const auto core = get("type=core");
  EXPECT_EQ(core.status, 200u);
  EXPECT_EQ(Json::parse(core.body).size(), 12u);
  const auto vask = get("type=artifact&name=vask&version=1.0.0");
  EXPECT_EQ(vask.status, 200u);
  // Both sides are parsed, so spacing and member order do not matter here. The include is absent
  // because it equals a core file.
  EXPECT_EQ(Json::parse(vask.body), Json::parse(R"([{"name":"service.proto","content":"syntax = \"proto3\";\n"}])"));
  const auto missing = get("type=artifact&name=vask&version=2.0.0");
  EXPECT_EQ(missing.status, 404u);
  EXPECT_EQ(missing.header("content-type"), "application/problem+json");
  EXPECT_EQ(Json::parse(missing.body)["detail"], "Unable to find sources for artifact 0:vask:2.0.0");
  const auto empty_name = get("type=artifact&name=&version=1.0.0");
  EXPECT_EQ(empty_name.status, 400u);
  EXPECT_EQ(Json::parse(empty_name.body)["title"], "Invalid query");
  for (const char* bad : {"type=bogus", "type=artifact&name=vask"}) {
    const auto refused = get(bad);
    EXPECT_EQ(refused.status, 400u) << bad;
    EXPECT_EQ(Json::parse(refused.body)["title"], "Query parse error") << bad;
  }

  // The runtime holds the last sender: the manager ends once it is gone.
  runtime.reset();
  // Joining has to come after the reset: while the runtime holds its sender, the manager keeps
  // waiting for more endpoints.
  manager_thread.join();
}

// Reads the queries directly, without a server, to pin the exact wording of the errors. The type
// is needed first; "name" and "version" are asked for only once it is "artifact", and "name" is
// reported before "version".
TEST(ProtoSources, QueryTexts) {
  struct Case {
    std::string query;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"", "missing field `type`"},
      {"type=bogus", "unknown variant `bogus`, expected `core` or `artifact`"},
      {"type=artifact&version=1.0.0", "missing field `name`"},
      {"type=artifact&name=a", "missing field `version`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const auto read = tarvel_records::from_query<tarvel_builtin::ProtoSourcesQuery>(c.query);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().message(), c.error);
  }
  const auto read = tarvel_records::from_query<tarvel_builtin::ProtoSourcesQuery>("type=artifact&name=a&version=1.2.3");
  ASSERT_TRUE(read.has_value());
  // This access throws if the query was read as the core kind, so it checks the variant as well as
  // the version.
  EXPECT_EQ(std::get<tarvel_builtin::ProtoSourcesQuery::Artifact>(read->kind).version, *tarvel::Version::parse("1.2.3"));
  const auto file = tarvel_records::from_json<tarvel_builtin::ProtoSourceFile>(R"({"name":"a.proto","content":"x"})");
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(*file, tarvel_builtin::ProtoSourceFile("a.proto", "x"));
}

TEST(ProtoSources, IncludesThatAreNotCoreFiles) {
  // The builder is never turned into a runtime; collecting the sources needs just its factories.
  auto runtime = tarvel_builtin::ServiceRuntime::builder().with_factory(ToyFactory()).with_factory(VaskFactory());
  const auto sources = tarvel_builtin::ProtoSources::from_artifacts(runtime.factories());
  EXPECT_EQ(sources.core.size(), 12u);
  // The toy's include has a core name but other content: served.
  const auto& toy = sources.artifacts.at(kToyArtifact);
  // The toy's own file comes first, then the include that was kept.
  ASSERT_EQ(toy.size(), 2u);
  EXPECT_EQ(toy[1].name, "tarvel/crypto/types.proto");
  // The include of "vask" matches a core file in both name and text, so it is left out and just
  // "service.proto" remains.
  EXPECT_EQ(sources.artifacts.at(artifact("vask")).size(), 1u);
}

}  // namespace
