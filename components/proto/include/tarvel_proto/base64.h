#pragma once
// `ProtobufBase64`: byte strings inside JSON bodies as base64 text.
//
// Written in the standard alphabet without "=" padding; read leniently: one
// or two final "=" may be dropped, and text that holds "-" or "_" is read in
// the URL-safe alphabet.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "tarvel_records/records.h"

namespace tarvel_proto {

struct ProtobufBase64 {
  std::vector<std::uint8_t> bytes{};

  bool operator==(const ProtobufBase64&) const = default;

  // Standard alphabet, no padding.
  static std::string encode(std::span<const std::uint8_t> bytes);
  // The bytes, or the decoder's message.
  static std::expected<std::vector<std::uint8_t>, std::string> decode(std::string_view text);
};

// JSON reading: a string only, decoded by `ProtobufBase64::decode`; a failure
// is a custom error with the decoder's message, any other value an invalid
// type expecting "base64-encoded byte array".
tarvel_records::Result<ProtobufBase64> read_value(const tarvel_records::Node& node,
                                                  std::type_identity<ProtobufBase64>);

}  // namespace tarvel_proto
