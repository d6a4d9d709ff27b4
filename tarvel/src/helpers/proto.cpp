#include "tarvel/helpers/proto.h"

namespace tarvel::pb_optional_hash {

pb::tarvel::crypto::Hash to_pb(const std::optional<tarvel_crypto::Hash>& hash) {
  if (!hash) return {};
  return tarvel_proto::to_pb(*hash);
}

tarvel_proto::ConvertResult<std::optional<tarvel_crypto::Hash>> from_pb(pb::tarvel::crypto::Hash message) {
  if (message.data.empty()) return std::optional<tarvel_crypto::Hash>{};
  auto hash = tarvel_proto::from_pb<tarvel_crypto::Hash>(std::move(message));
  if (!hash) return std::unexpected(hash.error());
  return std::optional<tarvel_crypto::Hash>{*hash};
}

}  // namespace tarvel::pb_optional_hash

namespace tarvel::pb_version {

std::string to_pb(const Version& version) { return version.to_string(); }

tarvel_proto::ConvertResult<Version> from_pb(std::string text) {
  auto v = Version::parse(text);
  if (!v) return std::unexpected(tarvel_proto::ConvertError(v.error().message()));
  return std::move(*v);
}

}  // namespace tarvel::pb_version
