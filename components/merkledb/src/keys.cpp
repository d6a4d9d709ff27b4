/*
 * Copies byte-string and text keys into buffers supplied by the caller, and turns stored text keys
 * back into strings. Both writers call the buffer check before copying and return the number of
 * bytes used. Reading checks the UTF-8 first, so malformed bytes end in a panic that names the
 * likely cause.
 */
#include "tarvel_merkledb/keys.h"

#include <cstring>
#include <string>

#include "tarvel_base/panic.h"
#include "tarvel_merkledb/values.h"

namespace tarvel_merkledb {
namespace detail {

void key_buffer_too_short(std::size_t available, std::size_t needed) {
  tarvel::panic("Key buffer too short: " + std::to_string(available) + " bytes given, " +
                std::to_string(needed) + " needed");
}

void bad_fixed_key_length(std::size_t expected, std::size_t actual) {
  tarvel::panic("Stored key has " + std::to_string(actual) + " bytes; " + std::to_string(expected) +
                " expected");
}

// Eight bytes of an integer key that are all below 0x80 pass as text, so a pass does not prove
// that the schema matches.
void check_utf8_key(ByteSpan bytes) {
  if (auto error = utf8_error(bytes)) {
    tarvel::panic(
        "Error reading UTF-8 string from the database. Probable reason is data schema mismatch; "
        "for example, data was written to `MapIndex<u64, _>` and is read as `MapIndex<str, _>`: " +
        *error);
  }
}

std::size_t ByteStringKeyCodec::write(ByteSpan key, std::span<std::uint8_t> out) {
  check_key_buffer(out.size(), key.size());
  // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!key.empty()) std::memcpy(out.data(), key.data(), key.size());
  return key.size();
}

std::size_t StringKeyCodec::write(std::string_view key, std::span<std::uint8_t> out) {
  check_key_buffer(out.size(), key.size());
  if (!key.empty()) std::memcpy(out.data(), key.data(), key.size());
  return key.size();
}

std::string StringKeyCodec::read(ByteSpan in) {
  check_utf8_key(in);
  return std::string(in.begin(), in.end());
}

}  // namespace detail
}  // namespace tarvel_merkledb
