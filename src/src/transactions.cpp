/*
 * Converts the configuration between its C++ type and its protobuf message, carrying over the
 * administrator keys alone, in order; from_pb stops at the first bad key, so no partial list is
 * returned.
 */
#include "vask/transactions.h"

#include <utility>

#include "tarvel_crypto/proto.h"

namespace vask {

pb::vask::Config Config::to_pb() const {
  pb::vask::Config m;
  m.admins.reserve(admins.size());
  for (const auto& key : admins) m.admins.push_back(tarvel_proto::to_pb(key));
  return m;
}

ConvertResult<Config> Config::from_pb(pb::vask::Config message) {
  Config config;
  config.admins.reserve(message.admins.size());
  for (auto& key : message.admins) {
    auto admin = tarvel_proto::from_pb<tarvel_crypto::PublicKey>(std::move(key));
    if (!admin) return std::unexpected(std::move(admin.error()));
    config.admins.push_back(*admin);
  }
  return config;
}

}  // namespace vask
