#pragma once
// Test-only: one message of any type behind one value, so that a table of
// cases can hold messages of many types and check each the same way.

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "tarvel_proto/message.h"

namespace tarvel_proto_testing {

// A message's full protobuf name, its bytes, its text, and a decoder that
// reads input as the message's type and writes it again.
struct AnyMessage {
  using Bytes = std::vector<std::uint8_t>;

  std::string type;
  std::function<Bytes()> encode;
  std::function<std::string()> text;
  std::function<std::expected<Bytes, tarvel_proto::DecodeError>(const Bytes&)> reencode;
};

template <tarvel_proto::Message M>
AnyMessage any_message(M m) {
  using Bytes = AnyMessage::Bytes;
  AnyMessage a;
  a.type = std::string(tarvel_proto::full_name<M>());
  a.encode = [m] { return tarvel_proto::encode(m).value(); };
  a.text = [m] { return tarvel_proto::debug_text(m); };
  a.reencode = [](const Bytes& in) -> std::expected<Bytes, tarvel_proto::DecodeError> {
    auto d = tarvel_proto::decode<M>(in);
    if (!d) return std::unexpected(d.error());
    return tarvel_proto::encode(*d).value();
  };
  return a;
}

}  // namespace tarvel_proto_testing
