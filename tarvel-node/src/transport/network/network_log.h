#pragma once
// The network part's logger: target "tarvel_node::events::network".

#include <memory>

#include <spdlog/spdlog.h>

#include "tarvel_base/log.h"

namespace tarvel_node {

inline const std::shared_ptr<spdlog::logger>& network_log() {
  return tarvel::target_logger<"tarvel_node::events::network">();
}

}  // namespace tarvel_node
