#pragma once
// The connection pool: the network part's register of established peer
// connections, at most one per peer key whatever its direction. For each it
// keeps the sending end of a bounded queue (10 messages) that feeds the
// connection's writing half.
//
// `SharedConnectionPool` is a cheap handle: copies share one pool behind one
// reader-writer lock, used from every network task on any thread. Lookups
// and counts go under `read`, removal under `write`; `create_connection` and
// `send_message` lock for themselves. No lock is held while anything waits:
// `send_message` copies the queue's sender under the read lock and sends
// after releasing it. Log lines go to "tarvel_node::events::network".

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "tarvel/messages.h"
#include "tarvel_crypto/crypto.h"
#include "tarvel_node/channel.h"
#include "tarvel_node/events.h"
#include "tarvel_node/noise/transport.h"

namespace tarvel_node {

// How many messages wait for one peer's writer before senders wait.
inline constexpr std::size_t PEER_QUEUE_CAPACITY = 10;

// A connection's TCP stream with the frame codec its handshake produced.
struct FramedStream {
  boost::asio::ip::tcp::socket socket;
  MessagesCodec codec;
};

// What the pool holds for one peer.
struct ConnectionPoolEntry {
  Sender<tarvel::SignedMessage> sender;
  // A copy of the registered connection's address.
  ConnectedPeerAddr address;
  std::uint64_t id = 0;
};

// A connection the pool registered, handed back to be run: its stream, the
// receiving end of its queue, and what it was registered with.
struct PeerConnection {
  FramedStream socket;
  Receiver<tarvel::SignedMessage> receiver;
  ConnectedPeerAddr address;
  std::uint64_t id = 0;
  tarvel_crypto::PublicKey key;
};

// The pool itself; reached through `SharedConnectionPool`'s accessors.
class ConnectionPool {
 public:
  explicit ConnectionPool(tarvel_crypto::PublicKey our_key) : our_key_(our_key) {}

  bool contains(const tarvel_crypto::PublicKey& key) const { return peers_.contains(key); }
  // The entries registered as accepted, respectively dialled.
  std::size_t count_incoming() const;
  std::size_t count_outgoing() const;
  // Removes the key's entry unless `id` is given and names another (newer)
  // connection; whether an entry was removed. Its queue closes.
  bool remove(const tarvel_crypto::PublicKey& key, std::optional<std::uint64_t> id);

  const tarvel_crypto::PublicKey& our_key() const { return our_key_; }

 private:
  friend class SharedConnectionPool;

  std::unordered_map<tarvel_crypto::PublicKey, ConnectionPoolEntry> peers_;
  tarvel_crypto::PublicKey our_key_;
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
  explicit SharedConnectionPool(tarvel_crypto::PublicKey our_key);

  ReadAccess read() const;
  WriteAccess write() const;

  // Registers the connection to `key`. When the key already has an entry and
  // our key is smaller than the peer's (as unsigned bytes), the new
  // connection is ignored: logged at info, its stream closed, none returned.
  // Otherwise an entry with a fresh id and a new queue is stored, replacing
  // (and closing the queue of) any earlier one.
  std::optional<PeerConnection> create_connection(const tarvel_crypto::PublicKey& key, ConnectedPeerAddr address,
                                                  FramedStream socket) const;

  // Queues `message` for the peer's writer, waiting while its queue is full.
  // Without an entry the message is dropped silently; when the writer is
  // gone the entry is removed with a warning. The pool's lock is not held
  // while this waits.
  boost::asio::awaitable<void> send_message(tarvel_crypto::PublicKey key, tarvel::SignedMessage message) const;

  // Whether both handles share one pool.
  bool shares_with(const SharedConnectionPool& other) const { return inner_ == other.inner_; }

 private:
  struct Inner {
    explicit Inner(tarvel_crypto::PublicKey our_key) : pool(our_key) {}
    mutable std::shared_mutex mutex;
    ConnectionPool pool;
  };
  // Takes its arguments by value, so that it outlives the handle it was
  // started from.
  static boost::asio::awaitable<void> queue_message(std::shared_ptr<Inner> inner, tarvel_crypto::PublicKey key,
                                                    tarvel::SignedMessage message);

  std::shared_ptr<Inner> inner_;
};

}  // namespace tarvel_node
