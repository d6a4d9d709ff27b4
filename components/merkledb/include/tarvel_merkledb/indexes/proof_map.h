#pragma once
// `ProofMapIndex`: the merkelised map, a binary Patricia tree over the
// 256-bit paths of its keys. Value rows (02 ‖ key bytes) keep key-byte order
// for iteration; leaf rows hold the leaf hash of each value and branch rows
// the 132-byte branch nodes; the root path is the index state. The tree, and
// so the object hash, depends only on the set of entries. `get_proof` proves
// a key present or absent. One thread at a time (reads fill the object's
// cache of upper branch nodes), with the fork or snapshot it was opened from.

#include <array>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "tarvel_merkledb/access.h"
#include "tarvel_merkledb/indexes/iterators.h"
#include "tarvel_merkledb/indexes/proof_path.h"

namespace tarvel_merkledb {

// A subtree beside the proved key's way: its full path and its hash.
struct MapProofEntry {
  ProofPath path;
  Hash hash;
  bool operator==(const MapProofEntry&) const = default;
};

template <typename K, typename V>
struct MapProof {
  // Present: the key and its value; missing: the key alone.
  struct OptionalEntry {
    K key;
    std::optional<V> value;
  };
  std::vector<OptionalEntry> entries;
  std::vector<MapProofEntry> proof;

  MapProof& add_proof_entries(std::vector<MapProofEntry> items) {
    for (auto& item : items) proof.push_back(std::move(item));
    return *this;
  }
};

// The left items in order, then the right items reversed: ordered by path.
std::vector<MapProofEntry> combine_hashes(std::vector<MapProofEntry> left, std::vector<MapProofEntry> right);

// JSON: {"entries": [{"key", "value"} | {"missing"}], "proof": [{"path",
// "hash"}]}; use an order-keeping JSON type.
template <typename Json>
void to_json(Json& json, const MapProofEntry& entry) {
  json = Json::object();
  json["path"] = entry.path.to_text();
  json["hash"] = entry.hash.to_hex();
}
template <typename Json, typename K, typename V>
void to_json(Json& json, const MapProof<K, V>& proof) {
  Json entries = Json::array();
  for (const auto& entry : proof.entries) {
    Json item = Json::object();
    if (entry.value) {
      item["key"] = Json(entry.key);
      item["value"] = Json(*entry.value);
    } else {
      item["missing"] = Json(entry.key);
    }
    entries.push_back(std::move(item));
  }
  Json items = Json::array();
  for (const auto& item : proof.proof) items.push_back(Json(item));
  json = Json::object();
  json["entries"] = std::move(entries);
  json["proof"] = std::move(items);
}

namespace detail {
[[noreturn]] void proof_map_row_missing(const ProofPath& path);
[[noreturn]] void proof_map_value_absent();

// The upper branch nodes one map object has read or written. Every operation
// walks down from the root, so these nodes are read again and again; the
// cache answers those reads without going through the view's layers. It
// takes only nodes whose path ends before bit 16: there are fewer than 2^16
// such paths, which bounds its size, and for hashed keys they are the top
// levels of the tree. Such a path is named by its end and its first 16 bits,
// which makes a 32-bit key; an open-addressing table keeps the keys apart
// from the nodes, so a look-up probes a small array and then reads one node.
// A node stored as dirty is not in the view yet: its owner writes it there
// later (`take_dirty`), once, however often it changed meanwhile.
class BranchCache {
 public:
  static constexpr std::uint16_t kMaxEnd = 16;

  BranchCache() = default;
  BranchCache(BranchCache&& other) noexcept
      : keys_(std::move(other.keys_)),
        dirty_(std::move(other.dirty_)),
        dirty_keys_(std::move(other.dirty_keys_)),
        nodes_(std::move(other.nodes_)),
        size_(std::exchange(other.size_, 0)),
        bits_(std::exchange(other.bits_, 0)) {
    other.keys_.clear();
    other.dirty_.clear();
    other.dirty_keys_.clear();
  }
  BranchCache& operator=(BranchCache&& other) noexcept {
    if (this != &other) {
      keys_ = std::move(other.keys_);
      dirty_ = std::move(other.dirty_);
      dirty_keys_ = std::move(other.dirty_keys_);
      nodes_ = std::move(other.nodes_);
      size_ = std::exchange(other.size_, 0);
      bits_ = std::exchange(other.bits_, 0);
      other.keys_.clear();
      other.dirty_.clear();
      other.dirty_keys_.clear();
    }
    return *this;
  }

  // The key of a branch path that ends before bit `kMaxEnd`, or none.
  static std::optional<std::uint32_t> key_of(const ProofPath& path) {
    if (path.is_leaf() || path.end() >= kMaxEnd) return std::nullopt;
    const std::uint32_t end = path.end();
    const ByteSpan bits = path.raw_key();
    return ((bits[0] | std::uint32_t{bits[1]} << 8) & ((1u << end) - 1)) | end << 16;
  }
  // The branch path (from bit 0) that `key` names.
  static ProofPath path_of(std::uint32_t key) {
    std::array<std::uint8_t, ProofPath::kSize> inner{};
    inner[1] = static_cast<std::uint8_t>(key);
    inner[2] = static_cast<std::uint8_t>(key >> 8);
    inner[ProofPath::kSize - 1] = static_cast<std::uint8_t>(key >> 16);
    return ProofPath::from_inner(inner);
  }

  const BranchNode* find(std::uint32_t key) const {
    if (keys_.empty()) return nullptr;
    for (std::size_t i = home(key);; i = next(i)) {
      if (keys_[i] == kEmpty) return nullptr;
      if (keys_[i] == key) return &nodes_[i];
    }
  }
  void store(std::uint32_t key, const BranchNode& node, bool dirty = false) {
    if ((size_ + 1) * 4 > keys_.size() * 3) grow();
    std::size_t i = home(key);
    while (keys_[i] != kEmpty && keys_[i] != key) i = next(i);
    if (keys_[i] == kEmpty) {
      keys_[i] = key;
      dirty_[i] = false;
      ++size_;
    }
    nodes_[i] = node;
    if (dirty && !dirty_[i]) {
      dirty_[i] = true;
      dirty_keys_.push_back(key);
    }
  }
  void erase(std::uint32_t key) {
    if (keys_.empty()) return;
    std::size_t i = home(key);
    while (keys_[i] != key) {
      if (keys_[i] == kEmpty) return;
      i = next(i);
    }
    // Shift later members of the probe run back into the hole, so that no
    // look-up stops early at it.
    for (std::size_t j = next(i); keys_[j] != kEmpty; j = next(j)) {
      const std::size_t h = home(keys_[j]);
      const bool movable = (i <= j) ? (h <= i || h > j) : (h <= i && h > j);
      if (movable) {
        keys_[i] = keys_[j];
        nodes_[i] = nodes_[j];
        dirty_[i] = dirty_[j];
        i = j;
      }
    }
    keys_[i] = kEmpty;
    dirty_[i] = false;
    --size_;
  }
  // Hands every dirty node to `write` (path, node) and marks it clean. The
  // nodes made dirty are listed as they become so: a cache taken over from
  // earlier map objects is large, and its dirty nodes few.
  template <typename F>
  void take_dirty(F&& write) {
    for (const std::uint32_t key : std::exchange(dirty_keys_, {})) {
      if (keys_.empty()) break;
      // A key listed twice (erased and made dirty again) is clean the
      // second time; an erased one is gone.
      for (std::size_t i = home(key); keys_[i] != kEmpty; i = next(i)) {
        if (keys_[i] != key) continue;
        if (dirty_[i]) {
          write(path_of(key), nodes_[i]);
          dirty_[i] = false;
        }
        break;
      }
    }
  }
  // Forgets every node, dirty ones included.
  void clear() {
    keys_.clear();
    dirty_.clear();
    dirty_keys_.clear();
    nodes_.reset();
    size_ = 0;
  }
  std::size_t size() const noexcept { return size_; }

 private:
  // Keys are below 2^20, so this value never names a path.
  static constexpr std::uint32_t kEmpty = 0xFFFFFFFF;

  std::size_t home(std::uint32_t key) const noexcept {
    return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> (64 - bits_));
  }
  std::size_t next(std::size_t i) const noexcept { return (i + 1) & (keys_.size() - 1); }
  void grow() {
    std::vector<std::uint32_t> old_keys = std::move(keys_);
    std::vector<bool> old_dirty = std::move(dirty_);
    std::unique_ptr<BranchNode[]> old_nodes = std::move(nodes_);
    bits_ = old_keys.empty() ? 4 : bits_ + 1;
    keys_.assign(std::size_t{1} << bits_, kEmpty);
    dirty_.assign(keys_.size(), false);
    nodes_ = std::make_unique<BranchNode[]>(keys_.size());
    size_ = 0;
    // The dirty nodes stored again are listed already.
    std::vector<std::uint32_t> listed = std::move(dirty_keys_);
    for (std::size_t i = 0; i < old_keys.size(); ++i) {
      if (old_keys[i] != kEmpty) store(old_keys[i], old_nodes[i], old_dirty[i]);
    }
    dirty_keys_ = std::move(listed);
  }

  std::vector<std::uint32_t> keys_;
  std::vector<bool> dirty_;
  // The keys of the nodes made dirty since the last `take_dirty`, in order.
  std::vector<std::uint32_t> dirty_keys_;
  std::unique_ptr<BranchNode[]> nodes_;
  std::size_t size_ = 0;
  unsigned bits_ = 0;
};

// A map object's clean upper nodes, left with the fork for the next object
// on the same map: a block opens the map once per transaction, and each
// would otherwise read the same upper nodes again through every layer.
struct KeptBranches final : KeptReadCache {
  BranchCache branches;
};
}  // namespace detail

template <RawAccess T, BinaryKey K, BinaryValue V, typename Mode = Hashed>
class ProofMapIndex {
 public:
  template <typename A>
    requires std::same_as<AccessBase<A>, T>
  static std::expected<ProofMapIndex, AccessError> from_access(A access, IndexAddress address) {
    auto opened = get_or_create_view(std::move(access), std::move(address), IndexType::ProofMap);
    if (!opened) return std::unexpected(std::move(opened.error()));
    auto [view, state] = std::move(*opened).template into_parts<ProofPath>();
    return ProofMapIndex(std::move(view), std::move(state));
  }
  // Over an opened view and its state (the engine's own aggregators).
  static ProofMapIndex from_parts(View<T> view, IndexState<T, ProofPath> state) {
    return ProofMapIndex(std::move(view), std::move(state));
  }

  // The value row key of `key`: 02 ‖ its bytes.
  static Bytes to_value_path(const K& key) {
    Bytes out{2};
    append_key_bytes(key, out);
    return out;
  }

  std::optional<V> get(const K& key) const { return view_.template get<V>(ByteSpan(to_value_path(key))); }
  bool contains(const K& key) const { return view_.contains_bytes(to_value_path(key)); }

  // Entries, keys and values in key-byte order.
  Entries<K, V> iter() const { return Entries<K, V>::with_detached_prefix(view_, std::uint8_t{2}); }
  Keys<K> keys() const { return Keys<K>(view_.template iter_detached<K, Unit>(std::uint8_t{2})); }
  Values<V> values() const { return Values<V>(view_.template iter_detached<Bytes, V>(std::uint8_t{2})); }

  void put(const K& key, V value) {
    const ProofPath k = Mode::transform_key(key);
    const auto& root = state_.get();
    ProofPath new_root = k;
    if (!root) {
      insert_leaf(k, key, std::move(value));
    } else if (root->is_leaf()) {
      const ProofPath r = *root;
      const Hash hr = leaf_hash(r);
      const std::uint16_t n = r.common_prefix_len(k);
      const Hash hk = insert_leaf(k, key, std::move(value));
      if (n < 256) {
        BranchNode m = BranchNode::empty();
        m.set_child(k.bit(n), k.suffix(n), hk);
        m.set_child(r.bit(n), r.suffix(n), hr);
        new_root = k.prefix(n);
        put_branch(new_root, m);
      }
    } else {
      const ProofPath r = *root;
      BranchNode node = branch(r);
      const std::uint16_t n = r.common_prefix_len(k);
      if (n == r.len()) {
        const ProofPath s = k.suffix(n);
        auto [j, h] = insert_branch(node, s, key, std::move(value));
        if (j) {
          node.set_child(k.bit(s.start()), s.prefix(*j), h);
        } else {
          node.set_child_hash(k.bit(s.start()), h);
        }
        put_branch(r, node);
        new_root = r;
      } else {
        const Hash hk = insert_leaf(k, key, std::move(value));
        BranchNode m = BranchNode::empty();
        m.set_child(r.bit(n), r.suffix(n), node.object_hash());
        m.set_child(k.bit(n), k.suffix(n), hk);
        new_root = r.prefix(n);
        put_branch(new_root, m);
      }
    }
    state_.set(new_root);
  }

  void remove(const K& key) {
    const ProofPath k = Mode::transform_key(key);
    if (!state_.get()) return;
    const ProofPath r = *state_.get();
    if (r.is_leaf()) {
      if (r == k) {
        view_.remove(k);
        view_.remove_bytes(to_value_path(key));
        state_.unset();
      }
      return;
    }
    BranchNode node = branch(r);
    const std::uint16_t n = r.common_prefix_len(k);
    if (n < r.len()) return;
    const ProofPath s = k.suffix(n);
    const ChildKind t = k.bit(s.start());
    Removal outcome = remove_node(node, s, key);
    switch (outcome.kind) {
      case Removal::NotFound: return;
      case Removal::LeafRemoved:
        remove_branch(r);
        state_.set(node.child_path(!t));
        return;
      case Removal::Replaced:
        node.set_child(t, outcome.path.start_from(s.start()), outcome.hash);
        put_branch(r, node);
        return;
      case Removal::HashChanged:
        node.set_child_hash(t, outcome.hash);
        put_branch(r, node);
        return;
    }
  }

  // Removes every row; the map becomes empty.
  void clear() {
    view_.clear();
    branches_.clear();
    state_.unset();
  }

  Hash object_hash() const { return HashTag::hash_map_node(root_hash()); }

  MapProof<OwnedKey<K>, V> get_proof(const K& key) const {
    using Proof = MapProof<OwnedKey<K>, V>;
    Proof proof;
    const ProofPath k = Mode::transform_key(key);
    auto present = [&](Proof& out) {
      auto value = get(key);
      if (!value) detail::proof_map_value_absent();
      out.entries.push_back({OwnedKey<K>(key), std::move(value)});
    };
    auto missing = [&](Proof& out) { out.entries.push_back({OwnedKey<K>(key), std::nullopt}); };
    const auto& root = state_.get();
    if (!root) {
      missing(proof);
      return proof;
    }
    if (root->is_leaf()) {
      if (*root == k) {
        present(proof);
      } else {
        missing(proof);
        proof.proof.push_back({*root, leaf_hash(*root)});
      }
      return proof;
    }
    BranchNode node = branch(*root);
    // A key that leaves the tree inside the root's own path is absent; the
    // root's two children prove it.
    if (!k.matches_from(*root, 0)) {
      missing(proof);
      proof.proof.push_back({node.child_path(ChildKind::Left), node.child_hash(ChildKind::Left)});
      proof.proof.push_back({node.child_path(ChildKind::Right), node.child_hash(ChildKind::Right)});
      return proof;
    }
    std::vector<MapProofEntry> left, right;
    ProofPath c = *root;
    for (;;) {
      const ChildKind t = k.bit(c.end());
      const ProofPath next = node.child_path(t);
      MapProofEntry other{node.child_path(!t), node.child_hash(!t)};
      (t == ChildKind::Right ? left : right).push_back(std::move(other));
      if (k.matches_from(next, 0)) {
        if (next.is_leaf()) {
          leaf_hash(next);
          present(proof);
          break;
        }
        node = branch(next);
        c = next;
        continue;
      }
      (t == ChildKind::Left ? left : right).push_back({next, node.child_hash(t)});
      missing(proof);
      break;
    }
    proof.proof = combine_hashes(std::move(left), std::move(right));
    return proof;
  }

 private:
  struct Removal {
    enum Kind { NotFound, LeafRemoved, Replaced, HashChanged } kind = NotFound;
    ProofPath path;
    Hash hash;
  };

  ProofMapIndex(View<T> view, IndexState<T, ProofPath> state) : view_(std::move(view)), state_(std::move(state)) {
    if constexpr (RawAccessTraits<T>::kWritable) {
      auto kept = view_.take_kept();
      if (auto* mine = dynamic_cast<detail::KeptBranches*>(kept.get())) branches_ = std::move(mine->branches);
    }
  }

 public:
  ProofMapIndex(ProofMapIndex&&) noexcept = default;
  ProofMapIndex& operator=(ProofMapIndex&& other) noexcept {
    if (this != &other) {
      write_back();
      view_ = std::move(other.view_);
      state_ = std::move(other.state_);
      branches_ = std::move(other.branches_);
    }
    return *this;
  }
  // Writes the upper branch nodes still held only in the cache, then leaves
  // the cache, all of it now in the view, to the map's next object.
  ~ProofMapIndex() {
    write_back();
    keep_branches();
  }

 private:

  Hash leaf_hash(const ProofPath& path) const {
    auto hash = view_.template get<Hash>(path);
    if (!hash) detail::proof_map_row_missing(path);
    return *hash;
  }
  BranchNode branch(const ProofPath& path) const {
    const auto cache_key = detail::BranchCache::key_of(path);
    if (cache_key) {
      if (const BranchNode* cached = branches_.find(*cache_key)) return *cached;
    }
    auto node = view_.template get<BranchNode>(path);
    if (!node) detail::proof_map_row_missing(path);
    if (cache_key) branches_.store(*cache_key, *node);
    return *node;
  }
  // Writes and removes branch rows, keeping the cache in step. An upper
  // node goes to the cache alone and reaches the view when the map object
  // ends: the root and its near descendants change with every put, and
  // nothing but this object can read the index's changes while it lives.
  void put_branch(const ProofPath& path, const BranchNode& node) {
    if (const auto cache_key = detail::BranchCache::key_of(path)) {
      branches_.store(*cache_key, node, true);
    } else {
      view_.put(path, node);
    }
  }
  void write_back() {
    if constexpr (RawAccessTraits<T>::kWritable) {
      branches_.take_dirty([&](const ProofPath& path, const BranchNode& node) { view_.put(path, node); });
    }
  }
  void keep_branches() noexcept {
    if constexpr (RawAccessTraits<T>::kWritable) {
      if (branches_.size() == 0) return;
      std::unique_ptr<detail::KeptBranches> kept(new (std::nothrow) detail::KeptBranches());
      if (!kept) return;
      kept->branches = std::move(branches_);
      view_.keep(std::move(kept));
    }
  }
  void remove_branch(const ProofPath& path) {
    view_.remove(path);
    if (const auto cache_key = detail::BranchCache::key_of(path)) branches_.erase(*cache_key);
  }

  Hash root_hash() const {
    const auto& root = state_.get();
    if (!root) return Hash::zero();
    if (root->is_leaf()) {
      std::array<std::uint8_t, ProofPath::kSize> compressed{};
      const std::size_t n = root->write_compressed(compressed.data());
      return HashTag::hash_single_entry_map(ByteSpan(compressed.data(), n), leaf_hash(*root));
    }
    return branch(*root).object_hash();
  }

  Hash insert_leaf(const ProofPath& path, const K& key, V value) {
    Bytes bytes = into_bytes(std::move(value));
    const Hash hash = HashTag::hash_leaf(bytes);
    view_.put(path, hash);
    view_.put_bytes(to_value_path(key), std::move(bytes));
    return hash;
  }

  std::pair<std::optional<std::uint16_t>, Hash> insert_branch(const BranchNode& parent, const ProofPath& p,
                                                              const K& key, V value) {
    const ChildKind t = p.bit(p.start());
    const ProofPath c = parent.child_path(t).start_from(p.start());
    const std::uint16_t n = c.common_prefix_len(p);
    if (n < c.len()) {
      const Hash hk = insert_leaf(p, key, std::move(value));
      const std::uint16_t at = static_cast<std::uint16_t>(p.start() + n);
      BranchNode m = BranchNode::empty();
      m.set_child(p.bit(at), p.suffix(n), hk);
      m.set_child(c.bit(at), c.suffix(n), parent.child_hash(t));
      put_branch(p.prefix(n), m);
      return {n, m.object_hash()};
    }
    if (c.is_leaf()) return {std::nullopt, insert_leaf(p, key, std::move(value))};
    BranchNode child = branch(c);
    const ProofPath s = p.suffix(n);
    auto [j, h] = insert_branch(child, s, key, std::move(value));
    if (j) {
      child.set_child(p.bit(s.start()), s.prefix(*j), h);
    } else {
      child.set_child_hash(p.bit(s.start()), h);
    }
    put_branch(c, child);
    return {std::nullopt, child.object_hash()};
  }

  Removal remove_node(const BranchNode& parent, const ProofPath& p, const K& key) {
    const ChildKind t = p.bit(p.start());
    const ProofPath c = parent.child_path(t).start_from(p.start());
    const std::uint16_t n = c.common_prefix_len(p);
    if (n < c.len()) return {};
    if (c.is_leaf()) {
      leaf_hash(c);
      view_.remove(p);
      view_.remove_bytes(to_value_path(key));
      return {Removal::LeafRemoved, {}, {}};
    }
    BranchNode child = branch(c);
    const ProofPath s = p.suffix(n);
    const ChildKind u = p.bit(s.start());
    Removal inner = remove_node(child, s, key);
    switch (inner.kind) {
      case Removal::NotFound: return inner;
      case Removal::LeafRemoved:
        remove_branch(c);
        return {Removal::Replaced, child.child_path(!u), child.child_hash(!u)};
      case Removal::Replaced:
        child.set_child(u, inner.path.start_from(s.start()), inner.hash);
        break;
      case Removal::HashChanged:
        child.set_child_hash(u, inner.hash);
        break;
    }
    put_branch(c, child);
    return {Removal::HashChanged, {}, child.object_hash()};
  }

  View<T> view_;
  IndexState<T, ProofPath> state_;
  // Rows of this index change only through this object while it lives (it
  // holds the index's changes; other accesses only read), so the cache stays
  // true for its lifetime; the view gets its dirty nodes at the end.
  mutable detail::BranchCache branches_;
};

}  // namespace tarvel_merkledb
