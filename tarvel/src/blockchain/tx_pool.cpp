#include "tarvel/blockchain/tx_pool.h"

namespace tarvel {

namespace {

class CacheWalk final : public TransactionsIter {
 public:
  explicit CacheWalk(const InMemoryTxCache::Map& entries) : at_(entries.begin()), end_(entries.end()) {}

  std::optional<PooledTx> next() override {
    if (at_ == end_) return std::nullopt;
    PooledTx item{at_->first, &at_->second};
    ++at_;
    return item;
  }

 private:
  InMemoryTxCache::Map::const_iterator at_;
  InMemoryTxCache::Map::const_iterator end_;
};

}  // namespace

std::optional<Verified<AnyTx>> InMemoryTxCache::get_transaction(const tarvel_crypto::Hash& hash) const {
  auto it = entries.find(hash);
  if (it == entries.end()) return std::nullopt;
  return it->second;
}

bool InMemoryTxCache::contains_transaction(const tarvel_crypto::Hash& hash) const { return entries.contains(hash); }

std::unique_ptr<TransactionsIter> InMemoryTxCache::transactions() const { return std::make_unique<CacheWalk>(entries); }

}  // namespace tarvel
