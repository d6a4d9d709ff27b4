/*
 * Runs the protoc program through the shell and hands back its output, or its error text when the
 * exit status is not zero. The calls that start protoc build an argument list and pass it to
 * `run`, which makes a temporary folder of its own with one file for each standard stream. Results
 * are read back into memory before that folder object ends, so callers hold plain values and no
 * paths.
 */
#include "tarvel_proto_testing/protoc.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <utility>

#include "tarvel_testing/temp_dir.h"

namespace tarvel_proto_testing {
namespace {

// The shell expands nothing between single quotes, but a single quote cannot stand inside them.
// Each one closes the quoting, adds an escaped quote and opens it again: a'b becomes 'a'\''b'.
std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// A file that cannot be opened reads as an empty string, so the caller must judge success by the
// exit status.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const std::string& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

struct Run {
  int status;
  std::string out;
  std::string err;
};

Run run(const std::vector<std::string>& args, std::string_view input) {
  // Declared first so that it outlives the command and the reads in the return statement.
  const tarvel_testing::TempDir temp("protoc");
  const std::string dir = temp.path().string();
  write_file(dir + "/in", input);
  std::string cmd = quote(TARVEL_PROTOC);
  // Appended piece by piece: g++ 12 at -O3 reports a false -Wrestrict on
  // `"literal" + std::string&&`.
  for (const auto& a : args) {
    cmd += ' ';
    cmd += quote(a);
  }
  // The redirect signs stay outside the quotes, since the shell has to act on them; only the paths
  // are quoted.
  for (const auto& [redirect, name] : {std::pair{" <", "/in"}, {" >", "/out"}, {" 2>", "/err"}}) {
    cmd += redirect;
    cmd += quote(dir + name);
  }
  // Braces evaluate their parts from left to right, so the command has ended before its output
  // files are read. A call with parentheses would not promise that order for its arguments.
  return Run{std::system(cmd.c_str()), read_file(dir + "/out"), read_file(dir + "/err")};
}

std::vector<std::string> base_args(const std::vector<std::string>& include_dirs) {
  std::vector<std::string> args;
  for (const auto& d : include_dirs) args.push_back("-I" + d);
  return args;
}

}  // namespace

std::string well_known_dir() { return TARVEL_WELL_KNOWN_DIR; }

// Empty pieces are kept: "a||b" gives "a", "", "b" and then the well-known folder.
std::vector<std::string> import_roots(std::string_view joined) {
  std::vector<std::string> roots;
  std::size_t start = 0;
  for (std::size_t end; (end = joined.find('|', start)) != std::string_view::npos; start = end + 1) {
    roots.emplace_back(joined.substr(start, end - start));
  }
  roots.emplace_back(joined.substr(start));
  roots.push_back(well_known_dir());
  return roots;
}

std::expected<std::vector<std::uint8_t>, std::string> protoc_encode(const ProtocSetup& setup, std::string_view type,
                                                                    std::string_view text) {
  auto args = base_args(setup.include_dirs);
  args.push_back("--encode=" + std::string(type));
  args.push_back(setup.file);
  const Run r = run(args, text);
  if (r.status != 0) return std::unexpected("protoc --encode failed: " + r.err);
  return std::vector<std::uint8_t>(r.out.begin(), r.out.end());
}

std::expected<std::string, std::string> protoc_decode(const ProtocSetup& setup, std::string_view type,
                                                      std::span<const std::uint8_t> bytes) {
  auto args = base_args(setup.include_dirs);
  args.push_back("--decode=" + std::string(type));
  args.push_back(setup.file);
  const Run r = run(args, {reinterpret_cast<const char*>(bytes.data()), bytes.size()});
  if (r.status != 0) return std::unexpected("protoc --decode failed: " + r.err);
  return r.out;
}

std::expected<void, std::string> run_protoc(const std::vector<std::string>& args) {
  const Run r = run(args, "");
  if (r.status != 0) return std::unexpected("protoc failed: " + r.err);
  return {};
}

std::expected<std::vector<std::uint8_t>, std::string> protoc_descriptor_set(
    const std::vector<std::string>& include_dirs, const std::vector<std::string>& files) {
  // The set needs a folder that outlives the call to `run`, whose own folder is local to it.
  const tarvel_testing::TempDir temp("protoc-set");
  const std::string dir = temp.path().string();
  auto args = base_args(include_dirs);
  args.push_back("--descriptor_set_out=" + dir + "/set.pb");
  for (const auto& f : files) args.push_back(f);
  const Run r = run(args, "");
  const std::string set = read_file(dir + "/set.pb");
  if (r.status != 0) return std::unexpected("protoc failed: " + r.err);
  return std::vector<std::uint8_t>(set.begin(), set.end());
}

}  // namespace tarvel_proto_testing
