#pragma once
// Wire primitives of the protocol-buffer encoding: varints, zigzag, fixed
// 32- and 64-bit values and tags.
//
// `WireReader` reads from a byte range it never leaves: every read checks the
// bytes left first and reports a failure instead of running past the end.
// `WireWriter` writes into a buffer of a size fixed in advance and records an
// overflow instead of writing past it. Both are plain values for one thread.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace tarvel_proto {

enum class WireType : std::uint8_t {
  Varint = 0,
  Fixed64 = 1,
  Len = 2,
  StartGroup = 3,
  EndGroup = 4,
  Fixed32 = 5,
};

// Why a read failed; `Ok` when it did not.
enum class WireStatus : std::uint8_t { Ok, Truncated, MalformedVarint, MalformedTag };

// The number of bytes the varint form of `value` takes (1 to 10).
constexpr std::size_t varint_size(std::uint64_t value) {
  std::size_t n = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++n;
  }
  return n;
}

constexpr std::uint64_t zigzag_encode(std::int64_t v) {
  return (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63);
}
constexpr std::int64_t zigzag_decode(std::uint64_t v) {
  return static_cast<std::int64_t>((v >> 1) ^ (~(v & 1) + 1));
}
constexpr std::uint32_t zigzag_encode32(std::int32_t v) {
  return (static_cast<std::uint32_t>(v) << 1) ^ static_cast<std::uint32_t>(v >> 31);
}
constexpr std::int32_t zigzag_decode32(std::uint32_t v) {
  return static_cast<std::int32_t>((v >> 1) ^ (~(v & 1) + 1));
}

constexpr std::uint32_t make_tag(std::uint32_t number, WireType type) {
  return (number << 3) | static_cast<std::uint32_t>(type);
}

class WireReader {
 public:
  explicit WireReader(std::span<const std::uint8_t> bytes)
      : pos_(bytes.data()), end_(bytes.data() + bytes.size()) {}

  bool at_end() const { return pos_ == end_; }
  std::size_t remaining() const { return static_cast<std::size_t>(end_ - pos_); }
  const std::uint8_t* position() const { return pos_; }

  // A varint of at most 10 bytes; a longer one is `MalformedVarint`.
  WireStatus read_varint(std::uint64_t& out) {
    std::uint64_t value = 0;
    for (unsigned i = 0; i < 10; ++i) {
      if (pos_ == end_) return WireStatus::Truncated;
      const std::uint8_t b = *pos_++;
      value |= static_cast<std::uint64_t>(b & 0x7f) << (7 * i);
      if (b < 0x80) {
        out = value;
        return WireStatus::Ok;
      }
    }
    return WireStatus::MalformedVarint;
  }

  // A tag: field number 1 to 2^29 - 1 and wire type 0 to 5.
  WireStatus read_tag(std::uint32_t& number, WireType& type) {
    std::uint64_t tag = 0;
    if (const auto s = read_varint(tag); s != WireStatus::Ok) return s;
    if (tag > 0xffffffffu) return WireStatus::MalformedTag;
    const auto t = static_cast<std::uint32_t>(tag & 7);
    number = static_cast<std::uint32_t>(tag >> 3);
    if (number == 0 || t > 5) return WireStatus::MalformedTag;
    type = static_cast<WireType>(t);
    return WireStatus::Ok;
  }

  WireStatus read_fixed32(std::uint32_t& out) {
    if (remaining() < 4) return WireStatus::Truncated;
    out = 0;
    for (unsigned i = 0; i < 4; ++i) out |= static_cast<std::uint32_t>(pos_[i]) << (8 * i);
    pos_ += 4;
    return WireStatus::Ok;
  }

  WireStatus read_fixed64(std::uint64_t& out) {
    if (remaining() < 8) return WireStatus::Truncated;
    out = 0;
    for (unsigned i = 0; i < 8; ++i) out |= static_cast<std::uint64_t>(pos_[i]) << (8 * i);
    pos_ += 8;
    return WireStatus::Ok;
  }

  // A length prefix and that many bytes, which must all lie in the range.
  WireStatus read_length_delimited(std::span<const std::uint8_t>& out) {
    std::uint64_t len = 0;
    if (const auto s = read_varint(len); s != WireStatus::Ok) return s;
    if (len > remaining()) return WireStatus::Truncated;
    out = {pos_, static_cast<std::size_t>(len)};
    pos_ += len;
    return WireStatus::Ok;
  }

 private:
  const std::uint8_t* pos_;
  const std::uint8_t* end_;
};

class WireWriter {
 public:
  explicit WireWriter(std::span<std::uint8_t> buffer)
      : pos_(buffer.data()), end_(buffer.data() + buffer.size()) {}

  // True when every write fitted and the buffer is exactly full.
  bool filled_exactly() const { return !overflow_ && pos_ == end_; }
  bool overflowed() const { return overflow_; }

  void write_varint(std::uint64_t v) {
    if (static_cast<std::size_t>(end_ - pos_) < varint_size(v)) {
      overflow_ = true;
      return;
    }
    while (v >= 0x80) {
      *pos_++ = static_cast<std::uint8_t>(v | 0x80);
      v >>= 7;
    }
    *pos_++ = static_cast<std::uint8_t>(v);
  }
  void write_tag(std::uint32_t number, WireType type) { write_varint(make_tag(number, type)); }
  void write_fixed32(std::uint32_t v) {
    if (end_ - pos_ < 4) {
      overflow_ = true;
      return;
    }
    for (unsigned i = 0; i < 4; ++i) *pos_++ = static_cast<std::uint8_t>(v >> (8 * i));
  }
  void write_fixed64(std::uint64_t v) {
    if (end_ - pos_ < 8) {
      overflow_ = true;
      return;
    }
    for (unsigned i = 0; i < 8; ++i) *pos_++ = static_cast<std::uint8_t>(v >> (8 * i));
  }
  void write_raw(std::span<const std::uint8_t> bytes) {
    if (static_cast<std::size_t>(end_ - pos_) < bytes.size()) {
      overflow_ = true;
      return;
    }
    if (!bytes.empty()) std::memcpy(pos_, bytes.data(), bytes.size());
    pos_ += bytes.size();
  }

 private:
  std::uint8_t* pos_;
  std::uint8_t* end_;
  bool overflow_ = false;
};

}  // namespace tarvel_proto
