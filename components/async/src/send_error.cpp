/*
 * Turns a `SendError` or its kind into fixed texts; each function tests only for `Full` and words
 * any other kind as gone.
 */
#include "tarvel_async/send_error.h"

namespace tarvel_async {

std::string SendError::message() const {
  if (kind == Kind::Full) return "Failed to send API request to the node: the channel is full";
  return "Failed to send API request to the node: the node is being shut down";
}

std::string SendError::debug_string() const { return kind == Kind::Full ? "SendError::Full(..)" : "SendError(())"; }

std::string_view to_string(SendError::Kind kind) { return kind == SendError::Kind::Full ? "full" : "gone"; }

}  // namespace tarvel_async
