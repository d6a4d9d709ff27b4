#pragma once
// The access layer: how code outside the storage engine opens indexes.
//
// An access is a light handle copied into every opening: a raw access (a
// `Fork*`, a `ReadonlyFork`, a `const Snapshot*` — a patch included — or a
// shared snapshot handle), or a `Prefixed` access that puts a service's name
// and "." in front of every index name. Index types implement
// `from_access(access, address)` on top of `get_or_create_view`; the
// `AccessExt` openers ("tarvel_merkledb/access/extensions.h") stop the node
// when that fails. An access over a fork is used by one thread at a time.

#include <expected>
#include <string>
#include <utility>

#include "tarvel_merkledb/access/error.h"
#include "tarvel_merkledb/validation.h"
#include "tarvel_merkledb/views/pool.h"

namespace tarvel_merkledb {

template <typename A>
class Prefixed;

// The raw access through which the views of indexes opened from A read.
template <typename A>
struct AccessBaseOf {
  using type = A;
};
template <typename A>
struct AccessBaseOf<Prefixed<A>> {
  using type = typename AccessBaseOf<A>::type;
};
template <typename A>
using AccessBase = typename AccessBaseOf<A>::type;

// An access over `inner` whose index names all begin with `prefix` + ".".
template <typename A>
class Prefixed {
 public:
  // Stops the node when `prefix` is not a valid name component.
  Prefixed(std::string prefix, A inner) : inner_(std::move(inner)), prefix_(std::move(prefix)) {
    assert_valid_name_component(prefix_);
  }
  const A& inner() const noexcept { return inner_; }
  const std::string& prefix() const noexcept { return prefix_; }

 private:
  A inner_;
  std::string prefix_;
};

// Opens the index at `address` as `type` (name checked after any prefixing).
template <RawAccess T>
std::expected<ViewWithMetadata<T>, AccessError> get_or_create_view(T access, IndexAddress address, IndexType type) {
  return get_or_create(std::move(access), address, type);
}
template <typename A>
std::expected<ViewWithMetadata<AccessBase<A>>, AccessError> get_or_create_view(Prefixed<A> access,
                                                                               IndexAddress address,
                                                                               IndexType type) {
  return get_or_create_view(access.inner(), std::move(address).prepend_name(access.prefix()), type);
}

template <typename A>
concept Access = requires(A access, IndexAddress address) {
  { get_or_create_view(access, address, IndexType::Map) };
};

// Built from an access: every index type, and schemas of several indexes.
template <typename I, typename A>
concept FromAccess = Access<A> && requires(A access, IndexAddress address) {
  { I::from_access(access, address) } -> std::same_as<std::expected<I, AccessError>>;
};

namespace detail {
[[noreturn]] void access_error_stop(const AccessError& error);
}  // namespace detail

// `I::from_access`, stopping the node with "MerkleDB error: " + the error's
// text on failure.
template <typename I, typename A>
I from_access_or_stop(A access, IndexAddress address) {
  auto index = I::from_access(std::move(access), std::move(address));
  if (!index) detail::access_error_stop(index.error());
  return std::move(*index);
}

}  // namespace tarvel_merkledb
