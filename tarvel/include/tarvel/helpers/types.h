#pragma once
// The small number types of consensus: block heights, rounds and validator
// indexes, and the Byzantine quorum rule. Pure values; any thread.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>

#include <fmt/core.h>

#include "tarvel_merkledb/values.h"
#include "tarvel_proto/convert.h"

namespace tarvel {

// The number of votes that make a Byzantine majority among `n` validators:
// n * 2 / 3 + 1 (so 0 gives 1).
constexpr std::size_t byzantine_quorum(std::size_t n) { return n * 2 / 3 + 1; }
// The number of validators among `n` that more than can be faulty make, so
// that one of them at least is honest: (n - 1) / 3 + 1 (so 0 gives 0).
constexpr std::size_t more_than_faulty(std::size_t n) { return (n + 2) / 3; }

// The height of a block; the genesis block has height 0.
struct Height {
  std::uint64_t value = 0;

  static constexpr Height zero() { return Height{0}; }
  constexpr Height next() const { return Height{value + 1}; }
  // Stops on height 0.
  Height previous() const;
  void increment() { ++value; }

  std::uint64_t to_pb() const { return value; }
  static tarvel_proto::ConvertResult<Height> from_pb(std::uint64_t value) { return Height{value}; }

  auto operator<=>(const Height&) const = default;
};

class RoundRange;

// A consensus round within a height: round 0 is the value before the first
// round, which is round 1.
struct Round {
  std::uint32_t value = 0;

  static constexpr Round zero() { return Round{0}; }
  static constexpr Round first() { return Round{1}; }
  constexpr Round next() const { return Round{value + 1}; }
  // Stops on round 0.
  Round previous() const;
  void increment() { ++value; }
  // The rounds from this one up to, not including, `end`.
  RoundRange iter_to(Round end) const;

  std::uint32_t to_pb() const { return value; }
  static tarvel_proto::ConvertResult<Round> from_pb(std::uint32_t value) { return Round{value}; }

  auto operator<=>(const Round&) const = default;
};

class RoundRange {
 public:
  class iterator {
   public:
    using value_type = Round;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    explicit iterator(std::uint32_t v) : v_(v) {}
    Round operator*() const { return Round{v_}; }
    iterator& operator++() {
      ++v_;
      return *this;
    }
    iterator operator++(int) {
      auto old = *this;
      ++v_;
      return old;
    }
    bool operator==(const iterator&) const = default;

   private:
    std::uint32_t v_ = 0;
  };

  RoundRange(Round from, Round to) : from_(from.value), to_(to.value < from.value ? from.value : to.value) {}
  iterator begin() const { return iterator(from_); }
  iterator end() const { return iterator(to_); }

 private:
  std::uint32_t from_;
  std::uint32_t to_;
};

inline RoundRange Round::iter_to(Round end) const { return RoundRange(*this, end); }

// The index of a validator in the consensus configuration's list.
struct ValidatorId {
  std::uint16_t value = 0;

  static constexpr ValidatorId zero() { return ValidatorId{0}; }
  std::size_t index() const { return value; }

  std::uint32_t to_pb() const { return value; }
  // Refuses values of 65536 and above: "<value> is out of range for valid
  // ValidatorId".
  static tarvel_proto::ConvertResult<ValidatorId> from_pb(std::uint32_t value);

  auto operator<=>(const ValidatorId&) const = default;
};

// Text forms: the decimal number. Debug forms: "Height(7)", "Round(1)",
// "ValidatorId(3)".
std::string to_string(Height value);
std::string to_string(Round value);
std::string to_string(ValidatorId value);
std::string debug_string(Height value);
std::string debug_string(Round value);
std::string debug_string(ValidatorId value);

}  // namespace tarvel

// Storage forms: `Round` as 4 and `ValidatorId` as 2 little-endian bytes.
template <>
struct tarvel_merkledb::ValueCodec<tarvel::Round> {
  static Bytes to_bytes(const tarvel::Round& v) { return ValueCodec<std::uint32_t>::to_bytes(v.value); }
  static std::expected<tarvel::Round, ValueError> from_bytes(ByteSpan in) {
    auto v = ValueCodec<std::uint32_t>::from_bytes(in);
    if (!v) return std::unexpected(v.error());
    return tarvel::Round{*v};
  }
};

template <>
struct tarvel_merkledb::ValueCodec<tarvel::ValidatorId> {
  static Bytes to_bytes(const tarvel::ValidatorId& v) { return ValueCodec<std::uint16_t>::to_bytes(v.value); }
  static std::expected<tarvel::ValidatorId, ValueError> from_bytes(ByteSpan in) {
    auto v = ValueCodec<std::uint16_t>::from_bytes(in);
    if (!v) return std::unexpected(v.error());
    return tarvel::ValidatorId{*v};
  }
};

// Display forms: the decimal number.
template <>
struct fmt::formatter<tarvel::Height> : fmt::formatter<std::string_view> {
  template <typename Context>
  auto format(tarvel::Height v, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(tarvel::to_string(v), ctx);
  }
};

template <>
struct fmt::formatter<tarvel::Round> : fmt::formatter<std::string_view> {
  template <typename Context>
  auto format(tarvel::Round v, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(tarvel::to_string(v), ctx);
  }
};

template <>
struct fmt::formatter<tarvel::ValidatorId> : fmt::formatter<std::string_view> {
  template <typename Context>
  auto format(tarvel::ValidatorId v, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(tarvel::to_string(v), ctx);
  }
};
