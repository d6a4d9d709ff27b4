// The handler loop's priority merge, the internal part's timers, jumps and
// message checks, named sends, and the reactor's ends with fake parts.

// g++ 12 reports a false mismatched delete on the coroutine frames in this
// file.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "tarvel_core_testing/log_capture.h"
#include "tarvel_node/node/internal.h"
#include "tarvel_node/node/reactor.h"
#include "tarvel_node_testing/simulation.h"
#include "tarvel_testing/async.h"

namespace {

namespace asio = boost::asio;
using asio::awaitable;
using tarvel_node::ApiRequest;
using tarvel_node::Event;
using tarvel_node::InternalCommand;
using tarvel_node::InternalEvent;
using tarvel_node::PeerEvent;
using tarvel_node::TaskRuntime;
using Tx = tarvel::Verified<tarvel::AnyTx>;

// The four channels of the handler loop, with their senders kept apart.
struct LoopChannels {
  // The tests fill these channels with `try_send` before anything receives, so the capacity must
  // cover all they preload; the default of 16 does.
  explicit LoopChannels(std::uint64_t capacity = 16) {
    auto [a, ra] = tarvel_node::channel<InternalEvent>(capacity);
    auto [b, rb] = tarvel_node::channel<PeerEvent>(capacity);
    auto [c, rc] = tarvel_node::channel<Tx>(capacity);
    auto [d, rd] = tarvel_node::channel<ApiRequest>(capacity);
    // Each sender sits in an optional, so a test can drop one alone with `reset()` and so end that
    // channel while the others stay open.
    internal.emplace(std::move(a));
    network.emplace(std::move(b));
    transactions.emplace(std::move(c));
    api.emplace(std::move(d));
    // The receivers are moved into a `HandlerPart`, so one `LoopChannels` feeds one loop run.
    receivers.emplace(tarvel_node::EventReceivers{std::move(ra), std::move(rb), std::move(rc), std::move(rd)});
  }
  std::optional<tarvel_node::Sender<InternalEvent>> internal;
  std::optional<tarvel_node::Sender<PeerEvent>> network;
  std::optional<tarvel_node::Sender<Tx>> transactions;
  std::optional<tarvel_node::Sender<ApiRequest>> api;
  std::optional<tarvel_node::EventReceivers> receivers;
};

// Records each event as its channel's letter ("I", "N", "T", "A", and "S"
// for `Shutdown`) and stops on `Shutdown`. It may hold a sender, to show
// when it is dropped.
struct RecordingHandler {
  // Shared because the handler is moved into the loop and destroyed there; a copy of this pointer,
  // taken beforehand, still reaches the record afterwards.
  std::shared_ptr<std::vector<std::string>> seen = std::make_shared<std::vector<std::string>>();
  std::optional<tarvel_node::Sender<InternalCommand>> held;

  bool handle_event(Event event) {
    // Indexed by the position of the alternative in `Event::kind`, so the letters must keep that
    // variant's order: a transaction has index 1 and gives "T".
    static const char* const letters[] = {"N", "T", "A", "I"};
    if (const auto* api = std::get_if<ApiRequest>(&event.kind);
        api && std::holds_alternative<ApiRequest::Shutdown>(api->kind)) {
      // `Shutdown` is itself an `ApiRequest`, so it is picked out before the index lookup, which
      // would record it as "A". Returning true is what stops the loop.
      seen->push_back("S");
      return true;
    }
    seen->push_back(letters[event.kind.index()]);
    return false;
  }
};

InternalEvent jump(std::uint64_t height) { return InternalEvent::jump_to_round(tarvel::Height{height}, tarvel::Round{1}); }
PeerEvent disconnected() { return PeerEvent{PeerEvent::PeerDisconnected{tarvel_node_testing::validator_keys(1).consensus_pk()}}; }
ApiRequest shutdown() { return ApiRequest{ApiRequest::Shutdown{}}; }
// An API request other than `Shutdown`: `RecordingHandler` records it as "A", and the fake handler
// loop in `FakeParts` ends on it without counting a shutdown.
ApiRequest switch_off() { return ApiRequest{ApiRequest::SetConsensusEnabled{false}}; }

// Runs the loop to its end on what the channels already hold. Nothing is sent during the run, so
// the caller must have queued a `Shutdown` or dropped a sender, or the loop has no reason to
// return.
std::vector<std::string> run_loop(LoopChannels& channels, RecordingHandler handler) {
  // Must be copied before the handler is moved into the part.
  auto seen = handler.seen;
  tarvel_node::HandlerPart<RecordingHandler> part{std::make_unique<RecordingHandler>(std::move(handler)),
                                                  std::move(*channels.receivers)};
  tarvel_testing::run_sync(tarvel_node::handler_loop(std::move(part)));
  return *seen;
}

TEST(NodeEventLoop, PreloadedChannelsComeOutByPriorityAndShutdownWaitsBehindThem) {
  LoopChannels channels;
  // The sends go roughly against the priority order, so the result can't come from arrival order.
  // Within one channel the order of sending holds: the switch-off goes before `Shutdown`, hence
  // "A" and then "S".
  ASSERT_TRUE((channels.api->try_send(switch_off())).has_value());
  ASSERT_TRUE((channels.api->try_send(shutdown())).has_value());
  ASSERT_TRUE((channels.transactions->try_send(tarvel_node_testing::service_tx(0, 1))).has_value());
  ASSERT_TRUE((channels.network->try_send(disconnected())).has_value());
  ASSERT_TRUE((channels.internal->try_send(jump(1))).has_value());
  ASSERT_TRUE((channels.internal->try_send(jump(2))).has_value());
  ASSERT_TRUE((channels.network->try_send(disconnected())).has_value());
  EXPECT_EQ(run_loop(channels, {}), (std::vector<std::string>{"I", "I", "N", "N", "T", "A", "S"}));
}

TEST(NodeEventLoop, AnEndedChannelEndsTheLoopAndDropsWhatOthersHold) {
  LoopChannels channels;
  ASSERT_TRUE((channels.transactions->try_send(tarvel_node_testing::service_tx(0, 1))).has_value());
  ASSERT_TRUE((channels.api->try_send(switch_off())).has_value());
  // Drops the sole network sender, so that channel ends with nothing queued, while a transaction
  // and an API request still wait behind it in priority. The loop must end on this without handing
  // on either, so the record stays empty.
  channels.network.reset();
  EXPECT_TRUE(run_loop(channels, {}).empty());
  // The receivers are gone with their queued events.
  EXPECT_TRUE(channels.transactions->is_closed());
  EXPECT_TRUE(channels.api->is_closed());
}

TEST(NodeEventLoop, ShutdownEndsTheLoopAndDropsTheHandlerWhichEndsTheInternalPart) {
  auto runtime = std::make_shared<TaskRuntime>(1, 1);
  LoopChannels channels;
  auto [requests_tx, requests_rx] = tarvel_node::channel<InternalCommand>(4);
  RecordingHandler handler;
  // The channel's sole sender moves into the handler, so the command channel ends exactly when the
  // handler is destroyed.
  handler.held.emplace(std::move(requests_tx));
  auto seen = handler.seen;
  tarvel_node::InternalPart internal(*channels.internal, std::move(requests_rx), runtime);
  // The part has taken its own copy of the sender by now, so this reset must stay after its
  // construction. From here the part holds the remaining sender of internal events.
  channels.internal.reset();
  tarvel_node::HandlerPart<RecordingHandler> part{std::make_unique<RecordingHandler>(std::move(handler)),
                                                  std::move(*channels.receivers)};
  ASSERT_TRUE((channels.api->try_send(shutdown())).has_value());
  runtime->block_on([&]() -> awaitable<void> {
    auto loop = co_await tarvel_async::current_loop();
    // The completion callback refers to this event and to the flag below by reference, so the
    // coroutine must not return before the callback has run; the wait at its end sees to that.
    tarvel_async::LoopEvent ended(loop);
    bool internal_ended = false;
    asio::co_spawn(loop, tarvel_node::InternalPart::run(std::move(internal)), [&](std::exception_ptr) {
      internal_ended = true;
      ended.notify();
    });
    auto handler_loop = tarvel_node::handler_loop(std::move(part));
    co_await std::move(handler_loop);
    // Only the dropped handler held the request sender.
    while (!internal_ended) co_await ended.wait();
  });
  EXPECT_EQ(*seen, (std::vector<std::string>{"S"}));
}

// Keeps the transaction channel ready: every transaction it handles is sent
// again. It stops on `Shutdown`, when `stop` has been set, or after `cap`
// events, so that a starved loop ends the test with a failure rather than a
// hang. When given a loop, its first event posts a task there that sets
// `stop`, as a stand-in for any other task sharing the loop.
struct FloodHandler {
  // Bounds the entries in `seen`, not the channel.
  static constexpr std::size_t cap = 10000;
  tarvel_node::Sender<Tx> refill;
  std::optional<asio::any_io_executor> loop;
  // Shared with the posted task, which can then set it wherever the handler has been moved to, or
  // after it is gone.
  std::shared_ptr<bool> stop = std::make_shared<bool>(false);
  std::shared_ptr<std::vector<std::string>> seen = std::make_shared<std::vector<std::string>>();

  bool handle_event(Event event) {
    if (const auto* api = std::get_if<ApiRequest>(&event.kind);
        api && std::holds_alternative<ApiRequest::Shutdown>(api->kind)) {
      seen->push_back("S");
      return true;
    }
    auto* tx = std::get_if<Tx>(&event.kind);
    // Requests other than `Shutdown` are passed over without a record, so they don't count towards
    // `cap`.
    if (tx == nullptr) return false;
    seen->push_back("T");
    // The entry was pushed just above, so a size of 1 marks the first transaction, and the task is
    // posted once.
    if (loop && seen->size() == 1) asio::post(*loop, [stop = stop]() { *stop = true; });
    if (*stop || seen->size() >= cap) return true;
    // The event in hand has left the channel, so there is room to send it back: with four
    // preloaded, three remain and the refill makes four again.
    EXPECT_TRUE((refill.try_send(std::move(*tx))).has_value());
    return false;
  }
};

awaitable<void> run_flood(tarvel_node::HandlerPart<FloodHandler> part, bool share_loop) {
  // The executor is known only inside the running coroutine, and the handler must be given it
  // before the part is moved into the loop.
  if (share_loop) part.handler->loop.emplace(co_await asio::this_coro::executor);
  auto loop = tarvel_node::handler_loop(std::move(part));
  co_await std::move(loop);
}

// The handler loop under a flood of transactions that never lets the
// channel run dry, with `Shutdown` (when given) waiting in the API channel.
std::vector<std::string> flood(bool share_loop, std::optional<ApiRequest> request) {
  LoopChannels channels;
  if (request) {
    EXPECT_TRUE((channels.api->try_send(std::move(*request))).has_value());
  }
  for (std::uint64_t nonce = 0; nonce < 4; ++nonce) {
    EXPECT_TRUE(channels.transactions->try_send(tarvel_node_testing::service_tx(0, nonce)).has_value());
  }
  // The handler gets a copy of the transaction sender; the original stays in `channels`. The loop
  // executor is left empty here and filled in by `run_flood` when the loop is to be shared.
  FloodHandler handler{*channels.transactions, std::nullopt};
  auto seen = handler.seen;
  tarvel_node::HandlerPart<FloodHandler> part{std::make_unique<FloodHandler>(std::move(handler)),
                                              std::move(*channels.receivers)};
  tarvel_testing::run_sync(run_flood(std::move(part), share_loop));
  return *seen;
}

TEST(NodeEventLoop, AShutdownIsHandledWhileTransactionsStayReady) {
  auto seen = flood(false, shutdown());
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), "S");
  // Strict priority holds until the API channel's turn comes.
  EXPECT_EQ(seen.size(), tarvel_node::EventStream::API_TURN + 1);
}

TEST(NodeEventLoop, OtherTasksOfTheLoopRunWhileEventsStayReady) {
  auto seen = flood(true, std::nullopt);
  // The task posted at the first event ran before the second was handed on.
  EXPECT_EQ(seen.size(), 2u);
}

// ---- Internal part --------------------------------------------------------

// A blocking pool that holds its jobs until the test runs them; tasks go to
// the given runtime.
class HeldPool final : public tarvel_node::TaskSpawner {
 public:
  explicit HeldPool(std::shared_ptr<TaskRuntime> runtime) : runtime_(std::move(runtime)) {}
  tarvel_async::Executor next_loop() override { return runtime_->next_loop(); }
  void spawn(std::function<awaitable<void>()> task) override { runtime_->spawn(std::move(task)); }
  // Called from the part's side while the test thread polls `size()`, hence the lock around the
  // list.
  void submit(std::function<void()> work) override {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(work));
  }
  std::size_t size() {
    std::lock_guard lock(mutex_);
    return jobs_.size();
  }
  // Runs the job on the calling thread. The slot stays in the list with its function moved out, so
  // indexes keep meaning the order of submission and `size()` never falls; an index is good for
  // one run, and `at` throws on one not yet submitted.
  void run(std::size_t index) {
    std::function<void()> job;
    {
      std::lock_guard lock(mutex_);
      job = std::move(jobs_.at(index));
    }
    // Called with the lock released, so a job may submit further work without deadlocking on the
    // mutex.
    job();
  }

 private:
  std::shared_ptr<TaskRuntime> runtime_;
  std::mutex mutex_;
  std::vector<std::function<void()>> jobs_;
};

// An internal part on its own runtime, fed by the test, whose events the test
// takes one at a time.
struct InternalFixture {
  explicit InternalFixture(std::shared_ptr<tarvel_node::TaskSpawner> spawner = nullptr) {
    // The default member initializers have run before this body, so `runtime` can already serve as
    // the default spawner.
    if (!spawner) spawner = runtime;
    auto [rtx, rrx] = tarvel_node::channel<InternalCommand>(8);
    auto [etx, erx] = tarvel_node::channel<InternalEvent>(8);
    requests.emplace(std::move(rtx));
    events.emplace(std::move(erx));
    tarvel_node::InternalPart part(std::move(etx), std::move(rrx), spawner);
    // The thread blocks in `main` until the part ends. The closures share the part through a
    // pointer, and it is moved out once, when the coroutine starts.
    thread = std::thread([this, part = std::make_shared<tarvel_node::InternalPart>(std::move(part))]() mutable {
      main.block_on([part]() -> awaitable<void> {
        auto run = tarvel_node::InternalPart::run(std::move(*part));
        co_await std::move(run);
      });
    });
  }
  ~InternalFixture() {
    // Dropping the request sender is what lets the part end, so it must come before the join,
    // which would otherwise wait forever.
    requests.reset();
    thread.join();
  }

  void request(InternalCommand command) {
    // A failed assertion here returns from this helper alone; the calling test goes on.
    ASSERT_TRUE((requests->try_send(std::move(command))).has_value());
  }
  // The next event, which other threads bring about.
  InternalEvent next_event() {
    std::optional<InternalEvent> event;
    EXPECT_TRUE(tarvel_testing::eventually([&] {
      return events->try_receive(event) == tarvel_async::Poll::Item;
    }));
    return std::move(*event);
  }

  // Declared before `main`, so it is destroyed after it. `main` drives the part's own coroutine,
  // while this runtime takes the work the part hands out, unless the test passes another spawner.
  std::shared_ptr<TaskRuntime> runtime = std::make_shared<TaskRuntime>(1, 1);
  TaskRuntime main{1, 1};
  std::optional<tarvel_node::Sender<InternalCommand>> requests;
  std::optional<tarvel_node::Receiver<InternalEvent>> events;
  std::thread thread;
};

tarvel_node::TimeoutKind flush_kind() { return tarvel_node::TimeoutKind{tarvel_node::TimeoutKind::FlushPool{}}; }
tarvel_node::TimeoutKind exchange_kind() { return tarvel_node::TimeoutKind{tarvel_node::TimeoutKind::PeerExchange{}}; }

TEST(NodeInternalPart, TimersFireAtTheirDeadlineAndJumpsAreAnswered) {
  InternalFixture fixture;
  const auto now = std::chrono::system_clock::now();
  const auto later = now + std::chrono::milliseconds(200);
  // The later timer is requested first, so a part that served its timers one by one would hold
  // back the overdue one. The loop below tells them apart by kind and accepts either order.
  fixture.request(InternalCommand{InternalCommand::Timeout{later, exchange_kind()}});
  fixture.request(InternalCommand{InternalCommand::Timeout{now - std::chrono::seconds(5), flush_kind()}});
  // The past deadline fires at once, the later one no sooner than its time.
  for (int i = 0; i < 2; ++i) {
    auto event = fixture.next_event();
    // Read after the event was taken, so delays in delivery can only push it later and the lower
    // bound stays valid.
    const auto received = std::chrono::system_clock::now();
    const auto& kind = std::get<InternalEvent::Timeout>(event.kind).timeout;
    if (kind == exchange_kind()) {
      EXPECT_GE(received, later);
    } else {
      EXPECT_EQ(kind, flush_kind());
    }
  }

  // Sent once both timers have been received, so the next event can only be the answer, carrying
  // the same height and round.
  fixture.request(InternalCommand{InternalCommand::JumpToRound{tarvel::Height{7}, tarvel::Round{3}}});
  auto jumped = std::get<InternalEvent::JumpToRound>(fixture.next_event().kind);
  EXPECT_EQ(jumped.height, tarvel::Height{7});
  EXPECT_EQ(jumped.round, tarvel::Round{3});
}

// Tests compare received bytes with those of a second call, so the same height must give the same
// bytes each time.
std::vector<std::uint8_t> signed_status(std::uint64_t height) {
  const auto keys = tarvel_node_testing::validator_keys(0);
  return tarvel::Verified<tarvel_node::Status>::from_value(tarvel_node::Status{tarvel::Height{height}, tarvel::Height{height}, {}, 0},
                                                     keys.consensus_pk(), keys.consensus_sk())
      .to_bytes();
}

TEST(NodeInternalPart, MessageChecksGiveVerifiedMessagesOrNothingAtAll) {
  auto runtime = std::make_shared<TaskRuntime>(1, 1);
  // Both captures are opened at trace level before the first case and checked after the last, so
  // one line logged for any of the three inputs fails the test.
  tarvel_core_testing::LogCapture log("tarvel_node", spdlog::level::trace);
  tarvel_core_testing::LogCapture events_log("tarvel_node::events", spdlog::level::trace);
  auto bad_signature = tarvel::SignedMessage::from_bytes(signed_status(1)).value();
  // Puts the signature made for height 2 on the message for height 1. The result still decodes, so
  // it is the signature check that has to reject it, unlike the three raw bytes of the third case.
  bad_signature.signature = tarvel::SignedMessage::from_bytes(signed_status(2)).value().signature;
  struct Case {
    std::string name;
    std::vector<std::uint8_t> raw;
    bool verified;
  };
  const Case cases[] = {
      {"valid", signed_status(1), true},
      {"bad signature", bad_signature.to_bytes(), false},
      {"undecodable", {0xff, 0x01, 0x02}, false},
  };
  for (const auto& c : cases) {
    auto [tx, rx] = tarvel_node::channel<InternalEvent>(4);
    // Returns once the check is complete, so a single poll afterwards is enough. `tx` is still
    // alive then, which is why a rejected message shows as `Empty` and not as an ended channel.
    tarvel_testing::run_sync(tarvel_node::InternalPart::verify_message(c.raw, tx, runtime));
    std::optional<InternalEvent> event;
    const auto poll = rx.try_receive(event);
    if (c.verified) {
      ASSERT_EQ(poll, tarvel_async::Poll::Item) << c.name;
      const auto& message = std::get<InternalEvent::MessageVerified>(event->kind).message;
      EXPECT_EQ(message.to_bytes(), c.raw) << c.name;
    } else {
      EXPECT_EQ(poll, tarvel_async::Poll::Empty) << c.name;
    }
  }
  EXPECT_TRUE(log.lines().empty());
  EXPECT_TRUE(events_log.lines().empty());
}

TEST(NodeInternalPart, ChecksCompleteInTheOrderTheyFinish) {
  auto runtime = std::make_shared<TaskRuntime>(1, 1);
  auto pool = std::make_shared<HeldPool>(runtime);
  InternalFixture fixture(pool);
  fixture.request(InternalCommand{InternalCommand::VerifyMessage{signed_status(1)}});
  // Waiting for each job to arrive before sending the next request fixes the indexes: job 0 is
  // height 1 and job 1 is height 2.
  ASSERT_TRUE(tarvel_testing::eventually([&] { return pool->size() == 1; }));
  fixture.request(InternalCommand{InternalCommand::VerifyMessage{signed_status(2)}});
  ASSERT_TRUE(tarvel_testing::eventually([&] { return pool->size() == 2; }));
  // Finishes the second check while the first is still held. Its event is taken before job 0 runs,
  // so the events must come out as height 2, then height 1.
  pool->run(1);
  auto first = fixture.next_event();
  pool->run(0);
  auto second = fixture.next_event();
  EXPECT_EQ(std::get<InternalEvent::MessageVerified>(first.kind).message.to_bytes(), signed_status(2));
  EXPECT_EQ(std::get<InternalEvent::MessageVerified>(second.kind).message.to_bytes(), signed_status(1));
}

TEST(NodeInternalPart, ARequestAfterTheEventsReceiverIsGoneEndsThePart) {
  InternalFixture fixture;
  fixture.events.reset();
  // An idle part has nothing to send; this request makes it answer, and that send finds the
  // receiver gone.
  fixture.request(InternalCommand{InternalCommand::JumpToRound{tarvel::Height{1}, tarvel::Round{1}}});
  // The part ends although the request sender is still there.
  fixture.thread.join();
  fixture.thread = std::thread([] {});
}

TEST(NodeNamedSender, ASendToAGoneReceiverWarnsOnceWithItsName) {
  auto runtime = std::make_shared<TaskRuntime>(1, 1);
  tarvel_core_testing::LogCapture log("tarvel_node::events", spdlog::level::trace);
  auto [tx, rx] = tarvel_node::channel<tarvel_node::PeerRequest>(4);
  { auto gone = std::move(rx); }
  tarvel_node::NamedSender<tarvel_node::PeerRequest> sender(tx, "network request", runtime);
  const auto keys = tarvel_node_testing::validator_keys(0);
  // The caller gets no result to check here, so the failure shows in the log alone, with the
  // sender's name put into the text after "Cannot send a".
  sender.send(tarvel_node::PeerRequest{tarvel_node::PeerRequest::SendMessage{keys.consensus_pk(), {}}});
  const auto warnings = log.wait_texts("warning", 1);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0],
            "Cannot send a network request; processing has shut down. This is the expected behavior if the node is "
            "being shut down, but could warrant an investigation otherwise.");
}

// ---- Reactor ----------------------------------------------------------------

// Fake parts that end when the test says so. The handler loop reads the
// control requests: `Shutdown` ends it (counted), switching consensus off
// ends it on its own.
struct FakeParts {
  enum class End { Handler, Internal, NetworkOk, NetworkError, HttpOk, HttpError, HttpPanicked };

  FakeParts() {
    auto [a, ra] = tarvel_node::channel<ApiRequest>(4);
    // No value is ever sent through this gate; dropping its sender is the signal. The two outcome
    // channels below need room for one result each.
    auto [g, rg] = tarvel_node::channel<int>(1);
    auto [n, rn] = tarvel_node::channel<tarvel_node::RunOutcome>(1);
    auto [h, rh] = tarvel_node::channel<tarvel_node::RunOutcome>(1);
    api.emplace(std::move(a));
    api_rx.emplace(std::move(ra));
    internal_gate.emplace(std::move(g));
    internal_rx.emplace(std::move(rg));
    network_gate.emplace(std::move(n));
    network_rx.emplace(std::move(rn));
    http.emplace(std::move(h));
    http_rx.emplace(std::move(rh));
  }

  static awaitable<void> handler(tarvel_node::Receiver<ApiRequest> requests, std::shared_ptr<int> shutdowns,
                                 std::shared_ptr<bool> ended) {
    // Handles one request at most, whatever it is, and also ends when all senders are gone. The
    // flag after the loop is set on both paths.
    while (auto request = co_await requests.receive()) {
      if (std::holds_alternative<ApiRequest::Shutdown>(request->kind)) ++*shutdowns;
      break;
    }
    *ended = true;
  }
  static awaitable<void> internal(tarvel_node::Receiver<int> gate) { (void)co_await gate.receive(); }
  static awaitable<tarvel_node::RunOutcome> network(tarvel_node::Receiver<tarvel_node::RunOutcome> gate) {
    auto result = co_await gate.receive();
    // A gate that closes without a result counts as a successful end.
    co_return result ? *result : tarvel_node::RunOutcome{};
  }

  // Must be called before `run`, which gives up `api`. The chosen signal is then already waiting
  // when the parts start, and the other parts have no reason to end.
  void trigger(End end) {
    const tarvel_async::IoError error{98, "Address already in use"};
    switch (end) {
      case End::Handler: (void)api->try_send(switch_off()); break;
      case End::Internal: internal_gate.reset(); break;
      case End::NetworkOk: (void)network_gate->try_send({}); break;
      case End::NetworkError: (void)network_gate->try_send(std::unexpected(error)); break;
      case End::HttpOk: (void)http->try_send({}); break;
      case End::HttpError: (void)http->try_send(std::unexpected(error)); break;
      // The sender goes away without having delivered an outcome, which the reactor reports as a
      // panic of the HTTP thread, with code 0.
      case End::HttpPanicked: http.reset(); break;
    }
  }

  tarvel_node::RunOutcome run(TaskRuntime& runtime) {
    return runtime.block_on(std::function<awaitable<tarvel_node::RunOutcome>()>([this, &runtime]() {
      // Moves the receivers out, so a `FakeParts` can be run once.
      tarvel_node::ReactorParts parts{handler(std::move(*api_rx), shutdowns, handler_ended),
                                      internal(std::move(*internal_rx)), network(std::move(*network_rx)),
                                      std::move(*http_rx), *api, false};
      // The parts have their own copy of the sender by now. With this one dropped, the handler's
      // request channel is kept open from the reactor's side and not by the fixture.
      api.reset();
      // The runtime belongs to the caller, so the shared pointer gets a deleter that does nothing;
      // the caller must keep the runtime alive throughout the call.
      return tarvel_node::Reactor::run_parts(std::move(parts), std::shared_ptr<tarvel_node::TaskSpawner>(
                                                                   &runtime, [](tarvel_node::TaskSpawner*) {}));
    }));
  }

  std::optional<tarvel_node::Sender<ApiRequest>> api;
  std::optional<tarvel_node::Receiver<ApiRequest>> api_rx;
  std::optional<tarvel_node::Sender<int>> internal_gate;
  std::optional<tarvel_node::Receiver<int>> internal_rx;
  std::optional<tarvel_node::Sender<tarvel_node::RunOutcome>> network_gate;
  std::optional<tarvel_node::Receiver<tarvel_node::RunOutcome>> network_rx;
  std::optional<tarvel_node::Sender<tarvel_node::RunOutcome>> http;
  std::optional<tarvel_node::Receiver<tarvel_node::RunOutcome>> http_rx;
  // Both results are shared with the handler coroutine, so they can be read after its frame has
  // been destroyed.
  std::shared_ptr<int> shutdowns = std::make_shared<int>(0);
  std::shared_ptr<bool> handler_ended = std::make_shared<bool>(false);
};

TEST(NodeReactor, TheFirstPartToEndDecidesTheOutcomeAndTheHandlerLoopAlwaysEnds) {
  using End = FakeParts::End;
  const std::string io_error = "Err(IoError { code: 98, message: \"Address already in use\" })";
  struct Case {
    End end;
    std::string status;
    int shutdowns;
  };
  // The last column counts the `Shutdown` requests that reached the handler. It is 0 when the
  // handler ends by itself and 1 otherwise: with `NetworkError`, the network part returns code 98,
  // the handler is asked to stop, and the outcome is still that error.
  const Case cases[] = {
      {End::Handler, "Ok(())", 0},
      {End::Internal, "Ok(())", 1},
      {End::NetworkOk, "Ok(())", 1},
      {End::NetworkError, io_error, 1},
      {End::HttpOk, "Ok(())", 1},
      {End::HttpError, io_error, 1},
      {End::HttpPanicked, "Err(IoError { code: 0, message: \"The HTTP thread panicked\" })", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    TaskRuntime runtime(1, 1);
    tarvel_core_testing::LogCapture log("tarvel_node", spdlog::level::info);
    FakeParts parts;
    parts.trigger(c.end);
    const auto outcome = parts.run(runtime);
    EXPECT_EQ(tarvel_node::debug_string(outcome), c.status);
    EXPECT_EQ(*parts.shutdowns, c.shutdowns);
    // Set by the coroutine's last statement, so it shows that the handler loop ran to its end and
    // was not just destroyed while waiting.
    EXPECT_TRUE(*parts.handler_ended);
    EXPECT_EQ(log.texts("info"), std::vector<std::string>{"Node terminated with status " + c.status});
  }
}

}  // namespace
