/*
 * Supplies the protobuf descriptors for a signed envelope, the core message and the precommit.
 * Each is a static built on first call and shared by later callers.
 */
#include "tarvel/proto/messages.h"

#include "tarvel_proto/field_table.h"

namespace pb::tarvel {

using tarvel_proto::field;
using tarvel_proto::make_message;
using tarvel_proto::MessageInfo;
using tarvel_proto::oneof;

const MessageInfo& SignedMessage::pb_info() {
  static const auto info = make_message<SignedMessage>(
      "tarvel.SignedMessage", {field<&SignedMessage::payload>(1, "payload"), field<&SignedMessage::author>(2, "author"),
                               field<&SignedMessage::signature>(3, "signature")});
  return info;
}

const MessageInfo& CoreMessage::pb_info() {
  // Both entries store into `kind`, so a message carries a transaction or a precommit but not the
  // two together. Numbers 1 and 2 tell the reader which it is.
  static const auto info = make_message<CoreMessage>(
      "tarvel.CoreMessage",
      {oneof<&CoreMessage::kind, CoreMessage::ANY_TX>(1, "any_tx", "kind"), oneof<&CoreMessage::kind, CoreMessage::PRECOMMIT>(2, "precommit", "kind")});
  return info;
}

const MessageInfo& Precommit::pb_info() {
  static const auto info = make_message<Precommit>(
      "tarvel.Precommit",
      {field<&Precommit::validator>(1, "validator"), field<&Precommit::epoch>(2, "epoch"),
       field<&Precommit::round>(3, "round"), field<&Precommit::propose_hash>(4, "propose_hash"),
       field<&Precommit::block_hash>(5, "block_hash"), field<&Precommit::time>(6, "time")});
  return info;
}

}  // namespace pb::tarvel
