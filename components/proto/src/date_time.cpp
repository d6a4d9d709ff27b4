/*
 * Converts between calendar dates, Unix seconds with a nanosecond part, and the protobuf timestamp
 * message. Everything passes through a day count relative to 1970-01-01, and floor division keeps
 * times before that day on the right date with a non-negative remainder.
 */
#include "tarvel_proto/date_time.h"

namespace tarvel_proto {
namespace {

constexpr std::int64_t kSecondsPerDay = 86400;
// The instants a timestamp may name: from -262145-12-31T00:00:00 (the day
// before year -262144 begins; peers accept it, so it stays) to
// 262143-12-31T23:59:59.
constexpr std::int64_t kMinSeconds = -8334632937600;
constexpr std::int64_t kMaxSeconds = 8210298412799;

// Rounds toward negative infinity, where plain division truncates toward zero: floor_div(-1,
// 86400) is -1, not 0.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

}  // namespace

// Days from civil and back, by eras of 400 years (146097 days).
std::int64_t days_from_civil(const CivilDate& date) {
  // Years start in March here, so a leap day falls at the year's end; 1970-01-01 counts in year
  // 1969, giving era 4, yoe 369, doy 306 and a result of 0.
  const std::int64_t y = date.year - (date.month <= 2 ? 1 : 0);
  const std::int64_t era = floor_div(y, 400);
  const std::int64_t yoe = y - era * 400;
  const std::int64_t m = date.month;
  const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + date.day - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

CivilDate civil_from_days(std::int64_t days) {
  const std::int64_t z = days + 719468;
  const std::int64_t era = floor_div(z, 146097);
  const std::int64_t doe = z - era * 146097;
  // The corrections remove leap days before dividing: the era's last day, doe 146096, gives 145999
  // / 365 = 399, where an uncorrected division would give 400.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  return CivilDate{yoe + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

DateTime DateTime::from_civil(const CivilDate& date, unsigned hour, unsigned minute, unsigned second,
                              std::uint32_t nanos) {
  return DateTime{days_from_civil(date) * kSecondsPerDay + hour * 3600 + minute * 60 + second, nanos};
}

// The nanosecond part is never negative: -1 becomes second -1 with 999999999 nanos.
DateTime DateTime::from_unix_nanos(std::int64_t nanos) {
  const std::int64_t seconds = floor_div(nanos, 1'000'000'000);
  return DateTime{seconds, static_cast<std::uint32_t>(nanos - seconds * 1'000'000'000)};
}

CivilDate DateTime::date() const { return civil_from_days(floor_div(seconds, kSecondsPerDay)); }

std::uint32_t DateTime::second_of_day() const {
  return static_cast<std::uint32_t>(seconds - floor_div(seconds, kSecondsPerDay) * kSecondsPerDay);
}

ProtobufConvert<DateTime>::Message ProtobufConvert<DateTime>::to_pb(const DateTime& value) {
  Message m;
  m.seconds = value.seconds;
  m.nanos = static_cast<std::int32_t>(value.nanos);
  return m;
}

ConvertResult<DateTime> ProtobufConvert<DateTime>::from_pb(Message message) {
  // A negative nanos wraps to at least 2147483648, so the single upper bound below rejects it too;
  // 1000000000 to 1999999999 pass unchanged.
  const auto nanos = static_cast<std::uint32_t>(message.nanos);
  if (message.seconds < kMinSeconds || message.seconds > kMaxSeconds || nanos >= 2'000'000'000u) {
    return std::unexpected(ConvertError("Failed to convert timestamp from bytes"));
  }
  return DateTime{message.seconds, nanos};
}

}  // namespace tarvel_proto
