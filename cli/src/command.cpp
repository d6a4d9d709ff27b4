#include "tarvel_cli/command.h"

#include <map>
#include <memory>
#include <utility>

#include <CLI/CLI.hpp>

namespace tarvel_cli {
namespace {

// CLI11's formatter, showing an option's long help text in long mode.
class HelpFormatter : public CLI::Formatter {
 public:
  std::string make_option_desc(const CLI::Option* option) const override {
    if (long_mode) {
      auto text = long_texts.find(option);
      if (text != long_texts.end()) return text->second;
    }
    return CLI::Formatter::make_option_desc(option);
  }

  bool long_mode = false;
  std::map<const CLI::Option*, std::string> long_texts;
};

}  // namespace

void use_help_flags(CLI::App& app) {
  auto formatter = std::make_shared<HelpFormatter>();
  app.formatter(formatter);
  app.set_help_flag("-h", "Print help (see more with '--help')");
  app.add_flag_callback(
         "--help",
         [formatter] {
           formatter->long_mode = true;
           throw CLI::CallForHelp();
         },
         "Print help")
      ->trigger_on_parse();
}

void set_long_help(CLI::App& app, const CLI::Option* option, std::string text) {
  auto formatter = std::dynamic_pointer_cast<HelpFormatter>(app.get_formatter());
  if (formatter) formatter->long_texts[option] = std::move(text);
}

}  // namespace tarvel_cli
