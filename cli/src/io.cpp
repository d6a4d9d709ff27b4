#include "tarvel_cli/io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <random>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "posix.h"
#include "tarvel_records/utf8.h"

namespace tarvel_cli {
namespace {

namespace fs = std::filesystem;

// Closes a descriptor it owns.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now and reports a failure of the close itself.
  bool close() { return ::close(std::exchange(fd_, -1)) == 0; }

 private:
  int fd_;
};

// Links are followed the way the kernel does, at most this many.
constexpr int MAX_LINKS = 40;

// The file a write to `path` would reach: `path` itself, or the end of its
// chain of symbolic links (which may not exist yet).
std::expected<fs::path, Error> resolve_links(fs::path path) {
  for (int i = 0; i < MAX_LINKS; ++i) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) return path;
      return std::unexpected(Error::last_os());
    }
    if (!S_ISLNK(st.st_mode)) return path;
    std::error_code code;
    fs::path target = fs::read_symlink(path, code);
    if (code) return std::unexpected(Error::os(code));
    path = target.is_absolute() ? target : path.parent_path() / target;
  }
  return std::unexpected(Error::os(std::error_code(ELOOP, std::system_category())));
}


// A name no other save uses: the target's name, the process and a random
// number, hidden.
fs::path temporary_beside(const fs::path& target) {
  static std::atomic<unsigned> counter{0};
  thread_local std::mt19937_64 random{std::random_device{}()};
  const std::string name = fmt::format(".{}.{}.{}.{:x}.tmp", target.filename().string(), ::getpid(),
                                       counter.fetch_add(1), random());
  return target.parent_path() / name;
}

// Syncs the directory that holds `file`, so the rename survives a crash.
std::expected<void, Error> sync_directory_of(const fs::path& file) {
  const fs::path dir = file.parent_path().empty() ? fs::path(".") : file.parent_path();
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(Error::last_os());
  if (::fsync(fd.get()) != 0 && errno != EINVAL) return std::unexpected(Error::last_os());
  return {};
}

}  // namespace

bool posix::write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string loading_context(const fs::path& path) { return "loading config from " + path.string(); }
std::string saving_context(const fs::path& path) { return "saving config to " + path.string(); }

std::expected<std::string, Error> read_config_text(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(Error::last_os());
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error::last_os());
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  if (tarvel_records::utf8::find_invalid(text) != std::string::npos) {
    return std::unexpected(Error("stream did not contain valid UTF-8"));
  }
  return text;
}

std::expected<void, Error> write_config_text(const fs::path& path, std::string_view text) {
  if (path.has_parent_path()) {
    std::error_code code;
    fs::create_directories(path.parent_path(), code);
    if (code) return std::unexpected(Error::os(code));
  }
  auto target = resolve_links(path);
  if (!target) return std::unexpected(std::move(target.error()));

  // An existing target keeps its permission bits (and, where the process
  // may set them, its owner); one the process may not write is refused, as
  // opening it for writing would be.
  struct stat st {};
  const bool exists = ::stat(target->c_str(), &st) == 0;
  if (!exists && errno != ENOENT) return std::unexpected(Error::last_os());
  if (exists) {
    if (S_ISDIR(st.st_mode)) return std::unexpected(Error::os(std::error_code(EISDIR, std::system_category())));
    if (::faccessat(AT_FDCWD, target->c_str(), W_OK, AT_EACCESS) != 0) return std::unexpected(Error::last_os());
  }

  fs::path temporary;
  int raw = -1;
  for (int attempt = 0; attempt < 16 && raw < 0; ++attempt) {
    temporary = temporary_beside(*target);
    raw = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (raw < 0 && errno != EEXIST) break;
  }
  if (raw < 0) return std::unexpected(Error::last_os());
  Fd fd(raw);
  const auto fail = [&](Error error) -> std::expected<void, Error> {
    ::unlink(temporary.c_str());
    return std::unexpected(std::move(error));
  };
  if (exists) {
    if (::fchmod(fd.get(), st.st_mode & 07777) != 0) return fail(Error::last_os());
    // Only a privileged process can hand the file to another owner; the
    // others keep their own.
    if ((st.st_uid != ::geteuid() || st.st_gid != ::getegid()) && ::fchown(fd.get(), st.st_uid, st.st_gid) != 0 &&
        errno != EPERM) {
      return fail(Error::last_os());
    }
  }
  if (!posix::write_all(fd.get(), text)) return fail(Error::last_os());
  if (::fsync(fd.get()) != 0) return fail(Error::last_os());
  if (!fd.close()) return fail(Error::last_os());
  if (::rename(temporary.c_str(), target->c_str()) != 0) return fail(Error::last_os());
  return sync_directory_of(*target);
}

}  // namespace tarvel_cli
