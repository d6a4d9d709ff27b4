/*
 * Holds one entry per peer key behind a mutex shared by the copies of the pool handle. Counting
 * and lookups take the lock shared, while registering and removing take it exclusively. Each
 * registered connection gets a fresh id, and removal can compare it, so a connection that ends
 * late leaves its successor's entry alone. Sending copies the queue's sender under the lock and
 * waits for room after releasing it, since a full queue would otherwise block the whole pool.
 */
#include "tarvel_node/network/pool.h"

#include <algorithm>
#include <utility>

#include "network_log.h"

namespace tarvel_node {

std::size_t ConnectionPool::count_incoming() const {
  return static_cast<std::size_t>(
      std::count_if(peers_.begin(), peers_.end(), [](const auto& peer) { return peer.second.address.is_incoming(); }));
}

std::size_t ConnectionPool::count_outgoing() const { return peers_.size() - count_incoming(); }

bool ConnectionPool::remove(const tarvel_crypto::PublicKey& key, std::optional<std::uint64_t> id) {
  auto it = peers_.find(key);
  if (it == peers_.end()) return false;
  // With an id, the entry goes only if it still belongs to that connection: once connection 3 is
  // replaced by 4, removing with id 3 returns false and keeps 4. Without an id, whichever entry
  // stands is erased.
  if (id && *id != it->second.id) return false;
  peers_.erase(it);
  return true;
}

SharedConnectionPool::SharedConnectionPool(tarvel_crypto::PublicKey our_key)
    : inner_(std::make_shared<Inner>(our_key)) {}

SharedConnectionPool::ReadAccess SharedConnectionPool::read() const {
  return ReadAccess(std::shared_lock(inner_->mutex), inner_->pool);
}

SharedConnectionPool::WriteAccess SharedConnectionPool::write() const {
  // The lock travels inside the returned object and is held until that object dies, so it must not
  // be kept across a co_await.
  return WriteAccess(std::unique_lock(inner_->mutex), inner_->pool);
}

std::optional<PeerConnection> SharedConnectionPool::create_connection(const tarvel_crypto::PublicKey& key,
                                                                      ConnectedPeerAddr address,
                                                                      FramedStream socket) const {
  // Whatever leaves the pool here (an ignored stream, a replaced entry) is
  // destroyed after the lock is released.
  std::optional<FramedStream> ignored;
  std::optional<ConnectionPoolEntry> replaced;
  std::optional<PeerConnection> registered;
  {
    std::unique_lock lock(inner_->mutex);
    ConnectionPool& pool = inner_->pool;
    auto it = pool.peers_.find(key);
    // The tie-break applies only when the key already has an entry. If our key sorts below the
    // peer's, the old connection stays and the new stream is dropped; otherwise the new one takes
    // its place.
    if (it != pool.peers_.end() && pool.our_key_ < key) {
      network_log()->info("Ignoring connection to {} per priority rules", tarvel_crypto::debug_string(key));
      ignored.emplace(std::move(socket));
    } else {
      auto [sender, receiver] = channel<tarvel::SignedMessage>(PEER_QUEUE_CAPACITY);
      const std::uint64_t id = pool.next_id_++;
      ConnectionPoolEntry entry{std::move(sender), address, id};
      if (it != pool.peers_.end()) {
        replaced.emplace(std::move(it->second));
        it->second = std::move(entry);
      } else {
        pool.peers_.emplace(key, std::move(entry));
      }
      registered.emplace(PeerConnection{std::move(socket), std::move(receiver), std::move(address), id, key});
    }
  }
  return registered;
}

boost::asio::awaitable<void> SharedConnectionPool::queue_message(std::shared_ptr<Inner> inner,
                                                                 tarvel_crypto::PublicKey key,
                                                                 tarvel::SignedMessage message) {
  std::optional<Sender<tarvel::SignedMessage>> sender;
  std::uint64_t id = 0;
  {
    std::shared_lock lock(inner->mutex);
    auto it = inner->pool.peers_.find(key);
    if (it == inner->pool.peers_.end()) co_return;
    // The copy keeps the queue open during the wait below, even if the entry is replaced
    // meanwhile.
    sender.emplace(it->second.sender);
    id = it->second.id;
  }
  auto sent = co_await sender->send_message(std::move(message));
  sender.reset();
  if (sent) co_return;
  network_log()->warn("Cannot send message to peer {}", key);
  std::unique_lock lock(inner->mutex);
  // The id noted at lookup limits the removal to the connection that failed, not one registered
  // during the wait.
  inner->pool.remove(key, id);
}

// Not a coroutine itself: it hands the shared state by value to one, which then no longer depends
// on this handle's lifetime.
boost::asio::awaitable<void> SharedConnectionPool::send_message(tarvel_crypto::PublicKey key,
                                                                tarvel::SignedMessage message) const {
  return queue_message(inner_, key, std::move(message));
}

}  // namespace tarvel_node
