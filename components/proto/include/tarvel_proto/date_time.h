#pragma once
// `DateTime`: a UTC instant with nanosecond precision over a range far wider
// than `std::chrono` holds (years -262144 to 262143 come in from the wire),
// with conversion to and from proleptic Gregorian calendar dates, and its
// protocol-buffer form "google.protobuf.Timestamp".

#include <compare>
#include <cstdint>

#include "tarvel_proto/convert.h"
#include "tarvel_proto/well_known.h"

namespace tarvel_proto {

// A day of the proleptic Gregorian calendar (year 0 is 1 BC).
struct CivilDate {
  std::int64_t year = 1970;
  unsigned month = 1;  // 1 to 12
  unsigned day = 1;    // 1 to 31

  bool operator==(const CivilDate&) const = default;
};

// Days since 1970-01-01 of a valid calendar date.
std::int64_t days_from_civil(const CivilDate& date);
// The calendar date `days` days after 1970-01-01 (negative: before).
CivilDate civil_from_days(std::int64_t days);

struct DateTime {
  // Whole seconds since 1970-01-01T00:00:00Z, rounded towards minus infinity.
  std::int64_t seconds = 0;
  // Nanoseconds within that second: below 10^9, or up to 2*10^9 - 1 inside a
  // leap second.
  std::uint32_t nanos = 0;

  // The instant at the given date and time of day (UTC).
  static DateTime from_civil(const CivilDate& date, unsigned hour = 0, unsigned minute = 0, unsigned second = 0,
                             std::uint32_t nanos = 0);
  // The instant `nanos` nanoseconds after the epoch (negative: before).
  static DateTime from_unix_nanos(std::int64_t nanos);

  CivilDate date() const;
  // Seconds since the start of the day, 0 to 86399.
  std::uint32_t second_of_day() const;

  auto operator<=>(const DateTime&) const = default;
};

template <>
struct ProtobufConvert<DateTime> {
  using Message = pb::google::protobuf::Timestamp;
  static Message to_pb(const DateTime& value);
  // Fails with "Failed to convert timestamp from bytes" when the day lies
  // outside years -262144 to 262143 or `nanos` (read as unsigned) is 2*10^9
  // or more.
  static ConvertResult<DateTime> from_pb(Message message);
};

}  // namespace tarvel_proto
