/*
 * Converts blocks and their additional headers between memory, protobuf, bytes, JSON and log text.
 * The byte form goes through to_pb, and object_hash hashes those bytes, so a change to the
 * protobuf conversion also changes block hashes. Epoch and skip marker are not fields of their own
 * but entries in the additional headers map, under the two keys below. Reading goes the other way
 * and returns an error for a malformed part, while a failed write panics.
 */
#include "tarvel/blockchain/block.h"

#include <nlohmann/json.hpp>

#include "tarvel_base/panic.h"
#include "tarvel_crypto/proto.h"

namespace tarvel {
namespace {

constexpr std::string_view kEpoch = "epoch";
constexpr std::string_view kSkip = "skip";

}  // namespace

pb::tarvel::AdditionalHeaders AdditionalHeaders::to_pb() const {
  pb::tarvel::AdditionalHeaders m;
  // Sets the optional even when there are no headers, so an empty map is written as present.
  auto& seq = m.headers.emplace();
  for (const auto& [key, value] : headers) {
    pb::tarvel::KeyValue kv;
    kv.key = key;
    kv.value = value;
    seq.entries.push_back(std::move(kv));
  }
  return m;
}

// An absent map reads as empty. Keys must strictly increase, so "a", "b" is accepted, while "b",
// "a" and "a", "a" are both refused.
tarvel_proto::ConvertResult<AdditionalHeaders> AdditionalHeaders::from_pb(pb::tarvel::AdditionalHeaders message) {
  AdditionalHeaders out;
  if (!message.headers) return out;
  const std::string* previous = nullptr;
  for (auto& kv : message.headers->entries) {
    if (previous && !(*previous < kv.key)) {
      return std::unexpected(tarvel_proto::ConvertError("Invalid keys ordering or duplicate keys found in BinaryMap"));
    }
    auto it = out.headers.emplace_hint(out.headers.end(), std::move(kv.key), std::move(kv.value));
    // The key was moved out of the message, so the next comparison has to use the stored one.
    previous = &it->first;
  }
  return out;
}

void Block::add_epoch(Height epoch) { additional_headers.headers[std::string(kEpoch)] = tarvel_merkledb::to_bytes(epoch.value); }

// Returns nullopt both when the entry is missing and when its bytes do not decode; callers cannot
// tell the two apart.
std::optional<Height> Block::epoch() const {
  const auto it = additional_headers.headers.find(std::string(kEpoch));
  if (it == additional_headers.headers.end()) return std::nullopt;
  auto value = tarvel_merkledb::from_bytes<std::uint64_t>(it->second);
  if (!value) return std::nullopt;
  return Height{*value};
}

// The presence of the key is the flag. Its value stays empty, and is_skip looks only for the key.
void Block::set_skip() { additional_headers.headers[std::string(kSkip)] = {}; }

bool Block::is_skip() const { return additional_headers.headers.contains(std::string(kSkip)); }

pb::tarvel::Block Block::to_pb() const {
  pb::tarvel::Block m;
  m.height = height.value;
  m.tx_count = tx_count;
  m.prev_hash = tarvel_proto::to_pb(prev_hash);
  m.tx_hash = tarvel_proto::to_pb(tx_hash);
  m.state_hash = tarvel_proto::to_pb(state_hash);
  m.error_hash = tarvel_proto::to_pb(error_hash);
  m.additional_headers = tarvel_proto::to_pb(additional_headers);
  return m;
}

tarvel_proto::ConvertResult<Block> Block::from_pb(pb::tarvel::Block message) {
  Block b;
  b.height = Height{message.height};
  b.tx_count = message.tx_count;
  // Pairs each hash field with its destination so that all four share one conversion; the first
  // failure ends the read.
  for (auto [field, out] : {std::pair{&message.prev_hash, &b.prev_hash}, std::pair{&message.tx_hash, &b.tx_hash},
                            std::pair{&message.state_hash, &b.state_hash}, std::pair{&message.error_hash, &b.error_hash}}) {
    auto hash = tarvel_proto::from_pb_field<tarvel_crypto::Hash>(std::move(*field));
    if (!hash) return std::unexpected(hash.error());
    *out = *hash;
  }
  auto headers = tarvel_proto::from_pb_field<AdditionalHeaders>(std::move(message.additional_headers));
  if (!headers) return std::unexpected(headers.error());
  b.additional_headers = std::move(*headers);
  return b;
}

std::vector<std::uint8_t> Block::to_bytes() const {
  auto bytes = tarvel_proto::encode(tarvel_proto::to_pb(*this));
  if (!bytes) tarvel::panic("Failed to serialize `BinaryValue` for Block");
  return std::move(*bytes);
}

tarvel_proto::ConvertResult<Block> Block::from_bytes(std::span<const std::uint8_t> bytes) {
  return tarvel_proto::from_bytes<Block>(bytes);
}

tarvel_crypto::Hash Block::object_hash() const { return tarvel_crypto::hash(to_bytes()); }

void Block::write_json(nlohmann::ordered_json& object) const {
  object["height"] = height.value;
  object["tx_count"] = tx_count;
  object["prev_hash"] = prev_hash.to_hex();
  object["tx_hash"] = tx_hash.to_hex();
  object["state_hash"] = state_hash.to_hex();
  object["error_hash"] = error_hash.to_hex();
  nlohmann::ordered_json headers = nlohmann::ordered_json::object();
  for (const auto& [key, value] : additional_headers.headers) headers[key] = value;
  object["additional_headers"] = nlohmann::ordered_json{{"headers", std::move(headers)}};
}

// Prints sizes instead of header contents; a skip marker, for example, shows as "skip": 0 bytes.
std::string debug_string(const Block& b) {
  std::string headers;
  for (const auto& [key, value] : b.additional_headers.headers) {
    if (!headers.empty()) headers += ", ";
    headers += "\"" + key + "\": " + std::to_string(value.size()) + " bytes";
  }
  return "Block { height: " + debug_string(b.height) + ", tx_count: " + std::to_string(b.tx_count) +
         ", prev_hash: " + tarvel_crypto::debug_string(b.prev_hash) + ", tx_hash: " +
         tarvel_crypto::debug_string(b.tx_hash) + ", state_hash: " + tarvel_crypto::debug_string(b.state_hash) +
         ", error_hash: " + tarvel_crypto::debug_string(b.error_hash) + ", additional_headers: {" + headers + "} }";
}

}  // namespace tarvel
