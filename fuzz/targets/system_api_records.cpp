// The system API's inputs: the JSON bodies of "v1/consensus_status" and
// "v1/peers", and the query string of its two reads. The first byte picks
// the input; the rest is the text. A body that reads must read back equal
// from its own object and array forms.

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "tarvel_api/backends/web.h"
#include "tarvel_fuzz/fuzz.h"
#include "tarvel_node/connect_list.h"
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

void peer(std::string_view text) {
  auto info = tarvel_records::from_json<tarvel_node::ConnectInfo>(text);
  if (!info) {
    tarvel_fuzz::require(!info.error().full_message().empty(), "a refusal has a text");
    return;
  }
  // Addresses pass unchecked, so they may hold any text; only UTF-8 can be
  // written back as JSON.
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
