/*
 * Looks up the shared logger by its target name and returns it by reference.
 */
#include "log.h"

#include "tarvel_base/log.h"

namespace tarvel_builtin {

spdlog::logger& runtime_log() {
  return *tarvel::target_logger<"tarvel_builtin::runtime">();
}

}  // namespace tarvel_builtin
