// The one engine behind every message: size pass, write pass, decoder and
// text printer, all driven by the field tables.

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "tarvel_base/panic.h"
#include "tarvel_proto/field_table.h"
#include "tarvel_proto/wire.h"
#include "tarvel_records/utf8.h"

namespace tarvel_proto {

// The views refer to string literals, so they stay valid for the whole run. The return after the
// switch covers a value that is none of the named kinds.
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

// The slot where probing for `number` starts in an index of `size` slots (a
// power of two). The key is drawn once per process, so which numbers share a
// slot cannot be known to whoever writes the input.
std::size_t home_slot(std::uint32_t number, std::size_t size) {
  // A function-local static is initialised once, even when several threads get here first. The key
  // must stay fixed while an index is in use, since a lookup has to start at the slot where the
  // insertion started.
  static const std::uint64_t key = [] {
    std::random_device device;
    return (static_cast<std::uint64_t>(device()) << 32) ^ device();
  }();
  // Each xor-shift and each multiplication by an odd constant can be undone, so distinct numbers
  // stay distinct over the full 64 bits. Two numbers can share a slot only through the mask at the
  // end.
  std::uint64_t x = number ^ key;
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  x ^= x >> 33;
  // The mask stands in for a remainder and is right only for a power of two, which is why the
  // index starts at 32 slots and grows by doubling.
  return static_cast<std::size_t>(x) & (size - 1);
}

// The place of a wire type's values within a number's group.
std::uint8_t rank_of(WireType type) {
  // The ranks give the order of kinds within a group: 32-bit, 64-bit, varint, length-delimited.
  // They must stay within 0 to 3, because `group` packs the rank into a sort key as 4 * group +
  // rank.
  switch (type) {
    case WireType::Fixed32:
      return 0;
    case WireType::Fixed64:
      return 1;
    case WireType::Varint:
      return 2;
    default:
      return 3;
  }
}

// Seven bits go out per byte, lowest first, with the high bit set on every byte but the last: 300
// becomes 0xAC 0x02. This must agree with `varint_size` and `WireReader::read_varint`, which size
// and read the same form.
void put_varint(std::vector<std::uint8_t>& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}

// Writes the lowest byte first by shifting, so the result does not depend on the machine's byte
// order: 0x01020304 with size 4 gives 04 03 02 01.
void put_fixed(std::vector<std::uint8_t>& out, std::uint64_t v, unsigned size) {
  for (unsigned i = 0; i < size; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// One unknown field read back from the canonical bytes.
struct UnknownValue {
  std::uint32_t number = 0;
  WireType type = WireType::Varint;
  // Holds the value of a varint, 64-bit or 32-bit field, the last widened with zeros; it stays 0
  // for a length-delimited field.
  std::uint64_t scalar = 0;
  // A view into the buffer being read, not a copy; it is valid only as long as that buffer is
  // neither changed nor freed.
  std::span<const std::uint8_t> bytes;
};

// Reads the next field of bytes the unknown set wrote itself.
UnknownValue next_unknown(WireReader& r) {
  UnknownValue v;
  // If the tag cannot be read, `v.type` keeps its initial Varint, the value read is skipped
  // because of the status, and control reaches the panic below.
  auto status = r.read_tag(v.number, v.type);
  switch (v.type) {
    case WireType::Fixed32: {
      std::uint32_t x = 0;
      if (status == WireStatus::Ok) status = r.read_fixed32(x);
      v.scalar = x;
      break;
    }
    case WireType::Fixed64:
      if (status == WireStatus::Ok) status = r.read_fixed64(v.scalar);
      break;
    case WireType::Varint:
      if (status == WireStatus::Ok) status = r.read_varint(v.scalar);
      break;
    default:
      if (status == WireStatus::Ok) status = r.read_length_delimited(v.bytes);
      break;
  }
  // These bytes come from the `add_` methods and not straight from input, so a failure here is a
  // program error. A field added under number 0, or under 2^29 or more, would end here, as its tag
  // does not read back.
  if (status != WireStatus::Ok) tarvel::panic("BUG: unreadable unknown-field bytes");
  return v;
}

// Every field of `pieces`, in order.
template <typename F>
void for_each_unknown(const std::vector<std::span<const std::uint8_t>>& pieces, F&& f) {
  // A piece may hold one field or, when the set was in order already, the whole buffer. The inner
  // loop handles both.
  for (const auto piece : pieces) {
    WireReader r(piece);
    while (!r.at_end()) f(next_unknown(r));
  }
}

}  // namespace

// Must run before the new field's bytes are appended: an empty buffer marks the first field, which
// cannot break the order. Once cleared, the flag stays false until `clear`. The test is cautious:
// number 5 followed by 6 also clears it, though grouping would change nothing there; that costs
// time but not correctness.
void UnknownFields::append(std::uint32_t number, std::uint8_t rank) {
  if (!bytes_.empty() && (number != last_number_ || rank < last_rank_)) in_order_ = false;
  last_number_ = number;
  last_rank_ = rank;
}

// Stores the tag and then the value: number 1 with value 150 becomes 08 96 01. The number must be
// from 1 to 2^29 - 1, or the tag cannot be read back later.
void UnknownFields::add_varint(std::uint32_t number, std::uint64_t value) {
  append(number, rank_of(WireType::Varint));
  put_varint(bytes_, make_tag(number, WireType::Varint));
  put_varint(bytes_, value);
}

void UnknownFields::add_fixed32(std::uint32_t number, std::uint32_t value) {
  append(number, rank_of(WireType::Fixed32));
  put_varint(bytes_, make_tag(number, WireType::Fixed32));
  put_fixed(bytes_, value, 4);
}

void UnknownFields::add_fixed64(std::uint32_t number, std::uint64_t value) {
  append(number, rank_of(WireType::Fixed64));
  put_varint(bytes_, make_tag(number, WireType::Fixed64));
  put_fixed(bytes_, value, 8);
}

// `value` must not point into this set's own buffer, since appending the tag and length may move
// that buffer before the bytes are copied.
void UnknownFields::add_length_delimited(std::uint32_t number, std::span<const std::uint8_t> value) {
  append(number, rank_of(WireType::Len));
  put_varint(bytes_, make_tag(number, WireType::Len));
  put_varint(bytes_, value.size());
  bytes_.insert(bytes_.end(), value.begin(), value.end());
}

void UnknownFields::clear() {
  bytes_.clear();
  // An empty set counts as in order. Without this reset, a set that was once out of order would go
  // through the full grouping after each refill.
  in_order_ = true;
  last_number_ = 0;
  last_rank_ = 0;
}

// Returns views into `bytes_` in written order, so adding or clearing makes them invalid.
// Out-of-order input takes three steps: find each field's start and group, count the fields per
// group and kind, then place them. For 5 (varint), 7 (32-bit), 5 (32-bit), number 5 is group 0 and
// 7 is group 1, the keys are 2, 4 and 0, and the result is the third field, the first, the second.
std::vector<std::span<const std::uint8_t>> UnknownFields::group(std::uint64_t& probes) const {
  probes = 0;
  if (in_order_) {
    if (bytes_.empty()) return {};
    return {std::span<const std::uint8_t>(bytes_)};
  }
  // Each field with its group (number in first-met order) and kind.
  struct Record {
    std::size_t begin;
    // 4 * group + rank, so sorting by this one number sorts by group first and by kind within it.
    std::size_t group_and_rank;
  };
  std::vector<Record> records;
  // The position in this list is the group index, so the groups stand in the order in which their
  // numbers were first met.
  std::vector<std::uint32_t> numbers;
  // Open addressing, linear probing: each number with its group + 1, 0 for
  // a free slot; at most half the slots taken, so probe runs stay short.
  struct Slot {
    std::uint32_t number = 0;
    std::uint32_t group = 0;
  };
  std::vector<Slot> index(32);
  const auto group_of = [&](std::uint32_t number) -> std::size_t {
    // Growth is checked before the lookup, so a free slot is there for a new number. With 32
    // slots, the first lookup after 16 numbers are held doubles the index to 64.
    if (2 * (numbers.size() + 1) > index.size()) {
      std::vector<Slot> grown(2 * index.size());
      const std::size_t mask = grown.size() - 1;
      for (std::size_t g = 0; g < numbers.size(); ++g) {
        std::size_t i = home_slot(numbers[g], grown.size());
        // The numbers being moved are known to be distinct, so it is enough to look for a free
        // slot without comparing. Every slot looked at is counted, including the free one that
        // ends the search.
        for (++probes; grown[i].group != 0; ++probes) i = (i + 1) & mask;
        grown[i] = Slot{numbers[g], static_cast<std::uint32_t>(g + 1)};
      }
      index = std::move(grown);
    }
    const std::size_t mask = index.size() - 1;
    std::size_t i = home_slot(number, index.size());
    // Ends at the number itself or at a free slot, which shows that the number is new. At least
    // half of the slots are free, so the loop cannot run forever.
    for (++probes; index[i].group != 0; ++probes) {
      if (index[i].number == number) return index[i].group - 1;
      i = (i + 1) & mask;
    }
    numbers.push_back(number);
    index[i] = Slot{number, static_cast<std::uint32_t>(numbers.size())};
    return numbers.size() - 1;
  };
  WireReader r(bytes_);
  while (!r.at_end()) {
    // Taken before the field is read, because reading moves the position on to the next field.
    const auto begin = static_cast<std::size_t>(r.position() - bytes_.data());
    const auto value = next_unknown(r);
    records.push_back(Record{begin, 4 * group_of(value.number) + rank_of(value.type)});
  }
  // A stable counting sort by group, then kind.
  std::vector<std::size_t> starts(4 * numbers.size() + 1, 0);
  // Counts go one place to the right, so that the running sum turns `starts[k]` into the first
  // output position for key k. With keys 2, 4 and 0, the sums give position 0 to key 0, 1 to key 2
  // and 2 to key 4.
  for (const auto& record : records) ++starts[record.group_and_rank + 1];
  for (std::size_t k = 1; k < starts.size(); ++k) starts[k] += starts[k - 1];
  std::vector<std::span<const std::uint8_t>> out(records.size());
  for (std::size_t n = 0; n < records.size(); ++n) {
    // No lengths are stored: a field ends where the next one in arrival order begins, and the last
    // one ends with the buffer.
    const std::size_t end = n + 1 < records.size() ? records[n + 1].begin : bytes_.size();
    // The increment moves the key's next position on, so fields with equal keys keep their arrival
    // order.
    out[starts[records[n].group_and_rank]++] =
        std::span<const std::uint8_t>(bytes_.data() + records[n].begin, end - records[n].begin);
  }
  return out;
}

// The spans point into this object, so they must be used before it is changed or destroyed.
std::vector<std::span<const std::uint8_t>> UnknownFields::grouped() const& {
  std::uint64_t probes = 0;
  return group(probes);
}

// Does a whole grouping and throws the result away. The count is 0 when the fields are in order
// already, as no index is built then.
std::uint64_t UnknownFields::grouping_probes() const {
  std::uint64_t probes = 0;
  (void)group(probes);
  return probes;
}

std::vector<UnknownField> UnknownFields::fields() const {
  std::vector<UnknownField> out;
  for_each_unknown(grouped(), [&](const UnknownValue& v) {
    // Grouping puts all values of a number side by side, so comparing with the last entry is
    // enough to tell when a new number starts.
    if (out.empty() || out.back().number != v.number) out.emplace_back().number = v.number;
    auto& field = out.back();
    switch (v.type) {
      case WireType::Fixed32:
        field.fixed32.push_back(static_cast<std::uint32_t>(v.scalar));
        break;
      case WireType::Fixed64:
        field.fixed64.push_back(v.scalar);
        break;
      case WireType::Varint:
        field.varint.push_back(v.scalar);
        break;
      default:
        // Copies the bytes, so the result does not depend on the set staying alive.
        field.length_delimited.emplace_back(v.bytes.begin(), v.bytes.end());
        break;
    }
  });
  return out;
}

std::optional<UnknownField> UnknownFields::find(std::uint32_t number) const {
  std::optional<UnknownField> out;
  // Arrival order is the order within each kind.
  for_each_unknown({std::span<const std::uint8_t>(bytes_)}, [&](const UnknownValue& v) {
    // One pass over the raw buffer does without the grouping and its index. A number that does not
    // occur leaves the result empty, which differs from an `UnknownField` without values.
    if (v.number != number) return;
    if (!out) out.emplace().number = number;
    switch (v.type) {
      case WireType::Fixed32:
        out->fixed32.push_back(static_cast<std::uint32_t>(v.scalar));
        break;
      case WireType::Fixed64:
        out->fixed64.push_back(v.scalar);
        break;
      case WireType::Varint:
        out->varint.push_back(v.scalar);
        break;
      default:
        out->length_delimited.emplace_back(v.bytes.begin(), v.bytes.end());
        break;
    }
  });
  return out;
}

bool UnknownFields::operator==(const UnknownFields& other) const {
  // Grouping rearranges bytes but neither adds nor drops any, so equal sets have equal sizes and a
  // difference settles the answer cheaply.
  if (bytes_.size() != other.bytes_.size()) return false;
  if (in_order_ && other.in_order_) return bytes_ == other.bytes_;
  // Joins the grouped pieces into one run, so the split into pieces does not matter. The order in
  // which numbers were first met does count: 5 then 6 is not equal to 6 then 5.
  const auto flat = [](const UnknownFields& fields) {
    std::vector<std::uint8_t> out;
    out.reserve(fields.bytes_.size());
    for (const auto piece : fields.grouped()) out.insert(out.end(), piece.begin(), piece.end());
    return out;
  };
  return flat(*this) == flat(other);
}

bool EnumInfo::contains(std::int32_t number) const {
  return std::any_of(values.begin(), values.end(), [&](const EnumValue& v) { return v.number == number; });
}

// An undefined number gives an empty view, which `format_scalar` takes as the sign to print the
// number instead. If two names share a number, the first in the table wins.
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

// The largest number a 32-bit tag can carry, as three of its bits hold the wire type; `read_tag`
// accepts the same range.
constexpr std::uint32_t kMaxFieldNumber = (1u << 29) - 1;
// A table whose largest field number is below this gets an array indexed by number; other tables
// are searched by halving.
constexpr std::size_t kDirectLookup = 256;

// A kind missing from this list and from the two fixed-size tests below is treated as
// length-delimited by `wire_type_of`, so a new scalar kind has to be added to one of them.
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

// This is the wire type of a single value. A packed field is written as one length-delimited
// block, whatever this returns for its elements.
WireType wire_type_of(Kind k) {
  if (is_varint_kind(k)) return WireType::Varint;
  if (is_fixed32_kind(k)) return WireType::Fixed32;
  if (is_fixed64_kind(k)) return WireType::Fixed64;
  return WireType::Len;
}

// The varint written for a scalar held as `bits`.
std::uint64_t varint_of(Kind k, std::uint64_t bits) {
  // Both the size pass and the write pass convert through here, which keeps their lengths equal. A
  // sint32 of -1 becomes 1 and takes one byte, while an int32 of -1 takes ten.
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
      // Cuts to 32 bits and then extends the sign, so -1 sent as ten bytes and 0xffffffff sent as
      // five both end up as the same held value.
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

// Has to branch exactly as `scalar_size` does, or the buffer would not come out exactly full.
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

// The wire type sits in the low three bits and cannot change the length, so any type serves here.
// Numbers 1 to 15 take one byte; 16 gives a tag value of at least 128 and takes two.
std::size_t tag_size(std::uint32_t number) { return varint_size(make_tag(number, WireType::Varint)); }

// ---------------------------------------------------------------- size pass
//
// Sizes of nested messages (and of packed blocks) go into a per-call list in
// visiting order; the write pass visits in the same order and takes them from
// there, so each nested size is computed once and the message stays untouched.

std::size_t message_size(const MessageInfo& info, const void* msg, std::vector<std::size_t>& sizes);

std::size_t value_size(const FieldInfo& f, const void* msg, std::size_t i, std::vector<std::size_t>& sizes) {
  if (f.kind == Kind::Message) {
    // The slot is reserved before the nested message is visited, so an outer size stands before
    // the sizes inside it, as the write pass needs it. It is kept as an index because the list may
    // move in memory while it grows.
    const std::size_t slot = sizes.size();
    sizes.push_back(0);
    const std::size_t n = message_size(f.message(), f.ops.get_message(msg, i), sizes);
    sizes[slot] = n;
    // The length prefix counts as well: a nested message of 5 bytes adds 6 here, and the caller
    // adds the tag.
    return varint_size(n) + n;
  }
  if (f.kind == Kind::String || f.kind == Kind::Bytes) {
    const std::size_t n = f.ops.get_bytes(msg, i).size();
    return varint_size(n) + n;
  }
  return scalar_size(f.kind, f.ops.get_scalar(msg, i));
}

std::size_t field_size(const FieldInfo& f, const void* msg, std::vector<std::size_t>& sizes) {
  // An absent field adds no bytes and no entry to `sizes`. `write_field` makes the same test, and
  // the two must agree or later lengths would go to the wrong messages.
  if (!f.ops.present(msg)) return 0;
  if (!f.repeated) return tag_size(f.number) + value_size(f, msg, 0, sizes);
  const std::size_t count = f.ops.count(msg);
  // A packed field has one tag and one length for all elements. The values 1, 2 and 300 under
  // field number 1 make a payload of 1 + 1 + 2 = 4 bytes and 6 bytes in total.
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

std::size_t unknown_size(const UnknownFields& unknown) { return unknown.encoded_size(); }

std::size_t message_size(const MessageInfo& info, const void* msg, std::vector<std::size_t>& sizes) {
  std::size_t total = 0;
  // Follows the same order as `write_message`; the saved sizes carry no labels, so their position
  // alone ties them to a message.
  for (auto idx : info.write_order()) total += field_size(info.fields()[idx], msg, sizes);
  return total + unknown_size(info.unknown(msg));
}

// --------------------------------------------------------------- write pass

struct WriteState {
  WireWriter& out;
  const std::vector<std::size_t>& sizes;
  // Index of the next saved size to use. After a full write it must equal the length of the list,
  // which `encode` checks.
  std::size_t next = 0;

  // Gives 0 once the list is used up instead of reading past its end.
  std::size_t take() { return next < sizes.size() ? sizes[next++] : 0; }
};

void write_message(const MessageInfo& info, const void* msg, WriteState& st);

void write_value(const FieldInfo& f, const void* msg, std::size_t i, WriteState& st) {
  if (f.kind == Kind::Message) {
    // Takes this message's size before writing its content, matching the slot that `value_size`
    // reserved before going deeper.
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
    // The tag says length-delimited, not the element's own type, and the elements follow without
    // tags of their own.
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
  if (unknown.empty()) return;
  // The pieces hold complete tags and values, so they are copied as they are, and together they
  // have the size `encoded_size` reported.
  for (const auto piece : unknown.grouped()) w.write_raw(piece);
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
    // Callers come here only with a failed status, so what is left for this branch is `Truncated`.
    default:
      return fail(DecodeErrorKind::Truncated);
  }
}

// Skips a group whose start tag with `number` was just read, without
// recursion: open groups are kept on a heap stack bounded by the input.
Status skip_group(WireReader& r, std::uint32_t number) {
  // Each entry costs at least one byte of input, so deep nesting uses heap memory and not the call
  // stack. Nothing read here is kept: a skipped group does not reach the unknown fields.
  std::vector<std::uint32_t> open{number};
  while (!open.empty()) {
    std::uint32_t n = 0;
    WireType t{};
    // Input that ends while a group is still open fails here as truncated.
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
        // An end tag must close the innermost open group: start 3, start 4, end 3 is malformed.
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
      // The value is added only after it has been read in full, so a failed read leaves no partial
      // field in the set.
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
      // An end tag at this point has no matching start, because `skip_group` consumes the end tags
      // of the groups it skips.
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
      // `bits` is already sign-extended, so a negative value goes back out in the ten-byte form
      // used for enum fields. In a repeated field, the undefined value is thus missing from the
      // list while its neighbours are stored.
      unknown.add_varint(f.number, bits);
      return {};
    }
  }
  f.ops.set_scalar(msg, bits);
  return {};
}

// `raw` receives the value as it stands on the wire, `bits` the form in which members are held.
// They differ for kinds such as sint32, where a raw 1 is held as -1.
Status read_scalar(const FieldInfo& f, WireReader& r, std::uint64_t& raw, std::uint64_t& bits) {
  if (is_fixed32_kind(f.kind)) {
    std::uint32_t v;
    if (auto s = r.read_fixed32(v); s != WireStatus::Ok) return fail(s);
    raw = v;
    // Only sfixed32 is sign-extended; fixed32 and the bit pattern of a float are widened with
    // zeros.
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
    // Holds for repeated fields too: an element with its own tag is accepted even if the field is
    // declared packed, and the block form below is accepted even if it is not.
    if (type == expected) {
      std::uint64_t raw = 0, bits = 0;
      if (auto s = read_scalar(f, r, raw, bits); !s) return s;
      return store_scalar(f, msg, unknown, bits);
    }
    if (type == WireType::Len && f.repeated) {  // a packed block
      std::span<const std::uint8_t> block;
      if (auto s = r.read_length_delimited(block); s != WireStatus::Ok) return fail(s);
      // A reader limited to the block keeps an element from running into the next field. A fixed32
      // block of 6 bytes stores one element and then fails as truncated.
      WireReader br(block);
      while (!br.at_end()) {
        std::uint64_t raw = 0, bits = 0;
        if (auto s = read_scalar(f, br, raw, bits); !s) return s;
        if (auto s = store_scalar(f, msg, unknown, bits); !s) return s;
      }
      return {};
    }
    // A known number with an unsuitable wire type is an error; it is not set aside as an unknown
    // field.
    return fail(DecodeErrorKind::UnexpectedWireType);
  }
  if (type != WireType::Len) return fail(DecodeErrorKind::UnexpectedWireType);
  std::span<const std::uint8_t> value;
  if (auto s = r.read_length_delimited(value); s != WireStatus::Ok) return fail(s);
  if (f.kind == Kind::Message) {
    // Checked before `new_message`, so a message that is too deep is not created. The outermost
    // message has depth 0, so 100 levels below it are accepted and the next one fails.
    if (depth >= MAX_DEPTH) return fail(DecodeErrorKind::DepthExceeded);
    return merge_message(f.message(), f.ops.new_message(msg), value, depth + 1);
  }
  // Checked before the member is set, so invalid text is not stored. A bytes field takes any
  // content.
  if (f.kind == Kind::String && !is_utf8(value)) return fail(DecodeErrorKind::InvalidUtf8);
  f.ops.set_bytes(msg, value);
  return {};
}

Status merge_message(const MessageInfo& info, void* msg, std::span<const std::uint8_t> bytes, int depth) {
  WireReader r(bytes);
  UnknownFields& unknown = info.unknown(msg);
  // Empty input is valid and leaves the message as it is. When a number repeats, its fields are
  // applied one after another in input order.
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
          // Three octal digits in every case keep a following digit apart: byte 1 followed by the
          // character 2 prints as \0012. Bytes from 0x7f up are escaped too, so the output stays
          // plain ASCII.
          std::snprintf(buf, sizeof buf, "\\%03o", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
}

std::string format_double(double v) {
  // NaN is the one value that differs from itself, which is what this test uses.
  if (v != v) return "nan";
  if (v == __builtin_inf()) return "inf";
  if (v == -__builtin_inf()) return "-inf";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.15g", v);
  // Fifteen digits give the short form where it reads back unchanged, as for 0.1. Otherwise 17
  // digits are used, which is enough for any double: 0.1 + 0.2 prints as 0.30000000000000004 and
  // not as 0.3.
  if (std::strtod(buf, nullptr) != v) std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

std::string format_float(float v) {
  if (v != v) return "nan";
  if (v == __builtin_inff()) return "inf";
  if (v == -__builtin_inff()) return "-inf";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.6g", static_cast<double>(v));
  // The same approach with the limits of a float: 16777216 would be 1.67772e+07 with six digits,
  // which reads back differently, so nine digits are used.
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
      // A value without a name in the table is printed as its number.
      return name.empty() ? std::to_string(value) : std::string(name);
    }
    default:
      // The signed kinds arrive here. Their 32-bit values are held sign-extended, so a single
      // 64-bit conversion prints both widths correctly.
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
  if (unknown.empty()) return;
  // Without a table there is no name or exact type, so the number stands for the name and the wire
  // type picks the form: a 32-bit 1 prints as 0x00000001, a varint 1 as 1. Length-delimited bytes
  // are shown as a string and not tried as a message.
  for_each_unknown(unknown.grouped(), [&](const UnknownValue& v) {
    out += std::string(indent, ' ') + std::to_string(v.number) + ": ";
    char buf[32];
    switch (v.type) {
      case WireType::Fixed32:
        std::snprintf(buf, sizeof buf, "0x%08" PRIx32, static_cast<std::uint32_t>(v.scalar));
        out += buf;
        break;
      case WireType::Fixed64:
        std::snprintf(buf, sizeof buf, "0x%016" PRIx64, v.scalar);
        out += buf;
        break;
      case WireType::Varint:
        out += std::to_string(v.scalar);
        break;
      default:
        out += '"';
        escape(out, v.bytes);
        out += '"';
        break;
    }
    out += '\n';
  });
}

void print_message(const MessageInfo& info, const void* msg, std::string& out, std::size_t indent) {
  // Prints by field number, while encoding follows `write_order`. A repeated field gets one entry
  // per element, packed or not.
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

// Checks the field table and then derives the lookup data from it: the order for encoding, the
// order by number, and for small numbers a direct index. All three hold positions in `fields_`, so
// that list must not be reordered afterwards.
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
    // Comparing the two conditions catches both mistakes: an enum field without its value list,
    // and a value list on a field that is not an enum. The next check does the same for messages.
    if ((f.kind == Kind::Enum) != (f.enum_info != nullptr)) broken("enum without values");
    if ((f.kind == Kind::Message) != (f.message != nullptr)) broken("message field without a table");
    if (f.repeated && !f.oneof.empty()) broken("repeated oneof member");
    for (std::size_t j = 0; j < i; ++j) {
      if (fields_[j].number == f.number) broken("duplicate field number");
    }
    max_number = std::max(max_number, f.number);
  }
  // Plain fields come first, then each oneof group in the order of its first member. For a plain
  // field, a member of g, another plain field and a second member of g, the order is 0, 2, 1, 3.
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
    // One entry per number from 0 to the largest, with -1 for the unused ones. A table without
    // fields still gets one entry, so `find` takes the direct path and returns null. Numbers are
    // distinct and below 256, so each position fits 16 bits.
    by_number_.assign(max_number + 1, -1);
    for (std::size_t i = 0; i < fields_.size(); ++i) by_number_[fields_[i].number] = static_cast<std::int16_t>(i);
  }
}

// Returns null for a number the message does not define, which sends the decoder to the unknown
// fields. The pointer refers into this table and lives as long as it does.
const FieldInfo* MessageInfo::find(std::uint32_t number) const {
  if (!by_number_.empty()) {
    if (number >= by_number_.size()) return nullptr;
    const auto i = by_number_[number];
    return i < 0 ? nullptr : &fields_[static_cast<std::size_t>(i)];
  }
  // Reached when some field number is 256 or more. The search relies on `number_order_` being
  // sorted by number, and lands on the first field not below `number`, so equality still has to be
  // checked.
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
  // Allocated once at the final size; the writer keeps pointers into it, so it must not be resized
  // during the write pass.
  std::vector<std::uint8_t> out(size);
  WireWriter w(out);
  WriteState st{w, sizes};
  write_message(info, msg, st);
  // Two separate checks: the buffer must be exactly full, and every saved size must have been
  // used. Either one fails if the message changed between the passes or the passes visited it
  // differently.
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
