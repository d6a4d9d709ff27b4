// scripts/localnet4.sh with the built binary, in a temporary state folder:
// four validators with their own PostgreSQL server commit blocks together,
// and SIGINT to the script stops the validators, then the server.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "process.h"
#include "program_support.h"
#include "tarvel_testing/ports.h"
#include "tarvel_testing/temp_dir.h"

namespace vask {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::Child;
using testing::get_json;
using testing::within;

constexpr std::size_t VALIDATORS = 4;

// Whether something accepts connections on loopback at `port`.
bool listening(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

std::string read_file(const fs::path& path) {
  std::ifstream file(path);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Each validator's height as its system API reports it; 0 while it does
// not answer.
std::array<std::uint64_t, VALIDATORS> heights(std::uint16_t first_private_port) {
  std::array<std::uint64_t, VALIDATORS> out{};
  for (std::size_t i = 0; i < VALIDATORS; ++i) {
    const auto stats = get_json(static_cast<std::uint16_t>(first_private_port + i), "/api/system/v1/stats");
    if (stats.is_object() && stats.contains("height")) out[i] = stats["height"].get<std::uint64_t>();
  }
  return out;
}

TEST(Localnet4Script, FourValidatorsCommitAndStopCleanlyOnSigint) {
  tarvel_testing::TempDir dir("vask-localnet4");
  const auto state = dir.path() / "state";
  const testing::LinkedClusterRemover cluster(state / "pg");
  // Four public, four private and four peer ports, and PostgreSQL's.
  const std::uint16_t base = tarvel_testing::free_port_range(3 * VALIDATORS + 1);
  const std::uint16_t public_port = base;
  const auto private_port = static_cast<std::uint16_t>(base + VALIDATORS);
  const auto peer_port = static_cast<std::uint16_t>(base + 2 * VALIDATORS);
  const auto pg_port = static_cast<std::uint16_t>(base + 3 * VALIDATORS);
  const std::map<std::string, std::string> env = {
      {"VASK_BIN", VASK_BINARY},
      {"VASK_PUBLIC_API_PORT", std::to_string(public_port)},
      {"VASK_PRIVATE_API_PORT", std::to_string(private_port)},
      {"VASK_PEER_PORT", std::to_string(peer_port)},
      {"VASK_PG_PORT", std::to_string(pg_port)},
  };
  Child script({"/bin/bash", LOCALNET4_SCRIPT, state.string()}, dir.path(), "localnet4", env);
  auto logs = [&] {
    std::string text = script.err();
    for (std::size_t i = 0; i < VALIDATORS; ++i) {
      const auto log = state / "logs" / ("validator" + std::to_string(i) + ".log");
      text += "\n--- validator " + std::to_string(i) + "\n" + read_file(log);
    }
    return text;
  };

  // Every validator answers, sees the three others and commits: its height
  // rises past the one first seen. The bound is for a busy machine (the
  // cluster is created first); the test waits on the heights, not on time.
  std::array<std::uint64_t, VALIDATORS> first{};
  ASSERT_TRUE(within(std::chrono::seconds(240), [&] {
    if (!script.running()) return true;
    first = heights(private_port);
    return std::all_of(first.begin(), first.end(), [](std::uint64_t h) { return h >= 1; });
  })) << logs();
  ASSERT_TRUE(script.running()) << logs();
  ASSERT_TRUE(within(std::chrono::seconds(240), [&] {
    const auto now = heights(private_port);
    for (std::size_t i = 0; i < VALIDATORS; ++i) {
      if (now[i] < first[i] + 2) return false;
    }
    return true;
  })) << logs();
  // Each sees enough validators connected for consensus.
  EXPECT_TRUE(within(std::chrono::seconds(120), [&] {
    for (std::size_t i = 0; i < VALIDATORS; ++i) {
      const auto info = get_json(static_cast<std::uint16_t>(private_port + i), "/api/system/v1/info");
      if (!info.is_object() || info["consensus_status"] != "active") return false;
    }
    return true;
  })) << logs();
  EXPECT_THAT(script.out(), ::testing::IsEmpty());

  script.signal(SIGINT);
  EXPECT_EQ(script.wait(), 0) << logs();
  EXPECT_THAT(script.err(), HasSubstr("localnet4: stopped"));
  // Nothing of the network listens any more: the validators and the server
  // stopped before the script ended.
  for (std::size_t i = 0; i < VALIDATORS; ++i) {
    EXPECT_FALSE(listening(static_cast<std::uint16_t>(public_port + i))) << i;
    EXPECT_FALSE(listening(static_cast<std::uint16_t>(private_port + i))) << i;
    EXPECT_FALSE(listening(static_cast<std::uint16_t>(peer_port + i))) << i;
  }
  EXPECT_FALSE(listening(pg_port));
  for (std::size_t i = 0; i < VALIDATORS; ++i) {
    EXPECT_THAT(read_file(state / "logs" / ("validator" + std::to_string(i) + ".log")),
                ::testing::Not(HasSubstr("Error: ")))
        << i;
  }
  // What an operator keeps and exchanges is where the README says.
  for (const std::string file : {"pub.toml", "sec.toml", "master.key.toml", "node.toml"}) {
    EXPECT_TRUE(fs::exists(state / "net" / "validator0" / file)) << file;
  }
}

}  // namespace
}  // namespace vask
