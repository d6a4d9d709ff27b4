#include "tarvel_builtin/broadcast.h"

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "log.h"

namespace tarvel_builtin {
namespace {

namespace asio = boost::asio;
using Tx = tarvel::Verified<tarvel::AnyTx>;

// A coroutine taking everything by value: it starts only when awaited.
asio::awaitable<BroadcastResult> send(TxSender sender, Tx transaction, tarvel_crypto::Hash hash) {
  auto sent = co_await sender.broadcast_transaction(std::move(transaction));
  BroadcastResult result = hash;
  if (!sent) result = std::unexpected(sent.error());
  co_return result;
}

// Where blocking broadcasters leave transactions the full channel could not
// take: one thread with its own loop, started on first use and stopped at
// exit (sends still waiting then are dropped with the process). Each send
// waits on that loop for room, so the block thread never does.
class LaterSends {
 public:
  LaterSends() : guard_(asio::make_work_guard(io_)) {
    // The logger must outlive this object, which is destroyed at exit.
    runtime_log();
    thread_ = std::thread([this] { io_.run(); });
  }
  LaterSends(const LaterSends&) = delete;
  LaterSends& operator=(const LaterSends&) = delete;
  ~LaterSends() {
    guard_.reset();
    io_.stop();
    thread_.join();
  }

  void spawn(TxSender sender, Tx transaction, tarvel_crypto::Hash hash) {
    asio::co_spawn(io_, deliver(std::move(sender), std::move(transaction), hash), asio::detached);
  }

 private:
  static asio::awaitable<void> deliver(TxSender sender, Tx transaction, tarvel_crypto::Hash hash) {
    auto result = co_await send(std::move(sender), std::move(transaction), hash);
    if (!result) runtime_log().warn("Cannot broadcast transaction {}: {}", hash.to_hex(), result.error().message());
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
};

LaterSends& later_sends() {
  static LaterSends sends;
  return sends;
}

}  // namespace

BlockingBroadcaster Broadcaster::blocking() && { return BlockingBroadcaster(std::move(*this)); }

asio::awaitable<BroadcastResult> generic_call(const Broadcaster& broadcaster, const MethodDescriptor& method,
                                              std::vector<std::uint8_t> arguments) {
  auto transaction =
      generic_call(broadcaster.service_keypair(), broadcaster.instance().id, method, std::move(arguments));
  const auto hash = transaction.object_hash();
  return send(broadcaster.tx_sender(), std::move(transaction), hash);
}

BroadcastResult generic_call(const BlockingBroadcaster& broadcaster, const MethodDescriptor& method,
                             std::vector<std::uint8_t> arguments) {
  const auto& inner = broadcaster.as_broadcaster();
  auto transaction = generic_call(inner.service_keypair(), inner.instance().id, method, std::move(arguments));
  const auto hash = transaction.object_hash();
  // The channel's only reader may be this very thread: try once, never wait.
  const auto sent = inner.tx_sender().try_send(transaction);
  if (sent) return hash;
  if (sent.error().kind == tarvel_async::SendError::Kind::Gone) return std::unexpected(sent.error());
  later_sends().spawn(inner.tx_sender(), std::move(transaction), hash);
  return hash;
}

}  // namespace tarvel_builtin
