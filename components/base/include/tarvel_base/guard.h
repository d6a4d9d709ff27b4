#pragma once
// The top-level guard of `main` and of every thread the project starts.
//
// An exception that escapes a thread's entry is logged with its text at error
// level and ends the process with `abort`. `install_terminate_handler` covers
// threads started without the guard: the terminate handler logs the escaping
// exception the same way.

#include <thread>
#include <utility>

namespace tarvel {

// Logs the exception in flight (if any) at error level and aborts.
[[noreturn]] void die_with_current_exception() noexcept;

// Makes `std::terminate` log the escaping exception before aborting.
void install_terminate_handler();

// Runs `f` and returns its result; an escaping exception ends the process.
template <typename F>
decltype(auto) run_guarded(F&& f) noexcept {
  try {
    return std::forward<F>(f)();
  } catch (...) {
    die_with_current_exception();
  }
}

// Starts a thread whose entry runs under `run_guarded`.
template <typename F>
std::thread spawn_guarded(F&& f) {
  return std::thread([f = std::forward<F>(f)]() mutable { run_guarded(f); });
}

}  // namespace tarvel
