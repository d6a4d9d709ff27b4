/*
 * Keeps one entry for each connected peer key and one queue of outgoing messages that survives a
 * change of connection. `begin_dial` sets up the queue, `create_connection` attaches a
 * connection's writer to it, and `end_dial` discards it when no connection is there. When a second
 * connection with the same key arrives, `create_connection` decides which one stays.
 * `SharedConnectionPool` puts all of this behind one reader-writer lock, while each queue has its
 * own mutex.
 */
#include "tarvel_node/transport/network/pool.h"

#include <algorithm>
#include <utility>

#include "network_log.h"

namespace tarvel_node {

namespace {

bool is_outgoing(const ConnectedPeerAddr& address) { return !address.is_incoming(); }

}  // namespace

std::shared_ptr<PeerOutbox> ConnectionPool::outbox(const tarvel_crypto::PublicKey& key) const {
  auto it = outboxes_.find(key);
  return it == outboxes_.end() ? nullptr : it->second;
}

// May insert into the map, so it needs the exclusive lock, unlike `outbox`.
std::shared_ptr<PeerOutbox> ConnectionPool::outbox_for(const tarvel_crypto::PublicKey& key) {
  auto& outbox = outboxes_[key];
  if (!outbox) outbox = std::make_shared<PeerOutbox>(limits_);
  return outbox;
}

std::size_t ConnectionPool::count_incoming() const {
  return static_cast<std::size_t>(
      std::count_if(peers_.begin(), peers_.end(), [](const auto& peer) { return peer.second.address.is_incoming(); }));
}

std::size_t ConnectionPool::count_outgoing() const { return peers_.size() - count_incoming(); }

bool ConnectionPool::remove(const tarvel_crypto::PublicKey& key, std::optional<std::uint64_t> id) {
  auto it = peers_.find(key);
  if (it == peers_.end()) return false;
  // With an id, only that very connection is removed: a replaced one that asks with its old id
  // leaves the newer entry alone.
  if (id && *id != it->second.id) return false;
  peers_.erase(it);
  // During a dial the queue stays for the messages that wait in it; `end_dial` settles its fate.
  if (!dialing_.contains(key)) outboxes_.erase(key);
  return true;
}

SharedConnectionPool::SharedConnectionPool(tarvel_crypto::PublicKey our_key, PeerQueueLimits limits)
    : inner_(std::make_shared<Inner>(our_key, limits)) {}

SharedConnectionPool::ReadAccess SharedConnectionPool::read() const {
  return ReadAccess(std::shared_lock(inner_->mutex), inner_->pool);
}

SharedConnectionPool::WriteAccess SharedConnectionPool::write() const {
  return WriteAccess(std::unique_lock(inner_->mutex), inner_->pool);
}

std::optional<PeerConnection> SharedConnectionPool::create_connection(const tarvel_crypto::PublicKey& key,
                                                                      ConnectedPeerAddr address, FramedStream socket,
                                                                      const Connect& connect) const {
  // Whatever leaves the pool here (a refused stream, a replaced entry) is
  // destroyed after the lock is released.
  std::optional<FramedStream> refused;
  std::optional<ConnectionPoolEntry> replaced;
  std::optional<PeerConnection> taken;
  {
    std::unique_lock lock(inner_->mutex);
    ConnectionPool& pool = inner_->pool;
    auto it = pool.peers_.find(key);
    const std::uint64_t id = pool.next_id_++;
    if (it == pool.peers_.end()) {
      auto outbox = pool.outbox_for(key);
      outbox->attach(id);
      pool.peers_.emplace(key, ConnectionPoolEntry{outbox, address, id, connect});
      taken.emplace(PeerConnection{std::move(socket), std::move(outbox), std::move(address), id, key});
      return taken;
    }
    ConnectionPoolEntry& entry = it->second;
    const bool same_node = connect == entry.connect;
    if (!same_node && !(entry.connect.time < connect.time)) {
      // A restarted node presents a newer `Connect`; an older one, or
      // another of the same time, is a second live node with the key.
      if (pool.doubled_.insert(key).second) {
        network_log()->warn(
            "Peer {} connected at {} while it is connected at {}: another node is running with this validator's "
            "keys",
            tarvel_crypto::debug_string(key), debug_string(address), debug_string(entry.address));
      }
      // `taken` is still empty, which tells the caller that the connection was refused.
      refused.emplace(std::move(socket));
      return taken;
    }
    // The connection that the larger key initiated wins at both ends; of
    // two that go the same way, the newer one (the other is closing).
    const bool prefer_outgoing = key < pool.our_key_;
    // If our key is the larger and our outgoing connection is in place, an incoming one from the
    // same node loses. At the peer that outgoing connection counts as incoming, which its smaller
    // key prefers, so both ends keep the same one.
    const bool keep_new = !same_node || is_outgoing(address) == is_outgoing(entry.address) ||
                          is_outgoing(address) == prefer_outgoing || key == pool.our_key_;
    if (!keep_new) {
      network_log()->info("Ignoring connection to {} per priority rules", tarvel_crypto::debug_string(key));
      // The loser shares the queue but is not attached to it, so a `take` with its id returns
      // `Replaced` and the current writer goes on undisturbed.
      taken.emplace(PeerConnection{std::move(socket), entry.outbox, std::move(address), id, key, true});
      return taken;
    }
    // Copied before the entry is moved from: messages still queued for the old connection pass to
    // the new writer, and `attach` makes the old writer's next `take` return `Replaced`.
    auto outbox = entry.outbox;
    replaced.emplace(std::move(entry));
    entry = ConnectionPoolEntry{outbox, address, id, connect};
    outbox->attach(id);
    taken.emplace(PeerConnection{std::move(socket), std::move(outbox), std::move(address), id, key});
  }
  return taken;
}

void SharedConnectionPool::send_message(const tarvel_crypto::PublicKey& key, tarvel::SignedMessage message) const {
  // The shared pointer keeps the queue alive after the pool lock is released, so pushing and
  // waking the writer do not hold up the pool.
  std::shared_ptr<PeerOutbox> outbox;
  {
    std::shared_lock lock(inner_->mutex);
    outbox = inner_->pool.outbox(key);
  }
  if (!outbox) return;
  // `abort_writer` returns true once per attached writer, so several senders that find the queue
  // overdue produce one warning.
  if (outbox->push(std::move(message)) != PeerOutbox::Push::Overdue || !outbox->abort_writer()) return;
  network_log()->warn("Peer {} reads too slowly: its queue stayed full for {} ms; disconnecting", key,
                      outbox->limits().write_timeout.count());
}

std::shared_ptr<PeerOutbox> SharedConnectionPool::begin_dial(const tarvel_crypto::PublicKey& key) const {
  std::unique_lock lock(inner_->mutex);
  ConnectionPool& pool = inner_->pool;
  // Null means that another dial to this key is already under way.
  if (!pool.dialing_.insert(key).second) return nullptr;
  return pool.outbox_for(key);
}

std::size_t SharedConnectionPool::end_dial(const tarvel_crypto::PublicKey& key) const {
  std::shared_ptr<PeerOutbox> dropped;
  {
    std::unique_lock lock(inner_->mutex);
    ConnectionPool& pool = inner_->pool;
    pool.dialing_.erase(key);
    // With a connection in place the queue belongs to it. Otherwise it goes, also when a
    // connection came and was removed during the dial, since `remove` left the queue behind then.
    if (pool.peers_.contains(key)) return 0;
    auto it = pool.outboxes_.find(key);
    if (it == pool.outboxes_.end()) return 0;
    dropped = std::move(it->second);
    pool.outboxes_.erase(it);
  }
  return dropped->size();
}

}  // namespace tarvel_node
