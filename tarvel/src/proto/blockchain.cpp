/*
 * Maps the members of six message structs to protobuf field numbers and names. Each `pb_info`
 * builds its descriptor on the first call, keeps it in a function-local static and returns the
 * same reference afterwards; the language makes concurrent first calls wait for that one
 * construction. Protobuf's binary format identifies a field by number alone, so changing a number
 * breaks the reading of data already written, while the names matter only where text is involved.
 */
#include "tarvel/proto/blockchain.h"

#include "tarvel_proto/field_table.h"

namespace pb::tarvel {

using tarvel_proto::field;
using tarvel_proto::make_message;
using tarvel_proto::MessageInfo;
using tarvel_proto::oneof;

const MessageInfo& AdditionalHeaders::pb_info() {
  static const auto info = make_message<AdditionalHeaders>(
      "tarvel.AdditionalHeaders", {field<&AdditionalHeaders::headers>(1, "headers")});
  return info;
}

const MessageInfo& Block::pb_info() {
  static const auto info = make_message<Block>(
      "tarvel.Block",
      {field<&Block::proposer_id>(1, "proposer_id"), field<&Block::height>(2, "height"),
       field<&Block::tx_count>(3, "tx_count"), field<&Block::prev_hash>(4, "prev_hash"),
       field<&Block::tx_hash>(5, "tx_hash"), field<&Block::state_hash>(6, "state_hash"),
       field<&Block::error_hash>(7, "error_hash"), field<&Block::additional_headers>(8, "additional_headers")});
  return info;
}

const MessageInfo& TxLocation::pb_info() {
  static const auto info = make_message<TxLocation>(
      "tarvel.TxLocation", {field<&TxLocation::block_height>(1, "block_height"),
                            field<&TxLocation::position_in_block>(2, "position_in_block")});
  return info;
}

const MessageInfo& CallInBlock::pb_info() {
  // All three entries point at the one member `call` and carry the same group name; the enumerator
  // given as template argument selects the case behind each number. A new kind of call needs both
  // an enumerator and an unused number here.
  static const auto info = make_message<CallInBlock>(
      "tarvel.CallInBlock", {oneof<&CallInBlock::call, CallInBlock::TRANSACTION>(1, "transaction", "call"),
                             oneof<&CallInBlock::call, CallInBlock::BEFORE_TRANSACTIONS>(2, "before_transactions", "call"),
                             oneof<&CallInBlock::call, CallInBlock::AFTER_TRANSACTIONS>(3, "after_transactions", "call")});
  return info;
}

const MessageInfo& ValidatorKeys::pb_info() {
  static const auto info = make_message<ValidatorKeys>(
      "tarvel.ValidatorKeys", {field<&ValidatorKeys::consensus_key>(1, "consensus_key"),
                               field<&ValidatorKeys::service_key>(2, "service_key")});
  return info;
}

const MessageInfo& Config::pb_info() {
  // Numbers 1 to 9 are all taken, so a further setting has to start at 10.
  static const auto info = make_message<Config>(
      "tarvel.Config",
      {field<&Config::validator_keys>(1, "validator_keys"), field<&Config::first_round_timeout>(2, "first_round_timeout"),
       field<&Config::status_timeout>(3, "status_timeout"), field<&Config::peers_timeout>(4, "peers_timeout"),
       field<&Config::txs_block_limit>(5, "txs_block_limit"), field<&Config::max_message_len>(6, "max_message_len"),
       field<&Config::min_propose_timeout>(7, "min_propose_timeout"),
       field<&Config::max_propose_timeout>(8, "max_propose_timeout"),
       field<&Config::propose_timeout_threshold>(9, "propose_timeout_threshold")});
  return info;
}

}  // namespace pb::tarvel
