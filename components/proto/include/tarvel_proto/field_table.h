#pragma once
// Field tables: how a message struct declares its protocol-buffer form.
//
// Each message's `pb_info()` builds, once, a `MessageInfo` from a list of
// fields in `.proto` declaration order:
//
//   const tarvel_proto::MessageInfo& CallInfo::pb_info() {
//     static const auto info = tarvel_proto::make_message<CallInfo>(
//         "tarvel.runtime.CallInfo",
//         {tarvel_proto::field<&CallInfo::instance_id>(1, "instance_id"),
//          tarvel_proto::field<&CallInfo::method_id>(2, "method_id")});
//     return info;
//   }
//
// `field` declares a plain or repeated field (its kind follows from the C++
// type unless given: sint, fixed and sfixed kinds must be given); `oneof`
// declares alternative `I` of a `std::variant` member as a member of the named
// group. An enum field names its `EnumInfo`. The write order follows from the
// declarations: plain fields in declaration order, then each oneof group in
// the order its first member was declared. Include this header only where
// tables are defined.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "tarvel_proto/message.h"

namespace tarvel_proto {

enum class Kind : std::uint8_t {
  Double,
  Float,
  Int64,
  Uint64,
  Int32,
  Fixed64,
  Fixed32,
  Bool,
  String,
  Bytes,
  Uint32,
  Enum,
  Sfixed32,
  Sfixed64,
  Sint32,
  Sint64,
  Message,
};

struct EnumValue {
  std::int32_t number;
  std::string_view name;
};

// An enum's `.proto` name (relative to its package, "CallSite.Type") and its
// defined values.
struct EnumInfo {
  std::string_view name;
  std::span<const EnumValue> values;

  bool contains(std::int32_t number) const;
  // The value's name, or empty for an undefined number.
  std::string_view name_of(std::int32_t number) const;
};

// Type-erased access to one field of a message held behind `void*`. Scalars
// travel as 64-bit patterns (signed ones sign-extended, floats bit-cast);
// strings and bytes as byte spans. For a repeated field the index selects the
// element and the setters append; for a oneof member the setters select it.
struct FieldOps {
  bool (*present)(const void* msg) = nullptr;
  std::size_t (*count)(const void* msg) = nullptr;
  std::uint64_t (*get_scalar)(const void* msg, std::size_t i) = nullptr;
  std::span<const std::uint8_t> (*get_bytes)(const void* msg, std::size_t i) = nullptr;
  const void* (*get_message)(const void* msg, std::size_t i) = nullptr;
  void (*set_scalar)(void* msg, std::uint64_t bits) = nullptr;
  void (*set_bytes)(void* msg, std::span<const std::uint8_t> bytes) = nullptr;
  // A fresh sub-message in the field: a singular one replaces the present
  // one, a repeated one appends, a oneof member replaces the group's value.
  void* (*new_message)(void* msg) = nullptr;
};

struct FieldInfo {
  std::uint32_t number = 0;
  std::string_view name;
  Kind kind = Kind::Int32;
  bool repeated = false;
  bool packed = true;  // repeated scalars only; reading accepts both forms
  std::string_view oneof;  // the group's name; empty for a plain field
  const EnumInfo* enum_info = nullptr;
  const MessageInfo& (*message)() = nullptr;
  FieldOps ops;

  // Repeated scalars written one tag per element.
  FieldInfo& unpacked() {
    packed = false;
    return *this;
  }
};

class MessageInfo {
 public:
  // Checks the table (unique numbers, shapes fit kinds) and stops the
  // program on a broken one.
  MessageInfo(std::string_view full_name, std::vector<FieldInfo> fields,
              UnknownFields& (*unknown)(void*), const UnknownFields& (*unknown_const)(const void*));

  std::string_view full_name() const { return full_name_; }
  // In declaration order.
  const std::vector<FieldInfo>& fields() const { return fields_; }
  // Indexes into `fields()`: plain fields, then the oneof groups.
  const std::vector<std::uint16_t>& write_order() const { return write_order_; }
  // Indexes into `fields()` by rising field number.
  const std::vector<std::uint16_t>& number_order() const { return number_order_; }
  // The field with this number, or null.
  const FieldInfo* find(std::uint32_t number) const;

  UnknownFields& unknown(void* msg) const { return unknown_(msg); }
  const UnknownFields& unknown(const void* msg) const { return unknown_const_(msg); }

 private:
  std::string full_name_;
  std::vector<FieldInfo> fields_;
  std::vector<std::uint16_t> write_order_;
  std::vector<std::uint16_t> number_order_;
  std::vector<std::int16_t> by_number_;  // direct lookup for small numbers
  UnknownFields& (*unknown_)(void*);
  const UnknownFields& (*unknown_const_)(const void*);
};

namespace detail {

template <typename>
struct member_traits;
template <typename M, typename T>
struct member_traits<T M::*> {
  using message = M;
  using type = T;
};

template <typename T>
struct is_optional : std::false_type {};
template <typename T>
struct is_optional<std::optional<T>> : std::true_type {};
template <typename T>
struct is_box : std::false_type {};
template <typename T>
struct is_box<Box<T>> : std::true_type {};
template <typename T>
struct is_vector : std::false_type {};
template <typename T, typename A>
struct is_vector<std::vector<T, A>> : std::true_type {};

template <typename T>
struct held {
  using type = T;
};
template <typename T>
struct held<Box<T>> {
  using type = T;
};

template <typename T>
inline constexpr bool is_bytes_like = std::is_same_v<T, std::string> || std::is_same_v<T, std::vector<std::uint8_t>>;
template <typename T>
inline constexpr bool is_scalar_like = std::is_arithmetic_v<T> || std::is_enum_v<T>;
template <typename T>
inline constexpr bool is_message_like = Message<T> || (is_box<T>::value && Message<typename held<T>::type>);

// True when values of C++ type `T` can hold fields of `kind`.
template <typename T>
constexpr bool fits(Kind kind) {
  if constexpr (std::is_same_v<T, bool>) return kind == Kind::Bool;
  else if constexpr (std::is_enum_v<T>) return kind == Kind::Enum && sizeof(T) == 4;
  else if constexpr (std::is_same_v<T, std::int32_t>) return kind == Kind::Int32 || kind == Kind::Sint32 || kind == Kind::Sfixed32;
  else if constexpr (std::is_same_v<T, std::int64_t>) return kind == Kind::Int64 || kind == Kind::Sint64 || kind == Kind::Sfixed64;
  else if constexpr (std::is_same_v<T, std::uint32_t>) return kind == Kind::Uint32 || kind == Kind::Fixed32;
  else if constexpr (std::is_same_v<T, std::uint64_t>) return kind == Kind::Uint64 || kind == Kind::Fixed64;
  else if constexpr (std::is_same_v<T, float>) return kind == Kind::Float;
  else if constexpr (std::is_same_v<T, double>) return kind == Kind::Double;
  else if constexpr (std::is_same_v<T, std::string>) return kind == Kind::String;
  else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) return kind == Kind::Bytes;
  else if constexpr (is_message_like<T>) return kind == Kind::Message;
  else return false;
}

template <typename T>
constexpr Kind natural_kind() {
  if constexpr (std::is_same_v<T, bool>) return Kind::Bool;
  else if constexpr (std::is_enum_v<T>) return Kind::Enum;
  else if constexpr (std::is_same_v<T, std::int32_t>) return Kind::Int32;
  else if constexpr (std::is_same_v<T, std::int64_t>) return Kind::Int64;
  else if constexpr (std::is_same_v<T, std::uint32_t>) return Kind::Uint32;
  else if constexpr (std::is_same_v<T, std::uint64_t>) return Kind::Uint64;
  else if constexpr (std::is_same_v<T, float>) return Kind::Float;
  else if constexpr (std::is_same_v<T, double>) return Kind::Double;
  else if constexpr (std::is_same_v<T, std::string>) return Kind::String;
  else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) return Kind::Bytes;
  else return Kind::Message;
}

template <typename T>
std::uint64_t to_bits(const T& v) {
  if constexpr (std::is_same_v<T, bool>) return v ? 1 : 0;
  else if constexpr (std::is_enum_v<T>) return static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::underlying_type_t<T>>(v)));
  else if constexpr (std::is_same_v<T, float>) return std::bit_cast<std::uint32_t>(v);
  else if constexpr (std::is_same_v<T, double>) return std::bit_cast<std::uint64_t>(v);
  else if constexpr (std::is_signed_v<T>) return static_cast<std::uint64_t>(static_cast<std::int64_t>(v));
  else return static_cast<std::uint64_t>(v);
}

template <typename T>
T from_bits(std::uint64_t b) {
  if constexpr (std::is_same_v<T, bool>) return b != 0;
  else if constexpr (std::is_enum_v<T>) return static_cast<T>(static_cast<std::int32_t>(static_cast<std::uint32_t>(b)));
  else if constexpr (std::is_same_v<T, float>) return std::bit_cast<float>(static_cast<std::uint32_t>(b));
  else if constexpr (std::is_same_v<T, double>) return std::bit_cast<double>(b);
  else if constexpr (std::is_same_v<T, std::int32_t>) return static_cast<std::int32_t>(static_cast<std::uint32_t>(b));
  else return static_cast<T>(b);
}

template <typename T>
std::span<const std::uint8_t> as_bytes(const T& v) {
  return {reinterpret_cast<const std::uint8_t*>(v.data()), v.size()};
}

template <typename T>
T from_bytes(std::span<const std::uint8_t> b) {
  return T(reinterpret_cast<const typename T::value_type*>(b.data()),
           reinterpret_cast<const typename T::value_type*>(b.data()) + b.size());
}

template <typename T>
const void* message_ptr(const T& v) {
  if constexpr (is_box<T>::value) {
    if (!v) return &default_instance<typename held<T>::type>();
    return &*v;
  } else {
    return &v;
  }
}

// Ops for a value `T` reached by `Get` (which yields a reference from `void*`).
template <typename T, typename Ref>
FieldOps value_ops() {
  FieldOps ops;
  if constexpr (is_scalar_like<T>) {
    ops.get_scalar = +[](const void* m, std::size_t) { return to_bits(Ref::get(m)); };
  } else if constexpr (is_bytes_like<T>) {
    ops.get_bytes = +[](const void* m, std::size_t) { return as_bytes(Ref::get(m)); };
  } else {
    ops.get_message = +[](const void* m, std::size_t) { return message_ptr(Ref::get(m)); };
  }
  return ops;
}

template <auto Ptr>
struct PlainRef {
  using M = typename member_traits<decltype(Ptr)>::message;
  static const auto& get(const void* m) { return static_cast<const M*>(m)->*Ptr; }
  static auto& get(void* m) { return static_cast<M*>(m)->*Ptr; }
};

template <auto Ptr>
FieldOps plain_ops() {
  using T = typename member_traits<decltype(Ptr)>::type;
  using Ref = PlainRef<Ptr>;
  FieldOps ops;
  if constexpr (is_vector<T>::value && !std::is_same_v<T, std::vector<std::uint8_t>>) {
    using E = typename T::value_type;
    ops.present = +[](const void* m) { return !Ref::get(m).empty(); };
    ops.count = +[](const void* m) { return Ref::get(m).size(); };
    if constexpr (is_scalar_like<E>) {
      ops.get_scalar = +[](const void* m, std::size_t i) { return to_bits(Ref::get(m)[i]); };
      ops.set_scalar = +[](void* m, std::uint64_t b) { Ref::get(m).push_back(from_bits<E>(b)); };
    } else if constexpr (is_bytes_like<E>) {
      ops.get_bytes = +[](const void* m, std::size_t i) { return as_bytes(Ref::get(m)[i]); };
      ops.set_bytes = +[](void* m, std::span<const std::uint8_t> b) { Ref::get(m).push_back(from_bytes<E>(b)); };
    } else {
      static_assert(Message<E>, "repeated field of an unsupported type");
      ops.get_message = +[](const void* m, std::size_t i) -> const void* { return &Ref::get(m)[i]; };
      ops.new_message = +[](void* m) -> void* { return &Ref::get(m).emplace_back(); };
    }
  } else if constexpr (is_optional<T>::value || is_box<T>::value) {
    ops.present = +[](const void* m) { return Ref::get(m).has_value(); };
    ops.get_message = +[](const void* m, std::size_t) -> const void* { return &*Ref::get(m); };
    ops.new_message = +[](void* m) -> void* { return &Ref::get(m).emplace(); };
  } else if constexpr (is_scalar_like<T>) {
    ops.present = +[](const void* m) { return to_bits(Ref::get(m)) != 0; };
    ops.get_scalar = +[](const void* m, std::size_t) { return to_bits(Ref::get(m)); };
    ops.set_scalar = +[](void* m, std::uint64_t b) { Ref::get(m) = from_bits<T>(b); };
  } else {
    static_assert(is_bytes_like<T>, "plain field of an unsupported type");
    ops.present = +[](const void* m) { return !Ref::get(m).empty(); };
    ops.get_bytes = +[](const void* m, std::size_t) { return as_bytes(Ref::get(m)); };
    ops.set_bytes = +[](void* m, std::span<const std::uint8_t> b) { Ref::get(m) = from_bytes<T>(b); };
  }
  return ops;
}

template <auto Ptr, std::size_t I>
FieldOps oneof_ops() {
  using V = typename member_traits<decltype(Ptr)>::type;
  using A = std::variant_alternative_t<I, V>;
  using Ref = PlainRef<Ptr>;
  FieldOps ops;
  ops.present = +[](const void* m) { return Ref::get(m).index() == I; };
  if constexpr (is_scalar_like<A>) {
    ops.get_scalar = +[](const void* m, std::size_t) { return to_bits(std::get<I>(Ref::get(m))); };
    ops.set_scalar = +[](void* m, std::uint64_t b) { Ref::get(m).template emplace<I>(from_bits<A>(b)); };
  } else if constexpr (is_bytes_like<A>) {
    ops.get_bytes = +[](const void* m, std::size_t) { return as_bytes(std::get<I>(Ref::get(m))); };
    ops.set_bytes = +[](void* m, std::span<const std::uint8_t> b) {
      Ref::get(m).template emplace<I>(from_bytes<A>(b));
    };
  } else {
    static_assert(is_message_like<A>, "oneof member of an unsupported type");
    ops.get_message = +[](const void* m, std::size_t) { return message_ptr(std::get<I>(Ref::get(m))); };
    ops.new_message = +[](void* m) -> void* {
      auto& alt = Ref::get(m).template emplace<I>();
      if constexpr (is_box<A>::value) {
        return &alt.emplace();
      } else {
        return &alt;
      }
    };
  }
  return ops;
}

template <typename T>
struct element {
  using type = T;
};
template <typename T, typename A>
  requires(!std::is_same_v<T, std::uint8_t>)
struct element<std::vector<T, A>> {
  using type = T;
};
template <typename T>
using element_t = typename element<T>::type;

template <typename T>
struct sub_message {
  using type = T;
};
template <typename T>
struct sub_message<std::optional<T>> {
  using type = T;
};
template <typename T>
struct sub_message<Box<T>> {
  using type = T;
};

template <typename T>
const MessageInfo& (*message_info_of())() {
  using S = typename sub_message<T>::type;
  if constexpr (Message<S>) {
    return &S::pb_info;
  } else {
    return nullptr;
  }
}

[[noreturn]] void bad_field(std::string_view name);

}  // namespace detail

// A plain (singular or repeated) field of `kind`, by default the natural kind
// of the member's C++ type.
template <auto Ptr>
FieldInfo field(std::uint32_t number, std::string_view name,
                Kind kind = detail::natural_kind<typename detail::sub_message<
                    detail::element_t<typename detail::member_traits<decltype(Ptr)>::type>>::type>()) {
  using T = typename detail::member_traits<decltype(Ptr)>::type;
  using E = detail::element_t<T>;
  FieldInfo f;
  f.number = number;
  f.name = name;
  f.kind = kind;
  f.repeated = detail::is_vector<T>::value && !std::is_same_v<T, std::vector<std::uint8_t>>;
  f.message = detail::message_info_of<E>();
  f.ops = detail::plain_ops<Ptr>();
  if (!detail::fits<typename detail::sub_message<E>::type>(kind) && !(f.message && kind == Kind::Message)) {
    detail::bad_field(name);
  }
  return f;
}

// A plain enum field (singular or repeated).
template <auto Ptr>
FieldInfo field(std::uint32_t number, std::string_view name, const EnumInfo& info) {
  FieldInfo f = field<Ptr>(number, name, Kind::Enum);
  f.enum_info = &info;
  return f;
}

// Alternative `I` of the variant member `Ptr` (0 is `std::monostate`), as a
// member of oneof group `group`. The message names each alternative with a
// constant after the member's name (`static constexpr std::size_t
// RUNTIME_ID = 1, ...`), used here and by callers instead of positions.
template <auto Ptr, std::size_t I>
FieldInfo oneof(std::uint32_t number, std::string_view name, std::string_view group,
                Kind kind = detail::natural_kind<typename detail::sub_message<std::variant_alternative_t<
                    I, typename detail::member_traits<decltype(Ptr)>::type>>::type>()) {
  using A = std::variant_alternative_t<I, typename detail::member_traits<decltype(Ptr)>::type>;
  static_assert(I > 0, "alternative 0 is the unset state");
  FieldInfo f;
  f.number = number;
  f.name = name;
  f.kind = kind;
  f.oneof = group;
  f.message = detail::message_info_of<A>();
  f.ops = detail::oneof_ops<Ptr, I>();
  if (!detail::fits<A>(kind)) detail::bad_field(name);
  return f;
}

// An enum member of a oneof group.
template <auto Ptr, std::size_t I>
FieldInfo oneof(std::uint32_t number, std::string_view name, std::string_view group, const EnumInfo& info) {
  FieldInfo f = oneof<Ptr, I>(number, name, group, Kind::Enum);
  f.enum_info = &info;
  return f;
}

// The table of message `M`, whose unknown fields live in `M::unknown_fields`.
template <typename M>
MessageInfo make_message(std::string_view full_name, std::vector<FieldInfo> fields) {
  return MessageInfo(
      full_name, std::move(fields), +[](void* m) -> UnknownFields& { return static_cast<M*>(m)->unknown_fields; },
      +[](const void* m) -> const UnknownFields& { return static_cast<const M*>(m)->unknown_fields; });
}

}  // namespace tarvel_proto
