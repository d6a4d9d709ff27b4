#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "tarvel_base/log.h"
#include "tarvel_crypto/init.h"

namespace {

// Names the per-process folder to the death-test children, which run this
// program again with the parent's environment.
constexpr const char* kRootVariable = "TARVEL_TEST_TMPDIR";

// Every file a test writes lands in one folder per test process, removed when
// the run ends. Tests still scope their own folders (tarvel_testing::TempDir);
// this catches what a death-test child creates before it ends without
// unwinding, since it inherits the folder through TMPDIR. Returns the folder
// to remove, empty in a child or when none could be made.
std::string enter_private_tmpdir() {
  if (::getenv(kRootVariable) != nullptr) return {};
  std::error_code error;
  std::string root = (std::filesystem::temp_directory_path(error) / "tarvel-tests-XXXXXX").string();
  if (error || ::mkdtemp(root.data()) == nullptr) {
    std::fprintf(stderr, "cannot create a temporary folder for the tests; using the system's\n");
    return {};
  }
  ::setenv(kRootVariable, root.c_str(), 1);
  ::setenv("TMPDIR", root.c_str(), 1);
  ::setenv("TEST_TMPDIR", root.c_str(), 1);
  return root;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string tmpdir = enter_private_tmpdir();
  tarvel_crypto::init();
  tarvel::init_default_logger();
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  const int status = RUN_ALL_TESTS();
  if (!tmpdir.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(tmpdir, ignored);
  }
  // Ends as the node's program does: tests run nodes whose HTTP threads
  // nobody joins, and such a thread may still use (or has used, unordered
  // with this thread) the loggers and registries that static destructors
  // would tear down. The leak check that would run at exit runs here.
#if defined(__SANITIZE_ADDRESS__)
  __lsan_do_leak_check();
#endif
  if (auto logger = spdlog::default_logger()) logger->flush();
  std::fflush(nullptr);
  std::_Exit(status);
}
