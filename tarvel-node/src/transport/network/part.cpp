// g++ 12 reports a false mismatched delete on the coroutine frames in this
// file.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "tarvel_node/transport/network/part.h"

#include <cerrno>
#include <csignal>
#include <mutex>
#include <utility>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <spdlog/spdlog.h>

#include "network_log.h"

namespace tarvel_node {

namespace asio = boost::asio;
using Result = NetworkHandler::Result;

namespace {

// A peer that goes away mid-write must cost an error, not the process. Asio
// sends with MSG_NOSIGNAL already; this covers every other write.
void ignore_sigpipe() {
  static std::once_flag once;
  std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

asio::awaitable<Result> watch_listener(NetworkHandler handler) {
  auto result = co_await NetworkHandler::listener(std::move(handler));
  // A listener cancelled because the node stops has not failed.
  if (!result && result.error().os_code != ECANCELED) {
    network_log()->error("Listening to incoming peer connections failed: {}", result.error().message());
  }
  co_return result;
}

}  // namespace

asio::awaitable<Result> NetworkPart::run(NetworkPart part, HandshakeParams params) {
  using namespace asio::experimental::awaitable_operators;
  ignore_sigpipe();
  SharedConnectionPool pool(params.our_connect_message.author, part.queue_limits);
  NetworkHandler handler(std::move(part.listen_address), std::move(pool), std::move(part.network_config),
                         std::move(part.network_tx), std::move(params), std::move(part.connect_list),
                         *part.spawner);
  auto ended =
      co_await (watch_listener(handler) || NetworkHandler::handle_requests(handler, std::move(part.network_requests)));
  if (ended.index() == 0) co_return std::move(std::get<0>(ended));
  co_return Result{};
}

}  // namespace tarvel_node
