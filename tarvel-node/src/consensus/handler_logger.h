#pragma once
// The one logger of the node handler, shared by its source files.

#include <memory>

#include <spdlog/spdlog.h>

#include "tarvel_base/log.h"

namespace tarvel_node {

inline const std::shared_ptr<spdlog::logger>& handler_logger() {
  static const auto log = tarvel::logger_for("tarvel_node::handler");
  return log;
}

}  // namespace tarvel_node
