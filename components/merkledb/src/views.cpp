/*
 * Turns a write refused by a read-only view, or a value error, into a panic.
 */
#include "tarvel_merkledb/views.h"

namespace tarvel_merkledb::detail {

void readonly_view_stop() { tarvel::panic(kReadonlyViewMessage); }

void value_decode_stop(std::string_view what, const ValueError& error) {
  tarvel::panic(std::string(what) + ": " + error.message());
}

}  // namespace tarvel_merkledb::detail
