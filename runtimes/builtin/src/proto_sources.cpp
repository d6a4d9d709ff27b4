// g++ 12 reports a false mismatched delete on the coroutine frame of the web
// backend's request processing as instantiated in this file.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "tarvel_builtin/proto_sources.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "tarvel/proto/sources.h"
#include "tarvel_api/backends/web.h"

namespace tarvel_builtin {

// Reads the tag under "type" first and looks at the other members only for the artifact variant.
// Errors from either step go to the caller unchanged.
tarvel_records::Result<ProtoSourcesQuery> read_value(const tarvel_records::Node& node,
                                                     std::type_identity<ProtoSourcesQuery>) {
  static constexpr std::string_view VARIANTS[] = {"core", "artifact"};
  // `variant` is an index into `VARIANTS`, so the order of the names there is tied to the test
  // below: 0 is "core", and the other index falls through to the artifact fields.
  auto tagged = tarvel_records::read_internally_tagged(node, "ProtoSourcesQuery", "type", VARIANTS);
  if (!tagged) return std::unexpected(std::move(tagged.error()));
  if (tagged->variant == 0) return ProtoSourcesQuery{ProtoSourcesQuery::Core{}};
  using A = ProtoSourcesQuery::Artifact;
  static const auto fields = tarvel_records::Fields<A>::struct_variant("ProtoSourcesQuery", "Artifact")
                                 .required("name", &A::name)
                                 .required("version", &A::version);
  auto artifact = fields.read(tagged->content);
  if (!artifact) return std::unexpected(std::move(artifact.error()));
  return ProtoSourcesQuery{std::move(*artifact)};
}

void to_json(nlohmann::ordered_json& json, const ProtoSourceFile& file) {
  json = nlohmann::ordered_json::object();
  json["name"] = file.name;
  json["content"] = file.content;
}

tarvel_records::Result<ProtoSourceFile> read_value(const tarvel_records::Node& node,
                                                   std::type_identity<ProtoSourceFile>) {
  static const auto fields = tarvel_records::Fields<ProtoSourceFile>("ProtoSourceFile")
                                 .required("name", &ProtoSourceFile::name)
                                 .required("content", &ProtoSourceFile::content);
  return fields.read(node);
}

// Fills the core list before it visits the artifacts, because the filter on includes compares
// against that finished list.
ProtoSources ProtoSources::from_artifacts(const ServiceRuntimeBuilder::Factories& available_artifacts) {
  ProtoSources sources;
  for (const auto& [name, text] : tarvel::core_proto_sources()) sources.core.emplace_back(name, text);
  for (const auto& [id, factory] : available_artifacts) {
    auto spec = factory->artifact_protobuf_spec();
    auto files = std::move(spec.sources);
    for (auto& include : spec.includes) {
      // An include that equals a core file is left out of the artifact's list, since a core query
      // already returns it; any other include is appended after the artifact's own sources.
      if (std::find(sources.core.begin(), sources.core.end(), include) == sources.core.end()) {
        files.push_back(std::move(include));
      }
    }
    sources.artifacts.emplace(id, std::move(files));
  }
  return sources;
}

// Returns a copy of the stored list. A malformed name or version is a bad request, while a
// well-formed id with no entry is "not found".
tarvel_api::ApiResult<std::vector<ProtoSourceFile>> proto_sources(const ProtoSources& sources,
                                                                             const ProtoSourcesQuery& query) {
  const auto* wanted = std::get_if<ProtoSourcesQuery::Artifact>(&query.kind);
  if (!wanted) return sources.core;
  // The query carries no runtime id, so the lookup always uses runtime 0.
  auto id = tarvel::ArtifactId::create(0, wanted->name, wanted->version);
  if (!id) {
    return std::unexpected(
        tarvel_api::Error::bad_request().title("Invalid query").detail("Invalid artifact query: " + id.error().message()));
  }
  const auto found = sources.artifacts.find(*id);
  if (found == sources.artifacts.end()) {
    return std::unexpected(tarvel_api::Error::not_found()
                               .title("Artifact sources not found")
                               .detail("Unable to find sources for artifact " + id->to_string()));
  }
  return found->second;
}

namespace {

using Answer = tarvel_api::ApiResult<std::vector<ProtoSourceFile>>;

// Takes both arguments by value so that they live in the coroutine frame; references could dangle
// once the endpoint handler has returned.
boost::asio::awaitable<Answer> answer(std::shared_ptr<const ProtoSources> sources, ProtoSourcesQuery query) {
  co_return proto_sources(*sources, query);
}

}  // namespace

// The handler holds shared ownership of the sources, and each request copies that pointer into its
// own coroutine. The sources therefore live as long as the endpoint or a running request needs
// them.
tarvel_api::ApiBuilder proto_sources_api(std::shared_ptr<const ProtoSources> sources) {
  tarvel_api::ApiBuilder builder;
  builder.public_scope().endpoint("proto-sources", [sources = std::move(sources)](ProtoSourcesQuery query) {
    return answer(sources, std::move(query));
  });
  return builder;
}

}  // namespace tarvel_builtin
