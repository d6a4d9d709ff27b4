#pragma once
// The network part's logger: target "tarvel_node::events::network".

#include <memory>

#include <spdlog/spdlog.h>

#include "tarvel_base/log.h"

namespace tarvel_node {

inline const std::shared_ptr<spdlog::logger>& network_log() {
  static const auto logger = tarvel::logger_for("tarvel_node::events::network");
  return logger;
}

}  // namespace tarvel_node
