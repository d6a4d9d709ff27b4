// The registry endpoints' inputs as they arrive from clients: the six
// request records from query strings and JSON bodies, and the strict base64
// of upload and search names. The first byte picks the reader; the rest is
// its text. A base64 text that decodes must be the canonical encoding of
// what it decoded to (so no two texts name one file), give or take padding.

#include <cstdint>
#include <string>
#include <string_view>

#include "api_support.h"
#include "tarvel_fuzz/fuzz.h"
#include "tarvel_records/records.h"
#include "vask/api.h"

namespace {

using vask::api_detail::Base64;

std::string encode(const tarvel_crypto::Bytes& bytes, Base64 alphabet) {
  const std::string_view chars = alphabet == Base64::Standard
                                     ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
                                     : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    for (int s = 18; s >= 0; s -= 6) out += chars[(v >> s) & 63];
  }
  if (bytes.size() - i == 1) {
    const std::uint32_t v = bytes[i] << 16;
    out += chars[(v >> 18) & 63];
    out += chars[(v >> 12) & 63];
  } else if (bytes.size() - i == 2) {
    const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8);
    out += chars[(v >> 18) & 63];
    out += chars[(v >> 12) & 63];
    out += chars[(v >> 6) & 63];
  }
  return out;
}

void check_base64(std::string_view text, Base64 alphabet) {
  auto decoded = vask::api_detail::decode_base64(text, alphabet);
  if (!decoded) return;
  std::string_view unpadded = text;
  while (!unpadded.empty() && unpadded.back() == '=') unpadded.remove_suffix(1);
  tarvel_fuzz::require(encode(*decoded, alphabet) == unpadded, "decoded base64 is canonical");
}

template <typename Q>
void check_readers(std::string_view text) {
  (void)tarvel_records::from_query<Q>(text);
  (void)tarvel_records::from_json<Q>(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text = tarvel_fuzz::text(data + 1, size - 1);
  switch (data[0] % 9) {
    case 0: check_readers<vask::DocumentQuery>(text); break;
    case 1: check_readers<vask::DocumentsQuery>(text); break;
    case 2: check_readers<vask::UserQuery>(text); break;
    case 3: check_readers<vask::UsersQuery>(text); break;
    case 4: check_readers<vask::SearchQuery>(text); break;
    case 5: check_readers<vask::KeypairQuery>(text); break;
    case 6: check_readers<vask::AnyQuery>(text); break;
    case 7: check_base64(text, Base64::Standard); break;
    default: check_base64(text, Base64::UrlSafe); break;
  }
  return 0;
}
