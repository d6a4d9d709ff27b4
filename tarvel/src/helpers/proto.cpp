#include "tarvel/helpers/proto.h"

namespace tarvel_proto {

using OptionalHash = ProtobufConvert<std::optional<tarvel_crypto::Hash>>;

OptionalHash::Message OptionalHash::to_pb(const std::optional<tarvel_crypto::Hash>& hash) {
  if (!hash) return {};
  return tarvel_proto::to_pb(*hash);
}

ConvertResult<std::optional<tarvel_crypto::Hash>> OptionalHash::from_pb(Message message) {
  if (message.data.empty()) return std::optional<tarvel_crypto::Hash>{};
  auto hash = tarvel_proto::from_pb<tarvel_crypto::Hash>(std::move(message));
  if (!hash) return std::unexpected(hash.error());
  return std::optional<tarvel_crypto::Hash>{*hash};
}

std::string ProtobufConvert<tarvel::Version>::to_pb(const tarvel::Version& version) { return version.to_string(); }

ConvertResult<tarvel::Version> ProtobufConvert<tarvel::Version>::from_pb(std::string text) {
  auto v = tarvel::Version::parse(text);
  if (!v) return std::unexpected(ConvertError(v.error().message()));
  return std::move(*v);
}

}  // namespace tarvel_proto
