// The project's fuzz driver: a seeded mutation engine around one target.
//
// g++ has no coverage-guided engine, so inputs come from the target's seed
// corpus (valid inputs kept in the repository) by random mutations: bit
// flips, byte changes, inserts, deletions, truncations, repeated ranges,
// splices of two seeds and dictionary tokens, and now and then pure random
// bytes. The same seed, count and corpus give the same inputs. A finding
// (crash, sanitizer report, exception, failed check, an input slower than
// the bound twice running, or one that hangs) saves the input to a file that
// the same program replays exactly when given it as an argument.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tarvel_fuzz/fuzz.h"

// Present in every sanitizer runtime; null in a plain build.
extern "C" void __sanitizer_set_death_callback(void (*callback)()) __attribute__((weak));

namespace tarvel_fuzz {
namespace config {
// Each target's defaults, from its build (target_config.cpp).
extern const char* const corpus;
extern const char* const dictionary;
extern const std::size_t max_len;
}  // namespace config

namespace {

using Input = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

// ------------------------------------------------------- saving a finding
//
// The input being run, and where a finding goes; read by signal handlers and
// the sanitizers' death callback, so saving uses only async-signal-safe calls.

std::atomic<const Input*> current{nullptr};
char artifact_prefix[4096] = "./";
std::atomic<bool> saved{false};

void append(char* out, std::size_t cap, const char* text) {
  std::size_t n = std::strlen(out);
  while (*text != '\0' && n + 1 < cap) out[n++] = *text++;
  out[n] = '\0';
}

void save_current() {
  const Input* input = current.load();
  if (input == nullptr || saved.exchange(true)) return;
  std::uint64_t hash = 1469598103934665603ULL;  // FNV-1a names the file after its content
  for (auto b : *input) hash = (hash ^ b) * 1099511628211ULL;
  char path[4200] = "";
  append(path, sizeof path, artifact_prefix);
  char digits[17];
  for (int i = 15; i >= 0; --i) {
    digits[i] = "0123456789abcdef"[hash & 15];
    hash >>= 4;
  }
  digits[16] = '\0';
  append(path, sizeof path, digits);
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd >= 0) {
    std::size_t done = 0;
    while (done < input->size()) {
      const ssize_t n = ::write(fd, input->data() + done, input->size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
  }
  char line[4400] = "\nfuzz: the failing input is saved as ";
  append(line, sizeof line, path);
  append(line, sizeof line, "; run this program with it as the argument to replay it\n");
  [[maybe_unused]] auto ignored = ::write(STDERR_FILENO, line, std::strlen(line));
}

void on_fatal_signal(int signal) {
  save_current();
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

[[noreturn]] void finding(std::string_view what) {
  std::fprintf(stderr, "\nfuzz: FINDING: %.*s\n", static_cast<int>(what.size()), what.data());
  save_current();
  std::fflush(stderr);
  std::_Exit(1);
}

// ------------------------------------------------------------- mutations

struct Corpus {
  std::vector<Input> seeds;
  std::vector<Input> tokens;
};

Input read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Input(std::istreambuf_iterator<char>(in), {});
}

// Dictionary lines are tokens; "\xNN", "\n", "\r", "\t" and "\\" escape.
std::vector<Input> read_dictionary(const fs::path& path) {
  std::vector<Input> tokens;
  std::ifstream in(path, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    Input token;
    for (std::size_t i = 0; i < line.size(); ++i) {
      if (line[i] != '\\' || i + 1 == line.size()) {
        token.push_back(static_cast<std::uint8_t>(line[i]));
        continue;
      }
      const char e = line[++i];
      if (e == 'x' && i + 2 < line.size()) {
        token.push_back(static_cast<std::uint8_t>(std::stoi(line.substr(i + 1, 2), nullptr, 16)));
        i += 2;
      } else {
        token.push_back(static_cast<std::uint8_t>(e == 'n' ? '\n' : e == 'r' ? '\r' : e == 't' ? '\t' : e));
      }
    }
    tokens.push_back(std::move(token));
  }
  return tokens;
}

class Mutator {
 public:
  Mutator(std::uint64_t seed, const Corpus& corpus, std::size_t max_len)
      : rng_(seed), corpus_(corpus), max_len_(max_len) {}

  // The next input of the run.
  Input next() {
    if (corpus_.seeds.empty() || below(16) == 0) return random_bytes();
    Input input = corpus_.seeds[below(corpus_.seeds.size())];
    if (below(32) == 0) return input;  // a seed as it is, now and then
    const std::size_t rounds = 1 + below(below(2) == 0 ? 2 : 8);
    for (std::size_t i = 0; i < rounds; ++i) mutate(input);
    if (input.size() > max_len_) input.resize(max_len_);
    return input;
  }

 private:
  std::size_t below(std::size_t n) { return n <= 1 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
  std::uint8_t byte() { return static_cast<std::uint8_t>(below(256)); }

  // Lengths lean small: most inputs that matter are short.
  Input random_bytes() {
    const std::size_t len = below(4) == 0 ? below(max_len_ + 1) : below(std::min<std::size_t>(64, max_len_) + 1);
    Input out(len);
    for (auto& b : out) b = byte();
    return out;
  }

  Input interesting() {
    static const std::vector<Input> values = {
        {0x00}, {0xff}, {0x7f}, {0x80}, {0x01}, {0xff, 0xff, 0xff, 0xff},
        {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01},
        {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}, {0x00, 0x00, 0x00, 0x80},
    };
    return values[below(values.size())];
  }

  void insert(Input& in, const Input& what) {
    const std::size_t at = below(in.size() + 1);
    in.insert(in.begin() + static_cast<std::ptrdiff_t>(at), what.begin(), what.end());
  }

  void mutate(Input& in) {
    switch (below(11)) {
      case 0:  // flip a bit
        if (!in.empty()) in[below(in.size())] ^= static_cast<std::uint8_t>(1u << below(8));
        break;
      case 1:  // set a byte
        if (!in.empty()) in[below(in.size())] = byte();
        break;
      case 2:  // nudge a byte
        if (!in.empty()) in[below(in.size())] += static_cast<std::uint8_t>(below(2) == 0 ? 1 : 255);
        break;
      case 3: {  // insert random bytes
        Input bytes(1 + below(8));
        for (auto& b : bytes) b = byte();
        insert(in, bytes);
        break;
      }
      case 4:  // insert an edge value
        insert(in, interesting());
        break;
      case 5:  // insert a dictionary token
        if (!corpus_.tokens.empty()) insert(in, corpus_.tokens[below(corpus_.tokens.size())]);
        break;
      case 6: {  // delete a range
        if (in.empty()) break;
        const std::size_t at = below(in.size());
        const std::size_t n = 1 + below(std::min<std::size_t>(16, in.size() - at));
        in.erase(in.begin() + static_cast<std::ptrdiff_t>(at), in.begin() + static_cast<std::ptrdiff_t>(at + n));
        break;
      }
      case 7:  // truncate
        in.resize(below(in.size() + 1));
        break;
      case 8: {  // repeat a range, up to the length bound
        if (in.empty()) break;
        const std::size_t at = below(in.size());
        const std::size_t n = 1 + below(std::min<std::size_t>(32, in.size() - at));
        const Input range(in.begin() + static_cast<std::ptrdiff_t>(at), in.begin() + static_cast<std::ptrdiff_t>(at + n));
        const std::size_t times = 1 + below(below(4) == 0 ? 256 : 4);
        for (std::size_t i = 0; i < times && in.size() + n <= max_len_; ++i) {
          in.insert(in.begin() + static_cast<std::ptrdiff_t>(at), range.begin(), range.end());
        }
        break;
      }
      case 9: {  // splice: this input's head, another seed's tail
        const Input& other = corpus_.seeds[below(corpus_.seeds.size())];
        in.resize(below(in.size() + 1));
        const std::size_t from = below(other.size() + 1);
        in.insert(in.end(), other.begin() + static_cast<std::ptrdiff_t>(from), other.end());
        break;
      }
      default: {  // copy a range over another place of the input
        if (in.size() < 2) break;
        const std::size_t from = below(in.size()), to = below(in.size());
        const std::size_t n = 1 + below(std::min(in.size() - from, in.size() - to));
        std::memmove(in.data() + to, in.data() + from, n);
        break;
      }
    }
  }

  std::mt19937_64 rng_;
  const Corpus& corpus_;
  std::size_t max_len_;
};

// ------------------------------------------------------------ the run

struct Options {
  std::uint64_t runs = 10000;
  std::uint64_t seed = 1;
  std::size_t max_len = config::max_len;
  // Far above any input's real cost (milliseconds), so that only runaway
  // work, not a loaded machine, passes it twice running.
  std::chrono::milliseconds slow{2000};
  fs::path corpus = config::corpus;
  fs::path dictionary = config::dictionary;
  std::vector<fs::path> replay;
};

void usage(const char* program) {
  std::fprintf(stderr,
               "usage: %s [--runs=N] [--seed=S] [--max-len=BYTES] [--slow-ms=MS] [--corpus=DIR]\n"
               "          [--dict=FILE] [--artifacts=DIR] [INPUT...]\n"
               "Runs N mutated inputs (default 10000) made from the seed corpus with the random seed S\n"
               "(default 1); with INPUT files, runs exactly those and nothing else.\n",
               program);
}

bool parse(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const auto value = [&](std::string_view name) -> std::optional<std::string> {
      if (!arg.starts_with(name) || arg.size() <= name.size() || arg[name.size()] != '=') return std::nullopt;
      return std::string(arg.substr(name.size() + 1));
    };
    try {
      if (auto v = value("--runs")) {
        o.runs = std::stoull(*v);
      } else if (auto v = value("--seed")) {
        o.seed = std::stoull(*v);
      } else if (auto v = value("--max-len")) {
        o.max_len = std::stoull(*v);
      } else if (auto v = value("--slow-ms")) {
        o.slow = std::chrono::milliseconds(std::stoll(*v));
      } else if (auto v = value("--corpus")) {
        o.corpus = *v;
      } else if (auto v = value("--dict")) {
        o.dictionary = *v;
      } else if (auto v = value("--artifacts")) {
        std::string prefix = fs::path(*v).string() + "/";
        if (prefix.size() >= sizeof artifact_prefix - 64) return false;
        std::snprintf(artifact_prefix, sizeof artifact_prefix, "%s", prefix.c_str());
      } else if (arg.starts_with("-")) {
        return false;
      } else {
        o.replay.emplace_back(arg);
      }
    } catch (const std::exception&) {
      return false;
    }
  }
  return true;
}

// Ends the process when one input runs far past the slow bound (a hang).
class Watchdog {
 public:
  explicit Watchdog(std::chrono::milliseconds limit) : limit_(limit), thread_([this] { watch(); }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  void started() { start_ns_.store(now_ns()); }
  void finished() { start_ns_.store(0); }

 private:
  static std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  void watch() {
    std::unique_lock lock(mutex_);
    while (!wake_.wait_for(lock, std::chrono::milliseconds(200), [this] { return done_; })) {
      const std::int64_t start = start_ns_.load();
      if (start != 0 && now_ns() - start > std::chrono::nanoseconds(limit_).count()) {
        finding("an input ran for longer than " + std::to_string(limit_.count()) + " ms (a hang)");
      }
    }
  }

  std::chrono::milliseconds limit_;
  std::atomic<std::int64_t> start_ns_{0};
  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;
  std::thread thread_;
};

// The processor time the process has used so far. An input's cost is
// measured in it rather than in wall time, so that a machine busy with other
// work does not make an input look slow; the watchdog still bounds wall time.
std::chrono::nanoseconds cpu_now() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

std::chrono::nanoseconds run_one(const Input& input, Watchdog& watchdog) {
  current.store(&input);
  watchdog.started();
  const auto start = cpu_now();
  try {
    LLVMFuzzerTestOneInput(input.data(), input.size());
  } catch (const std::exception& e) {
    finding(std::string("an exception left the target: ") + e.what());
  } catch (...) {
    finding("an exception of unknown type left the target");
  }
  const auto took = cpu_now() - start;
  watchdog.finished();
  return took;
}

int run(int argc, char** argv) {
  Options o;
  if (!parse(argc, argv, o)) {
    usage(argv[0]);
    return 2;
  }
  if (__sanitizer_set_death_callback != nullptr) {
    __sanitizer_set_death_callback(save_current);
  } else {
    for (int s : {SIGSEGV, SIGBUS, SIGILL, SIGFPE}) std::signal(s, on_fatal_signal);
  }
  std::signal(SIGABRT, on_fatal_signal);
  std::set_terminate([] { finding("std::terminate was called"); });

  Watchdog watchdog(std::max(o.slow * 10, std::chrono::milliseconds(10000)));
  if (!o.replay.empty()) {
    for (const auto& path : o.replay) {
      const Input input = read_file(path);
      const auto took = run_one(input, watchdog);
      std::printf("%s: %zu bytes, %.3f ms\n", path.c_str(), input.size(), std::chrono::duration<double, std::milli>(took).count());
    }
    return 0;
  }

  Corpus corpus;
  if (fs::is_directory(o.corpus)) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(o.corpus)) {
      if (entry.is_regular_file()) files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());  // the same order everywhere, for the same inputs
    for (const auto& f : files) corpus.seeds.push_back(read_file(f));
  }
  if (!o.dictionary.empty() && fs::is_regular_file(o.dictionary)) corpus.tokens = read_dictionary(o.dictionary);

  // Every seed first, as it is, then the mutated inputs.
  const auto start = std::chrono::steady_clock::now();
  std::chrono::nanoseconds slowest{0};
  Mutator mutator(o.seed, corpus, o.max_len);
  const auto check_speed = [&](const Input& input, std::chrono::nanoseconds took) {
    if (took > o.slow) {
      // Once more, so that a pause of the machine is not taken for a finding.
      took = run_one(input, watchdog);
      if (took > o.slow) {
        finding("an input took " + std::to_string(took.count() / 1000000) + " ms of processor time, over the bound of " +
                std::to_string(o.slow.count()) + " ms");
      }
    }
    slowest = std::max(slowest, took);
  };
  for (const auto& seed : corpus.seeds) check_speed(seed, run_one(seed, watchdog));
  // A line now and then, so that a run stopped before its end still tells
  // how far it got.
  constexpr auto progress_every = std::chrono::seconds(60);
  auto next_progress = start + progress_every;
  for (std::uint64_t i = 0; i < o.runs; ++i) {
    const Input input = mutator.next();
    check_speed(input, run_one(input, watchdog));
    if (const auto now = std::chrono::steady_clock::now(); now >= next_progress) {
      std::fprintf(stderr, "fuzz: %llu of %llu inputs run, %.0f s\n", static_cast<unsigned long long>(i + 1),
                   static_cast<unsigned long long>(o.runs), std::chrono::duration<double>(now - start).count());
      next_progress = now + progress_every;
    }
  }
  current.store(nullptr);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%s: %llu inputs (%zu seeds), random seed %llu, %.1f s, slowest input %.1f ms: no finding\n",
              fs::path(argv[0]).filename().c_str(), static_cast<unsigned long long>(o.runs), corpus.seeds.size(),
              static_cast<unsigned long long>(o.seed), seconds,
              std::chrono::duration<double, std::milli>(slowest).count());
  return 0;
}

}  // namespace

void require(bool condition, std::string_view what) {
  if (!condition) finding(std::string("check failed: ") + std::string(what));
}

}  // namespace tarvel_fuzz

int main(int argc, char** argv) { return tarvel_fuzz::run(argc, argv); }
