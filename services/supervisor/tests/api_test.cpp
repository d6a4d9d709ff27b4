// The supervisor's HTTP endpoints, answered by the web application of the
// endpoint sets the service runtime pushes (a server worker's request path,
// without sockets), over a running ledger.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ledger.h"
#include "tarvel_api/backends/web/app.h"
#include "tarvel_api/manager.h"
#include "tarvel_supervisor/api.h"
#include "tarvel_testing/async.h"

namespace tarvel_supervisor_test {
namespace {

using tarvel_api::ApiAccess;
using tarvel_api::Response;
using Json = nlohmann::json;

// A ledger whose supervisor routes are served.
struct Served {
  // Passing std::nullopt for node gives a ledger whose node is not a validator, which makes the
  // signing routes refuse. The default 0 lets the node sign the transactions that the POST routes
  // build.
  explicit Served(std::optional<std::size_t> node = 0) : ledger(1, Mode::Simple, node, 64, true) {
    // A single message is awaited, and its endpoints are what every later request sees. An empty
    // result throws here, so a test fails at setup rather than with puzzling 404 answers.
    auto message = tarvel_testing::run_sync(ledger.endpoints->receive());
    if (!message) throw std::runtime_error("no endpoints pushed");
    aggregator.extend(std::move(message->endpoints));
  }

  // The target is relative to the supervisor's prefix and may carry a query string, which must
  // already be percent-encoded. A new app is built for each call, so one test can switch between
  // the public and private endpoint sets, while what persists between calls lives in the ledger.
  Response request(ApiAccess access, tarvel_api::Method method, std::string target,
                   std::optional<std::string> content_type = std::nullopt, std::string body = {}) {
    // The address is needed just to fill in the configuration. The request is handed straight to
    // handle(), so nothing listens on port 0.
    auto app = (*tarvel_api::make_app_factory(aggregator, access,
                                              tarvel_api::WebServerConfig(tarvel_async::SocketAddress{"127.0.0.1", 0})))();
    tarvel_api::Request request{std::move(method), "/api/services/supervisor/" + std::move(target), {},
                                app.settings()};
    if (content_type) request.headers.append("Content-Type", *content_type);
    std::vector<tarvel_crypto::Bytes> chunks;
    // An empty body is sent as no chunks at all, not as one chunk of length zero.
    if (!body.empty()) chunks.emplace_back(body.begin(), body.end());
    return tarvel_testing::run_sync(app.handle(std::move(request), tarvel_api::make_memory_body(std::move(chunks))));
  }
  // Reads go to the private API unless told otherwise, so tests of public endpoints must pass
  // ApiAccess::Public.
  std::string get(std::string target, ApiAccess access = ApiAccess::Private) {
    return summary(request(access, tarvel_api::Method::get(), std::move(target)));
  }
  std::string post(std::string target, std::string body, std::string content_type = "application/json",
                   ApiAccess access = ApiAccess::Private) {
    return summary(request(access, tarvel_api::Method::post(), std::move(target), std::move(content_type),
                           std::move(body)));
  }
  // Commits the transactions the routes have handed to the node.
  std::vector<std::string> commit() { return ledger.block(ledger.sent()); }

  // "<status> <body>", or "<status> <title>|<detail>" of an error.
  static std::string summary(const Response& response) {
    // The body is kept as raw JSON, so a string answer retains its quotes, as in 200 "pending".
    if (response.status == 200) return "200 " + response.body;
    // Json::parse would throw on an empty body, so the status stands alone here.
    if (response.body.empty()) return std::to_string(response.status);
    const auto body = Json::parse(response.body);
    // A missing member becomes an empty string but the bar stays. An error without detail
    // therefore reads "404 No corresponding deploy request found|", with nothing after the bar.
    return std::to_string(response.status) + " " + body.value("title", "") + "|" + body.value("detail", "");
  }

  // Declared before the aggregator because the constructor fills the aggregator from the ledger's
  // channel. Members are destroyed in reverse order, so the aggregator goes first and the ledger
  // last.
  Ledger ledger;
  tarvel_api::ApiAggregator aggregator;
};

// Follows one proposal from the private route, through the transaction the node sends, to the
// state that the public routes read back.
TEST(SupervisorApi, ReadsAndAProposalRoundTrip) {
  Served node;
  EXPECT_EQ(node.get("supervisor-config"), R"(200 {"mode":"simple"})");
  EXPECT_EQ(node.get("configuration-number"), "200 0");
  EXPECT_EQ(node.get("config-proposal", ApiAccess::Public), "200 null");
  // An unexpected parameter is refused even by endpoints that are otherwise read without a query.
  EXPECT_TRUE(node.get("services?x=1", ApiAccess::Public).starts_with("400 Query parse error|Query deserialize error: "));
  EXPECT_TRUE(node.get("configuration-number?x=1").starts_with("400 Query parse error|"));

  const auto answer = node.post("propose-config", R"({"actual_from":1000,"changes":[],"configuration_number":0})");
  // "200 " takes 4 characters, and the quoted hash takes 66: 64 hex digits and two quotes.
  ASSERT_EQ(answer.size(), 4u + 66u) << answer;
  EXPECT_TRUE(answer.starts_with("200 \""));
  EXPECT_EQ(node.post("propose-config", R"({"actual_from":1000,"changes":[],"configuration_number":0})"), answer)
      << "the same body, the same signed transaction";
  // sent() hands over the transactions gathered since it was last called. Taking these two here
  // keeps them out of the commit() below, which expects a single result.
  const auto sent = node.ledger.sent();
  // Must stop the test on failure, since both elements are indexed next.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].object_hash(), sent[1].object_hash());
  EXPECT_EQ("200 \"" + sent[0].object_hash().to_hex() + "\"", answer);
  // One of the two identical transactions is enough to register the proposal.
  EXPECT_EQ(node.ledger.run(sent[0]), "ok");
  // The propose_hash is the hash of the proposal itself, unlike the transaction hash that the POST
  // route returned.
  EXPECT_EQ(node.get("config-proposal", ApiAccess::Public),
            R"(200 {"propose_hash":"deb77c7005027d675542ad942b0c75a77b01bd095fd305b1214c14cf1bed7640",)"
            R"("config_propose":{"actual_from":1000,"changes":[],"configuration_number":0}})");
  // The number grows when a proposal is accepted, not when it is applied: this one waits for
  // height 1000.
  EXPECT_EQ(node.get("configuration-number"), "200 1");

  // The route answers 200 with a hash although a proposal is pending, because the conflict is
  // found when the transaction runs. Number 1 is the expected one, so the pending proposal is the
  // reason for the refusal.
  EXPECT_TRUE(node.post("propose-config", R"({"actual_from":999,"changes":[],"configuration_number":1})")
                  .starts_with("200 \""));
  EXPECT_EQ(node.commit(), std::vector<std::string>{"service:48 Active configuration change proposal already exists."});

  const auto consensus = Json::parse(node.request(ApiAccess::Public, tarvel_api::Method::get(), "consensus-config").body);
  EXPECT_EQ(consensus.at("first_round_timeout"), 3000);
  const auto services = Json::parse(node.request(ApiAccess::Public, tarvel_api::Method::get(), "services").body);
  EXPECT_EQ(services.at("artifacts").size(), 5u);
  std::vector<std::string> names;
  for (const auto& service : services.at("services")) names.push_back(service.at("spec").at("name"));
  // Sorted so that the comparison does not depend on the order in which the endpoint lists the
  // services.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"explorer", "supervisor", "svc", "toy"}));
}

// The posted cases fail at successive stages: content type, then reading the body, then converting
// the parsed message. The status reads after them show the same split between a malformed query
// and a well-formed one that matches nothing.
TEST(SupervisorApi, Errors) {
  Served node;
  struct Case {
    std::string name;
    std::string target;
    std::string content_type;
    std::string body;
    std::string answer;  // or its beginning, ending in "..."
  };
  // The outer length 0x21 is 33: two header bytes, 0a 1f, and 31 bytes of data. The lengths agree,
  // so the message parses and the failure comes from converting it, as a hash needs 32 bytes.
  const std::string vote_31 = [] {
    std::string bytes = "\x0a\x21\x0a\x1f";  // ConfigVote { propose_hash: Hash { data: 31 bytes } }
    bytes += std::string(31, '\x07');
    return bytes;
  }();
  // The content type is compared exactly, capitals included, and before the body is read. The
  // "garbage" body announces five bytes but carries one, so it already fails in parsing, a stage
  // earlier than "a short hash".
  const std::vector<Case> cases = {
      {"text", "propose-config", "text/plain", "{}",
       "400 Invalid content type|Invalid content type: text/plain. Use `application/json` or `application/octet-stream`"},
      {"capitals", "propose-config", "Application/json", "{}", "400 Invalid content type|..."},
      {"artifact as text", "deploy-artifact", "application/json",
       R"({"artifact":"0:foo:1.0.0","spec":"","deadline_height":10})", "400 Cannot read JSON from request body|..."},
      {"bare change", "propose-config", "application/json",
       R"({"actual_from":0,"changes":["stop_service"],"configuration_number":0})",
       "400 Cannot read JSON from request body|..."},
      {"extra member beside a change", "propose-config", "application/json",
       R"({"actual_from":0,"changes":[{"stop_service":{"instance_id":3},"x":1}],"configuration_number":0})",
       "400 Cannot read JSON from request body|..."},
      {"unknown change", "propose-config", "application/json",
       R"({"actual_from":0,"changes":[{"start":{}}],"configuration_number":0})",
       "400 Cannot read JSON from request body|unknown variant `start`, expected one of `consensus`, `service`, "
       "`start_service`, `stop_service`, `resume_service`, `freeze_service`, `unload_artifact`..."},
      {"a short hash", "confirm-config", "application/octet-stream", vote_31,
       "400 Cannot convert Protobuf message|Wrong Hash size"},
      {"garbage", "confirm-config", "application/octet-stream", "\x0a\x05\x01", "400 Cannot parse Protobuf message|..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = node.post(c.target, c.body, c.content_type);
    // The three dots mark a prefix match and are cut off before comparing. They suit answers whose
    // tail is the parser's own wording.
    if (c.answer.ends_with("...")) {
      EXPECT_TRUE(answer.starts_with(c.answer.substr(0, c.answer.size() - 3))) << answer;
    } else {
      EXPECT_EQ(answer, c.answer);
    }
  }
  // None of the refused bodies may have led to a signed transaction.
  EXPECT_TRUE(node.ledger.sent().empty());
  // Two parts instead of three make the artifact unreadable, which gives 400. The next read has
  // all three parts but names a request that was not made, which gives 404.
  EXPECT_EQ(node.get("deploy-status?artifact=0:foo&spec=&deadline_height=10"),
            "400 Invalid deploy request query|Wrong `ArtifactId` format, should be in form "
            "\"runtime_id:name:version\"");
  EXPECT_EQ(node.get("deploy-status?artifact=0:foo:1.0.0&spec=&deadline_height=10"),
            "404 No corresponding deploy request found|");
  EXPECT_EQ(node.get("migration-status?new_artifact=1:mig&service=svc&deadline_height=10"),
            "400 Invalid migration request query|Wrong `ArtifactId` format, should be in form "
            "\"runtime_id:name:version\"");
  // A missing artifact parameter fails while the query is parsed, so its title differs from that
  // of a malformed artifact value.
  EXPECT_TRUE(node.get("deploy-status?spec=&deadline_height=10").starts_with("400 Query parse error|"));
}

TEST(SupervisorApi, ANodeThatIsNoValidatorSignsNothing) {
  // std::nullopt leaves the node without a validator index.
  Served node(std::nullopt);
  EXPECT_EQ(node.post("propose-config", R"({"actual_from":0,"changes":[],"configuration_number":0})"),
            "400 Invalid broadcast request|Nod is not a validator");
  // The refusal comes from the route itself, before anything is handed to the node.
  EXPECT_TRUE(node.ledger.sent().empty());
}

TEST(SupervisorApi, StatusReads) {
  Served node;
  // The seed and the spec bytes are both part of what identifies a request, and the reads below
  // vary each of them.
  EXPECT_TRUE(node.post("deploy-artifact",
                        R"({"artifact":{"runtime_id":1,"name":"new","version":"1.0.0"},"spec":"+/8",)"
                        R"("deadline_height":1000,"seed":3})")
                  .starts_with("200 \""));
  // Another request without seed is the one with seed 0.
  EXPECT_TRUE(node.post("deploy-artifact",
                        R"({"artifact":{"runtime_id":1,"name":"other","version":"1.0.0"},"spec":"",)"
                        R"("deadline_height":1000})")
                  .starts_with("200 \""));
  EXPECT_EQ(node.commit(), (std::vector<std::string>{"ok", "ok"}));
  const std::string found = R"(200 "pending")";
  // Three spellings of the same bytes: "+/8" percent-encoded, the same with its "=" padding, and
  // the URL-safe alphabet, which writes "-" for "+" and "_" for "/".
  for (const std::string spec : {"%2B%2F8", "%2B%2F8%3D", "-_8"}) {
    EXPECT_EQ(node.get("deploy-status?artifact=1:new:1.0.0&spec=" + spec + "&deadline_height=1000&seed=3"), found)
        << spec;
  }
  // A bare "+" in a query string stands for a space, so this spec arrives as " /8", which is not
  // valid base64.
  EXPECT_TRUE(node.get("deploy-status?artifact=1:new:1.0.0&spec=+/8&deadline_height=1000&seed=3")
                  .starts_with("400 Invalid deploy request query|"));
  // Leaving out the seed means seed 0, while "new" was requested with seed 3.
  EXPECT_EQ(node.get("deploy-status?artifact=1:new:1.0.0&spec=%2B%2F8&deadline_height=1000"),
            "404 No corresponding deploy request found|");
  EXPECT_EQ(node.get("deploy-status?artifact=1:other:1.0.0&spec=&deadline_height=1000"), found);

  // A failed deployment.
  node.ledger.runtime1->deploy = [](const tarvel::ArtifactId&, const std::vector<std::uint8_t>&) {
    // Must be installed before the request is posted, since the deployment runs while the
    // request's block is committed. The description "broken" is looked for in the status below.
    return tarvel::DeployResult(std::unexpected(tarvel::ExecutionError(tarvel::ErrorKind::runtime(3), "broken")));
  };
  EXPECT_TRUE(node.post("deploy-artifact",
                        R"({"artifact":{"runtime_id":1,"name":"bad","version":"1.0.0"},"spec":"","deadline_height":1000})")
                  .starts_with("200 \""));
  node.commit();  // the request; the failed deployment's report is sent
  node.commit();  // the report
  const auto failed = Json::parse(
      node.request(ApiAccess::Private, tarvel_api::Method::get(), "deploy-status?artifact=1:bad:1.0.0&spec=&deadline_height=1000")
          .body);
  // Each block raises the height by one. The failure records the height that stood while the
  // report was executed, one below the height after its block.
  EXPECT_EQ(failed.at("failed").at("height"), node.ledger.height() - 1);
  EXPECT_EQ(failed.at("failed").at("error").at("description"), "broken");

  // A fast-forward migration of the stopped "svc".
  node.ledger.runtime1->migrate = [](const tarvel::ArtifactId&, const tarvel::Version&)
      -> std::expected<std::optional<tarvel::MigrationScript>, tarvel::InitMigrationError> { return std::nullopt; };
  // The service has to be stopped before it can be migrated. No proposal was made earlier in this
  // test, so the number is 0, and actual_from 0 applies the stop in the same block.
  EXPECT_TRUE(
      node.post("propose-config", R"({"actual_from":0,"changes":[{"stop_service":{"instance_id":3}}],"configuration_number":0})")
          .starts_with("200 \""));
  EXPECT_EQ(node.commit(), std::vector<std::string>{"ok"});
  EXPECT_TRUE(node.post("migrate",
                        R"({"new_artifact":{"runtime_id":1,"name":"mig","version":"2.0.0"},"service":"svc",)"
                        R"("deadline_height":1000})")
                  .starts_with("200 \""));
  EXPECT_EQ(node.commit(), std::vector<std::string>{"ok"});
  // With no migration script there is nothing to run or report, so the one block that carried the
  // request already yields success and the new version.
  EXPECT_EQ(node.get("migration-status?new_artifact=1:mig:2.0.0&service=svc&deadline_height=1000"),
            R"(200 {"state":"succeed","version":"2.0.0"})");
  // The migration was requested without a seed, so seed 1 names a different request.
  EXPECT_EQ(node.get("migration-status?new_artifact=1:mig:2.0.0&service=svc&deadline_height=1000&seed=1"),
            "404 No corresponding migration request found|");
}

// Checks that endpoints answer 404 on the side of the API where they do not belong.
TEST(SupervisorApi, Placement) {
  Served node;
  for (const std::string path : {"configuration-number", "supervisor-config",
                                 "deploy-status?artifact=0:a:1.0.0&spec=&deadline_height=1",
                                 "migration-status?new_artifact=0:a:1.0.0&service=a&deadline_height=1"}) {
    EXPECT_EQ(node.request(ApiAccess::Public, tarvel_api::Method::get(), path).status, 404) << path;
  }
  // The content type is one these routes accept, so a 404 cannot be confused with the 400 given
  // for a wrong type.
  for (const std::string path : {"deploy-artifact", "migrate", "propose-config", "confirm-config"}) {
    EXPECT_EQ(node.request(ApiAccess::Public, tarvel_api::Method::post(), path, "application/json", "{}").status, 404)
        << path;
  }
  // The reverse holds too: the public reads are not repeated on the private API.
  for (const std::string path : {"consensus-config", "config-proposal", "services"}) {
    EXPECT_EQ(node.request(ApiAccess::Private, tarvel_api::Method::get(), path).status, 404) << path;
  }
  // A cross-origin preflight to a signing route is given no permission.
  auto app = (*tarvel_api::make_app_factory(node.aggregator, ApiAccess::Private,
                                            tarvel_api::WebServerConfig(tarvel_async::SocketAddress{"127.0.0.1", 0})))();
  // Built by hand because request() can set no header besides Content-Type.
  tarvel_api::Request preflight{tarvel_api::Method::options(), "/api/services/supervisor/propose-config", {},
                                app.settings()};
  preflight.headers.append("Origin", "http://elsewhere.example");
  preflight.headers.append("Access-Control-Request-Method", "POST");
  const auto response =
      tarvel_testing::run_sync(app.handle(std::move(preflight), tarvel_api::make_memory_body({})));
  // Without this header in the answer a browser does not let a page of another origin send the
  // actual POST.
  EXPECT_FALSE(response.headers.get("Access-Control-Allow-Origin").has_value());
}

}  // namespace
}  // namespace tarvel_supervisor_test
