#pragma once
// Why a send into a bounded channel or an actor's mailbox did not go
// through: the receiver had no room for a send that does not wait (`Full`),
// or it is gone for good (`Gone`), as when the node is being shut down. One
// type for every channel and mailbox, so that callers handle one shape.

#include <string>
#include <string_view>

namespace tarvel_async {

struct SendError {
  enum class Kind { Full, Gone };
  Kind kind = Kind::Gone;

  static SendError full() { return SendError{Kind::Full}; }
  static SendError gone() { return SendError{Kind::Gone}; }

  // "Failed to send API request to the node: the node is being shut down"
  // for `Gone`; "Failed to send API request to the node: the channel is
  // full" for `Full`.
  std::string message() const;
  // "SendError(())" for `Gone`, "SendError::Full(..)" for `Full`.
  std::string debug_string() const;

  bool operator==(const SendError&) const = default;
};

// "full" or "gone".
std::string_view to_string(SendError::Kind kind);

}  // namespace tarvel_async
