// One target's defaults for the driver, compiled into each fuzz program with
// the values its build gives.

#include <cstddef>

namespace tarvel_fuzz::config {
extern const char* const corpus;
extern const char* const dictionary;
extern const std::size_t max_len;

const char* const corpus = TARVEL_FUZZ_CORPUS;
const char* const dictionary = TARVEL_FUZZ_DICTIONARY;
const std::size_t max_len = TARVEL_FUZZ_MAX_LEN;
}  // namespace tarvel_fuzz::config
