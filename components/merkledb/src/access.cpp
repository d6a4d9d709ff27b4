/*
 * Turns an access error into a panic carrying its full message.
 */
#include "tarvel_merkledb/access.h"

namespace tarvel_merkledb::detail {

void access_error_stop(const AccessError& error) { tarvel::panic("MerkleDB error: " + error.message()); }

}  // namespace tarvel_merkledb::detail
