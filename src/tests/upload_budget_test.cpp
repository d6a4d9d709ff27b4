// The uploads' memory budget: reservations within it, waiting for a part
// of it to come back, giving up after the wait, and what it reports.

#include "vask/upload_budget.h"

#include <gtest/gtest.h>

#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "tarvel_testing/async.h"

namespace vask {
namespace {

using namespace std::chrono_literals;
using Reservation = UploadBudget::Reservation;

std::optional<Reservation> reserve_now(UploadBudget& budget, std::size_t bytes) {
  return tarvel_testing::run_sync(budget.reserve(bytes, 0ms));
}

TEST(UploadBudget, ReservesWithinItsLimit) {
  UploadBudget budget(10);
  auto six = reserve_now(budget, 6);
  ASSERT_TRUE(six.has_value());
  EXPECT_EQ(six->bytes(), 6u);
  EXPECT_FALSE(reserve_now(budget, 5).has_value());
  auto four = reserve_now(budget, 4);
  ASSERT_TRUE(four.has_value());
  EXPECT_EQ(budget.reserved(), 10u);
  EXPECT_FALSE(reserve_now(budget, 1).has_value());
  six.reset();
  EXPECT_EQ(budget.reserved(), 4u);
  // A request larger than the whole budget asks for all of it.
  four.reset();
  auto all = reserve_now(budget, 1000);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->bytes(), 10u);
  // A moved reservation is given back once.
  Reservation moved = std::move(*all);
  all.reset();
  EXPECT_EQ(budget.reserved(), 10u);
  { Reservation gone = std::move(moved); }
  EXPECT_EQ(budget.reserved(), 0u);
}

TEST(UploadBudget, AWaitingRequestTakesWhatComesBack) {
  UploadBudget budget(10);
  auto first = reserve_now(budget, 8);
  ASSERT_TRUE(first.has_value());
  boost::asio::io_context loop;
  std::optional<std::optional<Reservation>> second;
  boost::asio::co_spawn(
      loop, [&]() -> boost::asio::awaitable<void> { second = co_await budget.reserve(8, std::chrono::hours(1)); },
      boost::asio::detached);
  loop.poll();
  EXPECT_FALSE(second.has_value()) << "waiting";
  first.reset();  // as another request's task would, on its own thread
  while (!second) loop.run_one();
  ASSERT_TRUE(second->has_value());
  EXPECT_EQ(budget.reserved(), 8u);
}

TEST(UploadBudget, AWaitingRequestGivesUpAfterItsPatience) {
  UploadBudget budget(10);
  auto first = reserve_now(budget, 8);
  auto second = tarvel_testing::run_sync(budget.reserve(8, 20ms));
  EXPECT_FALSE(second.has_value());
  EXPECT_EQ(budget.reserved(), 8u);
}

TEST(UploadBudget, ReportsTheContentHeld) {
  UploadBudget budget(100);
  auto a = reserve_now(budget, 50);
  auto b = reserve_now(budget, 50);
  a->holding(10);
  a->holding(40);
  b->holding(30);
  EXPECT_EQ(budget.held(), 70u);
  a->holding(0);
  EXPECT_EQ(budget.held(), 30u);
  b.reset();
  EXPECT_EQ(budget.held(), 0u);
  EXPECT_EQ(budget.peak_held(), 70u);
}

}  // namespace
}  // namespace vask
