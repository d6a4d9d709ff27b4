#pragma once
// A scoped temporary directory for tests that write files: created empty
// under the system's temporary folder ($TMPDIR or /tmp) and removed with
// everything in it when the object goes out of scope, also when the test
// fails or throws. Declare it before the objects that keep files open in it.

#include <cerrno>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include <stdlib.h>

namespace tarvel_testing {

class TempDir {
 public:
  // A new empty directory "tarvel-<name>-XXXXXX"; throws
  // std::filesystem::filesystem_error when it cannot be created.
  explicit TempDir(std::string_view name = "test") {
    std::string pattern =
        (std::filesystem::temp_directory_path() / ("tarvel-" + std::string(name) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::filesystem::filesystem_error("cannot create a temporary directory", pattern,
                                              std::error_code(errno, std::generic_category()));
    }
    path_ = pattern;
  }

  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }

  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const& { return path_; }
  // The path belongs to the directory object, which removes the directory
  // when it goes: a temporary's path would name a folder already gone.
  const std::filesystem::path& path() && = delete;

 private:
  std::filesystem::path path_;
};

}  // namespace tarvel_testing
