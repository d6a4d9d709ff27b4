#pragma once
// The node's user-agent text: the framework and compiler versions, then a
// description of the host's operating system.

#include <optional>
#include <string>
#include <string_view>

#include "tarvel/helpers/semver.h"

namespace tarvel {

// The framework version, a slash, the compiler version and a line feed.
inline constexpr std::string_view USER_AGENT = "1.0.0/12.2.0\n";

// `USER_AGENT`, "/", then `os_info()`; computed anew on each call.
std::string user_agent();

// The host's system or distribution name, then " " + version,
// " (" + edition + ")" and " (" + codename + ")" when known, then
// " [" + word size + "]" ("64-bit", "32-bit" or "unknown bitness").
std::string os_info();

// The first and second parts of `USER_AGENT` as versions.
std::optional<Version> tarvel_version();
std::optional<Version> compiler_version();

}  // namespace tarvel
