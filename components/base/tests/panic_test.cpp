/*
 * Checks how a panic travels: its text reaches a catcher as given, and one that escapes a guarded
 * main, a bare thread or a guarded thread ends the process with an "[error]" line. The death tests
 * run their statement in a child process and match its stderr against a regular expression, hence
 * the escaped brackets.
 */
#include <thread>

#include <gtest/gtest.h>

#include "tarvel_base/guard.h"
#include "tarvel_base/panic.h"
#include "tarvel_testing/expect.h"

namespace {

TEST(Panic, CarriesTheTextUnchanged) {
  EXPECT_THROW_MSG(tarvel::panic("x"), tarvel::Panic, "x");
  EXPECT_THROW_MSG(tarvel::panic("BUG: something broke"), tarvel::Panic, "BUG: something broke");
}

TEST(Panic, IsNotAStandardRuntimeError) {
  // Guards that catch `Panic` must not swallow other project errors by accident.
  bool caught_as_runtime_error = false;
  // The runtime_error handler comes first, so a Panic derived from that class would land there and
  // set the flag.
  try {
    tarvel::panic("y");
  } catch (const std::runtime_error&) {
    caught_as_runtime_error = true;
  } catch (const tarvel::Panic&) {
  }
  EXPECT_FALSE(caught_as_runtime_error);
}

TEST(PanicDeathTest, EscapingTheGuardedMainIsLoggedAndAborts) {
  EXPECT_DEATH(tarvel::run_guarded([]() -> int { tarvel::panic("stop from main"); }),
               "\\[error\\] stop from main");
}

TEST(PanicDeathTest, EscapingAThreadIsLoggedAndAborts) {
  EXPECT_DEATH(
      {
        tarvel::install_terminate_handler();
        std::thread t([] { tarvel::panic("stop from thread"); });
        t.join();
      },
      "\\[error\\] stop from thread");
}

TEST(PanicDeathTest, GuardedThreadIsLoggedAndAborts) {
  EXPECT_DEATH(
      {
        auto t = tarvel::spawn_guarded([] { tarvel::panic("stop from guarded thread"); });
        t.join();
      },
      "\\[error\\] stop from guarded thread");
}

TEST(Guard, ReturnsTheResultWhenNothingEscapes) {
  EXPECT_EQ(tarvel::run_guarded([] { return 7; }), 7);
}

}  // namespace
