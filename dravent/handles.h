// Sockets for the loop: creating a non-blocking socket already registered with
// the calling thread's dispatcher, and reading and writing integer socket
// options. Failures come back as the errno value in a `Result`.
//
// A socket made here is close-on-exec unless the caller asks for an inheritable
// one, so the host's child processes never hold the node's connections open.
//
// `createAsyncSocket2` registers with the calling thread's dispatcher; the rest
// are plain system calls that any thread may make.
#pragma once

#include <cstdint>

#include "dravent/asyncengine.h"
#include "foundation/enums.h"

namespace ravo {

enum class Domain : uint8_t { IPv4, IPv6, Unix };
RAVO_ENUM_NAMES(Domain, IPv4, IPv6, Unix)

enum class SockType : uint8_t { Stream, Datagram };
RAVO_ENUM_NAMES(SockType, Stream, Datagram)

// `Default` lets the kernel pick (the only choice for Unix sockets).
enum class Protocol : uint8_t { Default, Tcp, Udp };
RAVO_ENUM_NAMES(Protocol, Default, Tcp, Udp)

// A non-blocking socket, close-on-exec unless `inheritable`, registered with the
// calling thread's dispatcher.
Result<AsyncFD, OSErrorCode> createAsyncSocket2(Domain domain, SockType type, Protocol protocol,
                                                bool inheritable = false);

// setsockopt/getsockopt with a 4-byte integer value. Level, option and value
// come as 64-bit numbers so that an out-of-range one (say a buffer size from the
// configuration) stops the program instead of being silently truncated.
OsResult setSockOpt2(AsyncFD fd, int64_t level, int64_t option, int64_t value);
Result<int32_t, OSErrorCode> getSockOpt2(AsyncFD fd, int64_t level, int64_t option);
// The pending error of the socket (SO_ERROR): how a non-blocking connect ended
// once the socket is writable; 0 for success.
Result<int32_t, OSErrorCode> getSocketError2(AsyncFD fd);
// Whether an IPv6 socket also serves IPv4 (IPV6_V6ONLY cleared when enabled).
OsResult setDualstack(AsyncFD fd, bool enabled);

// Whether the host supports the domain: false only when the kernel refuses the
// address family itself, so running out of descriptors does not hide it.
bool isAvailable(Domain domain);

}  // namespace ravo
