/*
 * Turns a finished command's outcome into the sentence shown to the operator, and gives the
 * commands their common help flags and options. One formatter object is shared by the help
 * functions: the help flags install it, the option helpers store long texts in it, and "--help"
 * switches it to show them. The help flags must therefore be set up on an app before its options.
 * The option helpers fill the caller's slots from inside the parser's validators, so each slot
 * must outlive the parse.
 */
#include "tarvel_cli/command.h"

#include <map>
#include <memory>
#include <utility>

#include <CLI/CLI.hpp>
#include <sodium.h>

#include "tarvel_records/utf8.h"

namespace tarvel_cli {
namespace {

// CLI11's formatter, showing an option's long help text in long mode.
class HelpFormatter : public CLI::Formatter {
 public:
  std::string make_option_desc(const CLI::Option* option) const override {
    // An option without a long text keeps its short description in long mode too.
    if (long_mode) {
      auto text = long_texts.find(option);
      if (text != long_texts.end()) return text->second;
    }
    return CLI::Formatter::make_option_desc(option);
  }

  bool long_mode = false;
  std::map<const CLI::Option*, std::string> long_texts;
};

// A path need not be valid UTF-8, so it is decoded lossily: the result is for messages and must
// not be used to open the file.
std::string shown(const std::filesystem::path& path) { return tarvel_records::utf8::decode_lossy(path.native()); }

}  // namespace

// The visitor needs an overload for each outcome type, so a new alternative without one stops the
// build.
std::optional<std::string> outcome_summary(const CommandOutcome& outcome) {
  struct Visitor {
    std::optional<std::string> operator()(const TemplateWritten& done) const {
      return "Wrote the network template " + shown(done.common_config_path);
    }
    // Joining keeps an absolute key path whole: "out/pub.toml" with "master.key.toml" gives
    // "out/master.key.toml", but with "/keys/master.key.toml" it gives "/keys/master.key.toml".
    std::optional<std::string> operator()(const ConfigsWritten& done) const {
      // A relative key path is relative to the output directory, where the
      // public configuration is.
      const auto key = done.public_config_path.parent_path() / done.master_key_path;
      return "Wrote the public configuration " + shown(done.public_config_path) +
             " (to share with the other validators), the secret configuration " +
             shown(done.private_config_path) + " and the master key " + shown(key) + " (to keep on this machine)";
    }
    std::optional<std::string> operator()(const NodeConfigWritten& done) const {
      return "Wrote the node configuration " + shown(done.output_config_path);
    }
    std::optional<std::string> operator()(const ReadyToRun&) const { return std::nullopt; }
    std::optional<std::string> operator()(const MaintenanceDone& done) const {
      // Any action other than a restart gets the cache text below, so a new action needs its own
      // branch here.
      if (const auto* restart = std::get_if<RestartMigration>(&done.action)) {
        return "Restarted the migration of service " + restart->service_name + " in the database " +
               shown(done.db_path);
      }
      return "Cleared the consensus messages cache in the database " + shown(done.db_path);
    }
  };
  return std::visit(Visitor{}, outcome);
}

void use_help_flags(CLI::App& app) {
  auto formatter = std::make_shared<HelpFormatter>();
  app.formatter(formatter);
  // Replaces CLI11's default "-h,--help" flag, which frees the name "--help" for the separate flag
  // added next; otherwise adding it would throw as a duplicate.
  app.set_help_flag("-h", "Print help (see more with '--help')");
  app.add_flag_callback(
         "--help",
         [formatter] {
           // Set before the throw, because the help text is rendered only once the exception has
           // left the parser.
           formatter->long_mode = true;
           throw CLI::CallForHelp();
         },
         "Print help")
      ->trigger_on_parse();
}

void set_long_help(CLI::App& app, const CLI::Option* option, std::string text) {
  auto formatter = std::dynamic_pointer_cast<HelpFormatter>(app.get_formatter());
  // Without the formatter from `use_help_flags` the text is silently dropped and the option keeps
  // its short help.
  if (formatter) formatter->long_texts[option] = std::move(text);
}

CLI::Option* add_socket_address_option(CLI::App& app, const std::string& name,
                                       std::optional<tarvel_async::SocketAddress>& slot, const std::string& help) {
  return app
      .add_option(name, help)
      ->check(CLI::Validator(
          [&slot](std::string& text) -> std::string {
            // The option is bound to no variable, so this check is what stores the value. An
            // option not given leaves the slot as it was; an empty returned string means the text
            // was accepted.
            auto parsed = tarvel_async::SocketAddress::parse(text);
            if (!parsed) return "invalid IP address syntax";
            slot = std::move(*parsed);
            return {};
          },
          "SOCKET_ADDRESS"))
      ->take_last()
      ->expected(1);
}

void add_api_address_options(CLI::App& app, std::optional<tarvel_async::SocketAddress>& public_api,
                             std::optional<tarvel_async::SocketAddress>& private_api) {
  set_long_help(app,
                add_socket_address_option(app, "--public-api-address", public_api, "Listen address for node public API"),
                "Listen address for node public API.\n\nPublic API is used mainly for sending API requests to user "
                "services.");
  set_long_help(
      app, add_socket_address_option(app, "--private-api-address", private_api, "Listen address for node private API"),
      "Listen address for node private API.\n\nPrivate API is used by node administrators for node monitoring and "
      "control.");
}

CLI::Option* add_passphrase_option(CLI::App& app, std::optional<PassInputMethod>& slot) {
  // The value is read, and the parser's copy wiped, as it is checked (a
  // transform, which CLI11 hands the stored value itself).
  auto* option = app.add_option("--master-key-pass", "Passphrase entry method for master key")
                     ->transform(CLI::Validator(
                         [&slot](std::string& text) -> std::string {
                           auto method = PassInputMethod::from_str(text);
                           // Wiped after parsing, which needs the text, but before the error
                           // return, so a rejected value is erased as well. The method keeps its
                           // passphrase in its own buffer, which this does not touch.
                           sodium_memzero(text.data(), text.size());
                           if (!method) return method.error();
                           slot = std::move(*method);
                           return {};
                         },
                         "METHOD"))
                     ->take_last()
                     ->expected(1);
  set_long_help(app, option, std::string(PASSPHRASE_OPTION_HELP));
  return option;
}

}  // namespace tarvel_cli
