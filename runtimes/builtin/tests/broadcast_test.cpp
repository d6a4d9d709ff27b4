/*
 * Checks how a signed service call travels from a broadcaster through a bounded transaction
 * channel to the receiver, and what the caller gets back. Each test builds its own channel, sends
 * through the awaitable or the blocking broadcaster, then reads the receiving end and compares it
 * with a separately signed copy. The awaitable form reports a closed channel when it is driven;
 * the blocking form returns a hash even when the channel is full, so a later failure can only
 * reach the log.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support.h"
#include "tarvel_builtin/broadcast.h"
#include "tarvel_core_testing/log_capture.h"
#include "tarvel_testing/expect.h"

namespace {

using namespace tarvel_builtin_test;
using tarvel_builtin::Broadcaster;
using Poll = tarvel_async::Poll;

const tarvel::InstanceDescriptor kInstance{4, "svc"};
// Shared by the errors returned to the caller and by the log text of a failure that comes after
// the hash was returned.
const std::string kSendError = "Failed to send API request to the node: the node is being shut down";

struct Channel {
  explicit Channel(std::size_t capacity = 4) {
    auto [s, r] = tarvel::api_channel<Tx>(capacity);
    sender.emplace(std::move(s));
    receiver.emplace(std::move(r));
  }
  Broadcaster broadcaster() const { return Broadcaster(kInstance, keys, *sender); }
  // What `broadcaster()` signs for `method` with `arguments`.
  Tx expected(std::uint32_t method, std::vector<std::uint8_t> arguments) const {
    // Signs with the same key pair and instance id as the broadcaster. Comparing the result with a
    // received transaction relies on equal input giving equal signed messages.
    return tarvel_builtin::generic_call(*keys, kInstance.id, tarvel::MethodDescriptor{"", method},
                                        std::move(arguments));
  }
  std::optional<Tx> poll() {
    std::optional<Tx> out;
    // Leaves `out` empty when no transaction is queued, so a test can check for absence without
    // blocking.
    receiver->try_receive(out);
    return out;
  }

  std::shared_ptr<const tarvel_crypto::KeyPair> keys = std::make_shared<const tarvel_crypto::KeyPair>(keypair());
  std::optional<tarvel_builtin::TxSender> sender;
  std::optional<tarvel::ApiReceiver<Tx>> receiver;
};

TEST(Broadcasting, PendingSendYieldsTheHashOfTheSignedMessage) {
  Channel channel;
  auto pending = tarvel_builtin::generic_call(channel.broadcaster(), tarvel::MethodDescriptor{"", 0}, {});
  EXPECT_FALSE(channel.poll().has_value()) << "nothing is sent before the send is driven";
  const auto result = run_sync(std::move(pending));
  ASSERT_TRUE(result.has_value());
  const auto sent = channel.poll();
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(*result, tarvel_crypto::hash(sent->raw().to_bytes()));
  EXPECT_EQ(*sent, channel.expected(0, {}));
  EXPECT_TRUE(sent->inner().arguments.empty());
  EXPECT_EQ(sent->inner().call_info, (tarvel::CallInfo{4, 0}));
  EXPECT_EQ(sent->author(), keypair().public_key());

  // The result is discarded and never driven, so the panic about a non-empty interface name has to
  // come from the call itself.
  EXPECT_THROW_MSG((void)tarvel_builtin::generic_call(channel.broadcaster(), tarvel::MethodDescriptor{"x", 0}, {}),
                   tarvel::Panic, "Creating transactions with non-default interface is not yet supported");
}

TEST(Broadcasting, ClosedChannelGivesSendError) {
  Channel channel;
  auto pending = tarvel_builtin::generic_call(channel.broadcaster(), tarvel::MethodDescriptor{"", 1}, bytes("a"));
  // Dropping the receiver closes the channel after the send was created but before it is driven,
  // so the error must arise while sending.
  channel.receiver.reset();
  const auto result = run_sync(std::move(pending));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), kSendError);

  const auto blocking = channel.broadcaster().blocking();
  const auto refused = tarvel_builtin::generic_call(blocking, tarvel::MethodDescriptor{"", 1}, bytes("a"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), kSendError);
}

TEST(Broadcasting, BlockingSendsAtOnceWhenThereIsRoom) {
  Channel channel;
  const auto blocking = channel.broadcaster().blocking();
  const auto hash = tarvel_builtin::generic_call(blocking, tarvel::MethodDescriptor{"", 2}, bytes("b"));
  ASSERT_TRUE(hash.has_value());
  const auto sent = channel.poll();
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(*hash, sent->object_hash());
  EXPECT_EQ(*sent, channel.expected(2, bytes("b")));
}

// The block thread is the channel's only reader: a blocking broadcast into a
// full channel must not wait for it.
TEST(Broadcasting, BlockingNeverWaitsOnAFullChannel) {
  Channel channel(1);
  // Takes the only slot, so the broadcast of method 3 below finds no room.
  ASSERT_TRUE((channel.sender->try_send(channel.expected(9, {}))).has_value());
  const auto blocking = channel.broadcaster().blocking();
  const auto hash = tarvel_builtin::generic_call(blocking, tarvel::MethodDescriptor{"", 3}, bytes("c"));
  ASSERT_TRUE(hash.has_value());
  EXPECT_EQ(*hash, channel.expected(3, bytes("c")).object_hash());

  std::vector<std::uint32_t> methods;
  // The coroutine reaches `channel` and `methods` through the temporary lambda, which lives until
  // this full expression ends; `run_sync` has to finish the coroutine within it.
  run_sync([&]() -> boost::asio::awaitable<void> {
    for (int i = 0; i < 2; ++i) methods.push_back((co_await channel.receiver->receive())->inner().call_info.method_id);
  }());
  EXPECT_EQ(methods, (std::vector<std::uint32_t>{9, 3})) << "the transaction arrives once the channel is drained";
}

TEST(Broadcasting, LaterFailureIsLogged) {
  tarvel_core_testing::LogCapture capture("tarvel_builtin::runtime", spdlog::level::warn);
  Channel channel(1);
  ASSERT_TRUE((channel.sender->try_send(channel.expected(9, {}))).has_value());
  const auto hash = tarvel_builtin::generic_call(channel.broadcaster().blocking(), tarvel::MethodDescriptor{"", 3}, {});
  ASSERT_TRUE(hash.has_value());
  // Method 3 is still waiting behind method 9 here. Closing the channel makes that send fail after
  // its hash was returned, hence the wait for the log record.
  channel.receiver.reset();
  capture.wait_text("warning", "Cannot broadcast transaction " + hash->to_hex() + ": " + kSendError);
}

}  // namespace
