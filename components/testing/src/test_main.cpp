#include <gtest/gtest.h>

#include "tarvel/log.h"
#include "tarvel_crypto/init.h"

int main(int argc, char** argv) {
  tarvel_crypto::init();
  tarvel::init_default_logger();
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  return RUN_ALL_TESTS();
}
