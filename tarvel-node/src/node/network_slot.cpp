// g++ 12 reports a false mismatched delete on the coroutine frames in this
// file.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "tarvel_node/node/reactor.h"

namespace tarvel_node {

// `runtime` is only held: as a parameter it lives in the coroutine's frame,
// so `part.spawner` stays valid until the part has ended.
boost::asio::awaitable<RunOutcome> run_network_part(NetworkPart part, HandshakeParams params,
                                                    [[maybe_unused]] std::shared_ptr<TaskSpawner> runtime) {
  auto result = co_await NetworkPart::run(std::move(part), std::move(params));
  if (!result) co_return std::unexpected(tarvel_api::IoError{result.error().os_code, result.error().message()});
  co_return RunOutcome{};
}

}  // namespace tarvel_node
