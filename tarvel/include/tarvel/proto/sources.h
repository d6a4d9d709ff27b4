#pragma once
// The core source set: the `.proto` texts the node serves, as they are
// compiled, in their fixed order (the core's eight files, then the proof,
// crypto and common files they import).

#include <span>
#include <string_view>

namespace tarvel {

struct ProtoSource {
  std::string_view name;  // e.g. "tarvel/messages.proto"
  std::string_view text;
};

// The twelve (file name, text) pairs.
std::span<const ProtoSource> core_proto_sources();

}  // namespace tarvel
