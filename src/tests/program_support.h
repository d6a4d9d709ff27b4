#pragma once
// What the tests of the real program share beside `process.h`: bounded
// waits on what a child process gives no signal of, and requests to its
// HTTP servers over loopback.

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "http_client.h"

namespace vask::testing {

// Whether `check` comes true within `limit`, asked every 10 ms: for a node
// or a script starting, which gives the test no signal of its own. The
// bound is generous: a busy machine is slow, not wrong.
template <typename F>
bool within(std::chrono::seconds limit, F check) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (check()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return check();
}

// One request on a fresh loopback connection; none when nothing answers.
inline std::optional<tarvel_api::testing::ClientResponse> request(std::uint16_t port, const std::string& method,
                                                                  const std::string& target,
                                                                  const std::string& body = "") {
  try {
    tarvel_api::testing::HttpClient client(port);
    std::vector<std::pair<std::string, std::string>> headers;
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    return client.send(method, target, std::move(headers), body);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The JSON of a 200 answer; null otherwise.
inline nlohmann::json get_json(std::uint16_t port, const std::string& target) {
  auto response = request(port, "GET", target);
  if (!response || response->status != 200) return nlohmann::json();
  return nlohmann::json::parse(response->body, nullptr, false);
}

// Removes, when it goes, the PostgreSQL cluster that a localnet script
// kept outside its state folder (it does so when run as root and the state
// folder is out of the postgres account's reach) and linked from `link`.
class LinkedClusterRemover {
 public:
  explicit LinkedClusterRemover(std::filesystem::path link) : link_(std::move(link)) {}
  LinkedClusterRemover(const LinkedClusterRemover&) = delete;
  LinkedClusterRemover& operator=(const LinkedClusterRemover&) = delete;
  ~LinkedClusterRemover() {
    std::error_code ec;
    if (!std::filesystem::is_symlink(link_, ec)) return;
    const auto target = std::filesystem::read_symlink(link_, ec);
    if (!ec) std::filesystem::remove_all(target, ec);
  }

 private:
  std::filesystem::path link_;
};

}  // namespace vask::testing
