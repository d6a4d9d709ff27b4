/*
 * Copies the text into the thrown `Panic`, so the caller's view need not outlive the call.
 */
#include "tarvel_base/panic.h"

namespace tarvel {

void panic(std::string_view message) { throw Panic(std::string(message)); }

}  // namespace tarvel
