#pragma once
// Errors of the peer transport: the handshake wrapper's `NoiseError`, and
// `NetworkError`, the one error value that handshakes, frame codecs, the
// listener, the connect routine and connection tasks return. Texts carry no
// key material.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "tarvel_node/transport/noise/xk.h"

namespace tarvel_node {

struct NoiseError {
  enum class Kind {
    WrongMessageLength,  // a handshake message outside 32..65535 bytes
    Protocol,            // the Noise engine refused a message
  };
  Kind kind;
  std::size_t length = 0;  // WrongMessageLength
  XkError protocol{};      // Protocol

  static NoiseError wrong_message_length(std::size_t length) { return {Kind::WrongMessageLength, length, {}}; }
  static NoiseError from(XkError error) { return {Kind::Protocol, 0, error}; }

  // "Wrong handshake message length {}", or "Noise error: " and the engine's
  // own text.
  std::string message() const;
  bool operator==(const NoiseError&) const = default;
};

struct NetworkError {
  enum class Kind {
    Io,        // the stream failed or ended inside a frame
    Noise,     // see `noise`
    Frame,     // a transport frame of a refused length
    Rejected,  // the peer is not allowed
    TimedOut,  // the handshake outlived its deadline
    Closed,    // a channel of the node is closed at its other end
  };
  Kind kind;
  std::string text;
  std::optional<NoiseError> noise;
  // The operating system's error number behind an I/O error, when known.
  int os_code = 0;

  static NetworkError io(std::string text) { return {Kind::Io, std::move(text), std::nullopt}; }
  static NetworkError io(std::string text, int os_code) { return {Kind::Io, std::move(text), std::nullopt, os_code}; }
  static NetworkError rejected(std::string text) { return {Kind::Rejected, std::move(text), std::nullopt}; }
  static NetworkError closed(std::string text) { return {Kind::Closed, std::move(text), std::nullopt}; }
  static NetworkError from(NoiseError error) { return {Kind::Noise, error.message(), error}; }
  static NetworkError from(XkError error) { return from(NoiseError::from(error)); }

  const std::string& message() const { return text; }
  bool operator==(const NetworkError&) const = default;
};

}  // namespace tarvel_node
