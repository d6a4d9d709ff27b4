#pragma once
// Reading back what a command wrote: a file's text as the configuration
// reader loads it, and a path's own permission bits.

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "tarvel_cli/io.h"

namespace tarvel_cli_testing {

// The file's text, or "<error> " and the reader's message.
inline std::string read_file(const std::filesystem::path& path) {
  auto text = tarvel_cli::read_config_text(path);
  return text ? *text : "<error> " + text.error().debug_string();
}

// The permission bits of `path` itself (a link is not followed).
inline unsigned mode_of(const std::filesystem::path& path) {
  struct stat st{};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

}  // namespace tarvel_cli_testing
