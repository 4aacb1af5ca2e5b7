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

namespace detail {

inline sockaddr_in ipv4(const std::string& ip, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  inet_pton(AF_INET, ip.c_str(), &sa.sin_addr);
  return sa;
}

}  // namespace detail

// A socket listening on ip:port as a server binds it (address reuse on, so
// closed connections waiting out their time do not keep the port), or -1.
inline int listeningSocket(const std::string& ip, uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  sockaddr_in sa = detail::ipv4(ip, port);
  if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 16) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

// Whether a server could listen on ip:port now.
inline bool portIsFree(const std::string& ip, uint16_t port) {
  int fd = listeningSocket(ip, port);
  if (fd >= 0) ::close(fd);
  return fd >= 0;
}

// A blocking TCP socket connected to ip:port, or -1.
inline int connectedSocket(const std::string& ip, uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa = detail::ipv4(ip, port);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

}  // namespace ravo::testing
