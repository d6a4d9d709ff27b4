// The service runtime's records read from HTTP requests: the first byte picks
// the record. The proto-sources query is read from a query string and
// answered over a fixed set of sources (an answer or an API error, never a
// stop); an artifact query read back from its plain query form must be equal.
// A protocol-buffer source file is read from a JSON body.

#include <string>

#include <fmt/format.h>

#include "sample_record.h"
#include "tarvel_builtin/proto_sources.h"
#include "tarvel_fuzz/fuzz.h"

namespace {

using tarvel_builtin::ProtoSourcesQuery;

std::string percent_encoded(std::string_view text) {
  std::string out;
  for (const unsigned char c : text) out += fmt::format("%{:02X}", c);
  return out;
}

const tarvel_builtin::ProtoSources& sources() {
  static const auto value = [] {
    tarvel_builtin::ProtoSources s;
    s.core.emplace_back("core.proto", "syntax = \"proto3\";");
    s.artifacts.emplace(tarvel::ArtifactId::from_raw_parts(0, "vask", tarvel::Version{1, 0, 0, {}, {}}),
                        std::vector<tarvel_builtin::ProtoSourceFile>{{"service.proto", "x"}});
    return s;
  }();
  return value;
}

void query(std::string_view text) {
  auto read = tarvel_records::from_query<ProtoSourcesQuery>(text);
  if (!read) {
    tarvel_fuzz::require(tarvel_fuzz::valid_utf8(read.error().full_message()), "error texts are UTF-8");
    return;
  }
  (void)tarvel_builtin::proto_sources(sources(), *read);
  if (const auto* artifact = std::get_if<ProtoSourcesQuery::Artifact>(&read->kind)) {
    const auto again = tarvel_records::from_query<ProtoSourcesQuery>(
        "type=artifact&name=" + percent_encoded(artifact->name) + "&version=" +
        percent_encoded(artifact->version.to_string()));
    tarvel_fuzz::require(again.has_value() && *again == *read, "an artifact query reads back from its query form");
  }
}

void source_file(std::string_view text) {
  auto read = tarvel_records::from_json<tarvel_builtin::ProtoSourceFile>(text);
  if (!read) tarvel_fuzz::require(tarvel_fuzz::valid_utf8(read.error().full_message()), "error texts are UTF-8");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto text = tarvel_fuzz::text(data + 1, size - 1);
  if (data[0] % 2 == 0) {
    query(text);
  } else {
    source_file(text);
  }
  return 0;
}
