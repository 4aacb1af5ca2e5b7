/*
 * Builds descriptor operations on two patterns: retrying a call while it reports EINTR, and
 * reading flags before writing them back with one bit changed. The blocking and inheritance
 * setters share the second, and pipe creation uses them only for an end whose flags differ from
 * those the pipe was born with.
 */
#include "dravent/osutils.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

namespace ravo {

namespace {

Result<int, OSErrorCode> fcntlRetry(int fd, int cmd, int arg = 0) {
  int r;
  do {
    r = ::fcntl(fd, cmd, arg);
  } while (r == -1 && errno == EINTR);
  if (r == -1) return err(OSErrorCode{errno});
  return ok(r);
}

// Sets or clears `bit` in the flags read with `getCmd`, writing only on change.
OsResult updateFlag(int fd, int getCmd, int setCmd, int bit, bool on) {
  auto flags = fcntlRetry(fd, getCmd);
  if (flags.isErr()) return err(flags.error());
  int cur = flags.value();
  // Only `bit` changes; the other flags just read are written back as they were.
  int want = on ? (cur | bit) : (cur & ~bit);
  if (want == cur) return ok();
  auto r = fcntlRetry(fd, setCmd, want);
  if (r.isErr()) return err(r.error());
  return ok();
}

}  // namespace

OsResult setDescriptorBlocking(int fd, bool blocking) {
  // The flag is the opposite of the parameter: blocking true clears O_NONBLOCK.
  return updateFlag(fd, F_GETFL, F_SETFL, O_NONBLOCK, !blocking);
}

OsResult setDescriptorInheritance(int fd, bool inheritable) {
  return updateFlag(fd, F_GETFD, F_SETFD, FD_CLOEXEC, !inheritable);
}

OsResult setDescriptorFlags(int fd, bool nonblock, bool cloexec) {
  auto r = setDescriptorBlocking(fd, !nonblock);
  // A failure in the second step does not undo the first, so the blocking mode may have changed
  // although an error is returned.
  if (r.isErr()) return r;
  return setDescriptorInheritance(fd, !cloexec);
}

Result<PipeEnds, OSErrorCode> createOsPipe(DescriptorFlags readFlags, DescriptorFlags writeFlags) {
  // When either end is to be close-on-exec, both are born so and the other one
  // is cleared afterwards: an end made inheritable first could leak into a child
  // that another thread forks in between.
  bool cloexec =
      readFlags.has(DescriptorFlag::CloseOnExec) || writeFlags.has(DescriptorFlag::CloseOnExec);
  // Both ends start with the read end's mode, so only the write end can need its blocking mode
  // changed.
  bool nonblock = readFlags.has(DescriptorFlag::NonBlock);
  int fds[2];
  if (::pipe2(fds, (cloexec ? O_CLOEXEC : 0) | (nonblock ? O_NONBLOCK : 0)) != 0)
    return err(OSErrorCode{errno});
  PipeEnds ends{fds[0], fds[1]};
  for (auto [fd, flags] : {std::pair{ends.read, readFlags}, std::pair{ends.write, writeFlags}}) {
    bool wantNonblock = flags.has(DescriptorFlag::NonBlock);
    bool wantCloexec = flags.has(DescriptorFlag::CloseOnExec);
    // With {CloseOnExec, NonBlock} for reading and {} for writing, pipe2 sets both flags on both
    // ends; the read end is skipped here and the write end has both cleared.
    if (wantNonblock == nonblock && wantCloexec == cloexec) continue;
    auto r = setDescriptorFlags(fd, wantNonblock, wantCloexec);
    if (r.isErr()) {
      (void)closeFd(ends.read);
      (void)closeFd(ends.write);
      return err(r.error());
    }
  }
  return ok(ends);
}

PipeEnds createAsyncPipe() {
  DescriptorFlags both{DescriptorFlag::CloseOnExec, DescriptorFlag::NonBlock};
  auto r = createOsPipe(both, both);
  // The error code is dropped, so callers must check for -1.
  return r.isOk() ? r.value() : PipeEnds{};
}

Result<int, OSErrorCode> acceptConn(int sock, sockaddr* addr, socklen_t* addrlen,
                                    DescriptorFlags flags) {
  int f = (flags.has(DescriptorFlag::CloseOnExec) ? SOCK_CLOEXEC : 0) |
          (flags.has(DescriptorFlag::NonBlock) ? SOCK_NONBLOCK : 0);
  int fd;
  do {
    fd = ::accept4(sock, addr, addrlen, f);
  } while (fd == -1 && errno == EINTR);
  if (fd == -1) return err(OSErrorCode{errno});
  return ok(fd);
}

}  // namespace ravo
