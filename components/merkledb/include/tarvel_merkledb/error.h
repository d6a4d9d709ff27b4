#pragma once
// Errors of the storage backend.
//
// `Error` is what opening and merging a database return: one text, RocksDB's
// status text unchanged or the engine's own. `StorageError` is thrown when the
// backend fails inside a point read or an iteration, where no error value can
// be returned; it shares no base with `tarvel::Panic`, so the guards of
// service calls let it through to stop the node.

#include <exception>
#include <string>

namespace tarvel_merkledb {

class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  const std::string& message() const noexcept { return message_; }
  bool operator==(const Error&) const = default;

 private:
  std::string message_;
};

class StorageError final : public std::exception {
 public:
  explicit StorageError(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const noexcept { return message_; }

 private:
  std::string message_;
};

}  // namespace tarvel_merkledb
