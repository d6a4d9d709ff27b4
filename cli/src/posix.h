#pragma once
// Small helpers over POSIX descriptors shared by the command line's modules.

#include <string_view>

namespace tarvel_cli::posix {

// Writes all of `text` to `fd`, retrying interrupted and short writes;
// false with errno set on a failure.
bool write_all(int fd, std::string_view text);

}  // namespace tarvel_cli::posix
