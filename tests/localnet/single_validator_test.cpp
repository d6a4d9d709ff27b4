// One validator of the localnet program alone: its system API on a real
// private server, what the node does with each request, and its clean stop
// on a shutdown request, run after run.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "localnet/harness.h"
#include "tarvel_testing/temp_dir.h"

namespace localnet {
namespace {

using namespace std::chrono_literals;

// A one-node network run as a child process for one test. The process member kills a child that is
// still running when it is destroyed, so an ASSERT that leaves the test early leaves no node
// behind. Both tests declare the temporary directory before this object, which means the process
// is gone before the directory object is.
struct SingleValidator {
  // The name keeps the database and log apart when several nodes use one directory in turn, as
  // run0.db and run1.db do below.
  explicit SingleValidator(const std::filesystem::path& dir, std::string name = "node") {
    options.network.validators = 1;
    // One call reserves two neighbouring ports: a first port of 40000 gives peers 40000 and the
    // API 40001.
    const auto ports = free_port_range(2);
    options.network.peer_port = ports;
    options.network.api_port = static_cast<std::uint16_t>(ports + 1);
    options.database = dir / (name + ".db");
    process.emplace(options, dir / (name + ".log"), "info");
  }

  // Whether the node serves its info within the bound.
  bool serving() {
    // A request that gets no answer counts as "not yet", so this can be called right after the
    // process is spawned.
    return wait_until([&] { return get_json(process->api_port(), "/api/system/v1/info").has_value(); }, WAIT_BOUND);
  }
  std::optional<HttpAnswer> post(const std::string& endpoint, const std::string& body) {
    return post_json(process->api_port(), "/api/system/v1/" + endpoint, body);
  }
  // Gives an empty string when the node does not answer, so a poll that compares it with an
  // expected status just goes on.
  std::string status() {
    const auto info = get_json(process->api_port(), "/api/system/v1/info");
    return info ? info->at("consensus_status").get<std::string>() : "";
  }
  // Counts over the whole log since the start of the process. An earlier occurrence satisfies it
  // at once, so waiting for a repeat needs a higher count.
  bool logged(const std::string& text, std::size_t times = 1) {
    return wait_until([&] { return count_lines(process->log(), {text}) >= times; }, WAIT_BOUND);
  }

  NodeOptions options;
  // Optional because the process can be started only after the constructor has filled in the
  // options.
  std::optional<NodeProcess> process;
};

TEST(SingleValidator, ServesItsSystemApiAndActsOnRequests) {
  tarvel_testing::TempDir dir;
  SingleValidator node(dir.path());
  ASSERT_TRUE(node.serving()) << node.process->log();

  // A lone validator is its own majority.
  EXPECT_TRUE(wait_until([&] { return node.status() == "active"; }, WAIT_BOUND));
  const auto info = get_json(node.process->api_port(), "/api/system/v1/info");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->at("tarvel_version"), "1.0.0");
  EXPECT_EQ(info->at("compiler_version"), "12.2.0");
  EXPECT_EQ(info->at("connected_peers"), Json::array());
  EXPECT_TRUE(wait_until([&] { return view(node.process->api_port())->height >= 2; }, WAIT_BOUND)) << "blocks are committed";

  // The consensus switch.
  auto answer = node.post("consensus_status", "[false]");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200u);
  EXPECT_EQ(answer->body, "null");
  EXPECT_TRUE(node.logged("The node is disabled now"));
  EXPECT_TRUE(wait_until([&] { return node.status() == "disabled"; }, WAIT_BOUND));
  // The object form is accepted like the array form above, with its extra field ignored. Asking
  // for the current state again still answers 200 and shows only in the log.
  answer = node.post("consensus_status", R"({"enabled":false,"x":1})");
  EXPECT_EQ(answer->status, 200u);
  EXPECT_TRUE(node.logged("Node is already disabled"));
  EXPECT_EQ(node.post("consensus_status", "[true]")->status, 200u);
  EXPECT_TRUE(node.logged("The node is enabled now"));
  EXPECT_TRUE(wait_until([&] { return node.status() == "active"; }, WAIT_BOUND));

  // A peer, posted twice in its two forms, is sent to the node twice.
  const std::string key = validator_keys(5).consensus_pk().to_hex();
  EXPECT_EQ(node.post("peers", R"({"address":"127.0.0.1:7000","public_key":")" + key + "\"}")->status, 200u);
  EXPECT_EQ(node.post("peers", R"(["127.0.0.1:7000",")" + key + "\"]")->status, 200u);
  EXPECT_TRUE(node.logged("Send Connect message to 127.0.0.1:7000", 2));

  // A browser's cross-site post never reaches the node.
  const auto refused = http(node.process->api_port(), "POST", "/api/system/v1/shutdown",
                            {{"Content-Type", "text/plain"}, {"Origin", "http://evil.example"}}, "x");
  ASSERT_TRUE(refused);
  EXPECT_NE(refused->status, 200u);
  // This makes a fresh round trip to the node before the log is read for a shutdown that must not
  // be there.
  EXPECT_TRUE(node.serving());
  EXPECT_TRUE(node.process->running());
  EXPECT_EQ(count_lines(node.process->log(), {"Shutting down node handler"}), 0u);

  // The public server is not configured: nothing else listens.
  const auto shutdown = http(node.process->api_port(), "POST", "/api/system/v1/shutdown",
                             {{"Content-Type", "text/plain"}}, "not json");
  ASSERT_TRUE(shutdown);
  // This request has the same content type as the refused one and is not JSON either, so the
  // Origin header is what makes the difference.
  EXPECT_EQ(shutdown->status, 200u);
  EXPECT_EQ(shutdown->body, "null");
  EXPECT_EQ(shutdown->content_type, "application/json");
  EXPECT_EQ(node.process->wait_exit(WAIT_BOUND), 0);
  // The log is read after the exit, when the node can add nothing more, so the exact counts below
  // are final.
  const auto log = node.process->log();
  EXPECT_EQ(count_lines(log, {"Shutting down node handler"}), 1u) << log;
  EXPECT_EQ(count_lines(log, {"Node terminated with status "}), 1u) << log;
}

TEST(SingleValidator, StopsCleanlyOnShutdownRunAfterRun) {
  tarvel_testing::TempDir dir;
  for (int run = 0; run < 20; ++run) {
    SCOPED_TRACE(run);
    SingleValidator node(dir.path(), "run" + std::to_string(run));
    ASSERT_TRUE(node.serving()) << node.process->log();
    // Sent as soon as the info endpoint answers, without waiting for the "active" status, so the
    // stop may fall early in the node's work.
    const auto answer = http(node.process->api_port(), "POST", "/api/system/v1/shutdown",
                             {{"Content-Type", "text/plain"}}, "not json");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200u);
    EXPECT_EQ(answer->body, "null");
    const auto status = node.process->wait_exit(WAIT_BOUND);
    // A timeout gives nullopt, which also differs from 0, so a hang fails here just as a bad exit
    // code does.
    ASSERT_EQ(status, 0) << node.process->log();
    const auto log = node.process->log();
    EXPECT_EQ(count_lines(log, {"Shutting down node handler"}), 1u) << log;
    EXPECT_EQ(count_lines(log, {"Node terminated with status "}), 1u) << log;
  }
}

}  // namespace
}  // namespace localnet
