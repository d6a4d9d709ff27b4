#pragma once
// The node's local stores, kept beside the ledger in the same database but
// never hashed into the state nor sent to peers: the consensus message cache
// (the messages of the running epoch, replayed after a restart), the round
// the node was last in, and the signed `Connect` of every known peer.
//
// `NodeSchema` opens these indexes by name on any access (a snapshot to read,
// a fork to write). `PersistChanges` is how the consensus engine writes them
// while it runs: one fork and one merge per use, so the cache and the round
// change together or not at all. Used from the node's event loop only.

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "tarvel/helpers/types.h"
#include "tarvel/messages.h"
#include "tarvel_base/panic.h"
#include "tarvel_crypto/crypto.h"
#include "tarvel_merkledb/access/extensions.h"
#include "tarvel_merkledb/db.h"
#include "tarvel_merkledb/error.h"
#include "tarvel_node/messages.h"

namespace tarvel {
class BlockchainMut;
}  // namespace tarvel

namespace tarvel_node {

namespace node_index {
inline constexpr std::string_view CONSENSUS_MESSAGES_CACHE = "core.consensus_messages_cache";
inline constexpr std::string_view CONSENSUS_ROUND = "core.consensus_round";
inline constexpr std::string_view PEERS_CACHE = "core.peers_cache";
}  // namespace node_index

template <tarvel_merkledb::RawAccess A>
class NodeSchema {
 public:
  static constexpr bool kWritable = std::is_same_v<A, tarvel_merkledb::Fork*>;

  // Opens nothing.
  explicit NodeSchema(A access) : access_(std::move(access)) {}

  // The node messages of the running epoch, in the order they were stored.
  // Reading one checks its signature again; a failure stops the read.
  auto consensus_messages_cache() const {
    return tarvel_merkledb::get_list<Message>(access_, node_index::CONSENSUS_MESSAGES_CACHE);
  }
  auto consensus_round_entry() const {
    return tarvel_merkledb::get_entry<Round>(access_, node_index::CONSENSUS_ROUND);
  }
  // The last signed `Connect` of every peer, read without a second check.
  auto peers_cache() const {
    return tarvel_merkledb::get_map<tarvel_crypto::PublicKey, Verified<Connect>>(access_, node_index::PEERS_CACHE);
  }

  // The stored round, or the first round when none is stored.
  Round consensus_round() const { return consensus_round_entry().get().value_or(Round::first()); }

  // Appends the messages in order, then sets the round (which may go down).
  void save_messages(Round round, std::span<const Message> messages)
    requires kWritable
  {
    auto cache = consensus_messages_cache();
    for (const auto& m : messages) cache.push(m);
    consensus_round_entry().set(round);
  }
  void save_message(Round round, Message message)
    requires kWritable
  {
    save_messages(round, std::span<const Message>(&message, 1));
  }
  // Each prevote as a consensus message.
  void save_prevotes(Round round, std::span<const Verified<Prevote>> prevotes)
    requires kWritable
  {
    auto cache = consensus_messages_cache();
    for (const auto& p : prevotes) cache.push(Message{Consensus{p}});
    consensus_round_entry().set(round);
  }

  // Empties the message cache; the round stays.
  void clear_consensus_messages()
    requires kWritable
  {
    consensus_messages_cache().clear();
  }

  // Stores the peer's `Connect`, replacing an earlier one.
  void save_peer(const tarvel_crypto::PublicKey& key, Verified<Connect> connect)
    requires kWritable
  {
    peers_cache().put(key, std::move(connect));
  }
  // No effect for an unknown key.
  void remove_peer_with_pubkey(const tarvel_crypto::PublicKey& key)
    requires kWritable
  {
    peers_cache().remove(key);
  }

 private:
  A access_;
};

// Empties the message cache in `fork` and changes nothing else (the round
// stays); the caller merges the fork.
void clear_consensus_messages_cache(tarvel_merkledb::Fork& fork);

// How the consensus engine writes its local stores while it runs.
class PersistChanges {
 public:
  using Change = std::function<void(NodeSchema<tarvel_merkledb::Fork*>&)>;

  virtual ~PersistChanges() = default;
  // Opens a fork, runs `change` over a schema of it and merges the result. A
  // failed merge stops the node with `error_text`, ": " and the error.
  virtual void persist_changes(const Change& change, std::string_view error_text) = 0;
};

namespace detail {
[[noreturn]] void persist_failed(std::string_view error_text, const tarvel_merkledb::Error& error);
}  // namespace detail

// `PersistChanges` over anything with `fork()` and `merge(patch)`: the
// node's `BlockchainMut`, or a bare database in tools and tests. Borrows it.
template <typename B>
class PersistTo final : public PersistChanges {
 public:
  explicit PersistTo(B& target) : target_(&target) {}

  void persist_changes(const Change& change, std::string_view error_text) override {
    tarvel_merkledb::Fork fork = target_->fork();
    NodeSchema<tarvel_merkledb::Fork*> schema(&fork);
    change(schema);
    auto merged = target_->merge(std::move(fork).into_patch());
    if (!merged) detail::persist_failed(error_text, merged.error());
  }

 private:
  B* target_;
};

// The consensus engine's writer.
extern template class PersistTo<tarvel::BlockchainMut>;

}  // namespace tarvel_node
