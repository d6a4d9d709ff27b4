#pragma once
// The block header the validators agree on at each height, with its
// additional headers (proposer, epoch, skip mark). The block hash is SHA-256
// of the block's protocol-buffer bytes. Blocks are immutable values once the
// block builder has written their headers.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tarvel/helpers/types.h"
#include "tarvel/messages.h"
#include "tarvel/proto/blockchain.h"
#include "tarvel/runtime/error.h"
#include "tarvel_crypto/crypto.h"
#include "tarvel_merkledb/indexes/proof_map.h"
#include "tarvel_merkledb/values.h"
#include "tarvel_proto/convert.h"

namespace tarvel {

// An ordered map from text keys to byte values, ordered by the keys' bytes.
struct AdditionalHeaders {
  std::map<std::string, std::vector<std::uint8_t>> headers{};

  pb::tarvel::AdditionalHeaders to_pb() const;
  // Keys must rise strictly, else "Invalid keys ordering or duplicate keys
  // found in BinaryMap".
  static tarvel_proto::ConvertResult<AdditionalHeaders> from_pb(pb::tarvel::AdditionalHeaders message);

  bool operator==(const AdditionalHeaders&) const = default;
};

// The "proposer_id" header: the proposer's `ValidatorId`.
struct ProposerId {
  static constexpr std::string_view NAME = "proposer_id";
  using Value = ValidatorId;
};

struct Block {
  Height height{};
  std::uint32_t tx_count = 0;
  tarvel_crypto::Hash prev_hash{};
  tarvel_crypto::Hash tx_hash{};
  tarvel_crypto::Hash state_hash{};
  tarvel_crypto::Hash error_hash{};
  AdditionalHeaders additional_headers{};

  // Stores header `K` (its value's storage form), replacing an earlier one.
  template <typename K>
  void add_header(const typename K::Value& value) {
    additional_headers.headers[std::string(K::NAME)] = tarvel_merkledb::to_bytes(value);
  }
  // Nothing when absent; the value, or its storage decoding error.
  template <typename K>
  std::expected<std::optional<typename K::Value>, tarvel_merkledb::ValueError> read_header() const {
    const auto it = additional_headers.headers.find(std::string(K::NAME));
    if (it == additional_headers.headers.end()) return std::nullopt;
    auto value = tarvel_merkledb::from_bytes<typename K::Value>(it->second);
    if (!value) return std::unexpected(value.error());
    return std::optional<typename K::Value>(*value);
  }

  // The "epoch" header: 8 bytes little-endian.
  void add_epoch(Height epoch);
  // Nothing when absent or shorter than 8 bytes; bytes after 8 are ignored.
  std::optional<Height> epoch() const;
  // The "skip" header, with no value.
  void set_skip();
  bool is_skip() const;

  // Never writes `proposer_id`; always writes the four hashes and the
  // headers.
  pb::tarvel::Block to_pb() const;
  // Ignores `proposer_id`; converts prev, tx, state and error hashes in this
  // order, then the headers.
  static tarvel_proto::ConvertResult<Block> from_pb(pb::tarvel::Block message);

  // The protocol-buffer bytes; an encoder failure stops with "Failed to
  // serialize `BinaryValue` for Block".
  std::vector<std::uint8_t> to_bytes() const;
  static tarvel_proto::ConvertResult<Block> from_bytes(std::span<const std::uint8_t> bytes);
  tarvel_crypto::Hash object_hash() const;

  // Writes "height", "tx_count", the four hashes and "additional_headers"
  // into `object`, after what it already holds.
  void write_json(nlohmann::ordered_json& object) const;

  bool operator==(const Block&) const = default;
};

// "Block { height: ..., tx_count: ..., ... }".
std::string debug_string(const Block& block);

// A block with the precommits that commit it.
struct BlockProof {
  Block block{};
  std::vector<Verified<Precommit>> precommits{};

  static BlockProof create(Block block, std::vector<Verified<Precommit>> precommits) {
    return BlockProof{std::move(block), std::move(precommits)};
  }
};

// A block proof with the proof of one call's entry in the block's call-error
// map. The description and backtrace are present exactly when the call's
// error had an auxiliary part.
template <typename K, typename V>
struct CallProof {
  BlockProof block_proof{};
  tarvel_merkledb::MapProof<K, V> call_proof{};
  std::optional<std::string> error_description{};
  std::optional<std::vector<CallSite>> error_backtrace{};

  static CallProof create(BlockProof block_proof, tarvel_merkledb::MapProof<K, V> call_proof,
                          std::optional<ExecutionErrorAux> aux) {
    CallProof out{std::move(block_proof), std::move(call_proof), std::nullopt, std::nullopt};
    if (aux) {
      out.error_description = std::move(aux->description);
      out.error_backtrace = std::move(aux->backtrace);
    }
    return out;
  }
};

// {"block", "precommits" (hex of each signed message), "call_proof"}, then
// "error_description" and "error_backtrace" only when present. `Json` is
// `nlohmann::ordered_json`.
template <typename Json, typename K, typename V>
void to_json(Json& json, const CallProof<K, V>& proof) {
  json = Json::object();
  Json block = Json::object();
  proof.block_proof.block.write_json(block);
  json["block"] = std::move(block);
  Json precommits = Json::array();
  for (const auto& precommit : proof.block_proof.precommits) precommits.push_back(precommit.raw().to_hex());
  json["precommits"] = std::move(precommits);
  json["call_proof"] = Json(proof.call_proof);
  if (proof.error_description) json["error_description"] = *proof.error_description;
  if (proof.error_backtrace) json["error_backtrace"] = Json(*proof.error_backtrace);
}

}  // namespace tarvel

template <>
struct tarvel_merkledb::ValueCodec<tarvel::Block> {
  static Bytes to_bytes(const tarvel::Block& b) { return b.to_bytes(); }
  static std::expected<tarvel::Block, ValueError> from_bytes(ByteSpan in) {
    auto b = tarvel::Block::from_bytes(in);
    if (!b) return std::unexpected(ValueError{b.error().message()});
    return std::move(*b);
  }
};
