# TARVEL_SANITIZE: builds the whole project (libraries, tests, tools) with
# compiler sanitizers, e.g. -DTARVEL_SANITIZE=address,undefined or
# -DTARVEL_SANITIZE=thread (thread cannot be combined with address). Empty,
# the default, builds without. Any report stops the program, whatever the
# runtime options say. Sanitized builds compile without optimisation and with
# line tables only: with UBSan's checks, -O1 and full debug info took three
# times as long to compile, while the libraries the suite leans on (RocksDB,
# libsodium, OpenSSL) stay optimised. scripts/sanitize.sh drives the
# address,undefined build of the whole suite.
set(TARVEL_SANITIZE "" CACHE STRING "Sanitizers to build with: address,undefined or thread; empty for none")

# Warnings g++ 12 gives only under -fsanitize (its instrumentation defeats
# the flow analysis behind them, e.g. inside std::regex at -O1); they stay
# warnings there, and errors in every plain build.
set(TARVEL_SANITIZER_NO_ERROR "")

if(TARVEL_SANITIZE)
  string(REPLACE "," ";" _tarvel_sanitizers "${TARVEL_SANITIZE}")
  foreach(s IN LISTS _tarvel_sanitizers)
    if(NOT s MATCHES "^(address|undefined|thread|leak)$")
      message(FATAL_ERROR "TARVEL_SANITIZE: unknown sanitizer '${s}' (address, undefined, thread, leak)")
    endif()
  endforeach()
  if("thread" IN_LIST _tarvel_sanitizers AND "address" IN_LIST _tarvel_sanitizers)
    message(FATAL_ERROR "TARVEL_SANITIZE: thread and address cannot be combined")
  endif()
  string(REPLACE ";" "," _tarvel_sanitize_flag "${_tarvel_sanitizers}")
  add_compile_options(-fsanitize=${_tarvel_sanitize_flag} -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${_tarvel_sanitize_flag})
  set(CMAKE_CXX_FLAGS_RELEASE "-O0 -g1 -DNDEBUG")
  # The suite starts a sanitized test program once per test, over a thousand
  # times a run. Position-independent, each start spent about a second
  # applying six million relocations; fixed in place it takes a third of that.
  # ThreadSanitizer's memory layout needs position-independent programs.
  if(NOT "thread" IN_LIST _tarvel_sanitizers)
    add_link_options(-no-pie)
  endif()
  set(TARVEL_SANITIZER_NO_ERROR -Wno-error=maybe-uninitialized)
  if("thread" IN_LIST _tarvel_sanitizers)
    # Boost.Asio brackets handler calls with std::atomic_thread_fence, which
    # ThreadSanitizer does not model; g++ says so for every file including
    # Asio. Its scheduler orders handlers with mutexes, which TSan does see.
    list(APPEND TARVEL_SANITIZER_NO_ERROR -Wno-error=tsan)
  endif()
endif()
