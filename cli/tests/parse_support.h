#pragma once
// Parsing a command's words as the program's parser does, through the
// command's own `add_options` and `from_args`.

#include <algorithm>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

namespace tarvel_cli_testing {

template <typename Command>
struct Parsed {
  CLI::App app;
  typename Command::Args args;
  Parsed() { Command::add_options(app, args); }
  // The parser's message, or "" when the words parse.
  std::string parse(std::vector<std::string> words) {
    std::reverse(words.begin(), words.end());
    try {
      app.parse(words);
      return {};
    } catch (const CLI::ParseError& e) {
      return e.what();
    }
  }
  // What the parser answers to `words` when it asks for help or the
  // version: the text the program prints.
  std::string answer(std::vector<std::string> words) {
    std::reverse(words.begin(), words.end());
    try {
      app.parse(words);
      return "<parsed>";
    } catch (const CLI::CallForHelp&) {
      return app.help();
    } catch (const CLI::CallForVersion& e) {
      return e.what();
    } catch (const CLI::ParseError& e) {
      return std::string("<error> ") + e.what();
    }
  }
  // Parses `words` and builds the command; the words must parse.
  Command command(std::vector<std::string> words) {
    const std::string message = parse(std::move(words));
    if (!message.empty()) throw std::runtime_error("words rejected: " + message);
    return Command::from_args(std::move(args));
  }
};

}  // namespace tarvel_cli_testing
