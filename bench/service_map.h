#pragma once
// The benchmarks' test service map: a `ProofMapIndex` of 8-byte keys and
// values at "map" in the service's data, and its growing before the runs.

#include <cstdint>
#include <string>
#include <utility>

#include "tarvel_merkledb/access/extensions.h"

namespace tarvel_bench {

template <typename A>
auto service_map(A access) {
  namespace mdb = tarvel_merkledb;
  return mdb::get_proof_map<std::uint64_t, std::uint64_t>(std::move(access), mdb::IndexAddress("map"));
}

// Puts keys 0 .. `count` - 1 (each its own value) into the map of the service
// named `service`, merging every 10,000 puts so that no one patch grows large.
inline void grow_service_map(tarvel_merkledb::Database& db, const std::string& service, std::uint64_t count) {
  namespace mdb = tarvel_merkledb;
  for (std::uint64_t start = 0; start < count; start += 10'000) {
    auto grow = db.fork();
    {
      auto map = service_map(mdb::Prefixed<mdb::Fork*>(service, &grow));
      for (std::uint64_t k = start; k < start + 10'000 && k < count; ++k) map.put(k, k);
    }
    (void)db.merge(std::move(grow).into_patch());
  }
}

}  // namespace tarvel_bench
