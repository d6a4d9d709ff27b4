// The consensus configuration as it arrives from outside: its stored bytes
// (blocks and state from peers), a JSON body (the supervisor's endpoints) and
// a TOML file (the node's configuration). The first byte picks the form; the
// rest is the input. What reads must write a form that reads back equal.

#include <cstdint>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "tarvel/blockchain/config.h"
#include "tarvel_fuzz/fuzz.h"

namespace {

// TOML integers are signed 64-bit; larger numbers are refused by the writer.
bool fits_toml(const tarvel::ConsensusConfig& c) {
  constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  for (auto v : {c.first_round_timeout, c.status_timeout, c.peers_timeout, c.min_propose_timeout,
                 c.max_propose_timeout}) {
    if (v > max) return false;
  }
  return true;
}

void round_trips(const tarvel::ConsensusConfig& config) {
  (void)config.validate();
  (void)debug_string(config);
  auto bytes = tarvel::ConsensusConfig::from_bytes(config.to_bytes());
  tarvel_fuzz::require(bytes.has_value() && *bytes == config, "stored bytes read back equal");
  auto json = tarvel_records::from_json<tarvel::ConsensusConfig>(nlohmann::ordered_json(config).dump());
  tarvel_fuzz::require(json.has_value() && *json == config, "written JSON reads back equal");
  if (fits_toml(config)) {
    auto text = tarvel_records::render_toml(to_toml(config));
    tarvel_fuzz::require(text.has_value(), "a configuration within TOML's integers is written");
    auto toml = tarvel_records::from_toml<tarvel::ConsensusConfig>(*text);
    tarvel_fuzz::require(toml.has_value() && *toml == config, "written TOML reads back equal");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  switch (data[0] % 3) {
    case 0: {
      auto config = tarvel::ConsensusConfig::from_bytes(tarvel_fuzz::bytes(data + 1, size - 1));
      if (config) round_trips(*config);
      break;
    }
    case 1: {
      auto config = tarvel_records::from_json<tarvel::ConsensusConfig>(tarvel_fuzz::text(data + 1, size - 1));
      if (config) {
        round_trips(*config);
      } else {
        (void)config.error().message();
      }
      break;
    }
    default: {
      auto config = tarvel_records::from_toml<tarvel::ConsensusConfig>(tarvel_fuzz::text(data + 1, size - 1));
      if (config) {
        round_trips(*config);
      } else {
        (void)config.error().message();
      }
      break;
    }
  }
  return 0;
}
