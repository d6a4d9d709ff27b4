/*
 * Round-trips a small record through its protobuf message with to_bytes and from_bytes. Decoding
 * runs in two stages, wire bytes to PbNote and then Note::from_pb, and the test makes each stage
 * fail once.
 */
#include <gtest/gtest.h>

#include <string>

#include "tarvel_merkledb/record_values.h"

namespace tarvel_merkledb {
namespace {

// A small message and a record over it, with a conversion that can fail.
struct PbNote {
  std::uint32_t number = 0;
  std::string text{};
  tarvel_proto::UnknownFields unknown_fields{};
  static const tarvel_proto::MessageInfo& pb_info() {
    static const auto info = tarvel_proto::make_message<PbNote>(
        "tarvel.test.Note", {tarvel_proto::field<&PbNote::number>(1, "number"),
                             tarvel_proto::field<&PbNote::text>(2, "text")});
    return info;
  }
};

struct ConvertError {
  std::string text;
  const std::string& message() const { return text; }
};

struct Note {
  std::uint32_t number = 0;
  std::string text;
  bool operator==(const Note&) const = default;

  PbNote to_pb() const { return PbNote{number, text, {}}; }
  static std::expected<Note, ConvertError> from_pb(PbNote pb) {
    if (pb.number == 0) return std::unexpected(ConvertError{"number must not be zero"});
    return Note{pb.number, std::move(pb.text)};
  }
};

static_assert(BinaryValue<Note>);

TEST(RecordValues, RoundTripAndErrors) {
  const Note note{150, "hi"};
  const Bytes bytes = to_bytes(note);
  // 0x08 is field 1 as a varint, 150 becomes 0x96 0x01, 0x12 is field 2 with a length, then 2 and
  // the text.
  EXPECT_EQ(bytes, (Bytes{0x08, 0x96, 0x01, 0x12, 0x02, 'h', 'i'}));
  EXPECT_EQ(from_bytes<Note>(bytes).value(), note);
  // Empty input parses as a message with default fields, so number is 0 and from_pb gives the
  // error.
  EXPECT_EQ(from_bytes<Note>(Bytes{}).error().message(), "number must not be zero");
  // A tag without its value fails before from_pb runs.
  EXPECT_FALSE(from_bytes<Note>(Bytes{0x08}).has_value());
  EXPECT_EQ(detail::short_type_name("tarvel.test.Note"), "Note");
}

}  // namespace
}  // namespace tarvel_merkledb
