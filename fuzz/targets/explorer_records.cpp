// The explorer's request records, as its endpoints read them: the first byte
// picks the record and whether the rest is a query string or a JSON body. A
// record read from a query string is written back in its plain query form
// and must read back equal; a submitted transaction's hex goes on through
// the envelope decoder and the signature check, as the endpoint takes it.

#include <string>

#include <fmt/format.h>

#include "sample_record.h"
#include "tarvel/messages.h"
#include "tarvel_explorer/api.h"
#include "tarvel_fuzz/fuzz.h"

namespace {

namespace api = tarvel_explorer::api;

std::string query_of(const api::BlocksQuery& q) {
  std::string out = fmt::format("count={}", q.count);
  if (q.latest) out += fmt::format("&latest={}", q.latest->value);
  if (q.earliest) out += fmt::format("&earliest={}", q.earliest->value);
  out += fmt::format("&skip_empty_blocks={}&add_blocks_time={}&add_precommits={}", q.skip_empty_blocks,
                     q.add_blocks_time, q.add_precommits);
  return out;
}
std::string query_of(const api::BlockQuery& q) { return fmt::format("height={}", q.height.value); }
std::string query_of(const api::TransactionQuery& q) { return "hash=" + q.hash.to_hex(); }
std::string query_of(const api::TransactionStatusQuery& q) {
  return fmt::format("hash={}&with_proof={}", q.hash.to_hex(), q.with_proof);
}
std::string query_of(const api::CallStatusQuery& q) {
  return fmt::format("height={}&service_id={}&with_proof={}", q.height.value, q.service_id, q.with_proof);
}
std::string query_of(const api::TransactionFilter& q) {
  std::string out = fmt::format("instance_id={}", q.instance_id);
  if (q.method_id) out += fmt::format("&method_id={}", *q.method_id);
  return out;
}
std::string query_of(const api::TransactionHex& q) {
  std::string out = "tx_body=";
  for (const unsigned char c : q.tx_body) out += fmt::format("%{:02X}", c);
  return out;
}

void submitted(const api::TransactionHex& body) {
  auto message = tarvel::SignedMessage::from_hex(body.tx_body);
  if (!message) return;
  const auto reencoded = tarvel::SignedMessage::from_hex(message->to_hex());
  tarvel_fuzz::require(reencoded.has_value() && *reencoded == *message, "an envelope reads back from its hex");
  (void)std::move(*message).into_verified<tarvel::AnyTx>();
}

template <typename T>
void check(bool json, std::string_view text) {
  auto record = json ? tarvel_records::from_json<T>(text) : tarvel_records::from_query<T>(text);
  if (!record) {
    tarvel_fuzz::require(tarvel_fuzz::valid_utf8(record.error().full_message()), "error texts are UTF-8");
    return;
  }
  if (!json) {
    const auto again = tarvel_records::from_query<T>(query_of(*record));
    tarvel_fuzz::require(again.has_value() && *again == *record, "a query record reads back from its query form");
  }
  if constexpr (std::is_same_v<T, api::TransactionHex>) submitted(*record);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool json = (data[0] & 0x80) != 0;
  const auto text = tarvel_fuzz::text(data + 1, size - 1);
  switch (data[0] & 0x7f) {
    case 0: check<api::BlocksQuery>(json, text); break;
    case 1: check<api::BlockQuery>(json, text); break;
    case 2: check<api::TransactionQuery>(json, text); break;
    case 3: check<api::TransactionStatusQuery>(json, text); break;
    case 4: check<api::CallStatusQuery>(json, text); break;
    case 5: check<api::TransactionFilter>(json, text); break;
    default: check<api::TransactionHex>(json, text); break;
  }
  return 0;
}
