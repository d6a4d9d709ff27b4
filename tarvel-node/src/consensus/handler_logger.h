#pragma once
// The one logger of the node handler, shared by its source files.

#include <memory>

#include <spdlog/spdlog.h>

#include "tarvel_base/log.h"

namespace tarvel_node {

inline const std::shared_ptr<spdlog::logger>& handler_logger() {
  return tarvel::target_logger<"tarvel_node::handler">();
}

}  // namespace tarvel_node
