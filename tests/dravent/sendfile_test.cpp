/*
 * Runs sendfile from a ten-byte memory file into a non-blocking pipe and checks what it reports:
 * the return value, the count it writes back through its last argument, and errno. The fixture
 * gives each test a fresh file and pipe, and reading the pipe back shows which bytes really went
 * through.
 */
#include "dravent/sendfile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace ravo {
namespace {

// A file holding "0123456789" and a pipe to send it into.
class Sendfile : public ::testing::Test {
 protected:
  void SetUp() override {
    file_ = memfd_create("sendfile_test", MFD_CLOEXEC);
    ASSERT_EQ(write(file_, "0123456789", 10), 10);
    // Position 3 is none of the offsets in the table, so a sendfile that read from or moved the
    // file position would show.
    ASSERT_EQ(lseek(file_, 3, SEEK_SET), 3);
    ASSERT_EQ(pipe2(pipe_, O_CLOEXEC | O_NONBLOCK), 0);
  }
  void TearDown() override {
    close(file_);
    close(pipe_[0]);
    close(pipe_[1]);
  }
  std::string drain() {
    char buf[64];
    // The pipe is non-blocking, so reading it while empty fails at once and gives "" here instead
    // of hanging.
    ssize_t n = read(pipe_[0], buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }
  int file_ = -1;
  int pipe_[2] = {-1, -1};
};

TEST_F(Sendfile, SendsFromTheOffset) {
  struct Case {
    const char* name;
    int64_t offset;
    size_t count;
    size_t wantCount;
    std::string want;
  } cases[] = {
      {"from the start", 0, 4, 4, "0123"},
      {"past the end is cut short", 6, 100, 4, "6789"},
      {"at the end sends nothing", 10, 5, 0, ""},
      {"zero bytes", 2, 0, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t count = c.count;
    ASSERT_EQ(sendfile(pipe_[1], file_, c.offset, count), 0);
    EXPECT_EQ(count, c.wantCount);
    EXPECT_EQ(drain(), c.want);
    EXPECT_EQ(lseek(file_, 0, SEEK_CUR), 3) << "the file position moved";
  }
}

TEST_F(Sendfile, FailureZeroesTheCountAndKeepsErrno) {
  // A full non-blocking pipe: what the stream writer sees before it waits.
  std::string block(4096, 'x');
  while (write(pipe_[1], block.data(), block.size()) > 0) {
  }
  int closed = dup(0);
  // After this the number names no open descriptor, provided nothing opens one before the calls
  // below.
  close(closed);
  struct Case {
    const char* name;
    int out, in;
    int wantErrno;
  } cases[] = {
      {"output would block", pipe_[1], file_, EAGAIN},
      {"closed output", closed, file_, EBADF},
      {"closed input", pipe_[1], closed, EBADF},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts above zero so that the final 0 proves the failing call wrote it.
    size_t count = 5;
    errno = 0;
    EXPECT_EQ(sendfile(c.out, c.in, 0, count), -1);
    EXPECT_EQ(errno, c.wantErrno);
    EXPECT_EQ(count, 0u);
  }
}

}  // namespace
}  // namespace ravo
