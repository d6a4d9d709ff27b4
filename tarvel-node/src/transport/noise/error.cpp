/*
 * Turns a handshake error into text, with the offending length or the protocol error's own
 * message.
 */
#include "tarvel_node/transport/noise/error.h"

#include <fmt/format.h>

namespace tarvel_node {

std::string NoiseError::message() const {
  if (kind == Kind::WrongMessageLength) return fmt::format("Wrong handshake message length {}", length);
  return fmt::format("Noise error: {}", protocol.message());
}

}  // namespace tarvel_node
