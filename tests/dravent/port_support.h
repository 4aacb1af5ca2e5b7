// Ports for tests that must name one before anything binds it (a peer told
// where to listen, an address that must refuse): one that was free a moment
// ago, which another process may still take first. A test that can bind port 0
// and read back what it got should do that instead.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace ravo::testing {

namespace detail {

// Binds a socket of `type` to port 0 on the IPv4 address `ip`, reads the port
// back and closes it; aborts when nothing can be bound there.
inline uint16_t unusedPort(int type, const std::string& ip) {
  int fd = ::socket(AF_INET, type, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  socklen_t len = sizeof sa;
  if (fd < 0 || inet_pton(AF_INET, ip.c_str(), &sa.sin_addr) != 1 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    std::fprintf(stderr, "cannot bind a port on %s\n", ip.c_str());
    std::abort();
  }
  ::close(fd);
  return ntohs(sa.sin_port);
}

}  // namespace detail

// A TCP port on 127.0.0.1 that was free a moment ago.
inline uint16_t freePort() {
  return detail::unusedPort(SOCK_STREAM, "127.0.0.1");
}

// A TCP port on `ip` that was free a moment ago.
inline uint16_t freeTcpPort(const std::string& ip) {
  return detail::unusedPort(SOCK_STREAM, ip);
}

// A UDP port on `ip` that was free a moment ago.
inline uint16_t freeUdpPort(const std::string& ip) {
  return detail::unusedPort(SOCK_DGRAM, ip);
}

}  // namespace ravo::testing
