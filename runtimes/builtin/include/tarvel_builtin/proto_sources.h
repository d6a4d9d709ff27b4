#pragma once
// The runtime's own endpoint "proto-sources" (public, under
// "runtimes/builtin"): the protocol-buffer source texts that clients need to
// build transactions, either the twelve core files or the sources of one
// artifact the runtime can run. Its data is computed when the runtime pushes
// its endpoints and then shared, read-only, by every request.

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tarvel/helpers/semver.h"
#include "tarvel/runtime/types.h"
#include "tarvel_api/api.h"
#include "tarvel_api/error.h"
#include "tarvel_builtin/service.h"
#include "tarvel_builtin/spec.h"
#include "tarvel_records/records.h"

namespace tarvel_builtin {

// The endpoint's query, tagged by "type": "core", or "artifact" with "name"
// and "version".
struct ProtoSourcesQuery {
  struct Core {
    bool operator==(const Core&) const = default;
  };
  struct Artifact {
    std::string name{};
    tarvel::Version version{};
    bool operator==(const Artifact&) const = default;
  };

  std::variant<Core, Artifact> kind;
  bool operator==(const ProtoSourcesQuery&) const = default;
};

// A missing "type" is "missing field `type`", another value "unknown variant
// `x`, expected `core` or `artifact`"; "artifact" needs "name" and "version"
// (a semantic version). Other members are ignored.
tarvel_records::Result<ProtoSourcesQuery> read_value(const tarvel_records::Node& node,
                                                     std::type_identity<ProtoSourcesQuery>);

// {"name", "content"}, in this order; read back from the same form.
void to_json(nlohmann::ordered_json& json, const ProtoSourceFile& file);
tarvel_records::Result<ProtoSourceFile> read_value(const tarvel_records::Node& node,
                                                   std::type_identity<ProtoSourceFile>);

// What the endpoint serves: the core files in their fixed order and, for
// every available artifact (deployed or not), its sources followed by its
// includes that are not a core file (same name and same text).
struct ProtoSources {
  std::vector<ProtoSourceFile> core;
  std::unordered_map<tarvel::ArtifactId, std::vector<ProtoSourceFile>, ArtifactIdHash> artifacts;

  static ProtoSources from_artifacts(const ServiceRuntimeBuilder::Factories& available_artifacts);
};

// The core files; or the artifact's files, where an artifact name the id
// check refuses is 400 "Invalid query" and an unknown artifact 404 "Artifact
// sources not found".
tarvel_api::ApiResult<std::vector<ProtoSourceFile>> proto_sources(const ProtoSources& sources,
                                                                             const ProtoSourcesQuery& query);

// The runtime's endpoint set: the public GET "proto-sources" over `sources`.
tarvel_api::ApiBuilder proto_sources_api(std::shared_ptr<const ProtoSources> sources);

}  // namespace tarvel_builtin
