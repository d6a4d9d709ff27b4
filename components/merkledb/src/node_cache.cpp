#include "tarvel_merkledb/node_cache.h"

#include <cstring>
#include <mutex>

namespace tarvel_merkledb {

std::size_t NodeCache::KeyHash::operator()(const Key& key) const noexcept {
  // Branch keys of hashed maps are random in their leading path bytes, those
  // of raw-key maps need not be: mix the level and every word of the path.
  // The level is spread before the first word comes in: a path's bits past
  // its level are zero, so a level taken in raw would cancel against the low
  // bits of a shorter path and chain the upper levels' nodes up.
  std::uint64_t h = (std::uint64_t{key[kKeySize - 1]} + 1) * 0x9E3779B97F4A7C15ull;
  for (std::size_t i = 1; i + 8 <= kKeySize - 1; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, key.data() + i, 8);
    h = (h ^ word) * 0x9E3779B97F4A7C15ull;
    h ^= h >> 29;
  }
  return static_cast<std::size_t>(h);
}

NodeCache::Key NodeCache::key_of(ByteSpan key) {
  Key out;
  std::memcpy(out.data(), key.data(), kKeySize);
  return out;
}

std::optional<Bytes> NodeCache::get(std::uint64_t at, const ResolvedAddress& address, ByteSpan key) const {
  std::shared_lock lock(mutex_);
  if (at != stamp_ || entries_ == 0) return std::nullopt;
  auto index = indexes_.find(address);
  if (index == indexes_.end()) return std::nullopt;
  auto row = index->second.find(key_of(key));
  if (row == index->second.end()) return std::nullopt;
  hits_.fetch_add(1, std::memory_order_relaxed);
  return Bytes(row->second.begin(), row->second.end());
}

void NodeCache::fill(std::uint64_t at, const ResolvedAddress& address, ByteSpan key, ByteSpan value) {
  if (value.size() != kNodeSize) return;
  std::unique_lock lock(mutex_);
  if (at != stamp_ || key[kKeySize - 1] >= level_limit_) return;
  store(indexes_[address], key_of(key), value);
  shrink();
}

void NodeCache::apply(const Changes& changes, std::uint64_t at) {
  std::unique_lock lock(mutex_);
  stamp_ = kNoStamp;
  try {
    for (const auto& [address, view_changes] : changes) {
      if (!address.id) continue;
      auto index = indexes_.find(address);
      if (view_changes.is_cleared() && index != indexes_.end()) {
        forget(index->second);
        indexes_.erase(index);
        index = indexes_.end();
      }
      for (const auto& [key, value] : view_changes.data) {
        if (!holds(address, key)) continue;
        const Key k = key_of(key);
        const bool keep = value && value->size() == kNodeSize && k[kKeySize - 1] < level_limit_;
        if (index == indexes_.end()) {
          if (!keep) continue;
          index = indexes_.try_emplace(address).first;
        }
        if (keep) {
          store(index->second, k, *value);
        } else if (auto row = index->second.find(k); row != index->second.end()) {
          --entries_by_level_[k[kKeySize - 1]];
          --entries_;
          index->second.erase(row);
        }
      }
      if (index != indexes_.end() && index->second.empty()) indexes_.erase(index);
    }
    shrink();
  } catch (...) {
    // Out of memory part way: an empty cache is right for every state.
    clear();
  }
  stamp_ = at;
}

void NodeCache::set_capacity(std::size_t bytes) {
  std::unique_lock lock(mutex_);
  capacity_ = bytes;
  level_limit_ = 256;
  if (capacity_ == 0) clear();
  shrink();
}

std::size_t NodeCache::resident_bytes() const {
  std::shared_lock lock(mutex_);
  return bytes_of(entries_);
}

void NodeCache::store(Nodes& nodes, const Key& key, ByteSpan value) {
  if (capacity_ == 0) return;
  auto [row, inserted] = nodes.try_emplace(key);
  std::memcpy(row->second.data(), value.data(), kNodeSize);
  if (inserted) {
    ++entries_by_level_[key[kKeySize - 1]];
    ++entries_;
  }
}

void NodeCache::forget(const Nodes& nodes) {
  for (const auto& [key, node] : nodes) --entries_by_level_[key[kKeySize - 1]];
  entries_ -= nodes.size();
}

void NodeCache::clear() {
  indexes_.clear();
  entries_by_level_.fill(0);
  entries_ = 0;
}

void NodeCache::shrink() {
  if (bytes_of(entries_) <= capacity_) {
    // Room again (rows were removed or the bound raised): take one more
    // level back; its rows come in as they are read or written.
    if (bytes_of(entries_) * 2 < capacity_ && level_limit_ < 256) ++level_limit_;
    return;
  }
  // Lower the limit until the levels above it fill at most three quarters of
  // the bound, so that the scan below is rare; then drop the rest.
  std::size_t kept = entries_;
  while (level_limit_ > 0 && bytes_of(kept) > capacity_ / 4 * 3) {
    --level_limit_;
    kept -= entries_by_level_[level_limit_];
  }
  for (auto index = indexes_.begin(); index != indexes_.end();) {
    std::erase_if(index->second, [&](const auto& row) {
      const unsigned level = row.first[kKeySize - 1];
      if (level < level_limit_) return false;
      --entries_by_level_[level];
      --entries_;
      return true;
    });
    index = index->second.empty() ? indexes_.erase(index) : std::next(index);
  }
}

}  // namespace tarvel_merkledb
