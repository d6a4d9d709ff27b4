#pragma once
// The largest message a peer connection carries, in bytes: the
// `max_message_len` of the consensus configuration in force.
//
// One value is shared by the node handler, which sets it whenever the
// configuration in force changes, and by the codec of every connection,
// which reads it for each message it encodes or decodes, so that what the
// handler packs, what is sent and what is accepted follow one limit, on
// connections old and new. Copies share the value; it may be read and set
// from any thread.

#include <atomic>
#include <cstdint>
#include <memory>

namespace tarvel_node {

class MessageLimit {
 public:
  // A new value of `bytes`, shared by this handle's copies only.
  explicit MessageLimit(std::uint32_t bytes = 0) : bytes_(std::make_shared<std::atomic<std::uint32_t>>(bytes)) {}

  std::uint32_t get() const { return bytes_->load(std::memory_order_relaxed); }
  // Changes the value for every copy.
  void set(std::uint32_t bytes) const { bytes_->store(bytes, std::memory_order_relaxed); }

 private:
  std::shared_ptr<std::atomic<std::uint32_t>> bytes_;
};

}  // namespace tarvel_node
