// A single validator run end to end: on RocksDB, with the toy service, a
// private server on port 0 and the peer network as its network part, it commits blocks, stops through its shutdown
// handle, resumes from its height, and ends with the HTTP side's error when
// its port is taken.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

#include "tarvel_merkledb/backends/rocksdb.h"
#include "tarvel_node/node/reactor.h"
#include "tarvel_testing/async.h"
#include "tarvel_base/log.h"
#include "tarvel_core_testing/log_capture.h"
#include "tarvel_testing/temp_dir.h"

#include "node_support.h"

namespace {

using boost::asio::awaitable;
using node_run_test::builder;
using node_run_test::single_validator_config;
using tarvel_node::TaskRuntime;

std::shared_ptr<tarvel_merkledb::Database> open_rocksdb(const std::filesystem::path& path) {
  auto db = tarvel_merkledb::RocksDB::open(path, tarvel_merkledb::DbOptions{});
  if (!db) throw std::runtime_error("cannot open the database");
  return tarvel_merkledb::RocksDB::into_shared(std::move(*db));
}

std::uint64_t height_of(const tarvel::Blockchain& blockchain) { return blockchain.last_block().height.value; }

// Asks the node to stop from a worker loop once `ready` holds.
void shutdown_when(TaskRuntime& runtime, tarvel_node::ShutdownHandle handle, std::function<bool()> ready,
                   std::thread& watcher) {
  watcher = std::thread([&runtime, handle = std::move(handle), ready = std::move(ready)]() mutable {
    ASSERT_TRUE(tarvel_testing::eventually(ready));
    auto shared = std::make_shared<tarvel_node::ShutdownHandle>(std::move(handle));
    runtime.spawn([shared]() -> awaitable<void> {
      auto request = std::move(*shared).shutdown();
      (void)co_await std::move(request);
    });
  });
}

// Notes the steady time at which a line with `text` was logged.
class TimeSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit TimeSink(std::string text) : text_(std::move(text)) {}
  std::optional<std::chrono::steady_clock::time_point> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    if (std::string_view(msg.payload.data(), msg.payload.size()).find(text_) != std::string_view::npos && !seen_) {
      seen_ = std::chrono::steady_clock::now();
    }
  }
  void flush_() override {}

 private:
  std::string text_;
  std::optional<std::chrono::steady_clock::time_point> seen_;
};

TEST(NodeRun, SingleValidatorCommitsStopsAndResumesFromItsHeight) {
  tarvel_testing::TempDir dir("node-run");
  tarvel_core_testing::LogCapture handler_log("tarvel_node::handler", spdlog::level::info);
  tarvel_core_testing::LogCapture capture("tarvel_node", spdlog::level::info);
  tarvel_core_testing::LogCapture network_log("tarvel_node::events::network", spdlog::level::info);
  auto time_sink = std::make_shared<TimeSink>("Node terminated with status");
  auto node_logger = tarvel::logger_for("tarvel_node");
  node_logger->sinks().push_back(time_sink);
  std::uint64_t stopped_at = 0;
  {
    auto runtime = std::make_shared<TaskRuntime>(2, 2);
    auto config = single_validator_config();
    config.api.private_api_address = *tarvel_async::SocketAddress::parse("127.0.0.1:0");
    auto node = builder(open_rocksdb(dir.path()), config, runtime).build();
    auto blockchain = node.blockchain();
    std::thread watcher;
    shutdown_when(*runtime, node.shutdown_handle(), [&] { return height_of(blockchain) >= 2; }, watcher);
    auto outcome = tarvel_node::run_node(*runtime, std::move(node));
    const auto returned = std::chrono::steady_clock::now();
    watcher.join();
    EXPECT_TRUE(outcome) << tarvel_node::debug_string(outcome);
    stopped_at = height_of(blockchain);
    EXPECT_GE(stopped_at, 2u);
    ASSERT_TRUE(time_sink->seen());
    EXPECT_GE(returned - *time_sink->seen(), std::chrono::milliseconds(50));
  }
  std::erase(node_logger->sinks(), time_sink);
  const auto handler_infos = handler_log.texts("info");
  EXPECT_NE(std::find(handler_infos.begin(), handler_infos.end(), "Shutting down node handler"), handler_infos.end());
  const auto infos = capture.texts("info");
  EXPECT_NE(std::find(infos.begin(), infos.end(), "Node terminated with status Ok(())"), infos.end());
  // Stopping ends the listener by cancelling it, which is no failure.
  EXPECT_EQ(network_log.texts("error"), std::vector<std::string>{});

  // Restarted on the same database: no second genesis, and on from there.
  auto runtime = std::make_shared<TaskRuntime>(2, 2);
  auto node = builder(open_rocksdb(dir.path()), single_validator_config(), runtime).build();
  auto blockchain = node.blockchain();
  EXPECT_EQ(height_of(blockchain), stopped_at);
  std::thread watcher;
  shutdown_when(*runtime, node.shutdown_handle(), [&] { return height_of(blockchain) >= stopped_at + 1; }, watcher);
  auto outcome = tarvel_node::run_node(*runtime, std::move(node));
  watcher.join();
  EXPECT_TRUE(outcome);
  EXPECT_GT(height_of(blockchain), stopped_at);
}

TEST(NodeRun, AnOccupiedHttpPortEndsTheRunWithTheServersError) {
  // Holds a port so that the private server cannot bind it.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  auto config = single_validator_config();
  config.api.private_api_address =
      *tarvel_async::SocketAddress::parse("127.0.0.1:" + std::to_string(taken.local_endpoint().port()));
  config.api.server_restart = tarvel_node::ServerRestartPolicy{1, 10};

  tarvel_core_testing::LogCapture capture("tarvel_node", spdlog::level::info);
  tarvel_core_testing::LogCapture handler_log("tarvel_node::handler", spdlog::level::info);
  tarvel_testing::TempDir dir("node-run-port");
  auto runtime = std::make_shared<TaskRuntime>(2, 2);
  auto node = builder(open_rocksdb(dir.path()), config, runtime).build();
  auto outcome = tarvel_node::run_node(*runtime, std::move(node));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message.rfind("Cannot complete", 0), 0u) << outcome.error().message;
  // The handler loop took the shutdown request and flushed before it ended.
  const auto handler_infos = handler_log.texts("info");
  EXPECT_NE(std::find(handler_infos.begin(), handler_infos.end(), "Shutting down node handler"), handler_infos.end());
  const auto infos = capture.texts("info");
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_TRUE(infos[0].starts_with("Node terminated with status Err(IoError { code: 0, message: \"Cannot complete"))
      << infos[0];
}

}  // namespace
