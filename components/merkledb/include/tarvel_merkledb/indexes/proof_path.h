#pragma once
// Paths of the merkelised map and its branch nodes.
//
// A `ProofPath` is a range of bits of a 256-bit key: bit i is bit (i mod 8)
// of key byte i / 8, least significant first. A leaf path covers the whole
// key; a branch path the bits before its end. Its 34-byte key form (kind, key
// bytes with bits past a branch's end cleared, end) is its row key and the
// map's stored state; the compressed form enters hashes; the text form shows
// in proofs. A `BranchNode` is 132 bytes: both child hashes, then both child
// paths in key form. Plain values.

#include <array>
#include <cstdint>
#include <string>

#include "tarvel_merkledb/crypto_encodings.h"
#include "tarvel_merkledb/hash.h"

namespace tarvel_merkledb {

// The side of a child below a branch: the key's bit at the branch's end.
enum class ChildKind : std::uint8_t { Left = 0, Right = 1 };
inline ChildKind operator!(ChildKind kind) { return kind == ChildKind::Left ? ChildKind::Right : ChildKind::Left; }

class ProofPath {
 public:
  static constexpr std::size_t kSize = 34;

  ProofPath() = default;
  // A leaf path over `key` with start 0.
  static ProofPath leaf(ByteSpan key32);
  // Reads the 34-byte key form; start 0.
  static ProofPath from_inner(const std::array<std::uint8_t, kSize>& inner) { return ProofPath(inner, 0); }

  bool is_leaf() const noexcept { return inner_[0] == 1; }
  std::uint16_t start() const noexcept { return start_; }
  std::uint16_t end() const noexcept { return is_leaf() ? 256 : inner_[33]; }
  std::uint16_t len() const noexcept { return static_cast<std::uint16_t>(end() - start_); }
  bool is_empty() const noexcept { return len() == 0; }
  // The key's bit at absolute position `i`.
  ChildKind bit(std::uint16_t i) const noexcept {
    return static_cast<ChildKind>((inner_[1 + i / 8] >> (i % 8)) & 1);
  }
  ByteSpan raw_key() const& noexcept { return ByteSpan(inner_.data() + 1, 32); }
  // Refused on a temporary: the result points into this object.
  ByteSpan raw_key() && = delete;

  ProofPath start_from(std::uint16_t start) const { return ProofPath(inner_, start); }
  ProofPath suffix(std::uint16_t n) const { return ProofPath(inner_, static_cast<std::uint16_t>(start_ + n)); }
  // A branch path with the same start ending at start + n (≤ 255).
  ProofPath prefix(std::uint16_t n) const;

  // The first position from `from` on where the bits differ, minus this
  // path's start, capped at the shorter length.
  std::uint16_t match_len(const ProofPath& other, std::uint16_t from) const;
  std::uint16_t common_prefix_len(const ProofPath& other) const {
    return start_ == other.start_ ? match_len(other, start_) : 0;
  }
  bool matches_from(const ProofPath& other, std::uint16_t from) const {
    return match_len(other, from) == other.len();
  }

  // The 34-byte key form (bits past a branch's end cleared).
  std::array<std::uint8_t, kSize> key_form() const;
  // LEB128(end) then ceil(end / 8) key bytes from byte 0, the last one
  // masked; returns the bytes written (at most 34).
  std::size_t write_compressed(std::uint8_t* out) const;
  // "0"/"1" per bit of the range.
  std::string to_text() const;

  bool operator==(const ProofPath& other) const;

 private:
  ProofPath(const std::array<std::uint8_t, kSize>& inner, std::uint16_t start) : inner_(inner), start_(start) {}

  std::array<std::uint8_t, kSize> inner_{};
  std::uint16_t start_ = 0;
};

template <>
struct KeyCodec<ProofPath> {
  using Owned = ProofPath;
  static constexpr std::size_t size(const ProofPath&) { return ProofPath::kSize; }
  static std::size_t write(const ProofPath& path, std::span<std::uint8_t> out);
  static ProofPath read(ByteSpan in);
};

template <>
struct AttributeCodec<ProofPath> {
  static std::size_t size(const ProofPath&) { return ProofPath::kSize; }
  static void write(const ProofPath& path, Bytes& out);
  // Exactly 34 bytes, else "Invalid `ProofPath` size".
  static std::expected<ProofPath, AttributeError> read(ByteSpan in);
};

template <typename Json>
void to_json(Json& json, const ProofPath& path) {
  json = path.to_text();
}

class BranchNode {
 public:
  static constexpr std::size_t kSize = 132;

  // Both children with a zero hash and an empty branch path.
  static BranchNode empty() { return BranchNode(); }

  Hash child_hash(ChildKind side) const;
  ProofPath child_path(ChildKind side) const;
  void set_child(ChildKind side, const ProofPath& path, const Hash& hash);
  void set_child_hash(ChildKind side, const Hash& hash);
  // 04 ‖ both hashes ‖ both compressed child paths.
  Hash object_hash() const;

  const std::array<std::uint8_t, kSize>& bytes() const& noexcept { return raw_; }
  // Refused on a temporary: the result points into this object.
  const std::array<std::uint8_t, kSize>& bytes() && = delete;
  static std::optional<BranchNode> from_slice(ByteSpan bytes);

 private:
  std::array<std::uint8_t, kSize> raw_{};
};

template <>
struct ValueCodec<BranchNode> {
  static Bytes to_bytes(const BranchNode& node) { return Bytes(node.bytes().begin(), node.bytes().end()); }
  static std::expected<BranchNode, ValueError> from_bytes(ByteSpan in) {
    auto node = BranchNode::from_slice(in);
    if (!node) return std::unexpected(ValueError{"Wrong buffer size"});
    return *node;
  }
};

// Key modes: `Hashed` places a key by its object hash, `Raw` by its own 32
// bytes (Hash and PublicKey keys only).
struct Hashed {
  template <typename K>
  static ProofPath transform_key(const K& key) {
    if constexpr (std::is_same_v<K, Hash>) {
      return ProofPath::leaf(key.as_slice());
    } else if constexpr (BinaryValue<K>) {
      const Hash hash = object_hash(key);
      return ProofPath::leaf(hash.as_slice());
    } else {
      const Hash hash = tarvel_crypto::hash(key_bytes(key));
      return ProofPath::leaf(hash.as_slice());
    }
  }
};
struct Raw {
  template <typename K>
    requires std::is_same_v<K, Hash> || std::is_same_v<K, tarvel_crypto::PublicKey>
  static ProofPath transform_key(const K& key) {
    return ProofPath::leaf(key.as_slice());
  }
};

}  // namespace tarvel_merkledb
