// Sending a file to a socket without copying it through user space: the stream
// writer's file transfer. The result follows sendfile(2) itself (0, or -1 with
// errno left for the caller) because the writer inspects errno (EAGAIN) to know
// when to wait for writability.
//
// A plain system call: any thread may make it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ravo {

// Sends up to `count` bytes of `inFd`, starting at `offset`, to `outFd`. Returns 0
// and sets `count` to the bytes sent, or -1 with errno set and `count` 0. The
// caller's offset is not advanced (it is taken by value), and the file position
// of `inFd` is untouched.
int sendfile(int outFd, int inFd, int64_t offset, size_t& count);

}  // namespace ravo
