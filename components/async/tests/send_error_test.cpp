#include "tarvel_async/send_error.h"

#include <gtest/gtest.h>

namespace tarvel_async {
namespace {

TEST(SendError, TextsOfEachKind) {
  struct Case {
    SendError error;
    const char* message;
    const char* debug;
  };
  const Case cases[] = {
      {SendError::gone(), "Failed to send API request to the node: the node is being shut down", "SendError(())"},
      {SendError::full(), "Failed to send API request to the node: the channel is full", "SendError::Full(..)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.debug_string(), c.debug);
  }
  // A send error made without a kind is the receiver gone, the one failure
  // of a waiting send.
  EXPECT_EQ(SendError{}, SendError::gone());
  EXPECT_NE(SendError::full(), SendError::gone());
}

}  // namespace
}  // namespace tarvel_async
