// Descriptor flags, pipes and accepted connections: thin wrappers over fcntl,
// pipe2 and accept4 in the form the runtime expects. Calls the kernel can
// interrupt are repeated on EINTR, and failures come back as the errno value in
// a `Result`, never as exceptions; callers turn codes into text with
// `osErrorMsg`. Descriptors are plain numbers; `closeFd` lives with the
// dispatcher (dravent/asyncengine.h).
//
// Every descriptor made here for the runtime's own use is close-on-exec, so it
// never leaks into a child process that the host starts; the functions that
// take flags do exactly what the caller asks.
//
// Plain system calls: any thread may call them.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <initializer_list>
#include <utility>

#include "dravent/asyncengine.h"

namespace ravo {

enum class DescriptorFlag : uint8_t { CloseOnExec = 0, NonBlock = 1 };

// A set of `DescriptorFlag`s; {CloseOnExec, NonBlock} is the usual value.
class DescriptorFlags {
 public:
  constexpr DescriptorFlags() = default;
  constexpr DescriptorFlags(std::initializer_list<DescriptorFlag> flags) {
    for (DescriptorFlag f : flags) bits_ |= bit(f);
  }
  constexpr bool has(DescriptorFlag f) const { return bits_ & bit(f); }
  friend constexpr bool operator==(DescriptorFlags, DescriptorFlags) = default;

 private:
  static constexpr uint8_t bit(DescriptorFlag f) { return uint8_t(1u << static_cast<uint8_t>(f)); }
  uint8_t bits_ = 0;
};

// The two ends of a pipe; -1 for an end that does not exist.
struct PipeEnds {
  int32_t read = -1;
  int32_t write = -1;
  friend bool operator==(PipeEnds, PipeEnds) = default;
};

// Sets or clears O_NONBLOCK; writes the status flags only when they change.
OsResult setDescriptorBlocking(int fd, bool blocking);
// Sets or clears FD_CLOEXEC; writes the descriptor flags only when they change.
OsResult setDescriptorInheritance(int fd, bool inheritable);
// Both of the above, blocking mode first; the first error is returned.
OsResult setDescriptorFlags(int fd, bool nonblock, bool cloexec);

// A pipe whose ends carry the given flags. If something fails after the pipe
// exists, both ends are closed.
Result<PipeEnds, OSErrorCode> createOsPipe(DescriptorFlags readFlags, DescriptorFlags writeFlags);
// A close-on-exec, non-blocking pipe, not registered with any dispatcher (the
// caller registers the end it watches); (-1, -1) when it cannot be made.
PipeEnds createAsyncPipe();

// accept4 with the given flags on the new descriptor; `addr` and `addrlen` as
// for accept(2) (both may be null).
Result<int, OSErrorCode> acceptConn(int sock, sockaddr* addr, socklen_t* addrlen,
                                    DescriptorFlags flags);

}  // namespace ravo
