// The supervisor's HTTP inputs: the four POST bodies in their JSON form and
// the two status queries. The first byte picks the record; the rest is the
// text. A body that reads must encode to bytes that read back to the same
// record (what the route signs); a proposal must also write its JSON form,
// which reads back equal. A query that reads converts into its request or
// refuses with a 400.

#include <cstdint>
#include <span>
#include <string>

#include "tarvel_fuzz/fuzz.h"
#include "tarvel_merkledb/hash.h"
#include "tarvel_supervisor/api.h"

namespace {

namespace sv = tarvel_supervisor;

template <typename R>
void body(std::string_view text) {
  auto record = tarvel_records::from_json<R>(text);
  if (!record) {
    tarvel_fuzz::require(!record.error().message().empty(), "a refusal has a text");
    return;
  }
  const auto bytes = tarvel_merkledb::to_bytes(*record);
  auto again = tarvel_proto::from_bytes<R>(bytes);
  tarvel_fuzz::require(again.has_value() && tarvel_merkledb::to_bytes(*again) == bytes, "the signed bytes read back");
  if constexpr (std::is_same_v<R, sv::ConfigPropose>) {
    const auto written = nlohmann::ordered_json(*record).dump();
    auto reread = tarvel_records::from_json<R>(written);
    tarvel_fuzz::require(reread.has_value() && *reread == *record, "a proposal's JSON reads back equal");
  }
}

template <typename Q>
void query(std::string_view text) {
  auto record = tarvel_records::from_query<Q>(text);
  if (!record) return;
  auto request = record->try_into();
  if (!request) {
    tarvel_fuzz::require(request.error().http_code == 400, "a query that does not convert is a 400");
    return;
  }
  (void)request->debug_string();
  (void)tarvel_merkledb::key_bytes(*request);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto text = tarvel_fuzz::text(data + 1, size - 1);
  switch (data[0] % 6) {
    case 0: body<sv::DeployRequest>(text); break;
    case 1: body<sv::MigrationRequest>(text); break;
    case 2: body<sv::ConfigPropose>(text); break;
    case 3: body<sv::ConfigVote>(text); break;
    case 4: query<sv::DeployInfoQuery>(text); break;
    default: query<sv::MigrationInfoQuery>(text); break;
  }
  return 0;
}
