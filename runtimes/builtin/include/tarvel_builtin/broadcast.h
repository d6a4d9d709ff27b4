#pragma once
// Transactions that services send on their own behalf, signed with the
// node's service key pair, into the node's transaction channel.
//
// A `Broadcaster` belongs to one service instance; it may be copied, kept
// and used from any thread. Its `generic_call` signs the transaction and
// takes its hash at once and gives a pending send that does nothing until it
// is awaited. The `BlockingBroadcaster` is for the block thread (after-commit
// hooks), which is also the only reader of the transaction channel: it never
// waits for room. A channel that is full gets the transaction later, from a
// background loop of this module; a failure of that later send is logged as
// a warning under "tarvel_builtin::runtime".

#include <cstdint>
#include <expected>
#include <memory>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tarvel/blockchain/api_sender.h"
#include "tarvel/messages.h"
#include "tarvel/runtime/types.h"
#include "tarvel_builtin/service.h"
#include "tarvel_crypto/crypto.h"

namespace tarvel_builtin {

// The node's transaction sender.
using TxSender = tarvel::ApiSender<tarvel::Verified<tarvel::AnyTx>>;
// The hash of a transaction the node's channel accepted, or the send error.
using BroadcastResult = std::expected<tarvel_crypto::Hash, tarvel_async::SendError>;

class BlockingBroadcaster;

class Broadcaster {
 public:
  // The key pair is shared with the blockchain handle, never copied.
  Broadcaster(tarvel::InstanceDescriptor instance, std::shared_ptr<const tarvel_crypto::KeyPair> service_keypair,
              TxSender tx_sender)
      : instance_(std::move(instance)), service_keypair_(std::move(service_keypair)), tx_sender_(std::move(tx_sender)) {}

  const tarvel::InstanceDescriptor& instance() const noexcept { return instance_; }
  const tarvel_crypto::KeyPair& service_keypair() const noexcept { return *service_keypair_; }
  const TxSender& tx_sender() const noexcept { return tx_sender_; }

  // The same instance, keys and sender, sending without waiting.
  BlockingBroadcaster blocking() &&;

 private:
  tarvel::InstanceDescriptor instance_;
  std::shared_ptr<const tarvel_crypto::KeyPair> service_keypair_;
  TxSender tx_sender_;
};

class BlockingBroadcaster {
 public:
  const tarvel::InstanceDescriptor& instance() const noexcept { return inner_.instance(); }
  const Broadcaster& as_broadcaster() const noexcept { return inner_; }

 private:
  friend class Broadcaster;
  explicit BlockingBroadcaster(Broadcaster inner) : inner_(std::move(inner)) {}
  Broadcaster inner_;
};

// Signs the transaction calling `method` of the broadcaster's instance with
// the argument bytes (a named interface stops, as for a key pair) and takes
// its hash now; the result, once awaited, hands it to the node's channel
// (waiting while the channel is full) and yields that hash, or `SendError`
// when the node no longer listens. Nothing is sent before it is awaited.
boost::asio::awaitable<BroadcastResult> generic_call(const Broadcaster& broadcaster, const MethodDescriptor& method,
                                                     std::vector<std::uint8_t> arguments);

// The same transaction, handed over without waiting: `SendError` when the
// node no longer listens, else its hash; a full channel gets it later from
// this module's background loop, a failure of which is logged as a warning.
BroadcastResult generic_call(const BlockingBroadcaster& broadcaster, const MethodDescriptor& method,
                             std::vector<std::uint8_t> arguments);

}  // namespace tarvel_builtin
