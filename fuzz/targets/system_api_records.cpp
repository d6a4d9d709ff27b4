// The system API's inputs: the JSON bodies of "v1/consensus_status" and
// "v1/peers" (with the check of a peer's address), and the query string of
// its two reads. The first byte picks
// the input; the rest is the text. A body that reads must read back equal
// from its own object and array forms.

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "tarvel_api/backends/web.h"
#include "tarvel_fuzz/fuzz.h"
#include "tarvel_node/connect_list.h"
#include "tarvel_system_api/peer_address.h"
#include "tarvel_system_api/records.h"

namespace {

using Json = nlohmann::json;

template <typename R>
void reads_back(const R& record, const Json& object, const Json& array) {
  for (const auto& form : {object, array}) {
    auto again = tarvel_records::from_json<R>(form.dump());
    tarvel_fuzz::require(again.has_value() && *again == record, "a body reads back from its own form");
  }
}

void consensus(std::string_view text) {
  auto query = tarvel_records::from_json<tarvel_system_api::ConsensusEnabledQuery>(text);
  if (!query) {
    tarvel_fuzz::require(!query.error().full_message().empty(), "a refusal has a text");
    return;
  }
  reads_back(*query, Json{{"enabled", query->enabled}}, Json::array({query->enabled}));
}

// The route's check of the address: what it lets through is "host:port"
// with a port in range and no control character; a refusal's text is short
// and shows no control character.
void check_address(const std::string& address) {
  auto checked = tarvel_system_api::check_peer_address(address);
  auto has_control = [](std::string_view text) {
    for (char c : text) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
    }
    return false;
  };
  if (!checked) {
    tarvel_fuzz::require(!has_control(checked.error()), "a refusal shows no control character");
    tarvel_fuzz::require(checked.error().size() < 64 * 6 + 200, "a refusal shows a bounded part of the address");
    return;
  }
  tarvel_fuzz::require(!has_control(address), "an accepted address has no control character");
  const auto colon = address.rfind(':');
  tarvel_fuzz::require(colon != std::string::npos && colon > 0, "an accepted address has a host and a port");
  const auto port = address.substr(colon + 1);
  tarvel_fuzz::require(!port.empty() && port.size() <= 5 && port.find_first_not_of("0123456789") == std::string::npos &&
                           std::stoul(port) >= 1 && std::stoul(port) <= 65535,
                       "an accepted port is 1 to 65535");
}

void peer(std::string_view text) {
  auto info = tarvel_records::from_json<tarvel_node::ConnectInfo>(text);
  if (!info) {
    tarvel_fuzz::require(!info.error().full_message().empty(), "a refusal has a text");
    return;
  }
  check_address(info->address);
  // The body's reader passes any address, so it may hold any text; only
  // UTF-8 can be written back as JSON.
  Json object;
  try {
    object = Json{{"address", info->address}, {"public_key", info->public_key.to_hex()}};
    (void)object.dump();
  } catch (const Json::exception&) {
    return;
  }
  reads_back(*info, object, Json::array({info->address, info->public_key.to_hex()}));
}

void no_query(std::string_view text) {
  auto query = tarvel_records::from_query<tarvel_api::NoQuery>(text);
  tarvel_fuzz::require(query.has_value() == tarvel_records::parse_form_urlencoded(text).empty(),
                       "only a query without pairs reads");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto text = tarvel_fuzz::text(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0: consensus(text); break;
    case 1: peer(text); break;
    default: no_query(text); break;
  }
  return 0;
}
