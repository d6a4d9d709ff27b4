#pragma once
// The one read interface over uncommitted transactions.
//
// A transaction the node accepted but has not committed lives in the
// consensus engine's in-memory cache (`InMemoryTxCache`) or in the persistent
// pool: the key set "core.transactions_pool" with its bodies in
// "core.transactions". `PersistentPool` puts a cache in front of the stored
// pool and asks the cache first. Both are used on the node's event loop only;
// a pool reads storage through the access it was made from and never writes.

#include <cstddef>
#include <map>
#include <memory>
#include <set>
#include <optional>
#include <utility>
#include <variant>

#include "tarvel/blockchain/schema.h"
#include "tarvel/messages.h"
#include "tarvel_base/panic.h"
#include "tarvel_crypto/crypto.h"

namespace tarvel {

// One uncommitted transaction with its hash: lent from memory, or owned
// after a storage read.
struct PooledTx {
  tarvel_crypto::Hash hash;
  std::variant<const Verified<AnyTx>*, Verified<AnyTx>> tx;

  const Verified<AnyTx>& transaction() const {
    if (const auto* lent = std::get_if<const Verified<AnyTx>*>(&tx)) return **lent;
    return std::get<Verified<AnyTx>>(tx);
  }
  bool is_lent() const noexcept { return std::holds_alternative<const Verified<AnyTx>*>(tx); }
};

// A walk over uncommitted transactions. It borrows what it walks, which must
// outlive it and stay unchanged meanwhile.
class TransactionsIter {
 public:
  TransactionsIter() = default;
  TransactionsIter(const TransactionsIter&) = delete;
  TransactionsIter& operator=(const TransactionsIter&) = delete;
  virtual ~TransactionsIter() = default;

  // The next transaction, or none at the end.
  virtual std::optional<PooledTx> next() = 0;
  // Skips `count` items exactly as that many `next` calls would (reading
  // and checking each).
  void advance(std::size_t count) {
    while (count-- > 0 && next()) {
    }
  }
  // The item after skipping `n`.
  std::optional<PooledTx> nth(std::size_t n) {
    advance(n);
    return next();
  }
};

class TransactionCache {
 public:
  virtual ~TransactionCache() = default;

  // An owned copy of the transaction with this hash, or none.
  virtual std::optional<Verified<AnyTx>> get_transaction(const tarvel_crypto::Hash& hash) const = 0;
  // Whether the transaction is held.
  virtual bool contains_transaction(const tarvel_crypto::Hash& hash) const = 0;
  // Every held transaction; borrows this cache.
  virtual std::unique_ptr<TransactionsIter> transactions() const = 0;
};

// The consensus engine's in-memory cache: transactions by hash, in
// ascending unsigned order of the hash bytes.
class InMemoryTxCache final : public TransactionCache {
 public:
  using Map = std::map<tarvel_crypto::Hash, Verified<AnyTx>>;

  InMemoryTxCache() = default;
  explicit InMemoryTxCache(Map entries) : entries(std::move(entries)) {}

  std::optional<Verified<AnyTx>> get_transaction(const tarvel_crypto::Hash& hash) const override;
  bool contains_transaction(const tarvel_crypto::Hash& hash) const override;
  // Each entry by reference, in hash order.
  std::unique_ptr<TransactionsIter> transactions() const override;

  // Adds `tx` under its hash unless one is held already.
  void insert(Verified<AnyTx> tx) {
    auto hash = tx.object_hash();
    entries.try_emplace(hash, std::move(tx));
  }

  Map entries;
};

// The hashes of the stored pool in the key set's order (ascending bytes),
// kept in memory by the pool's one writer so that walks and lookups need not
// step over the stored key set, whose removed keys linger as deletion marks.
using PooledHashes = std::set<tarvel_crypto::Hash>;

// A cache in front of the stored pool, for one operation of its caller.
// `A` is the access the two indexes are opened from (in practice a
// snapshot); an index that cannot be opened stops with "MerkleDB error: ...".
// Given `keys`, which must hold exactly the hashes of the stored pool as
// `access` sees it, membership and the walk's order come from them; bodies
// are still read from storage.
template <tarvel_merkledb::RawAccess A>
class PersistentPool final : public TransactionCache {
 public:
  PersistentPool(A access, const TransactionCache& cache, const PooledHashes* keys = nullptr)
      : cache_(&cache),
        keys_(keys),
        transactions_(CoreSchema<A>(access).transactions()),
        pool_(CoreSchema<A>(access).transactions_pool()) {}

  // The cache's copy, else the stored body (committed ones included).
  std::optional<Verified<AnyTx>> get_transaction(const tarvel_crypto::Hash& hash) const override {
    if (auto cached = cache_->get_transaction(hash)) return cached;
    return transactions_.get(hash);
  }
  // Held by the cache, or pooled (committed ones are not).
  bool contains_transaction(const tarvel_crypto::Hash& hash) const override {
    if (cache_->contains_transaction(hash)) return true;
    return keys_ ? keys_->contains(hash) : pool_.contains(hash);
  }
  // The cache's transactions in its order, then the pooled hashes in
  // ascending byte order with their stored bodies, read one at a time as the
  // walk goes. Nothing is filtered: a hash in both comes twice. A pooled
  // hash without its body stops with "Transaction in pool is lost".
  std::unique_ptr<TransactionsIter> transactions() const override {
    if (keys_) return std::make_unique<KeysWalk>(cache_->transactions(), *keys_, &transactions_);
    return std::make_unique<Walk>(cache_->transactions(), pool_.iter(), &transactions_);
  }

 private:
  using Bodies = decltype(std::declval<const CoreSchema<A>&>().transactions());
  using Pool = decltype(std::declval<const CoreSchema<A>&>().transactions_pool());
  using PoolKeys = decltype(std::declval<const Pool&>().iter());

  class Walk final : public TransactionsIter {
   public:
    Walk(std::unique_ptr<TransactionsIter> cached, PoolKeys pooled, const Bodies* bodies)
        : cached_(std::move(cached)), pooled_(std::move(pooled)), bodies_(bodies) {}

    std::optional<PooledTx> next() override {
      if (cached_) {
        if (auto item = cached_->next()) return item;
        cached_.reset();
      }
      auto hash = pooled_.next();
      if (!hash) return std::nullopt;
      auto body = bodies_->get(*hash);
      if (!body) panic("Transaction in pool is lost");
      return PooledTx{*hash, std::move(*body)};
    }

   private:
    std::unique_ptr<TransactionsIter> cached_;
    PoolKeys pooled_;
    const Bodies* bodies_;
  };

  // `Walk` over the in-memory keys.
  class KeysWalk final : public TransactionsIter {
   public:
    KeysWalk(std::unique_ptr<TransactionsIter> cached, const PooledHashes& keys, const Bodies* bodies)
        : cached_(std::move(cached)), at_(keys.begin()), end_(keys.end()), bodies_(bodies) {}

    std::optional<PooledTx> next() override {
      if (cached_) {
        if (auto item = cached_->next()) return item;
        cached_.reset();
      }
      if (at_ == end_) return std::nullopt;
      const tarvel_crypto::Hash hash = *at_++;
      auto body = bodies_->get(hash);
      if (!body) panic("Transaction in pool is lost");
      return PooledTx{hash, std::move(*body)};
    }

   private:
    std::unique_ptr<TransactionsIter> cached_;
    PooledHashes::const_iterator at_;
    PooledHashes::const_iterator end_;
    const Bodies* bodies_;
  };

  const TransactionCache* cache_;
  const PooledHashes* keys_;
  Bodies transactions_;
  Pool pool_;
};

}  // namespace tarvel
