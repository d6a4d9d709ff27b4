#pragma once
// Protocol-buffer forms of an optional hash and of a semantic version.

#include <optional>
#include <string>

#include "tarvel/helpers/semver.h"
#include "tarvel_crypto/proto.h"
#include "tarvel_proto/convert.h"

namespace tarvel::pb_optional_hash {

// No hash is a present Hash message with empty `data`.
pb::tarvel::crypto::Hash to_pb(const std::optional<tarvel_crypto::Hash>& hash);
// Empty `data` is no hash; any other length goes through the Hash
// conversion ("Wrong Hash size").
tarvel_proto::ConvertResult<std::optional<tarvel_crypto::Hash>> from_pb(pb::tarvel::crypto::Hash message);

}  // namespace tarvel::pb_optional_hash

namespace tarvel::pb_version {

// The version's text form.
std::string to_pb(const Version& version);
// The parsed version, or the parser's error.
tarvel_proto::ConvertResult<Version> from_pb(std::string text);

}  // namespace tarvel::pb_version
