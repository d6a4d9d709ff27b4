// The base64 reader of byte strings in JSON bodies: whatever decodes encodes
// to text that decodes to the same bytes.

#include "tarvel_fuzz/fuzz.h"
#include "tarvel_proto/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using tarvel_proto::ProtobufBase64;
  auto bytes = ProtobufBase64::decode(tarvel_fuzz::text(data, size));
  if (!bytes) return 0;
  const std::string text = ProtobufBase64::encode(*bytes);
  tarvel_fuzz::require(text.size() == (bytes->size() * 4 + 2) / 3, "unpadded length");
  auto again = ProtobufBase64::decode(text);
  tarvel_fuzz::require(again.has_value() && *again == *bytes, "decode-encode-decode gives the same bytes");
  return 0;
}
