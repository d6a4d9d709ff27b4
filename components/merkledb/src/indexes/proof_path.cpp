/*
 * Stores bit paths in 34 bytes and builds the map's branch nodes from them. Byte 0 is 1 for a
 * leaf, bytes 1 to 32 hold the bits with the lowest bit of each byte first, and byte 33 holds the
 * end of a shorter path. Positions are absolute, while lengths count from `start_`. Rows and
 * branches use the normalised `key_form`, and branch hashes use the compressed form.
 */
#include "tarvel_merkledb/indexes/proof_path.h"

#include <bit>
#include <cstring>

#include "tarvel_base/panic.h"

namespace tarvel_merkledb {

ProofPath ProofPath::leaf(ByteSpan key32) {
  std::array<std::uint8_t, kSize> inner{};
  inner[0] = 1;
  std::memcpy(inner.data() + 1, key32.data(), std::min<std::size_t>(key32.size(), 32));
  return ProofPath(inner, 0);
}

ProofPath ProofPath::prefix(std::uint16_t n) const {
  std::array<std::uint8_t, kSize> inner = inner_;
  inner[0] = 0;
  // The end is absolute: start 3 and n 5 store 8. It has to stay below 256 to fit the byte. The
  // bits after it remain until `key_form` clears them.
  inner[33] = static_cast<std::uint8_t>(start_ + n);
  return ProofPath(inner, start_);
}

// Takes the bits before `from` as already matching, and both paths as having the same start. The
// result counts from `start_`.
std::uint16_t ProofPath::match_len(const ProofPath& other, std::uint16_t from) const {
  const std::uint16_t limit = std::min(end(), other.end());
  std::uint16_t position = limit;
  for (std::uint16_t byte = from / 8; byte * 8 < limit; ++byte) {
    std::uint8_t diff = inner_[1 + byte] ^ other.inner_[1 + byte];
    if (byte == from / 8) diff &= static_cast<std::uint8_t>(0xFF << (from % 8));
    if (diff != 0) {
      // The lowest set bit is the first difference: 0b0101 against 0b0001 differs at bit 2.
      // Leftover bits beyond a path's end can differ too, hence the cap at `limit`.
      position = static_cast<std::uint16_t>(std::min<int>(byte * 8 + std::countr_zero(diff), limit));
      break;
    }
  }
  const std::uint16_t shorter = std::min(len(), other.len());
  return std::min<std::uint16_t>(static_cast<std::uint16_t>(position - start_), shorter);
}

std::array<std::uint8_t, ProofPath::kSize> ProofPath::key_form() const {
  std::array<std::uint8_t, kSize> out = inner_;
  if (!is_leaf()) {
    const std::uint16_t e = end();
    // Equal paths must give equal bytes, so everything past the end is zeroed. For an end of 12,
    // the second path byte keeps its low four bits and the rest become 0.
    if (e % 8 != 0) out[1 + e / 8] &= static_cast<std::uint8_t>((1u << (e % 8)) - 1);
    for (std::size_t i = (e + 7) / 8; i < 32; ++i) out[1 + i] = 0;
  } else {
    out[33] = 0;
  }
  return out;
}

// Writes the end position in one or two bytes, seven bits at a time, then just the bytes in use.
// An end of 200 gives 0xC8, 0x01 and 25 path bytes. The output needs room for up to 34 bytes.
std::size_t ProofPath::write_compressed(std::uint8_t* out) const {
  const std::uint16_t e = end();
  std::size_t n = 0;
  if (e < 128) {
    out[n++] = static_cast<std::uint8_t>(e);
  } else {
    out[n++] = static_cast<std::uint8_t>((e & 0x7F) | 0x80);
    out[n++] = static_cast<std::uint8_t>(e >> 7);
  }
  const std::size_t bytes = (e + 7) / 8;
  std::memcpy(out + n, inner_.data() + 1, bytes);
  if (e % 8 != 0) out[n + bytes - 1] &= static_cast<std::uint8_t>((1u << (e % 8)) - 1);
  return n + bytes;
}

std::string ProofPath::to_text() const {
  std::string out;
  out.reserve(len());
  for (std::uint16_t i = start_; i < end(); ++i) out.push_back(bit(i) == ChildKind::Right ? '1' : '0');
  return out;
}

bool ProofPath::operator==(const ProofPath& other) const {
  if (len() != other.len()) return false;
  // Empty paths are equal wherever they start.
  if (len() == 0) return true;
  return start_ == other.start_ && match_len(other, start_) == len();
}

std::size_t KeyCodec<ProofPath>::write(const ProofPath& path, std::span<std::uint8_t> out) {
  detail::check_key_buffer(out.size(), ProofPath::kSize);
  auto form = path.key_form();
  std::memcpy(out.data(), form.data(), ProofPath::kSize);
  return ProofPath::kSize;
}

ProofPath KeyCodec<ProofPath>::read(ByteSpan in) {
  if (in.size() != ProofPath::kSize) detail::bad_fixed_key_length(ProofPath::kSize, in.size());
  std::array<std::uint8_t, ProofPath::kSize> inner{};
  std::memcpy(inner.data(), in.data(), ProofPath::kSize);
  return ProofPath::from_inner(inner);
}

void AttributeCodec<ProofPath>::write(const ProofPath& path, Bytes& out) {
  auto form = path.key_form();
  // Appends after whatever `out` already holds, whereas the key codec writes at the front of its
  // buffer.
  const std::size_t at = out.size();
  out.resize(at + ProofPath::kSize);
  std::memcpy(out.data() + at, form.data(), ProofPath::kSize);
}

std::expected<ProofPath, AttributeError> AttributeCodec<ProofPath>::read(ByteSpan in) {
  if (in.size() != ProofPath::kSize) {
    return std::unexpected(AttributeError{AttributeErrorKind::InvalidData, "Invalid `ProofPath` size"});
  }
  std::array<std::uint8_t, ProofPath::kSize> inner{};
  std::memcpy(inner.data(), in.data(), ProofPath::kSize);
  return ProofPath::from_inner(inner);
}

Hash BranchNode::child_hash(ChildKind side) const {
  // The child hashes lie at offsets 0 and 32, followed by the child paths at 64 and 98.
  const std::size_t at = 32 * static_cast<std::size_t>(side);
  return *Hash::from_slice(ByteSpan(raw_.data() + at, 32));
}

ProofPath BranchNode::child_path(ChildKind side) const {
  const std::size_t at = 64 + 34 * static_cast<std::size_t>(side);
  std::array<std::uint8_t, ProofPath::kSize> inner{};
  std::memcpy(inner.data(), raw_.data() + at, ProofPath::kSize);
  return ProofPath::from_inner(inner);
}

void BranchNode::set_child(ChildKind side, const ProofPath& path, const Hash& hash) {
  auto form = path.key_form();
  std::memcpy(raw_.data() + 64 + 34 * static_cast<std::size_t>(side), form.data(), ProofPath::kSize);
  set_child_hash(side, hash);
}

void BranchNode::set_child_hash(ChildKind side, const Hash& hash) {
  std::memcpy(raw_.data() + 32 * static_cast<std::size_t>(side), hash.as_slice().data(), 32);
}

Hash BranchNode::object_hash() const {
  std::array<std::uint8_t, kSize> buffer{};
  std::memcpy(buffer.data(), raw_.data(), 64);
  // The two hashes go in unchanged, but each path is compressed, so only the first `n` bytes of
  // the buffer are hashed.
  std::size_t n = 64;
  n += child_path(ChildKind::Left).write_compressed(buffer.data() + n);
  n += child_path(ChildKind::Right).write_compressed(buffer.data() + n);
  const std::array<std::uint8_t, 1> tag{0x04};
  return tarvel_crypto::HashStream().update(tag).update(ByteSpan(buffer.data(), n)).hash();
}

std::optional<BranchNode> BranchNode::from_slice(ByteSpan bytes) {
  if (bytes.size() != kSize) return std::nullopt;
  BranchNode node;
  std::memcpy(node.raw_.data(), bytes.data(), kSize);
  return node;
}

}  // namespace tarvel_merkledb
