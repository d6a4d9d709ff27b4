// One text frame from a websocket client of the explorer, handled by a real
// session registered with a real hub over a small test ledger: every input
// gets exactly one reply, a compact `Response` whose first member is
// "result", followed by "response" on success or "description" on error.
// Inputs that are not UTF-8 are left out: the websocket layer refuses such
// text frames before a session sees them.

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "tarvel_api/backends/web/websocket.h"
#include "tarvel_explorer_service/api/websocket/hub.h"
#include "tarvel_explorer_service/api/websocket/session.h"
#include "tarvel_explorer_testing/ledger.h"
#include "sample_record.h"
#include "tarvel_fuzz/fuzz.h"

namespace {

// A connection that delivers one text message, then ends; what the session
// writes is kept.
class OneFrame final : public tarvel_api::WebSocket {
 public:
  explicit OneFrame(std::string text) : text_(std::move(text)) {}

  boost::asio::awaitable<std::expected<tarvel_api::WebSocketMessage, std::string>> read() override {
    if (read_) co_return std::unexpected(std::string("end of stream"));
    read_ = true;
    co_return tarvel_api::WebSocketMessage{tarvel_api::WebSocketMessage::Kind::Text, text_};
  }
  boost::asio::awaitable<bool> write_text(std::string text) override {
    written.push_back(std::move(text));
    co_return true;
  }
  boost::asio::awaitable<void> close(std::uint16_t, std::string) override { co_return; }
  void cancel() override {}

  std::vector<std::string> written;

 private:
  std::string text_;
  bool read_ = false;
};

struct World {
  boost::asio::io_context loop{1};
  tarvel_explorer_test::Ledger ledger;
  tarvel_explorer_service::HubAddress hub =
      tarvel_explorer_service::start_hub(loop.get_executor(), ledger.blockchain());
};

void check_reply(const std::string& text) {
  const auto json = nlohmann::ordered_json::parse(text, nullptr, false);
  tarvel_fuzz::require(json.is_object() && json.size() == 2, "a reply is an object of two members");
  tarvel_fuzz::require(json.dump() == text, "a reply is compact");
  const auto first = json.begin();
  const auto second = std::next(first);
  tarvel_fuzz::require(first.key() == "result", "\"result\" comes first");
  if (first.value() == "success") {
    tarvel_fuzz::require(second.key() == "response", "a success carries \"response\"");
  } else {
    tarvel_fuzz::require(first.value() == "error", "the result is success or error");
    tarvel_fuzz::require(second.key() == "description" && second.value().is_string(),
                         "an error carries its description");
  }
}

boost::asio::awaitable<void> run(tarvel_explorer_service::HubAddress hub, std::shared_ptr<OneFrame> socket,
                                 bool& done) {
  std::vector<tarvel_explorer::api::SubscriptionType> subscriptions{tarvel_explorer::api::SubscriptionType::none()};
  co_await tarvel_explorer_service::run_session(std::move(hub), std::move(subscriptions), std::move(socket));
  done = true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World world;
  const auto text = tarvel_fuzz::text(data, size);
  if (!tarvel_fuzz::valid_utf8(text)) return 0;
  auto socket = std::make_shared<OneFrame>(std::string(text));
  bool done = false;
  boost::asio::co_spawn(world.loop, run(world.hub, socket, done), boost::asio::detached);
  while (!done) world.loop.run_one();
  // Transactions handed to the node are dropped, so its channel never fills.
  std::optional<tarvel_explorer_test::Tx> sent;
  while (world.ledger.node_channel()->try_receive(sent) == tarvel_async::Poll::Item) {
  }
  tarvel_fuzz::require(socket->written.size() == 1, "every request gets exactly one reply");
  check_reply(socket->written.front());
  return 0;
}
