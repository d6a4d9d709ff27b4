#pragma once
// Protocol-buffer forms of an optional hash and of a semantic version.

#include <optional>
#include <string>

#include "tarvel/helpers/semver.h"
#include "tarvel_crypto/proto.h"
#include "tarvel_proto/convert.h"

namespace tarvel_proto {

template <>
struct ProtobufConvert<std::optional<tarvel_crypto::Hash>> {
  using Message = pb::tarvel::crypto::Hash;
  // No hash is a present Hash message with empty `data`.
  static Message to_pb(const std::optional<tarvel_crypto::Hash>& hash);
  // Empty `data` is no hash; any other length goes through the Hash
  // conversion ("Wrong Hash size").
  static ConvertResult<std::optional<tarvel_crypto::Hash>> from_pb(Message message);
};

template <>
struct ProtobufConvert<tarvel::Version> {
  using Message = std::string;
  // The version's text form.
  static Message to_pb(const tarvel::Version& version);
  // The parsed version, or the parser's error.
  static ConvertResult<tarvel::Version> from_pb(Message text);
};

}  // namespace tarvel_proto
