#include "log.h"

#include "tarvel_base/log.h"

namespace tarvel_builtin {

spdlog::logger& runtime_log() {
  static const auto logger = tarvel::logger_for("tarvel_builtin::runtime");
  return *logger;
}

}  // namespace tarvel_builtin
