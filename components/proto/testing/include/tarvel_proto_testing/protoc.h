#pragma once
// Test-only bridge to the protocol-buffer compiler: encodes text values,
// decodes bytes to text and compiles files, so that tests can hold our bytes
// and debug texts against protoc's. A missing protoc is a test failure.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarvel_proto_testing {

// Import roots: the project's `.proto` folders plus the test copies of the
// well-known files.
struct ProtocSetup {
  std::vector<std::string> include_dirs;
  std::string file;  // the file that defines the type, relative to a root
};

// The folder with the test copies of "google/protobuf/*.proto".
std::string well_known_dir();

// The folders of a "|"-separated list (a component's `.proto` roots, as its
// CMake file passes them), then `well_known_dir()`.
std::vector<std::string> import_roots(std::string_view joined);

// `protoc --encode=<type>` of `text`.
std::expected<std::vector<std::uint8_t>, std::string> protoc_encode(const ProtocSetup& setup, std::string_view type,
                                                                    std::string_view text);

// `protoc --decode=<type>` of `bytes`.
std::expected<std::string, std::string> protoc_decode(const ProtocSetup& setup, std::string_view type,
                                                      std::span<const std::uint8_t> bytes);

// Compiles `files` (relative to the roots) and returns the serialized
// descriptor set of those files alone (no imports).
std::expected<std::vector<std::uint8_t>, std::string> protoc_descriptor_set(
    const std::vector<std::string>& include_dirs, const std::vector<std::string>& files);

// Runs protoc with `args` and reports its error output on failure.
std::expected<void, std::string> run_protoc(const std::vector<std::string>& args);

}  // namespace tarvel_proto_testing
