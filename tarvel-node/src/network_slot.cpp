// g++ 12 reports a false mismatched delete on the coroutine frames in this
// file.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "tarvel_node/network/part.h"
#include "tarvel_node/reactor.h"

namespace tarvel_node {

boost::asio::awaitable<RunOutcome> run_network_part(NetworkPartInputs inputs, HandshakeParams params) {
  // The part receives a raw pointer to the runtime, so this copy in the coroutine frame keeps the
  // runtime alive until the run has ended. Keep it even though it looks redundant.
  auto runtime = inputs.runtime;
  NetworkPart part{std::move(inputs.our_connect_message),
                   std::move(inputs.listen_address),
                   std::move(inputs.network_config),
                   inputs.max_message_len,
                   std::move(inputs.network_requests),
                   std::move(inputs.network_tx),
                   std::move(inputs.connect_list),
                   runtime.get()};
  auto result = co_await NetworkPart::run(std::move(part), std::move(params));
  // The network error becomes an I/O error with its system code and message kept, so callers
  // needn't know the network's error type.
  if (!result) co_return std::unexpected(tarvel_api::IoError{result.error().os_code, result.error().message()});
  co_return RunOutcome{};
}

}  // namespace tarvel_node
