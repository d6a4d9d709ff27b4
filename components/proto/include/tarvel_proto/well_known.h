#pragma once
// The well-known messages "google.protobuf.Timestamp" and
// "google.protobuf.Empty".

#include <cstdint>

#include "tarvel_proto/message.h"

namespace pb::google::protobuf {

// An instant: seconds since 1970-01-01T00:00:00Z and nanoseconds.
struct Timestamp {
  std::int64_t seconds = 0;
  std::int32_t nanos = 0;
  tarvel_proto::UnknownFields unknown_fields{};

  bool operator==(const Timestamp&) const = default;
  static const tarvel_proto::MessageInfo& pb_info();
};

// A message without fields: a marker.
struct Empty {
  tarvel_proto::UnknownFields unknown_fields{};

  bool operator==(const Empty&) const = default;
  static const tarvel_proto::MessageInfo& pb_info();
};

}  // namespace pb::google::protobuf
