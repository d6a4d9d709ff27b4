#pragma once
// What the explorer service's tests share: the recorded submission vector
// and a comparable form of an answer.

#include <cstdint>
#include <ostream>
#include <string>

#include "tarvel_explorer_testing/ledger.h"

namespace tarvel_explorer_service_test {

// The signed transaction calling instance 2, method 0, without arguments,
// signed with the key pair of the seed of 32 bytes 01, and its hash.
inline const std::string kT2 =
    "0a060a040a02080212220a208a88e3dd7409f195fd52db2d3cba5d72ca6709bf1d94121bf3748801b40f6f5c1a420a4029983a42120ae47cf8"
    "6c62336f555c9e8d2f6462ef909be2210aac3dc58404fc024aac9038222e24e16df8948ee3204ec462e0605726724da96506c0082fec0f";
inline const std::string kT2Hash = "38ab17ae6e431c5a6f0b1e877eda7f609bc919f27f872a9ccbc4032e10d92e1a";

// Method `method` of instance `id` without arguments, signed as kT2 is.
inline tarvel_explorer_test::Tx signed_call(tarvel::InstanceId id, std::uint32_t method) {
  const auto keys = tarvel_explorer_test::keypair(1);
  return tarvel_explorer_test::Tx::from_value(tarvel::AnyTx{{id, method}, {}}, keys.public_key(), keys.secret_key());
}

// The status, title and detail of a failed answer; the JSON body of a
// successful one as its detail.
struct Answer {
  unsigned status = 200;
  std::string title;
  std::string detail;
  bool operator==(const Answer&) const = default;
};
inline std::ostream& operator<<(std::ostream& out, const Answer& a) {
  return out << a.status << " " << a.title << " | " << a.detail;
}

}  // namespace tarvel_explorer_service_test
