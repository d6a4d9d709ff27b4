// The registry's records as they arrive from outside: transaction arguments
// (methods 1 to 4), the constructor and configuration parameters, and the
// stored users and documents a peer's blocks carry. The first byte picks the
// record; the rest is its bytes. A message that decodes must encode
// canonically; a record that converts must give bytes that read back to a
// record with the same bytes, and its JSON form must be written.

#include <cstdint>
#include <span>
#include <type_traits>
#include <vector>

#include "tarvel_fuzz/fuzz.h"
#include "vask/schema.h"
#include "vask/transactions.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

template <typename R>
void check(std::span<const std::uint8_t> input) {
  using M = tarvel_proto::PbMessage<R>;
  auto message = tarvel_proto::decode<M>(input);
  if (!message) return;
  const auto bytes = tarvel_proto::encode(*message);
  tarvel_fuzz::require(bytes.has_value(), "a decoded message encodes");
  auto again = tarvel_proto::decode<M>(*bytes);
  tarvel_fuzz::require(again.has_value() && *again == *message, "decode-encode-decode gives the same message");

  auto record = R::from_pb(std::move(*message));
  if (!record) {
    tarvel_fuzz::require(!record.error().message().empty(), "a refusal has a text");
    return;
  }
  const Bytes own = tarvel_merkledb::to_bytes(*record);
  auto reread = tarvel_proto::from_bytes<R>(own);
  tarvel_fuzz::require(reread.has_value() && *reread == *record, "a record's bytes read back equal");
  if constexpr (std::is_same_v<R, vask::User> || std::is_same_v<R, vask::Document> ||
                std::is_same_v<R, vask::DocumentInfo>) {
    (void)nlohmann::ordered_json(*record).dump();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto input = tarvel_fuzz::bytes(data + 1, size - 1);
  switch (data[0] % 7) {
    case 0: check<vask::Config>(input); break;
    case 1: check<vask::NewUser>(input); break;
    case 2: check<vask::RemoveUser>(input); break;
    case 3: check<vask::SetPrivileges>(input); break;
    case 4: check<vask::DocumentInfo>(input); break;
    case 5: check<vask::Document>(input); break;
    default: check<vask::User>(input); break;
  }
  return 0;
}
