#pragma once
// Test-only: tables of message cases and the checks every message test runs
// over them: the bytes written, what reading then writing again gives, the
// errors of bad input, and protoc's agreement. The checks report through
// GoogleTest; a failed precondition ends the check of the whole table.

#include <gtest/gtest.h>

#include <functional>
#include <span>
#include <string>
#include <vector>

#include "tarvel_proto_testing/any_message.h"
#include "tarvel_proto_testing/protoc.h"
#include "tarvel_testing/hex.h"

namespace tarvel_proto_testing {

// A message and the bytes it must be written as (hex).
struct EncodeCase {
  const char* name;
  AnyMessage message;
  const char* bytes;
};

// Input read as the message's type and the bytes it is written again as.
struct ReadCase {
  const char* name;
  AnyMessage type;
  const char* input;
  const char* written;
};

// Input read as the message's type and the kind of error it must give.
struct DecodeErrorCase {
  const char* name;
  AnyMessage type;
  const char* input;
  tarvel_proto::DecodeErrorKind kind;
};

// Each message is written as its bytes and reads back to the same bytes.
inline void expect_writes(std::span<const EncodeCase> cases) {
  using tarvel_testing::hex;
  using tarvel_testing::to_hex;
  for (const auto& c : cases) {
    const AnyMessage::Bytes bytes = c.message.encode();
    EXPECT_EQ(to_hex(bytes), to_hex(hex(c.bytes))) << c.name;
    auto again = c.message.reencode(bytes);
    ASSERT_TRUE(again.has_value()) << c.name;
    EXPECT_EQ(to_hex(*again), to_hex(bytes)) << c.name;
  }
}

inline void expect_reads(std::span<const ReadCase> cases) {
  using tarvel_testing::hex;
  using tarvel_testing::to_hex;
  for (const auto& c : cases) {
    auto out = c.type.reencode(hex(c.input));
    ASSERT_TRUE(out.has_value()) << c.name << ": " << out.error().message();
    EXPECT_EQ(to_hex(*out), to_hex(hex(c.written))) << c.name;
  }
}

inline void expect_decode_errors(std::span<const DecodeErrorCase> cases) {
  for (const auto& c : cases) {
    auto r = c.type.reencode(tarvel_testing::hex(c.input));
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind, c.kind) << c.name;
  }
}

// protoc reads each message's bytes to the message's text and writes that
// text to the same bytes; `file_of` names the file under `roots` that
// defines a message type.
inline void expect_protoc_agrees(const std::vector<std::string>& roots, std::span<const EncodeCase> cases,
                                 const std::function<std::string(const std::string&)>& file_of) {
  using tarvel_testing::to_hex;
  for (const auto& c : cases) {
    const ProtocSetup setup{roots, file_of(c.message.type)};
    const AnyMessage::Bytes ours = c.message.encode();
    const std::string text = c.message.text();
    auto decoded = protoc_decode(setup, c.message.type, ours);
    ASSERT_TRUE(decoded.has_value()) << c.name << ": " << decoded.error();
    EXPECT_EQ(*decoded, text) << c.name;
    auto encoded = protoc_encode(setup, c.message.type, text);
    ASSERT_TRUE(encoded.has_value()) << c.name << ": " << encoded.error();
    EXPECT_EQ(to_hex(*encoded), to_hex(ours)) << c.name;
  }
}

}  // namespace tarvel_proto_testing
