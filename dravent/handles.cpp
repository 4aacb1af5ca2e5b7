/*
 * Maps the enums to system constants and wraps the socket calls. Both the dual-stack switch and
 * the pending-error query go through the general option pair, which range-checks its 64-bit
 * numbers before the kernel sees them. Kernel failures are returned as errno values, while an
 * out-of-range number or an unknown enumerator raises an assertion.
 */
#include "dravent/handles.h"

#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <limits>

namespace ravo {

namespace {

// Without the check 4294967296 would be cut to 0 and set a quite different option value.
int32_t toInt32(int64_t v) {
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max())
    raiseAssert("Socket option argument " + std::to_string(v) + " does not fit in 32 bits");
  return static_cast<int32_t>(v);
}

int toSystem(Domain d) {
  switch (d) {
    case Domain::IPv4:
      return AF_INET;
    case Domain::IPv6:
      return AF_INET6;
    case Domain::Unix:
      return AF_UNIX;
  }
  raiseAssert("Unknown socket domain");
}

int toSystem(SockType t) {
  switch (t) {
    case SockType::Stream:
      return SOCK_STREAM;
    case SockType::Datagram:
      return SOCK_DGRAM;
  }
  raiseAssert("Unknown socket type");
}

int toSystem(Protocol p) {
  switch (p) {
    case Protocol::Default:
      return 0;
    case Protocol::Tcp:
      return IPPROTO_TCP;
    case Protocol::Udp:
      return IPPROTO_UDP;
  }
  raiseAssert("Unknown socket protocol");
}

}  // namespace

Result<AsyncFD, OSErrorCode> createAsyncSocket2(Domain domain, SockType type, Protocol protocol,
                                                bool inheritable) {
  // Passing the flags to socket itself leaves no moment in which another thread's fork could
  // inherit the descriptor.
  int flags = SOCK_NONBLOCK | (inheritable ? 0 : SOCK_CLOEXEC);
  int fd = ::socket(toSystem(domain), toSystem(type) | flags, toSystem(protocol));
  if (fd == -1) return err(OSErrorCode{errno});
  // On failure the caller never learns the number, so the descriptor is closed here; `r` already
  // holds the error, whatever the close does to errno.
  auto r = register2(fd);
  if (r.isErr()) {
    (void)closeFd(fd);
    return err(r.error());
  }
  return ok(fd);
}

OsResult setSockOpt2(AsyncFD fd, int64_t level, int64_t option, int64_t value) {
  int32_t v = toInt32(value);
  if (::setsockopt(fd, toInt32(level), toInt32(option), &v, sizeof v) != 0)
    return err(OSErrorCode{errno});
  return ok();
}

Result<int32_t, OSErrorCode> getSockOpt2(AsyncFD fd, int64_t level, int64_t option) {
  int32_t v = 0;
  socklen_t len = sizeof v;
  if (::getsockopt(fd, toInt32(level), toInt32(option), &v, &len) != 0)
    return err(OSErrorCode{errno});
  return ok(v);
}

Result<int32_t, OSErrorCode> getSocketError2(AsyncFD fd) {
  // Reading SO_ERROR also clears it, so a second call reports 0 unless a new error has arisen.
  return getSockOpt2(fd, SOL_SOCKET, SO_ERROR);
}

OsResult setDualstack(AsyncFD fd, bool enabled) {
  // The option means "IPv6 only", hence the inversion: enabled writes 0.
  return setSockOpt2(fd, IPPROTO_IPV6, IPV6_V6ONLY, enabled ? 0 : 1);
}

bool isAvailable(Domain domain) {
  int fd = ::socket(toSystem(domain), SOCK_STREAM | SOCK_CLOEXEC, toSystem(Protocol::Tcp));
  if (fd == -1) return errno != EAFNOSUPPORT;
  (void)closeFd(fd);
  return true;
}

}  // namespace ravo
