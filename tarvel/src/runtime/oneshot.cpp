/*
 * Passes a single deployment result from a Sender to a Receiver through a promise and its future,
 * reporting channel failures as ordinary results.
 */
#include "tarvel/runtime/oneshot.h"

#include <spdlog/spdlog.h>

#include "tarvel_base/log.h"

namespace tarvel {

std::expected<void, DeployResult> Sender::send(DeployResult result) && {
  try {
    promise_.set_value(std::move(result));
  } catch (const std::future_error&) {
    return std::unexpected(std::move(result));
  }
  return {};
}

std::pair<Sender, Receiver> Receiver::channel() {
  std::promise<DeployResult> promise;
  auto future = promise.get_future();
  return {Sender(std::move(promise)), Receiver(std::move(future))};
}

Receiver Receiver::with_result(DeployResult result) {
  auto [sender, receiver] = channel();
  if (!std::move(sender).send(std::move(result))) {
    target_logger<"tarvel::runtime::oneshot">()->warn("Unable to send deployment status: an error occurred");
  }
  // A structured binding is not moved implicitly on return, hence the explicit move.
  return std::move(receiver);
}

DeployResult Receiver::wait() && {
  try {
    // Blocks until a result arrives. A Sender destroyed without sending breaks the promise, which
    // surfaces here as a future_error.
    return future_.get();
  } catch (const std::future_error&) {
    return std::unexpected(
        ExecutionError(ErrorKind::unexpected(), "An error during waiting for deployment status occurred"));
  }
}

}  // namespace tarvel
