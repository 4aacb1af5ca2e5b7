// The chunked transfer coding: the size-line decoder and the reader over a
// source whose delivery the test controls.
#include "dravent/streams/chunkstream.h"

#include <gtest/gtest.h>

#include <string>

#include "dravent/streams/stream_support.h"

namespace ravo {
namespace {

using testing::newScriptedReader;
using testing::scriptedInput;
using testing::steps;
using SS = AsyncStreamState;

TEST(HexValueTest, EveryByte) {
  // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would never
  // stop.
  for (int c = 0; c < 256; ++c) {
    int64_t expected = -1;
    if (c >= '0' && c <= '9') expected = c - '0';
    if (c >= 'A' && c <= 'F') expected = c - 'A' + 10;
    if (c >= 'a' && c <= 'f') expected = c - 'a' + 10;
    EXPECT_EQ(hexValue(static_cast<uint8_t>(c)), expected) << c;
  }
}

TEST(GetChunkSizeTest, Lines) {
  struct Case {
    std::string line;
    uint64_t size;
    // Null when the line is valid; then the size is compared instead.
    const char* error;
  };
  // Hexadecimal digits up to the first ';' give the size, so "1a;name=value" is 1 * 16 + 10 = 26,
  // and no digits at all give 0. The limit is on digits and not on value: "000000001" is refused
  // although it means 1. In "12345678Z" the ninth character is not a digit, and that error is the
  // one reported.
  const Case cases[] = {
      {"1a;name=value", 26, nullptr},
      {"FFFFFFFF", 4294967295u, nullptr},
      {"ffffffff", 4294967295u, nullptr},
      {"A", 10, nullptr},
      {"a", 10, nullptr},
      {"0", 0, nullptr},
      {"", 0, nullptr},
      {";only=extension", 0, nullptr},
      {"12345678;x", 0x12345678, nullptr},
      {"100000000", 0, "The chunk size exceeds the limit"},
      {"000000001", 0, "The chunk size exceeds the limit"},
      {"0x10", 0, "Incorrect chunk size encoding"},
      {" 1", 0, "Incorrect chunk size encoding"},
      {"1 ", 0, "Incorrect chunk size encoding"},
      {"1\n", 0, "Incorrect chunk size encoding"},
      {"12345678Z", 0, "Incorrect chunk size encoding"},
      {"-1", 0, "Incorrect chunk size encoding"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto r = getChunkSize(byteView(c.line));
    if (c.error) {
      ASSERT_TRUE(r.isErr());
      EXPECT_EQ(r.error(), c.error);
    } else {
      ASSERT_TRUE(r.isOk()) << r.error();
      EXPECT_EQ(r.value(), c.size);
    }
  }
}

class ChunkedStreamTest : public testing::StreamTest {
 protected:
  struct Outcome {
    std::string body;
    std::string error;  // empty: ended cleanly
    std::string left;   // what stayed in the lower reader
  };

  // Decodes `pieces`, delivered one upload each, then reads what is left below.
  static Outcome decode(const std::vector<std::string>& pieces) {
    auto src = newScriptedReader();
    for (const auto& p : pieces) src->feed(p);
    // The source always ends after the pieces, so a truncated coding meets the end instead of
    // waiting for more.
    src->end();
    auto chunked = newChunkedStreamReader(Rc<AsyncStreamReader>(src));
    Outcome out;
    for (;;) {
      char buf[4096];
      auto f = readOnce(chunked, buf, sizeof buf);
      pollFor(f);
      if (f.failed()) {
        out.error = testing::errorText(f);
        break;
      }
      if (f.value() == 0) break;
      out.body.append(buf, static_cast<size_t>(f.value()));
    }
    // The decoder has ended or failed by now and takes nothing more, so whatever this read finds
    // is exactly what it left behind.
    auto rest = waitFor(read(Rc<AsyncStreamReader>(src)));
    out.left.assign(rest.begin(), rest.end());
    waitFor(closeWait(Rc<AsyncStreamReader>(chunked)));
    waitFor(closeWait(Rc<AsyncStreamReader>(src)));
    return out;
  }
};

TEST_F(ChunkedStreamTest, Bodies) {
  struct Case {
    const char* name;
    std::string input;
    std::string body;
    std::string left;
  };
  // The size decides where a chunk ends, not its contents: B is 11 bytes, and the CR LF inside "n
  // \r\nchunks." is plain data. Trailer lines are dropped up to the empty line, and an empty size
  // line counts as size 0, which ends the body.
  const Case cases[] = {
      {"one chunk", "3\r\nabc\r\n0\r\n\r\n", "abc", ""},
      {"several chunks", "4\r\nWiki\r\n7\r\npedia i\r\nB\r\nn \r\nchunks.\r\n0\r\n\r\n",
       "Wikipedia in \r\nchunks.", ""},
      {"chunk extensions", "5;name=value;flag\r\nhello\r\n6;q=\"a;b\"\r\n world\r\n0;last\r\n\r\n",
       "hello world", ""},
      {"trailer section", "2\r\nhi\r\n0\r\nX-A: 1\r\nX-Checksum: abc\r\n\r\nNEXT", "hi", "NEXT"},
      {"empty body", "0\r\n\r\n", "", ""},
      {"empty size line ends the body", "\r\n\r\n", "", ""},
      {"upper and lower hex", "a\r\n0123456789\r\nA\r\n9876543210\r\n0\r\n\r\n",
       "01234567899876543210", ""},
      {"next message stays below", "1\r\nx\r\n0\r\n\r\nGET / HTTP/1.1\r\n", "x",
       "GET / HTTP/1.1\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome whole = decode({c.input});
    EXPECT_EQ(whole.error, "");
    EXPECT_EQ(whole.body, c.body);
    EXPECT_EQ(whole.left, c.left);
    // The same bytes one at a time decode the same.
    std::vector<std::string> bytes;
    // One byte per piece splits each CR LF and each size line, so the decoder has to carry its
    // place from one delivery to the next.
    for (char ch : c.input) bytes.emplace_back(1, ch);
    Outcome single = decode(bytes);
    EXPECT_EQ(single.error, "");
    EXPECT_EQ(single.body, c.body);
    EXPECT_EQ(single.left, c.left);
  }
}

TEST_F(ChunkedStreamTest, MalformedCodings) {
  struct Case {
    const char* name;
    std::string input;
    std::string body;  // delivered before the error
    std::string error;
  };
  // Made of hexadecimal digits only, so as a size line it would also have too many digits. The
  // expected error shows that the length of the line is checked first.
  const std::string longLine(1023, 'a');
  const Case cases[] = {
      {"bad bytes after the data", "3\r\nabcXY", "abc", "Unexpected trailing bytes"},
      {"no empty line after the last chunk", "0\r\n", "", "Incomplete chunk received"},
      {"end inside a chunk", "5\r\nab", "", "Incomplete chunk received"},
      {"end inside a size line", "5", "", "Incomplete chunk received"},
      {"end before the data's CR LF", "2\r\nok", "ok", "Incomplete chunk received"},
      {"end inside the trailers", "0\r\nX-A: 1\r\n", "", "Incomplete chunk received"},
      {"size with a prefix", "0x10\r\n", "", "Incorrect chunk size encoding"},
      {"size with a space", "1 \r\nx\r\n0\r\n\r\n", "", "Incorrect chunk size encoding"},
      {"lone LF in a size line", "1\nx\r\n", "", "Incorrect chunk size encoding"},
      {"nine digits", "000000001\r\nx\r\n", "", "The chunk size exceeds the limit"},
      {"size line of 1023 bytes", longLine + "\r\n", "", "Chunk header exceeds maximum size"},
      {"trailer line of 1023 bytes", "0\r\n" + longLine + "\r\n\r\n", "",
       "Chunk header exceeds maximum size"},
      {"second chunk broken", "1\r\nx\r\nzz\r\n", "x", "Incorrect chunk size encoding"},
  };
  // A broken end does not take back earlier chunks: "ok" and "x" are delivered before their
  // errors. The "ab" of an unfinished five-byte chunk is not.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome out = decode({c.input});
    EXPECT_EQ(out.body, c.body);
    EXPECT_EQ(out.error, c.error);
  }
}

TEST_F(ChunkedStreamTest, SizeLineOf1022BytesIsReadWhole) {
  // 2 + 1020 = 1022 bytes, and 1024 with the CR LF. One byte more is the failing row in the table
  // above.
  std::string line = "1;" + std::string(1020, 'e');
  Outcome out = decode({line + "\r\nx\r\n0\r\n\r\n"});
  EXPECT_EQ(out.error, "");
  EXPECT_EQ(out.body, "x");
}

TEST_F(ChunkedStreamTest, ChunkLargerThanTheBuffer) {
  std::string data(100000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i % 251);
  // 186a0 is hexadecimal for 100000: 65536 + 32768 + 1536 + 160. The data comes in two halves, so
  // one chunk spans several deliveries as well as many reads.
  Outcome out = decode({"186a0\r\n", data.substr(0, 50000), data.substr(50000), "\r\n0\r\n\r\n"});
  EXPECT_EQ(out.error, "");
  EXPECT_EQ(out.body, data);
}

TEST_F(ChunkedStreamTest, ErrorKindsAndTheLowerReadersOwnError) {
  auto src = scriptedInput("3\r\nabcXY");
  auto chunked = newChunkedStreamReader(Rc<AsyncStreamReader>(src));
  // Reading to the end fails as a whole although "abc" was decoded; only the error comes back, not
  // the partial body.
  auto all = read(Rc<AsyncStreamReader>(chunked));
  pollFor(all);
  EXPECT_STREQ(ravo::errorName(all.error()), "ChunkedStreamProtocolError");
  EXPECT_EQ(chunked->state, SS::Error);
  waitFor(closeWait(Rc<AsyncStreamReader>(chunked)));
  waitFor(closeWait(Rc<AsyncStreamReader>(src)));

  auto failing = newScriptedReader();
  failing->feed("2\r\n");
  failing->fail(std::make_exception_ptr(AsyncStreamReadError("lower failure")));
  auto over = newChunkedStreamReader(Rc<AsyncStreamReader>(failing));
  auto f = read(Rc<AsyncStreamReader>(over));
  EXPECT_EQ(testing::failureOf(f), "lower failure");
  // The size line promised two bytes, but the source failed before they came. That very error
  // object comes out on top and is not replaced by "Incomplete chunk received".
  EXPECT_EQ(f.error(), failing->error) << "passed on unchanged";
  waitFor(closeWait(Rc<AsyncStreamReader>(over)));
  waitFor(closeWait(Rc<AsyncStreamReader>(failing)));
}

TEST_F(ChunkedStreamTest, ClosingWhileTheLoopWaitsStoresNoError) {
  auto src = newScriptedReader();
  src->feed("4\r\nab");
  auto chunked = newChunkedStreamReader(Rc<AsyncStreamReader>(src));
  // By now the loop has two of the four bytes and waits for the others, so the close below
  // interrupts it in the middle of a chunk.
  steps(3);
  close(chunked);
  EXPECT_EQ(chunked->state, SS::Closing);
  waitFor(join(Rc<AsyncStreamReader>(chunked)));
  steps(1);
  EXPECT_EQ(chunked->state, SS::Closed);
  // The interrupted chunk is not reported as incomplete, because the caller ended the stream and
  // not the source.
  EXPECT_FALSE(chunked->error);
  waitFor(closeWait(Rc<AsyncStreamReader>(src)));
}

}  // namespace
}  // namespace ravo
