// A node whose listen address is taken: the network part's bind error ends
// the run with an error outcome.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "node_support.h"
#include "tarvel_core_testing/log_capture.h"
#include "tarvel_merkledb_testing/memory_db.h"
#include "tarvel_node/node/reactor.h"

namespace {

TEST(NetworkNode, AnOccupiedListenAddressEndsTheRunWithTheBindError) {
  boost::asio::io_context io;
  // Port 0 has the system pick a free port, and the constructor binds and listens at once. The
  // acceptor must outlive the node's run, as destroying it would free the port and let the node
  // bind.
  boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  // The port actually given is known only after the bind, so it is read back from the acceptor.
  const std::string address = "127.0.0.1:" + std::to_string(taken.local_endpoint().port());
  auto config = node_run_test::single_validator_config();
  config.listen_address = *tarvel_async::SocketAddress::parse(address);

  // Opened before the node is built, so that the error logged during the run is captured.
  tarvel_core_testing::LogCapture network_log("tarvel_node::events::network", spdlog::level::info);
  auto runtime = std::make_shared<tarvel_node::TaskRuntime>(2, 2);
  auto node = node_run_test::builder(std::make_shared<tarvel_merkledb_testing::MemoryDatabase>(), config, runtime)
                  .build();
  auto outcome = tarvel_node::run_node(*runtime, std::move(node));

  // The same text is expected in the outcome and, after a prefix, in the log.
  const std::string error = "cannot bind " + address + ": Address already in use";
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), (tarvel_async::IoError{EADDRINUSE, error}));
  EXPECT_EQ(network_log.texts("error"),
            std::vector<std::string>{"Listening to incoming peer connections failed: " + error});
}

}  // namespace
