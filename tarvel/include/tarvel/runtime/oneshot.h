#pragma once
// The one-result channel through which a runtime reports the end of an
// artifact deployment. The sending end may live on another thread; the
// dispatcher waits on the receiving end on its own thread, so a runtime must
// either send or drop the sender for every deployment it accepts.

#include <expected>
#include <future>
#include <utility>

#include "tarvel/runtime/error.h"

namespace tarvel {

// A deployment's result: success or the error that stopped it.
using DeployResult = std::expected<void, ExecutionError>;

class Receiver;

// The sending end; dropping it unsent closes the channel.
class Sender {
 public:
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&&) noexcept = default;
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

  // Sends the one value; gives it back when the channel cannot take it.
  std::expected<void, DeployResult> send(DeployResult result) &&;

 private:
  friend class Receiver;
  explicit Sender(std::promise<DeployResult> promise) : promise_(std::move(promise)) {}
  std::promise<DeployResult> promise_;
};

class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&&) noexcept = default;
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  // A new channel.
  static std::pair<Sender, Receiver> channel();
  // A receiver that already holds `result`. Never fails: a failed send is
  // logged as a warning under "tarvel::runtime::oneshot".
  static Receiver with_result(DeployResult result);

  // Blocks until the value arrives and returns it. A sender dropped without
  // sending gives an unexpected error "An error during waiting for
  // deployment status occurred".
  DeployResult wait() &&;

 private:
  explicit Receiver(std::future<DeployResult> future) : future_(std::move(future)) {}
  std::future<DeployResult> future_;
};

}  // namespace tarvel
