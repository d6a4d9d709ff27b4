/*
 * Plain value structs for the decoded block header, the place of a transaction or call in a block,
 * and the consensus settings. An optional member keeps an absent submessage apart from a present
 * one with default content. Each struct also carries its unknown fields, and these count in
 * equality, so two messages with the same known members can still differ.
 */
#pragma once
// Messages of "tarvel/blockchain.proto": the block header and the records of
// the core schema.

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "tarvel/proto/key_value_sequence.h"
#include "tarvel_crypto/proto.h"
#include "tarvel_proto/message.h"

namespace pb::tarvel {

struct AdditionalHeaders {
  std::optional<KeyValueSequence> headers{};
  tarvel_proto::UnknownFields unknown_fields{};

  bool operator==(const AdditionalHeaders&) const = default;
  static const tarvel_proto::MessageInfo& pb_info();
};

struct Block {
  std::uint32_t proposer_id = 0;
  std::uint64_t height = 0;
  std::uint32_t tx_count = 0;
  std::optional<crypto::Hash> prev_hash{};
  std::optional<crypto::Hash> tx_hash{};
  std::optional<crypto::Hash> state_hash{};
  std::optional<crypto::Hash> error_hash{};
  // Two optionals are nested here, so no AdditionalHeaders, one without `headers`, and one with an
  // empty sequence are three unequal values.
  std::optional<AdditionalHeaders> additional_headers{};
  tarvel_proto::UnknownFields unknown_fields{};

  bool operator==(const Block&) const = default;
  static const tarvel_proto::MessageInfo& pb_info();
};

struct TxLocation {
  std::uint64_t block_height = 0;
  std::uint32_t position_in_block = 0;
  tarvel_proto::UnknownFields unknown_fields{};

  bool operator==(const TxLocation&) const = default;
  static const tarvel_proto::MessageInfo& pb_info();
};

struct CallInBlock {
  // transaction, before_transactions or after_transactions.
  std::variant<std::monostate, std::uint32_t, std::uint32_t, std::uint32_t> call{};
  tarvel_proto::UnknownFields unknown_fields{};

  // These are variant indexes. Three alternatives share one type, so access by type does not
  // compile and the index alone tells them apart: `call.emplace<BEFORE_TRANSACTIONS>(5)` gives
  // index 2 and is unequal to index 3 holding 5.
  static constexpr std::size_t TRANSACTION = 1, BEFORE_TRANSACTIONS = 2, AFTER_TRANSACTIONS = 3;

  bool operator==(const CallInBlock&) const = default;
  static const tarvel_proto::MessageInfo& pb_info();
};

struct ValidatorKeys {
  std::optional<crypto::PublicKey> consensus_key{};
  std::optional<crypto::PublicKey> service_key{};
  tarvel_proto::UnknownFields unknown_fields{};

  bool operator==(const ValidatorKeys&) const = default;
  static const tarvel_proto::MessageInfo& pb_info();
};

struct Config {
  // The order matters, because a ValidatorId is an index into the configuration's list.
  std::vector<ValidatorKeys> validator_keys{};
  std::uint64_t first_round_timeout = 0;
  std::uint64_t status_timeout = 0;
  std::uint64_t peers_timeout = 0;
  std::uint32_t txs_block_limit = 0;
  std::uint32_t max_message_len = 0;
  std::uint64_t min_propose_timeout = 0;
  std::uint64_t max_propose_timeout = 0;
  std::uint32_t propose_timeout_threshold = 0;
  tarvel_proto::UnknownFields unknown_fields{};

  bool operator==(const Config&) const = default;
  static const tarvel_proto::MessageInfo& pb_info();
};

}  // namespace pb::tarvel
