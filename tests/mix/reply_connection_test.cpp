// The exit's reply connection and its destination read behaviour.
#include "mix/reply_connection.h"

#include <gtest/gtest.h>

#include "libp2p/stream/bufferstream.h"
#include "libp2p/stream/stream_support.h"

namespace ravo::mix {
namespace {

using ReplyConnectionTest = ravo::testing::StreamTest;
using ravo::testing::failureOf;

// Stands in for the exit's way back into the mixnet. The dialer keeps a pointer to this object, so
// it has to outlive the connection it is given to. Each call adds its message to answers, but
// surbs holds just the count from the latest call.
struct Dispatches {
  std::vector<Bytes> answers;
  size_t surbs = 0;
  MixReplyDialer dialer() {
    return [this](std::vector<SURB> s, Bytes msg) -> Future<void, LPStreamErrors> {
      surbs = s.size();
      answers.push_back(std::move(msg));
      return Future<void, LPStreamErrors>::completedVoid();
    };
  }
};

// A write goes out whole or not at all. 3962 bytes fit, and an empty write still dispatches an
// empty message. 3963 bytes are refused before the dialer runs, not split in two, which is why two
// answers are expected after three writes.
TEST_F(ReplyConnectionTest, WritesDispatchUpToOneChunk) {
  Dispatches d;
  auto c = MixReplyConnection::make(std::vector<SURB>(2), d.dialer());
  EXPECT_EQ(failureOf(c->write(Bytes(paddedDataSize, 1))), "");
  EXPECT_EQ(failureOf(c->write({})), "");
  EXPECT_EQ(failureOf(c->write(Bytes(paddedDataSize + 1, 1))), "exceeds max msg size of 3962 bytes");
  ASSERT_EQ(d.answers.size(), 2u);
  EXPECT_EQ(d.answers[0], Bytes(paddedDataSize, 1));
  EXPECT_TRUE(d.answers[1].empty());
  EXPECT_EQ(d.surbs, 2u);
  waitFor(c->close());
  waitFor(c->join());
  // The dialer got its own vector of SURBs; the connection still holds both after two dispatches
  // and a close.
  EXPECT_EQ(c->surbs.size(), 2u);
}

TEST_F(ReplyConnectionTest, ReadsAndFramedWritesAreRefused) {
  Dispatches d;
  auto c = MixReplyConnection::make(std::vector<SURB>(1), d.dialer());
  uint8_t buf[4];
  EXPECT_EQ(failureOf(c->readExactly(buf, 4)), "readExactly not implemented for MixReplyConnection");
  EXPECT_EQ(failureOf(c->readLine()), "readLine not implemented for MixReplyConnection");
  EXPECT_EQ(failureOf(c->readVarint()), "readVarint not implemented for MixReplyConnection");
  EXPECT_EQ(failureOf(c->readLp(10)), "readLp not implemented for MixReplyConnection");
  EXPECT_EQ(failureOf(c->writeLp(Bytes{1})), "writeLp(seq[byte]) not implemented for MixReplyConnection");
  EXPECT_EQ(failureOf(c->writeLp(std::string_view("x"))), "writeLp(string) not implemented for MixReplyConnection");
  waitFor(c->close());
  // Shows that the refused writeLp calls failed before dispatch, not after it.
  EXPECT_TRUE(d.answers.empty());
}

// Builds a length-prefixed message: the LEB128 length, then n bytes of 0xAB. For 10'000 the prefix
// is 0x90 0x4E.
Bytes framed(size_t n) {
  Bytes out;
  auto len = leb128::toBytes(static_cast<uint32_t>(n));
  out.insert(out.end(), len.view().begin(), len.view().end());
  out.resize(out.size() + n, 0xAB);
  return out;
}

TEST_F(ReplyConnectionTest, DestinationReads) {
  struct Row {
    int64_t maxSize;
    size_t length;
    const char* failure;
  };
  // A limit of -1 means no limit. The limit itself is inclusive, so 3962 of 3962 passes and 101 of
  // 100 fails, and a zero length gives an empty message instead of an error.
  const Row rows[] = {
      {-1, 10'000, ""},
      {100, 101, "Message exceeds maximum length"},
      {3962, 3962, ""},
      {3962, 0, ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.length);
    auto s = makeRc<BufferStream>();
    s->initStream();
    // The push is waited for only after the close, so the test does not rely on it finishing
    // before the read.
    auto push = s->pushData(framed(r.length));
    auto read = readLp(r.maxSize)(s);
    EXPECT_EQ(failureOf(read), r.failure);
    if (!*r.failure) {
      EXPECT_EQ(read.value(), Bytes(r.length, 0xAB));
    }
    waitFor(s->close());
    pollFor(baseOf(push));
  }
}

}  // namespace
}  // namespace ravo::mix
