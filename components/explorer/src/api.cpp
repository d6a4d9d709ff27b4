/*
 * Ties the API's query and reply records to JSON. Each `read_value` overload keeps a constant
 * member table, built on its first call, and runs it over the node it is given, with heights going
 * through `read_height`. The `to_json` overloads work the other way: each replaces its target with
 * a new object and adds members in a fixed order, which `ordered_json` keeps, and nested records
 * go through their own overloads. Apart from the tables, nothing is kept between calls.
 */
#include "tarvel_explorer/api.h"

#include <nlohmann/json.hpp>

namespace tarvel_explorer::api {

namespace rec = tarvel_records;
using tarvel::Height;

namespace {

// A height is a plain unsigned 64-bit number in JSON, so 7 becomes Height{7}. The tables below
// name this function as the reader of their height members, and a failure passes on the number
// reader's error unchanged.
rec::Result<Height> read_height(const rec::Node& node) {
  auto value = rec::read<std::uint64_t>(node);
  if (!value) return std::unexpected(std::move(value.error()));
  return Height{*value};
}

}  // namespace

rec::Result<BlocksQuery> read_value(const rec::Node& node, std::type_identity<BlocksQuery>) {
  // The language runs this initialisation once, even when several threads arrive together, and the
  // table is constant afterwards. The strings are the member names clients send, while the
  // pointers say where the values go, so renaming a C++ field must leave its string alone.
  static const auto fields = rec::Fields<BlocksQuery>("BlocksQuery")
                                 .required("count", &BlocksQuery::count)
                                 .optional("latest", &BlocksQuery::latest, read_height)
                                 .optional("earliest", &BlocksQuery::earliest, read_height)
                                 .defaulted("skip_empty_blocks", &BlocksQuery::skip_empty_blocks)
                                 .defaulted("add_blocks_time", &BlocksQuery::add_blocks_time)
                                 .defaulted("add_precommits", &BlocksQuery::add_precommits);
  return fields.read(node);
}

rec::Result<BlockQuery> read_value(const rec::Node& node, std::type_identity<BlockQuery>) {
  static const auto fields = rec::Fields<BlockQuery>("BlockQuery").required("height", &BlockQuery::height, read_height);
  return fields.read(node);
}

rec::Result<TransactionQuery> read_value(const rec::Node& node, std::type_identity<TransactionQuery>) {
  static const auto fields = rec::Fields<TransactionQuery>("TransactionQuery").required("hash", &TransactionQuery::hash);
  return fields.read(node);
}

rec::Result<TransactionStatusQuery> read_value(const rec::Node& node, std::type_identity<TransactionStatusQuery>) {
  static const auto fields = rec::Fields<TransactionStatusQuery>("TransactionStatusQuery")
                                 .required("hash", &TransactionStatusQuery::hash)
                                 .defaulted("with_proof", &TransactionStatusQuery::with_proof);
  return fields.read(node);
}

rec::Result<CallStatusQuery> read_value(const rec::Node& node, std::type_identity<CallStatusQuery>) {
  static const auto fields = rec::Fields<CallStatusQuery>("CallStatusQuery")
                                 .required("height", &CallStatusQuery::height, read_height)
                                 .required("service_id", &CallStatusQuery::service_id)
                                 .defaulted("with_proof", &CallStatusQuery::with_proof);
  return fields.read(node);
}

// The websocket's "transaction" request carries the same record as its payload, so a change to
// `tx_body` here changes that request too.
rec::Result<TransactionHex> read_value(const rec::Node& node, std::type_identity<TransactionHex>) {
  static const auto fields = rec::Fields<TransactionHex>("TransactionHex").required("tx_body", &TransactionHex::tx_body);
  return fields.read(node);
}

// The websocket's "transactions" subscription takes this record as its `filter` member.
rec::Result<TransactionFilter> read_value(const rec::Node& node, std::type_identity<TransactionFilter>) {
  static const auto fields = rec::Fields<TransactionFilter>("TransactionFilter")
                                 .required("instance_id", &TransactionFilter::instance_id)
                                 .optional("method_id", &TransactionFilter::method_id);
  return fields.read(node);
}

void to_json(nlohmann::ordered_json& json, const TxInfo& value) {
  json = nlohmann::ordered_json::object();
  json["tx_hash"] = value.tx_hash.to_hex();
  json["call_info"] = nlohmann::ordered_json(value.call_info);
}

void to_json(nlohmann::ordered_json& json, const BlockInfo& value) {
  json = nlohmann::ordered_json::object();
  // Adds the header's members straight to the object, so they stand first and at the same level as
  // the members below.
  value.block.write_json(json);
  // An absent optional leaves its member out altogether, while a present but empty list is written
  // as []. A client can thus tell "not included" from "none in this block".
  if (value.precommits) {
    auto precommits = nlohmann::ordered_json::array();
    for (const auto& precommit : *value.precommits) precommits.push_back(precommit.raw().to_hex());
    json["precommits"] = std::move(precommits);
  }
  if (value.txs) {
    auto txs = nlohmann::ordered_json::array();
    for (const auto& tx : *value.txs) txs.push_back(nlohmann::ordered_json(tx));
    json["txs"] = std::move(txs);
  }
  if (value.time) json["time"] = utc_text(*value.time);
}

// The heights are unwrapped to bare numbers, so a range from 5 to 10 is written
// {"start":5,"end":10}.
void to_json(nlohmann::ordered_json& json, const HeightRange& value) {
  json = nlohmann::ordered_json::object();
  json["start"] = value.start.value;
  json["end"] = value.end.value;
}

void to_json(nlohmann::ordered_json& json, const BlocksRange& value) {
  json = nlohmann::ordered_json::object();
  json["range"] = nlohmann::ordered_json(value.range);
  auto blocks = nlohmann::ordered_json::array();
  for (const auto& block : value.blocks) blocks.push_back(nlohmann::ordered_json(block));
  json["blocks"] = std::move(blocks);
}

void to_json(nlohmann::ordered_json& json, const TransactionResponse& value) {
  json = nlohmann::ordered_json::object();
  json["tx_hash"] = value.tx_hash.to_hex();
}

}  // namespace tarvel_explorer::api
