/*
 * Repeats a sendfile(2) call for as long as signals interrupt it, then reports the bytes sent,
 * possibly fewer than asked.
 */
#include "dravent/sendfile.h"

#include <errno.h>
#include <sys/sendfile.h>

namespace ravo {

int sendfile(int outFd, int inFd, int64_t offset, size_t& count) {
  off_t off = offset;
  ssize_t n;
  do {
    n = ::sendfile(outFd, inFd, &off, count);
  } while (n == -1 && errno == EINTR);
  if (n == -1) {
    count = 0;
    return -1;
  }
  count = static_cast<size_t>(n);
  return 0;
}

}  // namespace ravo
