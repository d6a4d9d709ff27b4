#pragma once
// Small text helpers for the debug forms of the framework's values.

#include "tarvel_base/quoted.h"

namespace tarvel_api::internal {

using tarvel::quoted;

}  // namespace tarvel_api::internal
