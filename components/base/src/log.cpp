#include "tarvel_base/log.h"

#include <mutex>

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

namespace tarvel {

void init_default_logger() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The node's own logger set-up may have installed "tarvel" already.
    if (spdlog::get("tarvel")) return;
    auto logger = spdlog::stderr_logger_mt("tarvel");
    logger->set_level(spdlog::level::err);
    spdlog::set_default_logger(std::move(logger));
  });
}

}  // namespace tarvel
