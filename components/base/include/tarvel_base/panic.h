#pragma once
// The project-wide stop for broken invariants.
//
// `panic` throws `Panic`, whose `what()` is exactly the given text. It neither
// logs nor aborts: service-call guards catch `Panic` and turn it into an
// execution error; anything that reaches the top of a thread is logged and
// ends the process (see "tarvel_base/guard.h"). Safe to call from any thread.

#include <exception>
#include <string>
#include <string_view>

namespace tarvel {

class Panic final : public std::exception {
 public:
  explicit Panic(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const noexcept { return message_; }

 private:
  std::string message_;
};

// Throws `Panic` carrying `message` unchanged.
[[noreturn]] void panic(std::string_view message);

}  // namespace tarvel
