// The master key file reader, over the file's text: parsing, the checks of
// its parameters and the unsealing with a fixed passphrase.
//
// scrypt's cost is set by the file (up to the reader's ceiling of a gigabyte
// of memory); inputs that ask for more memory than the interactive preset or
// more than twice the least work are not run: their time would go to the KDF,
// not to the reader.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "tarvel_fuzz/fuzz.h"
#include "tarvel_keys/keys.h"
#include "tarvel_records/records.h"

namespace {

namespace fs = std::filesystem;

// A private directory for the file, removed at exit.
class Scratch {
 public:
  Scratch() {
    std::string pattern = (fs::temp_directory_path() / "tarvel-fuzz-key-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    dir_ = pattern;
  }
  ~Scratch() {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  fs::path file() const { return dir_ / "master.key.toml"; }

 private:
  fs::path dir_;
};

const tarvel_records::Node* member(const tarvel_records::Node& node, std::string_view name) {
  for (const auto& m : node.members) {
    if (m.key == name) return &m.value;
  }
  return nullptr;
}

// Whether the text names scrypt limits above the interactive preset.
bool costly(std::string_view text) {
  auto tree = tarvel_records::parse_toml(text);
  if (!tree) return false;
  const auto* key = member(*tree, "key");
  const auto* params = key ? member(*key, "kdfparams") : nullptr;
  if (params == nullptr) return false;
  for (const auto& m : params->members) {
    if (m.value.kind != tarvel_records::Node::Kind::Unsigned) continue;
    if ((m.key == "memlimit" && m.value.unsigned_value > 16777216) ||
        (m.key == "opslimit" && m.value.unsigned_value > 65536)) {
      return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Scratch scratch;
  const auto text = tarvel_fuzz::text(data, size);
  if (costly(text)) return 0;
  const fs::path path = scratch.file();
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  ::chmod(path.c_str(), 0600);
  static const std::string passphrase = "fuzz";
  const auto secret = std::span(reinterpret_cast<const std::uint8_t*>(passphrase.data()), passphrase.size());
  auto keys = tarvel_keys::read_keys_from_file(path, secret);
  if (!keys) (void)keys.error().message();
  return 0;
}
