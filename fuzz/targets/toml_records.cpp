// The TOML record reader, as configuration and key files reach it.

#include "sample_record.h"
#include "tarvel_fuzz/fuzz.h"
#include "tarvel_records/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = tarvel_fuzz::text(data, size);
  auto tree = tarvel_records::parse_toml(text);
  auto record = tarvel_records::from_toml<tarvel_fuzz::Sample>(text);
  tarvel_fuzz::require(record.has_value() <= tree.has_value(), "a record is only read from a tree");
  if (!record) (void)record.error().full_message();
  return 0;
}
