#pragma once
// Ports for servers that tests start: chosen below the kernel's ephemeral
// range. A port that the kernel hands out for "any free port" can be taken
// by an outgoing connection (of this test or of another running alongside)
// between the check here and the server's bind; the ports below that range
// are only ever taken by a bind.
//
// A test may bind its ports seconds after choosing them (a script that first
// creates a database cluster, say), and a test program running alongside
// could choose the same ones meanwhile. So every chosen port is also
// reserved, for the life of the process, by a lock on its byte in one file
// that every test process shares: another process skips it even before it
// is bound.

#include <cstdint>
#include <fstream>
#include <random>
#include <stdexcept>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tarvel_testing {

// Whether `port` can be bound on every address right now.
inline bool port_is_free(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(port);
  const bool free = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return free;
}

// Reserves ports [first, first + count) for this process unless another
// process holds one of them; a reservation lasts until the process ends.
// Without the shared file (it cannot be opened) nothing is reserved and true
// is returned.
inline bool reserve_ports(std::uint16_t first, std::size_t count) {
  // Opened once and never closed: closing any descriptor of the file would
  // drop every lock the process holds on it.
  static const int fd = ::open("/tmp/tarvel-test-ports.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return true;
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = first;
  lock.l_len = static_cast<off_t>(count);
  return ::fcntl(fd, F_SETLK, &lock) == 0;
}

// The first port of `count` consecutive ports that nobody has bound or
// reserved, picked at random (so that concurrent tests rarely pick alike)
// from 20000 up to the ephemeral range, and reserved; throws
// std::runtime_error when none is found.
inline std::uint16_t free_port_range(std::size_t count) {
  int ephemeral = 32768;
  if (std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range"); range) {
    int low = 0;
    if (range >> low && low > 20000 + static_cast<int>(count)) ephemeral = low;
  }
  static thread_local std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> start(20000, ephemeral - 1 - static_cast<int>(count));
  for (int attempt = 0; attempt < 500; ++attempt) {
    const auto first = static_cast<std::uint16_t>(start(random));
    // Ports this process reserved before are its own to reuse; ports
    // another process reserved are not.
    if (!reserve_ports(first, count)) continue;
    bool all_free = true;
    for (std::size_t i = 0; i < count && all_free; ++i) all_free = port_is_free(static_cast<std::uint16_t>(first + i));
    if (all_free) return first;
  }
  throw std::runtime_error("no free port range for a test server");
}

// One free port, as `free_port_range(1)`.
inline std::uint16_t free_port() { return free_port_range(1); }

}  // namespace tarvel_testing
