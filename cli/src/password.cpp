/*
 * Obtains a passphrase from the terminal, an environment variable or the argument text itself, and
 * keeps it in a buffer that is wiped before it is freed. from_str turns the argument into a
 * method, and get_passphrase then consumes that method to fetch the passphrase. Terminal input
 * goes through /dev/tty with echo off, and for purposes other than unlocking it is asked for twice
 * until both entries match.
 */
#include "tarvel_cli/password.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <sodium.h>

#include "posix.h"
#include "tarvel_records/utf8.h"

namespace tarvel_cli {

// ---- Passphrase ----------------------------------------------------------------

Passphrase::Passphrase(std::string_view text) {
  for (char c : text) push_back(c);
}

Passphrase::Passphrase(Passphrase&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

Passphrase& Passphrase::operator=(Passphrase&& other) noexcept {
  if (this != &other) {
    // Wipes and frees the passphrase held so far before the pointer to it is overwritten.
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

Passphrase::~Passphrase() { release(); }

void Passphrase::release() {
  if (data_ != nullptr) {
    // Covers the whole capacity, not just the characters in use. sodium_memzero is used because a
    // compiler may drop a plain memset on memory about to be freed.
    sodium_memzero(data_, capacity_);
    delete[] data_;
  }
  data_ = nullptr;
  size_ = 0;
  capacity_ = 0;
}

void Passphrase::push_back(char c) {
  if (size_ == capacity_) {
    // Capacity goes 64, 128, 256 and so on: the 65th character moves the text to a 128-byte block.
    // The move is done by hand so that the old block is wiped, which a reallocating container
    // would not do.
    const std::size_t capacity = capacity_ == 0 ? 64 : capacity_ * 2;
    char* grown = new char[capacity];
    if (size_ > 0) std::memcpy(grown, data_, size_);
    // release() sets size_ to zero, so the count is kept aside and put back afterwards.
    const std::size_t size = size_;
    release();
    data_ = grown;
    size_ = size;
    capacity_ = capacity;
  }
  data_[size_++] = c;
}

// Must not be called on an empty passphrase, as size_ would wrap below zero; read_quietly checks
// before each call.
void Passphrase::pop_back() { data_[--size_] = 0; }

// Keeps the buffer for reuse; only the contents and the size are reset.
void Passphrase::clear() {
  if (data_ != nullptr) sodium_memzero(data_, capacity_);
  size_ = 0;
}

// ---- Parsing -------------------------------------------------------------------

namespace {

// The second ':'-piece of `text`, or none without a ':'.
std::optional<std::string_view> second_piece(std::string_view text) {
  // "env" gives none, "env:" an empty piece, and "env:A:B" gives "A".
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(colon + 1);
  return rest.substr(0, rest.find(':'));
}

}  // namespace

std::expected<PassInputMethod, std::string> PassInputMethod::from_str(std::string_view text) {
  PassInputMethod method;
  if (text.empty() || text == "stdin") return method;
  // Only the prefix is compared. A plain "env" leaves variable_ unset, which later selects the
  // default name, while "env:NAME" stores "NAME".
  if (text.starts_with("env")) {
    method.kind_ = Kind::Environment;
    if (auto name = second_piece(text)) method.variable_ = std::string(*name);
    return method;
  }
  if (text.starts_with("pass")) {
    method.kind_ = Kind::Inline;
    method.inline_ = Passphrase(second_piece(text).value_or(std::string_view()));
    return method;
  }
  return std::unexpected(std::string("Failed to parse passphrase input method"));
}

// ---- The terminal --------------------------------------------------------------

namespace {

constexpr std::string_view FIRST_PROMPT = "Enter master key passphrase: ";
constexpr std::string_view SECOND_PROMPT = "Enter same passphrase again: ";
constexpr std::string_view EMPTY_MESSAGE = "Passphrase must not be empty. Try again.\n";
constexpr std::string_view MISMATCH_MESSAGE = "Passphrases do not match. Try again.\n";


// The controlling terminal, open for reading and writing.
class Terminal {
 public:
  static std::expected<Terminal, Error> open() {
    // O_NOCTTY keeps the open from changing the process's controlling terminal. Using /dev/tty
    // lets the prompt work while standard input is redirected.
    const int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(Error::last_os());
    return Terminal(fd);
  }
  Terminal(Terminal&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;
  ~Terminal() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Shows `prompt` and reads one line with echo off (the line feed itself
  // echoed). The line ends at a line feed or the end of input; one trailing
  // line feed and then one carriage return are removed.
  std::expected<Passphrase, Error> read_line(std::string_view prompt) {
    termios saved{};
    if (::tcgetattr(fd_, &saved) != 0) return std::unexpected(Error::last_os());
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    if (::tcsetattr(fd_, TCSANOW, &quiet) != 0) return std::unexpected(Error::last_os());
    // The result is held, not returned at once, so that the saved settings are restored after a
    // failed read too.
    auto line = read_quietly(prompt);
    // If the read failed as well, its error is the one returned.
    if (::tcsetattr(fd_, TCSANOW, &saved) != 0 && line) return std::unexpected(Error::last_os());
    return line;
  }

 private:
  explicit Terminal(int fd) : fd_(fd) {}

  std::expected<Passphrase, Error> read_quietly(std::string_view prompt) {
    if (!posix::write_all(fd_, prompt)) return std::unexpected(Error::last_os());
    Passphrase line;
    for (;;) {
      char c = 0;
      const ssize_t n = ::read(fd_, &c, 1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(Error::last_os());
      }
      if (n == 0) break;
      line.push_back(c);
      c = 0;
      if (line.as_str().back() == '\n') break;
    }
    // The loop stores the line feed too, so it is taken off here: "abc\r\n" becomes "abc", and a
    // bare "\n" becomes an empty line.
    if (!line.empty() && line.as_str().back() == '\n') line.pop_back();
    if (!line.empty() && line.as_str().back() == '\r') line.pop_back();
    return line;
  }

  int fd_;
};

std::expected<Passphrase, Error> prompt(PassphrasePurpose purpose) {
  auto terminal = Terminal::open();
  if (!terminal) return std::unexpected(std::move(terminal.error()));
  // Unlocking asks once and hands back whatever was typed, even an empty line.
  if (purpose == PassphrasePurpose::Unlock) return terminal->read_line(FIRST_PROMPT);
  for (;;) {
    auto first = terminal->read_line(FIRST_PROMPT);
    if (!first) return first;
    if (first->empty()) {
      (void)posix::write_all(STDERR_FILENO, EMPTY_MESSAGE);
      continue;
    }
    auto second = terminal->read_line(SECOND_PROMPT);
    if (!second) return second;
    if (*first == *second) return first;
    (void)posix::write_all(STDERR_FILENO, MISMATCH_MESSAGE);
  }
}

std::expected<Passphrase, Error> from_environment(const std::string& name) {
  const std::string context = "Failed to get password from env variable " + name;
  // An empty name is reported as a variable that was not found, without a lookup.
  const char* value = name.empty() ? nullptr : std::getenv(name.c_str());
  if (value == nullptr) return std::unexpected(Error("environment variable not found").context(context));
  const std::string_view text(value);
  if (tarvel_records::utf8::find_invalid(text) != std::string_view::npos) {
    // The value itself stays out of the message.
    return std::unexpected(Error("environment variable was not valid unicode").context(context));
  }
  return Passphrase(text);
}

}  // namespace

std::optional<std::string> PassInputMethod::environment_variable() const {
  if (kind_ != Kind::Environment) return std::nullopt;
  return variable_.value_or(std::string(DEFAULT_PASSPHRASE_VARIABLE));
}

void remove_from_environment(const std::string& name) {
  // unsetenv rejects such names, so there is nothing to remove.
  if (name.empty() || name.find('=') != std::string::npos) return;
  // getenv points into the environment itself, so this overwrites the value in place. It has to
  // come before unsetenv, which drops the entry without clearing its bytes.
  if (char* value = std::getenv(name.c_str())) sodium_memzero(value, std::strlen(value));
  ::unsetenv(name.c_str());
}

// Callable only on an rvalue, because the inline passphrase is moved out and the method has none
// left afterwards.
std::expected<Passphrase, Error> PassInputMethod::get_passphrase(PassphrasePurpose purpose) && {
  switch (kind_) {
    case Kind::Environment: return from_environment(variable_.value_or(std::string(DEFAULT_PASSPHRASE_VARIABLE)));
    case Kind::Inline: return std::move(inline_);
    case Kind::Prompt: break;
  }
  return prompt(purpose);
}

}  // namespace tarvel_cli
