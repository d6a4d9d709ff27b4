#pragma once
// The command line's error: a cause (an operating-system error, a decoding
// or reading error, a fixed text) under context lines that say what was
// being done, outermost first. Commands return it; the program prints its
// debug text after "Error: ". Plain value; any thread.

#include <string>
#include <system_error>
#include <vector>

namespace tarvel_cli {

class Error {
 public:
  // An error whose cause is the fixed text `cause`.
  explicit Error(std::string cause);
  // An operating-system error, its cause the system's text for `code`.
  static Error os(std::error_code code);
  // The OS error of the last failed call (errno).
  static Error last_os();

  // Puts `line` above the current lines (it becomes the top line).
  Error&& context(std::string line) &&;
  Error& context(std::string line) &;

  // The outermost line: the last context added, or the cause.
  const std::string& top_line() const { return lines_.front(); }
  // Every line, outermost first, the cause last.
  const std::vector<std::string>& lines() const { return lines_; }
  const std::string& cause() const { return lines_.back(); }
  // The OS error code of the cause, or none.
  const std::error_code& os_code() const { return code_; }
  // The top line, then "Caused by:" and each deeper line on its own line.
  std::string debug_string() const;

 private:
  std::vector<std::string> lines_;
  std::error_code code_;
};

}  // namespace tarvel_cli
