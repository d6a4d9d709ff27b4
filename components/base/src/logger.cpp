/*
 * Keeps one spdlog logger per target, all writing to one shared sink at levels taken from a parsed
 * filter. Sink, filter and logger map sit in a single `State`, whose mutex both `init_logger` and
 * `logger_for` hold while they work. `logger_for` may come first: it then makes an uncoloured sink
 * and uses the default filter. `init_logger` later changes those loggers in place, so pointers
 * that callers have kept follow the new settings.
 */
#include "tarvel_base/log.h"

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

namespace tarvel {
namespace {

// The level as five characters, whatever names the spdlog build carries.
class PaddedLevel final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    std::string_view name;
    switch (msg.level) {
      case spdlog::level::trace:
        name = "TRACE";
        break;
      case spdlog::level::debug:
        name = "DEBUG";
        break;
      case spdlog::level::info:
        name = "INFO ";
        break;
      case spdlog::level::warn:
        name = "WARN ";
        break;
      // Critical records land here too and print as ERROR.
      default:
        name = "ERROR";
        break;
    }
    dest.append(name.data(), name.data() + name.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<PaddedLevel>(); }
};

// The match is exact: "INFO" is no level, and standing alone it would be taken by `Filter::parse`
// as a target's name.
std::optional<spdlog::level::level_enum> parse_level(std::string_view s) {
  if (s == "error") return spdlog::level::err;
  if (s == "warn") return spdlog::level::warn;
  if (s == "info") return spdlog::level::info;
  if (s == "debug") return spdlog::level::debug;
  if (s == "trace") return spdlog::level::trace;
  if (s == "off") return spdlog::level::off;
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// "warn, a::b=debug, c" gives the fallback warn, `a::b` at debug and `c` at trace. Of several
// plain levels the last one counts.
struct Filter {
  spdlog::level::level_enum fallback = spdlog::level::err;
  std::vector<std::pair<std::string, spdlog::level::level_enum>> targets;

  // Entries that do not parse are ignored.
  static Filter parse(std::string_view spec) {
    Filter f;
    while (!spec.empty()) {
      // Without a comma `substr` takes the whole rest, and the empty `spec` set below ends the
      // loop.
      const auto comma = spec.find(',');
      const auto entry = trim(spec.substr(0, comma));
      spec = comma == std::string_view::npos ? std::string_view() : spec.substr(comma + 1);
      if (entry.empty()) continue;
      const auto eq = entry.find('=');
      if (eq == std::string_view::npos) {
        if (auto level = parse_level(entry)) {
          f.fallback = *level;
        } else {
          f.targets.emplace_back(std::string(entry), spdlog::level::trace);  // a bare target: everything
        }
        continue;
      }
      if (auto level = parse_level(trim(entry.substr(eq + 1)))) {
        f.targets.emplace_back(std::string(trim(entry.substr(0, eq))), *level);
      }
    }
    return f;
  }

  // The level of the longest target entry that is `target` or one of its
  // parents ("a::b" covers "a::b::c").
  spdlog::level::level_enum level_for(std::string_view target) const {
    std::size_t best = 0;
    auto level = fallback;
    for (const auto& [prefix, l] : targets) {
      // The "::" after the prefix is required, so "a::b" does not cover "a::bc".
      const bool covers = target == prefix || (target.starts_with(prefix) && target.substr(prefix.size()).starts_with("::"));
      // With a=info and a::b=debug, "a::b::c" matches lengths 1 and 4 and gets debug. `>=` lets
      // the later of two entries for the same target win.
      if (covers && prefix.size() >= best) {
        best = prefix.size();
        level = l;
      }
    }
    return level;
  }
};

// The mutex guards the other three members. `sink` is null until the first logger is made or
// `init_logger` runs.
struct State {
  std::mutex mutex;
  spdlog::sink_ptr sink;
  Filter filter;
  // `std::less<>` allows a lookup by `string_view` without building a string.
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
};

// Built on the first call, so loggers can be asked for even while other files' statics are being
// initialised.
State& state() {
  static State s;
  return s;
}

std::atomic<bool> installed{false};

std::unique_ptr<spdlog::formatter> make_formatter() {
  auto f = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
  f->add_flag<PaddedLevel>('*');
  // `%*` is the padded level, `%^` and `%$` bound the coloured part, and `%n` is the logger's
  // name, here the target.
  f->set_pattern("[%Y-%m-%dT%H:%M:%S.%FZ %^%*%$ %n] %v");
  return f;
}

spdlog::sink_ptr default_sink() {
  auto sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>(spdlog::color_mode::never);
  sink->set_formatter(make_formatter());
  return sink;
}

// The caller holds `s.mutex` and has already set `s.sink`, which the logger copies.
std::shared_ptr<spdlog::logger> make_logger(State& s, std::string_view target) {
  auto logger = std::make_shared<spdlog::logger>(std::string(target), s.sink);
  logger->set_level(s.filter.level_for(target));
  return logger;
}

}  // namespace

std::expected<void, LoggerError> init_logger() {
  // The exchange lets just one of several racing calls through; the others leave before touching
  // the state.
  if (installed.exchange(true)) return std::unexpected(LoggerError{"a logger is already installed"});
  State& s = state();
  std::lock_guard lock(s.mutex);

  const char* spec = std::getenv("TARVEL_LOG");
  s.filter = Filter::parse(spec ? spec : "");
  // Any style other than "always" or "never" keeps the automatic choice.
  auto mode = spdlog::color_mode::automatic;
  if (const char* style = std::getenv("TARVEL_LOG_STYLE")) {
    if (std::string_view(style) == "always") mode = spdlog::color_mode::always;
    if (std::string_view(style) == "never") mode = spdlog::color_mode::never;
  }
  auto sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>(mode);
  sink->set_formatter(make_formatter());
  s.sink = sink;
  // Loggers handed out before now switch to the new sink and filter.
  for (auto& [name, logger] : s.loggers) {
    logger->sinks() = {s.sink};
    logger->set_level(s.filter.level_for(name));
  }
  // Reuses a "tarvel" logger that `logger_for` has already handed out, so spdlog's default logger
  // and `logger_for("tarvel")` are the same object.
  auto main_logger = s.loggers.find("tarvel");
  std::shared_ptr<spdlog::logger> fallback =
      main_logger != s.loggers.end() ? main_logger->second : (s.loggers["tarvel"] = make_logger(s, "tarvel"));
  spdlog::set_default_logger(fallback);
  return {};
}

std::shared_ptr<spdlog::logger> logger_for(std::string_view target) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  // Lookup and insertion share one lock, so threads asking for the same new target get the same
  // logger.
  if (auto it = s.loggers.find(target); it != s.loggers.end()) return it->second;
  if (!s.sink) s.sink = default_sink();
  auto logger = make_logger(s, target);
  s.loggers.emplace(std::string(target), logger);
  return logger;
}

}  // namespace tarvel
