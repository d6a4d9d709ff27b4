// The node configuration's tables as the configuration file brings them
// (TOML: `api`, `network`, `mempool`, `connect_list`) and a peer as the
// system API receives it (JSON). The first byte picks the form; the rest is
// the input. What reads must write text that reads back equal, and the
// configuration check must only report.

#include <cstdint>
#include <string_view>

#include "sample_record.h"
#include "tarvel_fuzz/fuzz.h"
#include "tarvel_node/config.h"
#include "tarvel_node/connect_list.h"

namespace {

using tarvel_records::Node;

template <typename T>
void check_error(const tarvel_records::Result<T>& record) {
  if (!record) tarvel_fuzz::require(tarvel_fuzz::valid_utf8(record.error().full_message()), "error texts are UTF-8");
}

// Reads the table under `key`, if the document has one, into `out`, and
// writes it back.
template <typename T>
void table(const Node& root, std::string_view key, T& out) {
  for (const auto& member : root.members) {
    if (member.key != key) continue;
    auto record = tarvel_records::read<T>(member.value);
    check_error(record);
    if (!record) return;
    auto text = tarvel_records::render_toml(tarvel_records::table_node().add(std::string(key), to_toml(*record)));
    tarvel_fuzz::require(text.has_value(), "a table read from TOML writes");
    auto written = tarvel_records::parse_toml(*text);
    tarvel_fuzz::require(written.has_value() && written->members.size() == 1, "written text parses");
    auto back = tarvel_records::read<T>(written->members.front().value);
    tarvel_fuzz::require(back.has_value() && *back == *record, "written table reads back equal");
    out = std::move(*record);
    return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto text = tarvel_fuzz::text(data + 1, size - 1);
  if (data[0] % 2 == 0) {
    auto root = tarvel_records::parse_toml(text);
    check_error(root);
    if (!root) return 0;
    tarvel_node::NodeConfig config;
    table(*root, "api", config.api);
    table(*root, "network", config.network);
    table(*root, "mempool", config.mempool);
    table(*root, "connect_list", config.connect_list);
    const tarvel_node::NodeConfig before = config;
    (void)config.validate();
    tarvel_fuzz::require(config == before, "validate changes nothing");
    (void)config.network.effective_handshake_timeout();
  } else {
    auto peer = tarvel_records::from_json<tarvel_node::ConnectInfo>(text);
    check_error(peer);
    if (peer) {
      auto list = tarvel_records::render_toml(to_toml(tarvel_node::ConnectListConfig{{*peer}}));
      tarvel_fuzz::require(list.has_value(), "a peer read from JSON writes");
      auto back = tarvel_records::from_toml<tarvel_node::ConnectListConfig>(*list);
      tarvel_fuzz::require(back.has_value() && back->peers.size() == 1 && back->peers.front() == *peer,
                           "a written peer reads back equal");
    }
  }
  return 0;
}
