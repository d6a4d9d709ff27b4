#include "tarvel_builtin/spec.h"

#include <spdlog/spdlog.h>

#include "log.h"

namespace tarvel_builtin {

void ServiceRuntimeBuilder::add(std::unique_ptr<ArtifactFactory> factory) {
  auto artifact = factory->artifact_id();
  runtime_log().trace("Added available artifact {} without migration support", artifact.to_string());
  // `insert_or_assign` keeps the first key; the new id replaces it too, as
  // ids equal up to build metadata name one artifact.
  factories_.erase(artifact);
  factories_.emplace(std::move(artifact), std::move(factory));
}

}  // namespace tarvel_builtin
