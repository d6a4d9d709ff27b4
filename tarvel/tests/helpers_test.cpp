/*
 * Pins down the observable behaviour of small value types: quorum arithmetic, number wrappers,
 * their storage and protobuf forms, version parsing and ordering, and the user agent text. The
 * cases are independent and share no state. Conversions are mostly checked in both directions,
 * then with input that is too short, too large or malformed, where the exact error text is
 * compared. Changing an error message or a byte width therefore fails here even if the values
 * still round-trip.
 */
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tarvel/helpers/proto.h"
#include "tarvel/helpers/semver.h"
#include "tarvel/helpers/types.h"
#include "tarvel/helpers/user_agent.h"
#include "tarvel_base/panic.h"
#include "tarvel_testing/expect.h"

namespace {

using tarvel::Height;
using tarvel::Round;
using tarvel::ValidatorId;
using tarvel::Version;
using Bytes = std::vector<std::uint8_t>;

TEST(Helpers, ByzantineQuorum) {
  // The expected quorum is 2n/3 rounded down, plus one, so it stays above two thirds: 4 gives 2 +
  // 1 = 3, and 100 gives 66 + 1 = 67. Zero validators still need one vote.
  const std::pair<std::size_t, std::size_t> cases[] = {{0, 1}, {1, 1}, {2, 2}, {3, 3},
                                                       {4, 3}, {7, 5}, {10, 7}, {100, 67}};
  for (auto [n, q] : cases) EXPECT_EQ(tarvel::byzantine_quorum(n), q) << n;
}

TEST(Helpers, NumberTypes) {
  EXPECT_EQ(tarvel::to_string(Height{7}), "7");
  EXPECT_EQ(tarvel::debug_string(Height{7}), "Height(7)");
  EXPECT_EQ(tarvel::debug_string(Round{1}), "Round(1)");
  EXPECT_EQ(tarvel::debug_string(ValidatorId{3}), "ValidatorId(3)");
  EXPECT_EQ(fmt::format("{}", Height{12}), "12");
  EXPECT_EQ(Height{7}.next(), Height{8});
  EXPECT_EQ(Height{7}.previous(), Height{6});
  Round r = Round::first();
  r.increment();
  EXPECT_EQ(r, Round{2});
  EXPECT_EQ(ValidatorId{5}.index(), 5u);

  // Stepping below zero panics instead of wrapping round to the largest number.
  EXPECT_THROW_MSG(Height{0}.previous(), tarvel::Panic, "assertion failed: `left != right` (left: `0`, right: `0`)");
  EXPECT_THROW_MSG(Round{0}.previous(), tarvel::Panic, "assertion failed: `left != right` (left: `0`, right: `0`)");

  std::vector<Round> rounds;
  for (Round x : Round{1}.iter_to(Round{4})) rounds.push_back(x);
  EXPECT_EQ(rounds, (std::vector<Round>{Round{1}, Round{2}, Round{3}}));
  // The end is exclusive, so equal bounds give an empty range. A start past the end is empty too,
  // rather than counting on until the number wraps.
  EXPECT_EQ(Round{1}.iter_to(Round{1}).begin(), Round{1}.iter_to(Round{1}).end());
  EXPECT_EQ(Round{5}.iter_to(Round{2}).begin(), Round{5}.iter_to(Round{2}).end());
}

TEST(Helpers, StorageForms) {
  // Stored integers have a fixed width and put the low byte first: four bytes for a round, two for
  // a validator.
  EXPECT_EQ(tarvel_merkledb::to_bytes(Round{1}), (Bytes{1, 0, 0, 0}));
  EXPECT_EQ(tarvel_merkledb::to_bytes(ValidatorId{3}), (Bytes{3, 0}));
  // Reading takes the leading bytes it needs and ignores the rest, here 9 and 7. Too few bytes is
  // an error, not a value padded with zeros.
  EXPECT_EQ(tarvel_merkledb::from_bytes<Round>(Bytes{1, 0, 0, 0, 9}).value(), Round{1});
  EXPECT_EQ(tarvel_merkledb::from_bytes<ValidatorId>(Bytes{3, 0, 7}).value(), ValidatorId{3});
  EXPECT_EQ(tarvel_merkledb::from_bytes<Round>(Bytes{1, 0, 0}).error().message(), "failed to fill whole buffer");
  EXPECT_EQ(tarvel_merkledb::from_bytes<ValidatorId>(Bytes{3}).error().message(), "failed to fill whole buffer");
}

TEST(Helpers, ProtobufForms) {
  EXPECT_EQ(tarvel_proto::from_pb<Height>(tarvel_proto::to_pb(Height{9})).value(), Height{9});
  EXPECT_EQ(tarvel_proto::from_pb<Round>(tarvel_proto::to_pb(Round{9})).value(), Round{9});
  // Protobuf carries the validator as a wider integer than the type holds, so the conversion
  // checks the range. 65535 is the last value that fits.
  EXPECT_EQ(tarvel_proto::from_pb<ValidatorId>(65535u).value(), ValidatorId{65535});
  EXPECT_EQ(tarvel_proto::from_pb<ValidatorId>(65536u).error().message(), "65536 is out of range for valid ValidatorId");

  using OptionalHash = std::optional<tarvel_crypto::Hash>;
  const auto none = tarvel_proto::to_pb<OptionalHash>(std::nullopt);
  // An absent hash travels as a hash message with no data. Empty data is thus read back as
  // nullopt, while another wrong length, such as 5 bytes, is refused.
  EXPECT_TRUE(none.data.empty());
  EXPECT_EQ(tarvel_proto::from_pb<OptionalHash>(none).value(), std::nullopt);
  const auto h = tarvel_crypto::hash(Bytes{1});
  EXPECT_EQ(tarvel_proto::from_pb<OptionalHash>(tarvel_proto::to_pb<OptionalHash>(h)).value(), h);
  EXPECT_EQ(tarvel_proto::from_pb<OptionalHash>(pb::tarvel::crypto::Hash{Bytes(5, 1)}).error().message(),
            "Wrong Hash size");

  const auto v = Version::parse("1.2.3-alpha.1+build.5").value();
  EXPECT_EQ(tarvel_proto::to_pb(v), "1.2.3-alpha.1+build.5");
  const auto back = tarvel_proto::from_pb<tarvel::Version>("1.2.3-alpha.1+build.5").value();
  EXPECT_EQ(back.to_string(), "1.2.3-alpha.1+build.5");
  auto bad = tarvel_proto::from_pb<tarvel::Version>("not a version");
  ASSERT_FALSE(bad.has_value());
  // The parser's own error text passes through the protobuf conversion unchanged.
  EXPECT_EQ(bad.error().message(), Version::parse("not a version").error().message());
}

TEST(Semver, ParsingAndText) {
  struct Case {
    const char* text;
    const char* shown;  // null: refused
  };
  // Surrounding whitespace is dropped, but inner whitespace is refused. Leading zeros are refused
  // in the three numbers and in a numeric pre-release part, yet kept in build metadata, as in
  // `build.007`. The twenty-digit major number does not fit in 64 bits.
  const Case cases[] = {
      {"1.0.0", "1.0.0"},
      {"  1.0.0\n", "1.0.0"},
      {"0.1.2-rc.1", "0.1.2-rc.1"},
      {"1.0.0+build.007", "1.0.0+build.007"},
      {"1.0.0-x-y.1+z", "1.0.0-x-y.1+z"},
      {"", nullptr},
      {"1.0", nullptr},
      {"1.0.0.0", nullptr},
      {"01.0.0", nullptr},
      {"1.0.0-", nullptr},
      {"1.0.0-01", nullptr},
      {"1.0.0-a..b", nullptr},
      {"1.0.0+", nullptr},
      {"1.0.0-ä", nullptr},
      {"a.b.c", nullptr},
      {"1.0.0 1", nullptr},
      {"99999999999999999999.0.0", nullptr},
  };
  for (const auto& c : cases) {
    auto v = Version::parse(c.text);
    if (c.shown) {
      ASSERT_TRUE(v.has_value()) << c.text << ": " << v.error().message();
      EXPECT_EQ(v->to_string(), c.shown);
    } else {
      EXPECT_FALSE(v.has_value()) << c.text;
    }
  }
}

TEST(Semver, Precedence) {
  const char* ordered[] = {"1.0.0-alpha",      "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                           "1.0.0-beta.2",     "1.0.0-beta.11", "1.0.0-rc.1",       "1.0.0",
                           "1.0.1",            "1.1.0",         "2.0.0",            "2.1.1"};
  // Comparing neighbours covers the rules of precedence: a pre-release sorts below its release,
  // numeric parts sort below words (`alpha.1` < `alpha.beta`), and numbers compare by value, so
  // `beta.2` < `beta.11`.
  for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
    EXPECT_LT(Version::parse(ordered[i]).value(), Version::parse(ordered[i + 1]).value())
        << ordered[i] << " < " << ordered[i + 1];
  }
  // Build metadata takes no part in equality, although `to_string` keeps it.
  EXPECT_EQ(Version::parse("1.0.0+a").value(), Version::parse("1.0.0+b").value());
  EXPECT_EQ(Version::parse(" 1.0.0 ").value(), Version::parse("1.0.0").value());
  EXPECT_NE(Version::parse("1.0.0-a").value(), Version::parse("1.0.0").value());
}

TEST(Helpers, UserAgent) {
  // The 13 bytes include the trailing newline: 5 for `1.0.0`, 1 for the slash, 6 for `12.2.0` and
  // 1 for the newline.
  EXPECT_EQ(tarvel::USER_AGENT.size(), 13u);
  EXPECT_EQ(tarvel::USER_AGENT, "1.0.0/12.2.0\n");
  const std::string ua = tarvel::user_agent();
  EXPECT_TRUE(ua.starts_with("1.0.0/12.2.0\n/")) << ua;
  EXPECT_TRUE(ua.ends_with("]")) << ua;
  EXPECT_EQ(ua, std::string(tarvel::USER_AGENT) + "/" + tarvel::os_info());
  EXPECT_EQ(tarvel::tarvel_version(), Version::parse("1.0.0").value());
  EXPECT_EQ(tarvel::compiler_version(), Version::parse("12.2.0").value());
  // What the host reports, for the CI log.
  std::printf("os_info: %s\n", tarvel::os_info().c_str());
}

}  // namespace
