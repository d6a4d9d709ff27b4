#pragma once
// Fuzz targets and the checks they make.
//
// A target is one source file that defines the entry point below, the same
// one libFuzzer and AFL++ call, so a target also runs under those engines.
// The project's own driver (fuzz/driver) calls it once per input on the
// main thread; the target decodes the bytes as outside input would reach
// the node and checks what must hold. A crash, a sanitizer report, an
// exception leaving the entry point or a failed `require` is a finding: the
// driver saves the input so that it replays exactly.
//
//   extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
//     auto decoded = decode(tarvel_fuzz::bytes(data, size));
//     if (decoded) tarvel_fuzz::require(decode(encode(*decoded)) == decoded, "decode-encode-decode");
//     return 0;
//   }

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace tarvel_fuzz {

// Stops the run as a finding with `what` unless `condition` holds.
void require(bool condition, std::string_view what);

inline std::span<const std::uint8_t> bytes(const std::uint8_t* data, std::size_t size) { return {data, size}; }
inline std::string_view text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace tarvel_fuzz
