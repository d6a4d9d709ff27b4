#include <iostream>

#include <CLI/CLI.hpp>

#include "tarvel/guard.h"
#include "tarvel/log.h"
#include "tarvel_crypto/init.h"

int main(int argc, char** argv) {
  tarvel::install_terminate_handler();
  return tarvel::run_guarded([&]() -> int {
    tarvel_crypto::init();
    tarvel::init_default_logger();

    CLI::App app{"Vask backend", "vask"};
    app.require_subcommand(0, 1);
    CLI11_PARSE(app, argc, argv);
    if (app.get_subcommands().empty()) {
      std::cout << app.help();
    }
    return 0;
  });
}
