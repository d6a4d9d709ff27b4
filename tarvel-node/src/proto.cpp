/*
 * Describes the consensus messages for the protobuf layer: each `pb_info` ties the members of its
 * struct to field numbers and names. The description is built on the first call, exactly once even
 * if several threads call together, and later calls return the same object. The numbers identify
 * the fields on the wire, so changing or reusing one breaks the exchange with nodes that use the
 * old table, whereas the order of the entries in a list carries no such meaning.
 */
#include "tarvel_node/proto.h"

#include "tarvel_proto/field_table.h"

namespace pb::tarvel::consensus {

using tarvel_proto::field;
using tarvel_proto::make_message;
using tarvel_proto::MessageInfo;
using tarvel_proto::oneof;

const MessageInfo& Connect::pb_info() {
  static const auto info = make_message<Connect>(
      "tarvel.consensus.Connect",
      {field<&Connect::host>(1, "host"), field<&Connect::time>(2, "time"), field<&Connect::user_agent>(3, "user_agent")});
  return info;
}

// The numbers do not follow the order in which `broadcast_status` fills its `Status`: the height
// comes second there but has number 4 here. Go by the number when adding or moving a field.
const MessageInfo& Status::pb_info() {
  static const auto info = make_message<Status>(
      "tarvel.consensus.Status",
      {field<&Status::epoch>(1, "epoch"), field<&Status::last_hash>(2, "last_hash"),
       field<&Status::pool_size>(3, "pool_size"), field<&Status::blockchain_height>(4, "blockchain_height")});
  return info;
}

const MessageInfo& Propose::pb_info() {
  static const auto info = make_message<Propose>(
      "tarvel.consensus.Propose",
      {field<&Propose::validator>(1, "validator"), field<&Propose::epoch>(2, "epoch"),
       field<&Propose::round>(3, "round"), field<&Propose::prev_hash>(4, "prev_hash"),
       field<&Propose::transactions>(5, "transactions"), field<&Propose::skip>(6, "skip")});
  return info;
}

const MessageInfo& Prevote::pb_info() {
  static const auto info = make_message<Prevote>(
      "tarvel.consensus.Prevote",
      {field<&Prevote::validator>(1, "validator"), field<&Prevote::epoch>(2, "epoch"),
       field<&Prevote::round>(3, "round"), field<&Prevote::propose_hash>(4, "propose_hash"),
       field<&Prevote::locked_round>(5, "locked_round")});
  return info;
}

// `handle_block_request` fills `transactions` with the hashes of the block's transactions, not
// their bytes.
const MessageInfo& BlockResponse::pb_info() {
  static const auto info = make_message<BlockResponse>(
      "tarvel.consensus.BlockResponse",
      {field<&BlockResponse::to>(1, "to"), field<&BlockResponse::block>(2, "block"),
       field<&BlockResponse::precommits>(3, "precommits"), field<&BlockResponse::transactions>(4, "transactions")});
  return info;
}

// Here `transactions` carries whole serialized messages, unlike the field of the same name in
// `BlockResponse`.
const MessageInfo& TransactionsResponse::pb_info() {
  static const auto info = make_message<TransactionsResponse>(
      "tarvel.consensus.TransactionsResponse",
      {field<&TransactionsResponse::to>(1, "to"), field<&TransactionsResponse::transactions>(2, "transactions")});
  return info;
}

const MessageInfo& ProposeRequest::pb_info() {
  static const auto info = make_message<ProposeRequest>(
      "tarvel.consensus.ProposeRequest",
      {field<&ProposeRequest::to>(1, "to"), field<&ProposeRequest::epoch>(2, "epoch"),
       field<&ProposeRequest::propose_hash>(3, "propose_hash")});
  return info;
}

// `txs` lists the hashes of the wanted transactions; the answer may hold fewer, since unknown
// hashes are skipped.
const MessageInfo& TransactionsRequest::pb_info() {
  static const auto info = make_message<TransactionsRequest>(
      "tarvel.consensus.TransactionsRequest",
      {field<&TransactionsRequest::to>(1, "to"), field<&TransactionsRequest::txs>(2, "txs")});
  return info;
}

// `validators` tells which prevotes the requester already holds, one bit for each validator, so
// that the answer can leave them out.
const MessageInfo& PrevotesRequest::pb_info() {
  static const auto info = make_message<PrevotesRequest>(
      "tarvel.consensus.PrevotesRequest",
      {field<&PrevotesRequest::to>(1, "to"), field<&PrevotesRequest::epoch>(2, "epoch"),
       field<&PrevotesRequest::round>(3, "round"), field<&PrevotesRequest::propose_hash>(4, "propose_hash"),
       field<&PrevotesRequest::validators>(5, "validators")});
  return info;
}

const MessageInfo& PeersRequest::pb_info() {
  static const auto info =
      make_message<PeersRequest>("tarvel.consensus.PeersRequest", {field<&PeersRequest::to>(1, "to")});
  return info;
}

// One message serves two kinds of request: `epoch` keeps its default value for an ordinary block
// and is set when a block skip is wanted.
const MessageInfo& BlockRequest::pb_info() {
  static const auto info = make_message<BlockRequest>(
      "tarvel.consensus.BlockRequest", {field<&BlockRequest::to>(1, "to"), field<&BlockRequest::height>(2, "height"),
                                        field<&BlockRequest::epoch>(3, "epoch")});
  return info;
}

// Needs only the addressee, because the answering node collects the hashes from its own pool and
// cache.
const MessageInfo& PoolTransactionsRequest::pb_info() {
  static const auto info = make_message<PoolTransactionsRequest>("tarvel.consensus.PoolTransactionsRequest",
                                                                 {field<&PoolTransactionsRequest::to>(1, "to")});
  return info;
}

// The envelope for all message kinds. Every entry refers to the same member `kind` and the same
// group name, so a message holds one alternative at a time. A field tag is the number shifted left
// by three bits plus the wire type: 14 gives 112 and still fits one byte, while 16 would give 128
// and need two.
const MessageInfo& TarvelMessage::pb_info() {
  using M = TarvelMessage;
  static const auto info = make_message<M>(
      "tarvel.consensus.TarvelMessage",
      {oneof<&M::kind, M::ANY_TX>(1, "any_tx", "kind"), oneof<&M::kind, M::PRECOMMIT>(2, "precommit", "kind"),
       oneof<&M::kind, M::STATUS>(3, "status", "kind"), oneof<&M::kind, M::CONNECT>(4, "connect", "kind"),
       oneof<&M::kind, M::PROPOSE>(5, "propose", "kind"), oneof<&M::kind, M::PREVOTE>(6, "prevote", "kind"),
       oneof<&M::kind, M::TRANSACTIONS_RESPONSE>(7, "transactions_response", "kind"),
       oneof<&M::kind, M::BLOCK_RESPONSE>(8, "block_response", "kind"),
       oneof<&M::kind, M::PROPOSE_REQUEST>(9, "propose_request", "kind"),
       oneof<&M::kind, M::TRANSACTIONS_REQUEST>(10, "transactions_request", "kind"),
       oneof<&M::kind, M::PREVOTES_REQUEST>(11, "prevotes_request", "kind"),
       oneof<&M::kind, M::PEERS_REQUEST>(12, "peers_request", "kind"),
       oneof<&M::kind, M::BLOCK_REQUEST>(13, "block_request", "kind"),
       oneof<&M::kind, M::POOL_TRANSACTIONS_REQUEST>(14, "pool_transactions_request", "kind")});
  return info;
}

}  // namespace pb::tarvel::consensus
