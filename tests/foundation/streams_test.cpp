/*
 * Drives the paged output stream, the text and hex writers and the memory input cursor through
 * their public calls. Tests build a stream with memoryOutput, write to it, and read the result
 * back with getOutput, which also empties the stream, so pages() and pos() have to be checked
 * before that call to describe what was written. Several tests then write again, since a drained
 * stream must remain usable. The input and death tests at the end cover reading up to and past the
 * last byte.
 */
#include "foundation/streams.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <vector>

namespace ravo {
namespace {

// Sizes are page capacities, not bytes written: a stream holding 10 bytes still lists 4064.
std::vector<int64_t> pageSizes(const OutputStream& s) {
  std::vector<int64_t> sizes;
  for (const auto& p : s.pages()) sizes.push_back(p.size());
  return sizes;
}

TEST(OutputStream, EmptyStreamGivesEmptyOutputAndStaysUsable) {
  auto s = memoryOutput();
  EXPECT_EQ(s.getOutput(), "");
  EXPECT_TRUE(s.getOutput<Bytes>().empty());
  // A null pointer is acceptable here because the length is 0, so there is no byte to read through
  // it.
  s.write(nullptr, 0);
  s.write(std::string_view());
  EXPECT_EQ(s.pos(), 0);
  EXPECT_TRUE(s.pages().empty());  // writing nothing allocates nothing
  s.write("ab");
  EXPECT_EQ(s.getOutput(), "ab");
}

TEST(OutputStream, PageAllocationTable) {
  // Each case writes `first` bytes in one write, then `second` in another, and
  // lists the page sizes afterwards.
  struct Case {
    // Only used as trace text, to tell which row failed.
    const char* name;
    int64_t first, second;
    // Capacities in page order. For 4000 then 4200 bytes, the first page has room for 64, which
    // leaves 4136. That is more than 4064, so the next page is two units, 8128.
    std::vector<int64_t> pages;
  } cases[] = {
      {"small write, one page", 10, 0, {4064}},
      {"a large write gets one large page", 10000, 0, {12192}},
      {"exactly one page", 4064, 0, {4064}},
      {"one byte too many spills into a new page", 4063, 2, {4064, 4064}},
      {"a write beyond the runway takes an aligned page", 4000, 4200, {4064, 8128}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = memoryOutput();
    std::string data;
    // The letters repeat every 26 bytes, and 4064 is not a multiple of 26, so pages joined in the
    // wrong order would change the text. Byte 4064 is 'i', not 'a'.
    for (int64_t i = 0; i < c.first + c.second; ++i) data += static_cast<char>('a' + i % 26);
    s.write(data.data(), c.first);
    s.write(data.data() + c.first, c.second);
    EXPECT_EQ(pageSizes(s), c.pages);
    EXPECT_EQ(s.pos(), c.first + c.second);
    EXPECT_EQ(s.getOutput(), data);
    EXPECT_EQ(s.pos(), 0);
  }
}

TEST(OutputStream, SingleBytesFillAPageThenOpenTheNext) {
  auto s = memoryOutput();
  for (int i = 0; i < 4064; ++i) s.write('x');
  // A full page does not open its successor; only the next byte does. The braces make a list
  // holding the one value 4064, not a vector of that length.
  EXPECT_EQ(pageSizes(s), std::vector<int64_t>{4064});
  s.write('y');
  EXPECT_EQ(pageSizes(s), (std::vector<int64_t>{4064, 4064}));
  EXPECT_EQ(s.pos(), 4065);
  EXPECT_EQ(s.getOutput(), std::string(4064, 'x') + "y");
}

TEST(OutputStream, RunwayIsFilledBeforeTheNewPage) {
  auto s = memoryOutput(8);
  s.write("12345");
  s.write("6789");  // one byte more than the room left
  ASSERT_EQ(s.pages().size(), 2u);
  // Three bytes of room remain after "12345", so "678" completes page 0 and '9' starts page 1.
  EXPECT_EQ(s.pages()[0].writtenTo, 8);
  EXPECT_EQ(s.pages()[1].store[0], '9');
  EXPECT_EQ(s.getOutput(), "123456789");
}

TEST(OutputStream, TextOutputRecyclesTheLastPage) {
  auto s = memoryOutput();
  s.write(std::string(5000, 'a'));
  EXPECT_EQ(s.getOutput().size(), 5000u);
  ASSERT_EQ(s.pages().size(), 1u);
  // The address is kept to prove that the later write reuses this very buffer and not a new one of
  // equal size.
  const uint8_t* kept = s.pages().front().store.data();
  s.write(std::string(4064, 'b'));  // a whole page fits again from offset 0
  EXPECT_EQ(s.pos(), 4064);
  ASSERT_EQ(s.pages().size(), 1u);
  EXPECT_EQ(s.pages().front().store.data(), kept);
  EXPECT_EQ(s.getOutput(), std::string(4064, 'b'));
}

TEST(OutputStream, ByteOutputHandsOverTheOnlyPage) {
  auto s = memoryOutput();
  s.write("abc");
  const uint8_t* page = s.pages().front().store.data();
  Bytes out = s.getOutput<Bytes>();
  EXPECT_EQ(out, (Bytes{'a', 'b', 'c'}));
  // The vector takes over the page's buffer, so the stream has no page left and the next write
  // must allocate one.
  EXPECT_EQ(out.data(), page);  // no copy
  EXPECT_TRUE(s.pages().empty());
  s.write('d');
  EXPECT_EQ(s.pages().size(), 1u);
  EXPECT_EQ(s.getOutput<Bytes>(), Bytes{'d'});

  // Output spread over two pages is copied.
  auto t = memoryOutput(4);
  t.write("abcdef");
  EXPECT_EQ(t.getOutput<Bytes>(), (Bytes{'a', 'b', 'c', 'd', 'e', 'f'}));
  t.write("gh");
  EXPECT_EQ(t.getOutput(), "gh");
}

TEST(OutputStream, MovedFromStreamIsEmptyAndIndependent) {
  auto a = memoryOutput();
  a.write("abc");
  // After the move both streams are written to, which shows that neither still refers to the
  // other's page.
  OutputStream b = std::move(a);
  a.write("x");  // must not land in b's page
  b.write("d");
  EXPECT_EQ(b.getOutput(), "abcd");
  EXPECT_EQ(a.getOutput(), "x");
}

TEST(OutputStream, CTextAndByteOverloads) {
  auto s = memoryOutput();
  const char* c = "c-text";
  s.write(c);
  s.write(ByteView(Bytes{0x00, 0x41}));
  // The length 8 is needed because the text contains a zero byte: six characters, the zero, then
  // 'A'. Without it the string would end after "c-text".
  EXPECT_EQ(s.getOutput(), std::string("c-text\0A", 8));
}

TEST(WriteText, Integers) {
  struct Case {
    std::string want;
    // A callable per row lets each value keep its own integer type. That matters for uint8_t,
    // which must print as the number 255 and not as a character, and for the lowest int64_t, whose
    // magnitude does not fit in int64_t.
    std::function<void(OutputStream&)> write;
  } cases[] = {
      {"0", [](auto& s) { writeText(s, uint64_t{0}); }},
      {"9", [](auto& s) { writeText(s, 9u); }},
      {"10", [](auto& s) { writeText(s, 10); }},
      {"100", [](auto& s) { writeText(s, uint64_t{100}); }},
      {"18446744073709551615", [](auto& s) { writeText(s, std::numeric_limits<uint64_t>::max()); }},
      {"-1", [](auto& s) { writeText(s, int64_t{-1}); }},
      {"-9223372036854775808", [](auto& s) { writeText(s, std::numeric_limits<int64_t>::min()); }},
      {"255", [](auto& s) { writeText(s, uint8_t{255}); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto s = memoryOutput();
    c.write(s);
    EXPECT_EQ(s.getOutput(), c.want);
  }
}

TEST(WriteText, FloatsAreShortestAndKeepAFraction) {
  struct Case {
    // Results are compared as text because number comparison would miss two rows: -0.0 equals 0.0,
    // and NaN equals nothing.
    double v;
    std::string want;
  } cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {1e22, "1e+22"},
      {5e-324, "5e-324"},
      {123456.0, "123456.0"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {std::numeric_limits<double>::quiet_NaN(), "nan"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto s = memoryOutput();
    writeText(s, c.v);
    EXPECT_EQ(s.getOutput(), c.want);
  }
}

TEST(WriteHex, LowercaseDigitPairs) {
  auto s = memoryOutput();
  writeHex(s, Bytes{0x00, 0xAB, 0x0F});
  EXPECT_EQ(s.getOutput(), "00ab0f");
}

TEST(InputStream, CursorOverMemory) {
  auto empty = unsafeMemoryInput(std::string_view());
  EXPECT_FALSE(empty.readable());
  EXPECT_EQ(empty.pos(), 0);

  std::string text = "abc";
  auto in = unsafeMemoryInput(text);
  EXPECT_TRUE(in.readable());
  EXPECT_EQ(in.peek(), 'a');
  // peek leaves the position alone, while read and advance each move it by one.
  EXPECT_EQ(in.pos(), 0);
  EXPECT_EQ(in.read(), 'a');
  in.advance();
  EXPECT_EQ(in.pos(), 2);
  EXPECT_EQ(in.read(), 'c');
  EXPECT_FALSE(in.readable());
  EXPECT_EQ(in.pos(), 3);
}

// googletest runs suites whose name ends in DeathTest before the others. Each statement dies in a
// child process, so the test itself goes on.
TEST(StreamsDeathTest, Misuse) {
  EXPECT_DEATH(memoryOutput(0), "pageSize > 0");
  EXPECT_DEATH(
      {
        auto in = unsafeMemoryInput(std::string_view("x"));
        in.advance();
        (void)in.read();
      },
      "s.buffers != nil");
}

}  // namespace
}  // namespace ravo
