#include "aggregation.h"

#include "tarvel_merkledb/db.h"

namespace tarvel_merkledb::detail {

void update_state_aggregators(Fork& fork) {
  // Aggregation is filled in once the merkelised map exists.
  fork.patch().changed_aggregated.clear();
  fork.patch().removed_aggregated.clear();
}

}  // namespace tarvel_merkledb::detail
