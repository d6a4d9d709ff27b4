#pragma once
// Runs a body in a child process whose controlling terminal is a fresh
// pseudo-terminal, with standard input empty (/dev/null) and standard output
// and error pipes, so a test can type on the terminal and see what the
// child shows where.

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include <gtest/gtest.h>

namespace tarvel_cli_testing {

class TerminalChild {
 public:
  // `body` runs in the child and returns the text it reports (read with
  // `report`).
  explicit TerminalChild(const std::function<std::string()>& body) {
    int out[2], err[2], result[2];
    if (::pipe(out) != 0 || ::pipe(err) != 0 || ::pipe(result) != 0) ADD_FAILURE() << "pipe";
    std::fflush(nullptr);
    pid_ = ::forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      // Keep the terminal open while the standard streams go elsewhere: a
      // terminal nobody holds open reads as hung up on the test's side.
      (void)::dup(STDIN_FILENO);
      FILE* null = std::fopen("/dev/null", "r");
      ::dup2(::fileno(null), STDIN_FILENO);
      ::dup2(out[1], STDOUT_FILENO);
      ::dup2(err[1], STDERR_FILENO);
      ::close(result[0]);
      const std::string text = body();
      (void)!::write(result[1], text.data(), text.size());
      ::_exit(0);
    }
    ::close(out[1]);
    ::close(err[1]);
    ::close(result[1]);
    out_ = out[0];
    err_ = err[0];
    result_ = result[0];
  }
  TerminalChild(const TerminalChild&) = delete;
  TerminalChild& operator=(const TerminalChild&) = delete;
  ~TerminalChild() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    for (int fd : {master_, out_, err_, result_}) {
      if (fd >= 0) ::close(fd);
    }
  }

  // Reads what the terminal shows until `text` has appeared `count` times in
  // all of it; false when the child goes away first (or after a minute, so
  // a broken child cannot hang the suite).
  bool wait_for(const std::string& text, int count = 1) {
    for (;;) {
      int seen = 0;
      for (auto at = shown_.find(text); at != std::string::npos; at = shown_.find(text, at + 1)) ++seen;
      if (seen >= count) return true;
      if (!read_some(master_, shown_)) return false;
    }
  }

  // Whether the terminal echoes typed characters now.
  bool echoing() const {
    termios settings{};
    ::tcgetattr(master_, &settings);
    return (settings.c_lflag & ECHO) != 0;
  }

  void type(const std::string& text) { (void)!::write(master_, text.data(), text.size()); }

  // Closes the test's side of the terminal: the child's terminal hangs up.
  void hang_up() {
    ::close(master_);
    master_ = -1;
  }

  // Waits for the child's end: its report, what it wrote to its standard
  // output and error, and everything the terminal showed.
  std::string report() {
    std::string text;
    while (read_some(result_, text)) {
    }
    while (read_some(out_, stdout_)) {
    }
    while (read_some(err_, stderr_)) {
    }
    while (read_some(master_, shown_)) {
    }
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    return text;
  }
  const std::string& shown() const { return shown_; }
  const std::string& standard_output() const { return stdout_; }
  const std::string& standard_error() const { return stderr_; }

 private:
  static bool read_some(int fd, std::string& into) {
    if (fd < 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 60000) <= 0) return false;
    char buffer[512];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return false;
    into.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int master_ = -1, out_ = -1, err_ = -1, result_ = -1;
  std::string shown_, stdout_, stderr_;
};

// Turns off the terminal's carriage-return translation, so a typed "\r"
// reaches the reader as it is.
inline void keep_carriage_returns() {
  const int tty = ::open("/dev/tty", O_RDWR);
  termios settings{};
  ::tcgetattr(tty, &settings);
  settings.c_iflag &= ~static_cast<tcflag_t>(ICRNL);
  ::tcsetattr(tty, TCSANOW, &settings);
  ::close(tty);
}

}  // namespace tarvel_cli_testing
