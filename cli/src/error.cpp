/*
 * Holds an error as a list of lines, outermost context first and root cause last, plus the
 * system's code where there is one. Each context call inserts at the front, so debug_string prints
 * the newest line, then the older ones beneath it.
 */
#include "tarvel_cli/error.h"

#include <cerrno>
#include <utility>

namespace tarvel_cli {

Error::Error(std::string cause) { lines_.push_back(std::move(cause)); }

Error Error::os(std::error_code code) {
  Error error(code.message());
  error.code_ = code;
  return error;
}

// Call it right after the failure, before another call can overwrite errno.
Error Error::last_os() { return os(std::error_code(errno, std::system_category())); }

Error&& Error::context(std::string line) && {
  lines_.insert(lines_.begin(), std::move(line));
  return std::move(*this);
}

Error& Error::context(std::string line) & {
  lines_.insert(lines_.begin(), std::move(line));
  return *this;
}

std::string Error::debug_string() const {
  std::string out = lines_.front();
  if (lines_.size() > 1) {
    out += "\n\nCaused by:";
    for (std::size_t i = 1; i < lines_.size(); ++i) {
      out += "\n    ";
      out += lines_[i];
    }
  }
  return out;
}

}  // namespace tarvel_cli
