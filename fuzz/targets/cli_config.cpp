// The command line's configuration files: the node configuration file,
// "pub.toml" (and the template) and "sec.toml". The first byte picks the
// record; the rest is the file's text. What reads must save as a text that
// reads back equal and saves byte-identical.

#include <cstdint>
#include <string>

#include "tarvel_cli/config.h"
#include "tarvel_cli/io.h"
#include "tarvel_fuzz/fuzz.h"

namespace {

template <typename T>
void load_and_save(const std::string& text) {
  auto record = tarvel_cli::parse_config_text<T>(text);
  if (!record) {
    (void)record.error().debug_string();
    return;
  }
  auto saved = tarvel_cli::render_config_text(*record);
  tarvel_fuzz::require(saved.has_value(), "a record read from a file saves");
  auto again = tarvel_cli::parse_config_text<T>(*saved);
  tarvel_fuzz::require(again.has_value() && *again == *record, "a saved record loads back equal");
  auto resaved = tarvel_cli::render_config_text(*again);
  tarvel_fuzz::require(resaved.has_value() && *resaved == *saved, "a saved file saves byte-identical");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string text(tarvel_fuzz::text(data + 1, size - 1));
  switch (data[0] % 3) {
    case 0: load_and_save<tarvel_cli::config::NodeConfig>(text); break;
    case 1: {
      load_and_save<tarvel_cli::config::NodePublicConfig>(text);
      auto record = tarvel_cli::parse_config_text<tarvel_cli::config::NodePublicConfig>(text);
      if (record) (void)tarvel_cli::config::pretty_debug_string(*record);
      break;
    }
    default: load_and_save<tarvel_cli::config::NodePrivateConfig>(text); break;
  }
  return 0;
}
