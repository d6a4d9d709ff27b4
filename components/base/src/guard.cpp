/*
 * Logs the exception in flight, if there is one, through spdlog's default logger, then flushes and
 * aborts. The terminate handler ends in the same routine, so both ways out leave the same kind of
 * record.
 */
#include "tarvel_base/guard.h"

#include <cstdlib>
#include <exception>

#include <spdlog/spdlog.h>

#include "tarvel_base/log.h"

namespace tarvel {

void die_with_current_exception() noexcept {
  init_default_logger();
  if (auto current = std::current_exception()) {
    try {
      // Rethrown because an `exception_ptr` gives no access to the exception's text.
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      spdlog::error("{}", e.what());
    } catch (...) {
      spdlog::error("unknown exception");
    }
  } else {
    spdlog::error("terminate called without an exception");
  }
  spdlog::default_logger()->flush();
  std::abort();
}

void install_terminate_handler() {
  init_default_logger();
  std::set_terminate([] { die_with_current_exception(); });
}

}  // namespace tarvel
