/*
 * Checks the two ways to read a socket address, `SocketAddress::parse` and the JSON reader,
 * against the text `to_string` writes. Both want an IP literal with a port, IPv6 in brackets, and
 * refuse host names; `parse` fails with an empty optional, the JSON reader with an error text.
 */
#include "tarvel_async/socket_address.h"

#include <string_view>
#include <utility>

#include <gtest/gtest.h>

#include "tarvel_records/records.h"

namespace tarvel_async {
namespace {

TEST(SocketAddress, TextForms) {
  // The outer parentheses keep the comma in the braces from splitting the macro's arguments.
  EXPECT_EQ((SocketAddress{"127.0.0.1", 8080}).to_string(), "127.0.0.1:8080");
  EXPECT_EQ((SocketAddress{"::1", 8080}).to_string(), "[::1]:8080");
  EXPECT_EQ(SocketAddress::parse("[::1]:8080"), (SocketAddress{"::1", 8080}));
  EXPECT_EQ(SocketAddress::parse("0.0.0.0:1"), (SocketAddress{"0.0.0.0", 1}));
  // IPv6 without brackets, no port, a port one above 65535, a host name and an empty port.
  for (std::string_view bad : {"::1:8080", "1.2.3.4", "1.2.3.4:65536", "host:80", "1.2.3.4:"}) {
    EXPECT_FALSE(SocketAddress::parse(bad).has_value()) << bad;
  }
}

TEST(SocketAddress, FileFormTakesIpLiteralsAndWritesTheNormalForm) {
  // The raw strings include the JSON quotes. Zero groups are compressed and hex digits come out in
  // lower case.
  const std::pair<std::string_view, std::string_view> reads[] = {
      {R"("0.0.0.0:8200")", "0.0.0.0:8200"},
      {R"("[::1]:8091")", "[::1]:8091"},
      {R"("[0:0::1]:80")", "[::1]:80"},
      {R"("[2001:DB8::1]:65535")", "[2001:db8::1]:65535"},
  };
  for (const auto& [json, written] : reads) {
    auto address = tarvel_records::from_json<SocketAddress>(json);
    ASSERT_TRUE(address) << json << ": " << address.error().full_message();
    EXPECT_EQ(address->to_string(), written);
  }
  for (std::string_view json : {R"("localhost:80")", R"("::1:80")", R"("[127.0.0.1]:80")", R"("1.2.3.4")",
                                R"("1.2.3.4:65536")", R"("1.2.3.4:")", R"("1.2.3.4:+1")"}) {
    auto address = tarvel_records::from_json<SocketAddress>(json);
    ASSERT_FALSE(address) << json;
    EXPECT_EQ(address.error().message(), "invalid socket address syntax") << json;
  }
  // A JSON number fails on its type, before any address syntax is looked at.
  EXPECT_EQ(tarvel_records::from_json<SocketAddress>("80").error().message(),
            "invalid type: integer `80`, expected socket address");
}

}  // namespace
}  // namespace tarvel_async
