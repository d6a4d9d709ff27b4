// The one engine behind every message: size pass, write pass, decoder and
// text printer, all driven by the field tables.

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "tarvel/panic.h"
#include "tarvel_proto/schema.h"
#include "tarvel_proto/wire.h"
#include "tarvel_records/utf8.h"

namespace tarvel_proto {

std::string_view DecodeError::message() const {
  switch (kind) {
    case DecodeErrorKind::UnexpectedWireType:
      return "unexpected wire type";
    case DecodeErrorKind::Truncated:
      return "truncated message";
    case DecodeErrorKind::MalformedVarint:
      return "malformed varint";
    case DecodeErrorKind::MalformedTag:
      return "malformed tag";
    case DecodeErrorKind::InvalidUtf8:
      return "invalid UTF-8 in a string field";
    case DecodeErrorKind::InvalidEnumValue:
      return "invalid enum value";
    case DecodeErrorKind::DepthExceeded:
      return "message nested too deeply";
  }
  return "malformed message";
}

namespace {

// Up to this many distinct numbers are found by scanning; past it the index
// is built.
constexpr std::size_t kUnknownScanLimit = 8;

// The slot where probing for `number` starts in an index of `size` slots (a
// power of two). The key is drawn once per process, so which numbers share a
// slot cannot be known to whoever writes the input.
std::size_t home_slot(std::uint32_t number, std::size_t size) {
  static const std::uint64_t key = [] {
    std::random_device device;
    return (static_cast<std::uint64_t>(device()) << 32) ^ device();
  }();
  std::uint64_t x = number ^ key;
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  x ^= x >> 33;
  return static_cast<std::size_t>(x) & (size - 1);
}

}  // namespace

const UnknownField* UnknownFields::find(std::uint32_t number) const {
  if (index_.empty()) {
    for (const auto& f : fields_) {
      if (f.number == number) return &f;
    }
    return nullptr;
  }
  const std::size_t mask = index_.size() - 1;
  for (std::size_t i = home_slot(number, index_.size());; i = (i + 1) & mask) {
    const Slot slot = index_[i];
    if (slot.position == 0) return nullptr;
    if (slot.number == number) return &fields_[slot.position - 1];
  }
}

UnknownField& UnknownFields::entry(std::uint32_t number) {
  if (index_.empty()) {
    for (auto& f : fields_) {
      ++visited_;
      if (f.number == number) return f;
    }
    if (fields_.size() < kUnknownScanLimit) {
      auto& f = fields_.emplace_back();
      f.number = number;
      return f;
    }
  }
  // Keep at most half the slots taken, so probe runs stay short.
  if (2 * (fields_.size() + 1) > index_.size()) {
    std::vector<Slot> grown(std::max<std::size_t>(4 * kUnknownScanLimit, 2 * index_.size()));
    const std::size_t mask = grown.size() - 1;
    for (std::size_t pos = 0; pos < fields_.size(); ++pos) {
      const std::uint32_t n = fields_[pos].number;
      std::size_t i = home_slot(n, grown.size());
      for (++visited_; grown[i].position != 0; ++visited_) i = (i + 1) & mask;
      grown[i] = Slot{n, static_cast<std::uint32_t>(pos + 1)};
    }
    index_ = std::move(grown);
  }
  const std::size_t mask = index_.size() - 1;
  std::size_t i = home_slot(number, index_.size());
  for (++visited_; index_[i].position != 0; ++visited_) {
    if (index_[i].number == number) return fields_[index_[i].position - 1];
    i = (i + 1) & mask;
  }
  auto& f = fields_.emplace_back();
  f.number = number;
  index_[i] = Slot{number, static_cast<std::uint32_t>(fields_.size())};
  return f;
}

void UnknownFields::clear() {
  fields_.clear();
  index_.clear();
}

bool EnumInfo::contains(std::int32_t number) const {
  return std::any_of(values.begin(), values.end(), [&](const EnumValue& v) { return v.number == number; });
}

std::string_view EnumInfo::name_of(std::int32_t number) const {
  for (const auto& v : values) {
    if (v.number == number) return v.name;
  }
  return {};
}

namespace detail {
void bad_field(std::string_view name) {
  tarvel::panic("BUG: protobuf field `" + std::string(name) + "` does not fit its member");
}
}  // namespace detail

namespace {

constexpr std::uint32_t kMaxFieldNumber = (1u << 29) - 1;
constexpr std::size_t kDirectLookup = 256;

bool is_varint_kind(Kind k) {
  switch (k) {
    case Kind::Int64:
    case Kind::Uint64:
    case Kind::Int32:
    case Kind::Bool:
    case Kind::Uint32:
    case Kind::Enum:
    case Kind::Sint32:
    case Kind::Sint64:
      return true;
    default:
      return false;
  }
}

bool is_fixed32_kind(Kind k) { return k == Kind::Fixed32 || k == Kind::Sfixed32 || k == Kind::Float; }
bool is_fixed64_kind(Kind k) { return k == Kind::Fixed64 || k == Kind::Sfixed64 || k == Kind::Double; }
bool is_scalar_kind(Kind k) { return is_varint_kind(k) || is_fixed32_kind(k) || is_fixed64_kind(k); }

WireType wire_type_of(Kind k) {
  if (is_varint_kind(k)) return WireType::Varint;
  if (is_fixed32_kind(k)) return WireType::Fixed32;
  if (is_fixed64_kind(k)) return WireType::Fixed64;
  return WireType::Len;
}

// The varint written for a scalar held as `bits`.
std::uint64_t varint_of(Kind k, std::uint64_t bits) {
  switch (k) {
    case Kind::Sint32:
      return zigzag_encode32(static_cast<std::int32_t>(static_cast<std::uint32_t>(bits)));
    case Kind::Sint64:
      return zigzag_encode(static_cast<std::int64_t>(bits));
    case Kind::Uint32:
      return bits & 0xffffffffu;
    case Kind::Bool:
      return bits != 0 ? 1 : 0;
    default:  // int32 and enums are held sign-extended: negative ones take 10 bytes
      return bits;
  }
}

// The held form of a varint read for a field of kind `k`.
std::uint64_t bits_of_varint(Kind k, std::uint64_t v) {
  switch (k) {
    case Kind::Int32:
    case Kind::Enum:
      return static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int32_t>(static_cast<std::uint32_t>(v))));
    case Kind::Uint32:
      return v & 0xffffffffu;
    case Kind::Bool:
      return (v & 0xffffffffu) != 0 ? 1 : 0;
    case Kind::Sint32:
      return static_cast<std::uint64_t>(static_cast<std::int64_t>(zigzag_decode32(static_cast<std::uint32_t>(v))));
    case Kind::Sint64:
      return static_cast<std::uint64_t>(zigzag_decode(v));
    default:
      return v;
  }
}

std::size_t scalar_size(Kind k, std::uint64_t bits) {
  if (is_fixed32_kind(k)) return 4;
  if (is_fixed64_kind(k)) return 8;
  return varint_size(varint_of(k, bits));
}

void write_scalar(WireWriter& w, Kind k, std::uint64_t bits) {
  if (is_fixed32_kind(k)) {
    w.write_fixed32(static_cast<std::uint32_t>(bits));
  } else if (is_fixed64_kind(k)) {
    w.write_fixed64(bits);
  } else {
    w.write_varint(varint_of(k, bits));
  }
}

bool is_utf8(std::span<const std::uint8_t> bytes) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return tarvel_records::utf8::find_invalid(text) == std::string_view::npos;
}

std::size_t tag_size(std::uint32_t number) { return varint_size(make_tag(number, WireType::Varint)); }

// ---------------------------------------------------------------- size pass
//
// Sizes of nested messages (and of packed blocks) go into a per-call list in
// visiting order; the write pass visits in the same order and takes them from
// there, so each nested size is computed once and the message stays untouched.

std::size_t message_size(const MessageInfo& info, const void* msg, std::vector<std::size_t>& sizes);

std::size_t value_size(const FieldInfo& f, const void* msg, std::size_t i, std::vector<std::size_t>& sizes) {
  if (f.kind == Kind::Message) {
    const std::size_t slot = sizes.size();
    sizes.push_back(0);
    const std::size_t n = message_size(f.message(), f.ops.get_message(msg, i), sizes);
    sizes[slot] = n;
    return varint_size(n) + n;
  }
  if (f.kind == Kind::String || f.kind == Kind::Bytes) {
    const std::size_t n = f.ops.get_bytes(msg, i).size();
    return varint_size(n) + n;
  }
  return scalar_size(f.kind, f.ops.get_scalar(msg, i));
}

std::size_t field_size(const FieldInfo& f, const void* msg, std::vector<std::size_t>& sizes) {
  if (!f.ops.present(msg)) return 0;
  if (!f.repeated) return tag_size(f.number) + value_size(f, msg, 0, sizes);
  const std::size_t count = f.ops.count(msg);
  if (f.packed && is_scalar_kind(f.kind)) {
    std::size_t payload = 0;
    for (std::size_t i = 0; i < count; ++i) payload += scalar_size(f.kind, f.ops.get_scalar(msg, i));
    sizes.push_back(payload);
    return tag_size(f.number) + varint_size(payload) + payload;
  }
  std::size_t total = 0;
  for (std::size_t i = 0; i < count; ++i) total += tag_size(f.number) + value_size(f, msg, i, sizes);
  return total;
}

std::size_t unknown_size(const UnknownFields& unknown) {
  std::size_t total = 0;
  for (const auto& u : unknown.fields()) {
    const std::size_t t = tag_size(u.number);
    total += u.fixed32.size() * (t + 4) + u.fixed64.size() * (t + 8);
    for (auto v : u.varint) total += t + varint_size(v);
    for (const auto& b : u.length_delimited) total += t + varint_size(b.size()) + b.size();
  }
  return total;
}

std::size_t message_size(const MessageInfo& info, const void* msg, std::vector<std::size_t>& sizes) {
  std::size_t total = 0;
  for (auto idx : info.write_order()) total += field_size(info.fields()[idx], msg, sizes);
  return total + unknown_size(info.unknown(msg));
}

// --------------------------------------------------------------- write pass

struct WriteState {
  WireWriter& out;
  const std::vector<std::size_t>& sizes;
  std::size_t next = 0;

  std::size_t take() { return next < sizes.size() ? sizes[next++] : 0; }
};

void write_message(const MessageInfo& info, const void* msg, WriteState& st);

void write_value(const FieldInfo& f, const void* msg, std::size_t i, WriteState& st) {
  if (f.kind == Kind::Message) {
    st.out.write_varint(st.take());
    write_message(f.message(), f.ops.get_message(msg, i), st);
  } else if (f.kind == Kind::String || f.kind == Kind::Bytes) {
    const auto b = f.ops.get_bytes(msg, i);
    st.out.write_varint(b.size());
    st.out.write_raw(b);
  } else {
    write_scalar(st.out, f.kind, f.ops.get_scalar(msg, i));
  }
}

void write_field(const FieldInfo& f, const void* msg, WriteState& st) {
  if (!f.ops.present(msg)) return;
  if (!f.repeated) {
    st.out.write_tag(f.number, wire_type_of(f.kind));
    write_value(f, msg, 0, st);
    return;
  }
  const std::size_t count = f.ops.count(msg);
  if (f.packed && is_scalar_kind(f.kind)) {
    st.out.write_tag(f.number, WireType::Len);
    st.out.write_varint(st.take());
    for (std::size_t i = 0; i < count; ++i) write_scalar(st.out, f.kind, f.ops.get_scalar(msg, i));
    return;
  }
  for (std::size_t i = 0; i < count; ++i) {
    st.out.write_tag(f.number, wire_type_of(f.kind));
    write_value(f, msg, i, st);
  }
}

void write_unknown(const UnknownFields& unknown, WireWriter& w) {
  for (const auto& u : unknown.fields()) {
    for (auto v : u.fixed32) {
      w.write_tag(u.number, WireType::Fixed32);
      w.write_fixed32(v);
    }
    for (auto v : u.fixed64) {
      w.write_tag(u.number, WireType::Fixed64);
      w.write_fixed64(v);
    }
    for (auto v : u.varint) {
      w.write_tag(u.number, WireType::Varint);
      w.write_varint(v);
    }
    for (const auto& b : u.length_delimited) {
      w.write_tag(u.number, WireType::Len);
      w.write_varint(b.size());
      w.write_raw(b);
    }
  }
}

void write_message(const MessageInfo& info, const void* msg, WriteState& st) {
  for (auto idx : info.write_order()) write_field(info.fields()[idx], msg, st);
  write_unknown(info.unknown(msg), st.out);
}

// ------------------------------------------------------------------ decoder

using Status = std::expected<void, DecodeError>;

std::unexpected<DecodeError> fail(DecodeErrorKind k) { return std::unexpected(DecodeError{k}); }

std::unexpected<DecodeError> fail(WireStatus s) {
  switch (s) {
    case WireStatus::MalformedVarint:
      return fail(DecodeErrorKind::MalformedVarint);
    case WireStatus::MalformedTag:
      return fail(DecodeErrorKind::MalformedTag);
    default:
      return fail(DecodeErrorKind::Truncated);
  }
}

// Skips a group whose start tag with `number` was just read, without
// recursion: open groups are kept on a heap stack bounded by the input.
Status skip_group(WireReader& r, std::uint32_t number) {
  std::vector<std::uint32_t> open{number};
  while (!open.empty()) {
    std::uint32_t n = 0;
    WireType t{};
    if (auto s = r.read_tag(n, t); s != WireStatus::Ok) return fail(s);
    WireStatus s = WireStatus::Ok;
    switch (t) {
      case WireType::Varint: {
        std::uint64_t v;
        s = r.read_varint(v);
        break;
      }
      case WireType::Fixed64: {
        std::uint64_t v;
        s = r.read_fixed64(v);
        break;
      }
      case WireType::Fixed32: {
        std::uint32_t v;
        s = r.read_fixed32(v);
        break;
      }
      case WireType::Len: {
        std::span<const std::uint8_t> v;
        s = r.read_length_delimited(v);
        break;
      }
      case WireType::StartGroup:
        open.push_back(n);
        break;
      case WireType::EndGroup:
        if (open.back() != n) return fail(DecodeErrorKind::MalformedTag);
        open.pop_back();
        break;
    }
    if (s != WireStatus::Ok) return fail(s);
  }
  return {};
}

Status merge_message(const MessageInfo& info, void* msg, std::span<const std::uint8_t> bytes, int depth);

Status read_unknown(UnknownFields& unknown, WireReader& r, std::uint32_t number, WireType type) {
  switch (type) {
    case WireType::Varint: {
      std::uint64_t v;
      if (auto s = r.read_varint(v); s != WireStatus::Ok) return fail(s);
      unknown.add_varint(number, v);
      return {};
    }
    case WireType::Fixed64: {
      std::uint64_t v;
      if (auto s = r.read_fixed64(v); s != WireStatus::Ok) return fail(s);
      unknown.add_fixed64(number, v);
      return {};
    }
    case WireType::Fixed32: {
      std::uint32_t v;
      if (auto s = r.read_fixed32(v); s != WireStatus::Ok) return fail(s);
      unknown.add_fixed32(number, v);
      return {};
    }
    case WireType::Len: {
      std::span<const std::uint8_t> v;
      if (auto s = r.read_length_delimited(v); s != WireStatus::Ok) return fail(s);
      unknown.add_length_delimited(number, v);
      return {};
    }
    case WireType::StartGroup:
      return skip_group(r, number);
    case WireType::EndGroup:
      break;
  }
  return fail(DecodeErrorKind::MalformedTag);
}

// Stores one scalar read as `bits` (already in held form).
Status store_scalar(const FieldInfo& f, void* msg, UnknownFields& unknown, std::uint64_t bits) {
  if (f.kind == Kind::Enum) {
    const auto value = static_cast<std::int32_t>(static_cast<std::uint32_t>(bits));
    if (!f.enum_info->contains(value)) {
      // A oneof member cannot keep an undefined value; elsewhere the field
      // keeps its value and the number is written back as unknown.
      if (!f.oneof.empty()) return fail(DecodeErrorKind::InvalidEnumValue);
      unknown.add_varint(f.number, bits);
      return {};
    }
  }
  f.ops.set_scalar(msg, bits);
  return {};
}

Status read_scalar(const FieldInfo& f, WireReader& r, std::uint64_t& raw, std::uint64_t& bits) {
  if (is_fixed32_kind(f.kind)) {
    std::uint32_t v;
    if (auto s = r.read_fixed32(v); s != WireStatus::Ok) return fail(s);
    raw = v;
    bits = f.kind == Kind::Sfixed32 ? static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int32_t>(v))) : v;
    return {};
  }
  if (is_fixed64_kind(f.kind)) {
    if (auto s = r.read_fixed64(raw); s != WireStatus::Ok) return fail(s);
    bits = raw;
    return {};
  }
  if (auto s = r.read_varint(raw); s != WireStatus::Ok) return fail(s);
  bits = bits_of_varint(f.kind, raw);
  return {};
}

Status read_field(const FieldInfo& f, void* msg, UnknownFields& unknown, WireReader& r, WireType type, int depth) {
  const WireType expected = wire_type_of(f.kind);
  if (is_scalar_kind(f.kind)) {
    if (type == expected) {
      std::uint64_t raw = 0, bits = 0;
      if (auto s = read_scalar(f, r, raw, bits); !s) return s;
      return store_scalar(f, msg, unknown, bits);
    }
    if (type == WireType::Len && f.repeated) {  // a packed block
      std::span<const std::uint8_t> block;
      if (auto s = r.read_length_delimited(block); s != WireStatus::Ok) return fail(s);
      WireReader br(block);
      while (!br.at_end()) {
        std::uint64_t raw = 0, bits = 0;
        if (auto s = read_scalar(f, br, raw, bits); !s) return s;
        if (auto s = store_scalar(f, msg, unknown, bits); !s) return s;
      }
      return {};
    }
    return fail(DecodeErrorKind::UnexpectedWireType);
  }
  if (type != WireType::Len) return fail(DecodeErrorKind::UnexpectedWireType);
  std::span<const std::uint8_t> value;
  if (auto s = r.read_length_delimited(value); s != WireStatus::Ok) return fail(s);
  if (f.kind == Kind::Message) {
    if (depth >= MAX_DEPTH) return fail(DecodeErrorKind::DepthExceeded);
    return merge_message(f.message(), f.ops.new_message(msg), value, depth + 1);
  }
  if (f.kind == Kind::String && !is_utf8(value)) return fail(DecodeErrorKind::InvalidUtf8);
  f.ops.set_bytes(msg, value);
  return {};
}

Status merge_message(const MessageInfo& info, void* msg, std::span<const std::uint8_t> bytes, int depth) {
  WireReader r(bytes);
  UnknownFields& unknown = info.unknown(msg);
  while (!r.at_end()) {
    std::uint32_t number = 0;
    WireType type{};
    if (auto s = r.read_tag(number, type); s != WireStatus::Ok) return fail(s);
    const FieldInfo* f = info.find(number);
    Status s = f ? read_field(*f, msg, unknown, r, type, depth) : read_unknown(unknown, r, number, type);
    if (!s) return s;
  }
  return {};
}

// ------------------------------------------------------------ text printer

void escape(std::string& out, std::span<const std::uint8_t> bytes) {
  for (auto c : bytes) {
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\'':
        out += "\\'";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        if (c < 0x20 || c >= 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\%03o", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
}

std::string format_double(double v) {
  if (v != v) return "nan";
  if (v == __builtin_inf()) return "inf";
  if (v == -__builtin_inf()) return "-inf";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.15g", v);
  if (std::strtod(buf, nullptr) != v) std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

std::string format_float(float v) {
  if (v != v) return "nan";
  if (v == __builtin_inff()) return "inf";
  if (v == -__builtin_inff()) return "-inf";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.6g", static_cast<double>(v));
  if (std::strtof(buf, nullptr) != v) std::snprintf(buf, sizeof buf, "%.9g", static_cast<double>(v));
  return buf;
}

std::string format_scalar(const FieldInfo& f, std::uint64_t bits) {
  switch (f.kind) {
    case Kind::Bool:
      return bits ? "true" : "false";
    case Kind::Uint32:
    case Kind::Fixed32:
      return std::to_string(static_cast<std::uint32_t>(bits));
    case Kind::Uint64:
    case Kind::Fixed64:
      return std::to_string(bits);
    case Kind::Float:
      return format_float(std::bit_cast<float>(static_cast<std::uint32_t>(bits)));
    case Kind::Double:
      return format_double(std::bit_cast<double>(bits));
    case Kind::Enum: {
      const auto value = static_cast<std::int32_t>(static_cast<std::uint32_t>(bits));
      const auto name = f.enum_info->name_of(value);
      return name.empty() ? std::to_string(value) : std::string(name);
    }
    default:
      return std::to_string(static_cast<std::int64_t>(bits));
  }
}

void print_message(const MessageInfo& info, const void* msg, std::string& out, std::size_t indent);

void print_value(const FieldInfo& f, const void* msg, std::size_t i, std::string& out, std::size_t indent) {
  out.append(indent, ' ');
  out += f.name;
  if (f.kind == Kind::Message) {
    out += " {\n";
    print_message(f.message(), f.ops.get_message(msg, i), out, indent + 2);
    out.append(indent, ' ');
    out += "}\n";
    return;
  }
  out += ": ";
  if (f.kind == Kind::String || f.kind == Kind::Bytes) {
    out += '"';
    escape(out, f.ops.get_bytes(msg, i));
    out += '"';
  } else {
    out += format_scalar(f, f.ops.get_scalar(msg, i));
  }
  out += '\n';
}

void print_unknown(const UnknownFields& unknown, std::string& out, std::size_t indent) {
  for (const auto& u : unknown.fields()) {
    const std::string key = std::string(indent, ' ') + std::to_string(u.number) + ": ";
    char buf[32];
    for (auto v : u.fixed32) {
      std::snprintf(buf, sizeof buf, "0x%08" PRIx32, v);
      out += key + buf + "\n";
    }
    for (auto v : u.fixed64) {
      std::snprintf(buf, sizeof buf, "0x%016" PRIx64, v);
      out += key + buf + "\n";
    }
    for (auto v : u.varint) out += key + std::to_string(v) + "\n";
    for (const auto& b : u.length_delimited) {
      out += key + "\"";
      escape(out, b);
      out += "\"\n";
    }
  }
}

void print_message(const MessageInfo& info, const void* msg, std::string& out, std::size_t indent) {
  for (auto idx : info.number_order()) {
    const FieldInfo& f = info.fields()[idx];
    if (!f.ops.present(msg)) continue;
    if (!f.repeated) {
      print_value(f, msg, 0, out, indent);
      continue;
    }
    const std::size_t count = f.ops.count(msg);
    for (std::size_t i = 0; i < count; ++i) print_value(f, msg, i, out, indent);
  }
  print_unknown(info.unknown(msg), out, indent);
}

}  // namespace

MessageInfo::MessageInfo(std::string_view full_name, std::vector<FieldInfo> fields,
                         UnknownFields& (*unknown)(void*), const UnknownFields& (*unknown_const)(const void*))
    : full_name_(full_name), fields_(std::move(fields)), unknown_(unknown), unknown_const_(unknown_const) {
  const auto broken = [&](std::string_view what) {
    tarvel::panic("BUG: broken protobuf table of " + full_name_ + ": " + std::string(what));
  };
  std::uint32_t max_number = 0;
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    const auto& f = fields_[i];
    if (f.number == 0 || f.number > kMaxFieldNumber) broken("field number out of range");
    if ((f.kind == Kind::Enum) != (f.enum_info != nullptr)) broken("enum without values");
    if ((f.kind == Kind::Message) != (f.message != nullptr)) broken("message field without a table");
    if (f.repeated && !f.oneof.empty()) broken("repeated oneof member");
    for (std::size_t j = 0; j < i; ++j) {
      if (fields_[j].number == f.number) broken("duplicate field number");
    }
    max_number = std::max(max_number, f.number);
  }
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    if (fields_[i].oneof.empty()) write_order_.push_back(static_cast<std::uint16_t>(i));
  }
  std::vector<std::string_view> groups;
  for (const auto& f : fields_) {
    if (!f.oneof.empty() && std::find(groups.begin(), groups.end(), f.oneof) == groups.end()) groups.push_back(f.oneof);
  }
  for (auto g : groups) {
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (fields_[i].oneof == g) write_order_.push_back(static_cast<std::uint16_t>(i));
    }
  }
  for (std::size_t i = 0; i < fields_.size(); ++i) number_order_.push_back(static_cast<std::uint16_t>(i));
  std::sort(number_order_.begin(), number_order_.end(),
            [&](auto a, auto b) { return fields_[a].number < fields_[b].number; });
  if (max_number < kDirectLookup) {
    by_number_.assign(max_number + 1, -1);
    for (std::size_t i = 0; i < fields_.size(); ++i) by_number_[fields_[i].number] = static_cast<std::int16_t>(i);
  }
}

const FieldInfo* MessageInfo::find(std::uint32_t number) const {
  if (!by_number_.empty()) {
    if (number >= by_number_.size()) return nullptr;
    const auto i = by_number_[number];
    return i < 0 ? nullptr : &fields_[static_cast<std::size_t>(i)];
  }
  auto it = std::lower_bound(number_order_.begin(), number_order_.end(), number,
                             [&](std::uint16_t i, std::uint32_t n) { return fields_[i].number < n; });
  if (it == number_order_.end() || fields_[*it].number != number) return nullptr;
  return &fields_[*it];
}

namespace detail {

std::size_t encoded_size(const MessageInfo& info, const void* msg) {
  std::vector<std::size_t> sizes;
  return message_size(info, msg, sizes);
}

std::expected<std::vector<std::uint8_t>, EncodeError> encode(const MessageInfo& info, const void* msg) {
  std::vector<std::size_t> sizes;
  const std::size_t size = message_size(info, msg, sizes);
  std::vector<std::uint8_t> out(size);
  WireWriter w(out);
  WriteState st{w, sizes};
  write_message(info, msg, st);
  if (!w.filled_exactly() || st.next != sizes.size()) return std::unexpected(EncodeError{});
  return out;
}

std::expected<void, DecodeError> merge(const MessageInfo& info, void* msg, std::span<const std::uint8_t> bytes) {
  return merge_message(info, msg, bytes, 0);
}

std::string_view full_name(const MessageInfo& info) { return info.full_name(); }

std::string debug_text(const MessageInfo& info, const void* msg) {
  std::string out;
  print_message(info, msg, out, 0);
  return out;
}

}  // namespace detail
}  // namespace tarvel_proto
