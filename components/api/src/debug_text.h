#pragma once
// Small text helpers for the debug forms of the framework's values.

#include <string>
#include <string_view>

namespace tarvel_api::internal {

// `text` in double quotes, with quotes, backslashes and control bytes escaped.
std::string quoted(std::string_view text);

}  // namespace tarvel_api::internal
