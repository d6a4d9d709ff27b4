/*
 * Decodes the stored metadata record of an index and names index types. A record is an 8-byte
 * identifier and a 4-byte type, optionally followed by a 4-byte tag, a 4-byte length and the state
 * bytes. The size is checked before each read, so a truncated record gives an error instead of a
 * read past its end.
 */
#include "tarvel_merkledb/views/metadata.h"

#include "tarvel_base/panic.h"

namespace tarvel_merkledb {

std::string_view index_type_name(IndexType type) noexcept {
  switch (type) {
    case IndexType::Map: return "Map";
    case IndexType::List: return "List";
    case IndexType::Entry: return "Entry";
    case IndexType::ValueSet: return "ValueSet";
    case IndexType::KeySet: return "KeySet";
    case IndexType::SparseList: return "SparseList";
    case IndexType::ProofList: return "ProofList";
    case IndexType::ProofMap: return "ProofMap";
    case IndexType::ProofEntry: return "ProofEntry";
    case IndexType::Tombstone: return "Tombstone";
    case IndexType::Unknown: return "Unknown";
  }
  return "Unknown";
}

std::optional<IndexType> index_type_from_u32(std::uint32_t value) noexcept {
  // The test comes before the cast, so an unassigned number such as 10 gives nullopt rather than
  // an enum value nobody handles.
  if ((value >= 1 && value <= 9) || value == 254 || value == 255) return static_cast<IndexType>(value);
  return std::nullopt;
}

std::expected<IndexMetadata<Bytes>, ValueError> decode_metadata(ByteSpan bytes) {
  auto fail = [](std::string text) { return std::unexpected(ValueError{std::move(text)}); };
  const std::string eof(kEndOfInput);
  if (bytes.size() < 8) return fail(eof);
  IndexMetadata<Bytes> out;
  out.identifier = detail::read_le<std::uint64_t>(bytes.data());
  // Checked before the type's length, so eight zero bytes report the identifier and not the end of
  // input.
  if (out.identifier == 0) return fail("IndexMetadata identifier is 0");
  if (bytes.size() < 12) return fail(eof);
  const auto type_number = detail::read_le<std::uint32_t>(bytes.data() + 8);
  auto type = index_type_from_u32(type_number);
  if (!type) return fail("Unknown index type: " + std::to_string(type_number));
  out.index_type = *type;
  // A record that ends after the type is complete and leaves the state unset.
  if (bytes.size() == 12) return out;
  if (bytes.size() < 16) return fail(eof);
  const auto tag = detail::read_le<std::uint32_t>(bytes.data() + 12);
  if (bytes.size() < 20) return fail(eof);
  const auto length = detail::read_le<std::uint32_t>(bytes.data() + 16);
  // The tag is judged after the length has been read, so a record cut short there reports the end
  // of input whatever its tag.
  if (tag != 0) return fail("Attribute with unknown tag: " + std::to_string(tag));
  // The size is at least 20 here, so the subtraction cannot wrap, whereas adding 20 to a large
  // length could where size_t has 32 bits.
  if (bytes.size() - 20 < length) return fail("Index state is too short");
  out.state = Bytes(bytes.begin() + 20, bytes.begin() + 20 + length);
  return out;
}

namespace detail {
void state_read_stop(IndexType type, const AttributeError& error) {
  tarvel::panic("Error while reading state for index with type " + std::string(index_type_name(type)) + ": " +
                error.message() + ". This can be caused by database corruption");
}
}  // namespace detail

}  // namespace tarvel_merkledb
