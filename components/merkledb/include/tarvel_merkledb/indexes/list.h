#pragma once
// `ListIndex`: values by position (8-byte big-endian keys), its length kept
// in the index state. Not merkelised. One thread at a time.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <ranges>

#include "tarvel_merkledb/access.h"
#include "tarvel_merkledb/indexes/iterators.h"

namespace tarvel_merkledb {

template <RawAccess T, BinaryValue V>
class ListIndex {
 public:
  template <typename A>
    requires std::same_as<AccessBase<A>, T>
  static std::expected<ListIndex, AccessError> from_access(A access, IndexAddress address) {
    auto opened = get_or_create_view(std::move(access), std::move(address), IndexType::List);
    if (!opened) return std::unexpected(std::move(opened.error()));
    auto [view, state] = std::move(*opened).template into_parts<std::uint64_t>();
    return ListIndex(std::move(view), std::move(state));
  }

  std::uint64_t len() const { return state_.get().value_or(0); }
  bool is_empty() const { return len() == 0; }
  // The value at `index`, or none; the position is not checked against len.
  std::optional<V> get(std::uint64_t index) const { return view_.template get<V>(index); }
  std::optional<V> last() const {
    const std::uint64_t n = len();
    return n == 0 ? std::nullopt : get(n - 1);
  }
  void push(V value) { extend(std::views::single(std::move(value))); }
  // Appends each value at the current length, then stores the length (even
  // when nothing was appended).
  template <std::ranges::input_range R>
  void extend(R&& values) {
    std::uint64_t n = len();
    for (auto&& value : values) {
      view_.put(n, V(std::forward<decltype(value)>(value)));
      ++n;
    }
    state_.set(n);
  }
  // Removes every row; the length becomes 0.
  void clear() {
    view_.clear();
    state_.unset();
  }
  // The values in position order.
  Values<V> iter() const { return Values<V>::with_prefix(view_, Unit{}); }

 private:
  ListIndex(View<T> view, IndexState<T, std::uint64_t> state) : view_(std::move(view)), state_(std::move(state)) {}
  View<T> view_;
  IndexState<T, std::uint64_t> state_;
};

}  // namespace tarvel_merkledb
