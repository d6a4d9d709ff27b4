// The supervisor's records as they arrive from outside: transaction
// arguments (methods 0 to 5), its constructor and configuration parameters,
// and the stored states and confirmation sets a peer's blocks carry. The
// first byte picks the record; the rest is its bytes. A message that decodes
// must encode canonically; a record that converts must give bytes that read
// back to a record with the same bytes, and its key and hash come from those
// bytes.

#include <cstdint>
#include <span>

#include "tarvel_fuzz/fuzz.h"
#include "tarvel_merkledb/hash.h"
#include "tarvel_supervisor/multisig.h"
#include "tarvel_supervisor/proto_structures.h"

namespace {

namespace sv = tarvel_supervisor;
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
  (void)tarvel_proto::debug_text(*message);

  auto record = R::from_pb(std::move(*message));
  if (!record) {
    tarvel_fuzz::require(!record.error().message().empty(), "a refusal has a text");
    return;
  }
  const Bytes own = tarvel_merkledb::to_bytes(*record);
  auto reread = tarvel_proto::from_bytes<R>(own);
  tarvel_fuzz::require(reread.has_value(), "a record's bytes read back");
  tarvel_fuzz::require(tarvel_merkledb::to_bytes(*reread) == own, "a record's bytes are a fixed point");
  tarvel_fuzz::require(tarvel_merkledb::object_hash(*record) == tarvel_crypto::hash(own), "hash of the own bytes");
  if constexpr (std::is_same_v<R, sv::DeployRequest> || std::is_same_v<R, sv::MigrationRequest>) {
    tarvel_fuzz::require(tarvel_merkledb::key_bytes(*record) == own, "the key is the own bytes");
    (void)record->debug_string();
  }
  if constexpr (std::is_same_v<R, sv::ConfigPropose>) (void)record->debug_string();
}

void check_set(std::span<const std::uint8_t> input) {
  auto set = sv::BinarySet<tarvel_crypto::PublicKey>::from_bytes(input);
  if (!set) return;
  const Bytes own = set->to_bytes();
  tarvel_fuzz::require(own.size() == 40 * set->size() && own.size() <= input.size(), "items of 40 bytes, no more");
  auto again = sv::BinarySet<tarvel_crypto::PublicKey>::from_bytes(own);
  tarvel_fuzz::require(again.has_value() && *again == *set, "a set's bytes read back equal");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto input = tarvel_fuzz::bytes(data + 1, size - 1);
  switch (data[0] % 11) {
    case 0: check<sv::DeployRequest>(input); break;
    case 1: check<sv::DeployResult>(input); break;
    case 2: check<sv::ConfigPropose>(input); break;
    case 3: check<sv::ConfigVote>(input); break;
    case 4: check<sv::MigrationRequest>(input); break;
    case 5: check<sv::MigrationResult>(input); break;
    case 6: check<sv::SupervisorConfig>(input); break;
    case 7: check<sv::ConfigProposalWithHash>(input); break;
    case 8: check<sv::AsyncEventState>(input); break;
    case 9: check<sv::MigrationState>(input); break;
    default: check_set(input); break;
  }
  return 0;
}
