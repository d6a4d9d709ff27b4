#pragma once
// The connection pool: the network part's register of established peer
// connections, at most one per peer key whatever its direction, and of each
// peer's queue of outgoing messages (see outbox.h). A queue exists while its
// peer is connected or a connect to it is in flight, and goes from one
// connection to the next when one replaces another.
//
// Both ends of a pair keep the same connection when two meet: the one
// initiated by the node with the larger key, or else the newer one. The
// other is let go gracefully: it stops writing, reads what the peer had sent
// on it, and closes. A second node presenting the same key (an older
// `Connect` than the connection in the pool) is refused and named once.
//
// `SharedConnectionPool` is a cheap handle: copies share one pool behind one
// reader-writer lock, used from every network task on any thread. Lookups
// and counts go under `read`, removal under `write`; the other operations
// lock for themselves. Nothing waits under the lock. Log lines go to
// "tarvel_node::events::network".

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>

#include <boost/asio/ip/tcp.hpp>

#include "tarvel/messages.h"
#include "tarvel_crypto/crypto.h"
#include "tarvel_node/events.h"
#include "tarvel_node/messages.h"
#include "tarvel_node/transport/network/outbox.h"
#include "tarvel_node/transport/noise/transport.h"

namespace tarvel_node {

// A connection's TCP stream with the frame codec its handshake produced.
struct FramedStream {
  boost::asio::ip::tcp::socket socket;
  MessagesCodec codec;
};

// What the pool holds for one connected peer.
struct ConnectionPoolEntry {
  // The peer's queue, written by this connection.
  std::shared_ptr<PeerOutbox> outbox;
  // A copy of the registered connection's address.
  ConnectedPeerAddr address;
  std::uint64_t id = 0;
  // What the peer introduced itself with on this connection.
  Connect connect;
};

// A connection the pool took, handed back to be run: its stream, the
// peer's queue, and what it was registered with.
struct PeerConnection {
  FramedStream socket;
  std::shared_ptr<PeerOutbox> outbox;
  ConnectedPeerAddr address;
  std::uint64_t id = 0;
  tarvel_crypto::PublicKey key;
  // The pool keeps another connection of the same node: this one writes
  // nothing, is never announced, and only reads until the peer lets it go.
  bool superseded = false;
};

// The pool itself; reached through `SharedConnectionPool`'s accessors.
class ConnectionPool {
 public:
  ConnectionPool(tarvel_crypto::PublicKey our_key, PeerQueueLimits limits) : our_key_(our_key), limits_(limits) {}

  bool contains(const tarvel_crypto::PublicKey& key) const { return peers_.contains(key); }
  // Whether a connect to the key is in flight.
  bool is_dialing(const tarvel_crypto::PublicKey& key) const { return dialing_.contains(key); }
  // The key's queue while it is connected or being connected; else none.
  std::shared_ptr<PeerOutbox> outbox(const tarvel_crypto::PublicKey& key) const;
  // The entries registered as accepted, respectively dialled.
  std::size_t count_incoming() const;
  std::size_t count_outgoing() const;
  // Removes the key's entry unless `id` is given and names another (newer)
  // connection; whether an entry was removed. Its queue goes with it unless
  // a connect to the key is in flight.
  bool remove(const tarvel_crypto::PublicKey& key, std::optional<std::uint64_t> id);

  const tarvel_crypto::PublicKey& our_key() const { return our_key_; }
  const PeerQueueLimits& limits() const { return limits_; }

 private:
  friend class SharedConnectionPool;

  std::shared_ptr<PeerOutbox> outbox_for(const tarvel_crypto::PublicKey& key);

  std::unordered_map<tarvel_crypto::PublicKey, ConnectionPoolEntry> peers_;
  std::unordered_map<tarvel_crypto::PublicKey, std::shared_ptr<PeerOutbox>> outboxes_;
  std::unordered_set<tarvel_crypto::PublicKey> dialing_;
  // Keys already named as used by a second node.
  std::unordered_set<tarvel_crypto::PublicKey> doubled_;
  tarvel_crypto::PublicKey our_key_;
  PeerQueueLimits limits_;
  std::uint64_t next_id_ = 0;
};

// Access to the pool under a lock that is held while the access lives.
template <typename Lock, typename Pool>
class PoolAccess {
 public:
  PoolAccess(Lock lock, Pool& pool) : lock_(std::move(lock)), pool_(&pool) {}
  Pool* operator->() const { return pool_; }
  Pool& operator*() const { return *pool_; }

 private:
  Lock lock_;
  Pool* pool_;
};

class SharedConnectionPool {
 public:
  using ReadAccess = PoolAccess<std::shared_lock<std::shared_mutex>, const ConnectionPool>;
  using WriteAccess = PoolAccess<std::unique_lock<std::shared_mutex>, ConnectionPool>;

  // An empty pool for the node whose key is `our_key`; ids start at 0.
  explicit SharedConnectionPool(tarvel_crypto::PublicKey our_key, PeerQueueLimits limits = {});

  ReadAccess read() const;
  WriteAccess write() const;

  // Registers the connection to `key`, which introduced itself with
  // `connect`. With no entry for the key it is stored. With one:
  // - an older `Connect` (or another of the same time) comes from a second
  //   node with the same keys: warned once per key, the stream closed, none
  //   returned;
  // - a newer one replaces the entry (the peer restarted);
  // - the same one (the same node, met twice) keeps the connection that the
  //   larger key initiated, or when both go one way the newer one; a new
  //   connection that loses comes back marked `superseded` (logged at info
  //   "Ignoring connection to {key:?} per priority rules").
  // A stored connection gets a fresh id and writes the key's queue; the one
  // it replaced stops writing it.
  std::optional<PeerConnection> create_connection(const tarvel_crypto::PublicKey& key, ConnectedPeerAddr address,
                                                  FramedStream socket, const Connect& connect = {}) const;

  // Queues `message` for the peer without waiting; dropped silently when
  // the key has no queue. A consensus lane that stayed full past the write
  // timeout ends the connection writing it, with a warning.
  void send_message(const tarvel_crypto::PublicKey& key, tarvel::SignedMessage message) const;

  // Marks a connect to `key` in flight and gives the key's queue, made when
  // there was none; none when a connect is in flight already.
  std::shared_ptr<PeerOutbox> begin_dial(const tarvel_crypto::PublicKey& key) const;
  // The connect ended; the queue goes unless the key is connected. The
  // number of messages that went with it.
  std::size_t end_dial(const tarvel_crypto::PublicKey& key) const;

  // Whether both handles share one pool.
  bool shares_with(const SharedConnectionPool& other) const { return inner_ == other.inner_; }

 private:
  struct Inner {
    Inner(tarvel_crypto::PublicKey our_key, PeerQueueLimits limits) : pool(our_key, limits) {}
    mutable std::shared_mutex mutex;
    ConnectionPool pool;
  };

  std::shared_ptr<Inner> inner_;
};

}  // namespace tarvel_node
