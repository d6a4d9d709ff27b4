#pragma once
// The process-wide logger.
//
// One spdlog logger writes to standard error; until something configures it
// (the node's start-up reads the level filter from the environment) it logs
// errors only. Components log through spdlog's default logger, from any thread.

namespace tarvel {

// Installs the default logger on standard error at error level, once. Later
// calls do nothing.
void init_default_logger();

}  // namespace tarvel
