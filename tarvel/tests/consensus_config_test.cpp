#include <gtest/gtest.h>

#include "tarvel/blockchain/config.h"

namespace {

TEST(ConsensusConfig, DefaultHasNoValidators) {
  const tarvel::ConsensusConfig config;
  EXPECT_TRUE(config.validator_keys.empty());
  EXPECT_EQ(config.validate().error().message(), "Consensus configuration must have at least one validator.");
}

}  // namespace
