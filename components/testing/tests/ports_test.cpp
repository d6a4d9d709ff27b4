// Ports chosen for one test program are never chosen by another running
// alongside, even before the first binds them.

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tarvel_testing/ports.h"

namespace {

TEST(TestPorts, AChosenRangeIsReservedAgainstOtherProcesses) {
  const auto first = tarvel_testing::free_port_range(4);
  // Still this process's own.
  EXPECT_TRUE(tarvel_testing::reserve_ports(first, 4));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Another process: any overlap is refused, other ports are not.
    const bool overlap = tarvel_testing::reserve_ports(static_cast<std::uint16_t>(first + 3), 2);
    const bool elsewhere = tarvel_testing::reserve_ports(static_cast<std::uint16_t>(first + 4), 2);
    ::_exit(!overlap && elsewhere ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
