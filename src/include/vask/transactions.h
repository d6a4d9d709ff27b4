#pragma once
// The registry's configuration record and the service errors of its
// transactions.
//
// `Config` is the registry instance's constructor argument, the value the
// supervisor installs through `Configure`, and what the "config" entry
// holds. The service errors are execution errors of kind service with an
// empty description; their codes are stored with each failed call on the
// ledger and never change.

#include <cstdint>
#include <string_view>
#include <vector>

#include "tarvel/runtime/error.h"
#include "tarvel_crypto/crypto.h"
#include "tarvel_merkledb/record_values.h"
#include "tarvel_proto/convert.h"
#include "vask/proto/service.h"

namespace vask {

using tarvel_proto::ConvertResult;

// The registry's administrators: they may upload, read and download
// everything, and alone may remove users and set their privileges.
struct Config {
  std::vector<tarvel_crypto::PublicKey> admins{};

  // `time_service_name` stays empty; each administrator in list order.
  pb::vask::Config to_pb() const;
  // Each administrator in order ("Wrong PublicKey size" for the first bad
  // one); `time_service_name` is ignored.
  static ConvertResult<Config> from_pb(pb::vask::Config message);

  bool operator==(const Config&) const = default;
};

enum class Error : std::uint8_t {
  DocumentAlreadyExists = 3,
  UserAlreadyExists = 4,
  NotAdmin = 5,
  SignerNotNewUser = 6,
  UserDoesNotExist = 7,
  NoUploadPrivilege = 8,
  // An upload whose `author` is not the key that signs it.
  SignerNotAuthor = 9,
};

// The empty text: the codes alone describe these errors.
inline std::string_view to_string(Error) { return {}; }
inline tarvel::ErrorKind execution_fail_kind(Error error) {
  return tarvel::ErrorKind::service(static_cast<std::uint8_t>(error));
}

}  // namespace vask
