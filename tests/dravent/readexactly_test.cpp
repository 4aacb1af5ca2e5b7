#include "dravent/readexactly.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dravent/asyncfutures.h"

namespace ravo {
namespace {

RAVO_ERROR_CLASS(ShortReadError, CatchableError);

using ReadErrors = Raises<ShortReadError, CancelledError>;

// A source that hands out scripted pieces (0 for the end of the stream), may
// declare its end after a number of pieces, and records what its end saw.
struct ScriptedBytes {
  std::vector<std::string>* pieces;
  int* endAfter;  // pieces after which `atEnd` holds; -1: never
  int* served;
  std::string* endSeen;

  Future<int64_t, ReadErrors> readOnce(uint8_t* dst, int64_t n) const {
    std::string& p = pieces->front();
    int64_t k = std::min<int64_t>(n, static_cast<int64_t>(p.size()));
    std::copy(p.begin(), p.begin() + k, dst);
    p.erase(0, static_cast<size_t>(k));
    if (p.empty()) pieces->erase(pieces->begin());
    ++*served;
    return Future<int64_t, ReadErrors>::completedWith(k);
  }
  bool atEnd() const { return *endAfter >= 0 && *served >= *endAfter; }
  void ended(uint8_t*, int64_t nbytes, int64_t got) const {
    *endSeen = std::to_string(got) + " of " + std::to_string(nbytes);
    throw ShortReadError("short");
  }
};

TEST(ReadExactly, LoopTable) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;  // "" is a read that returns 0
    int endAfter;
    int64_t nbytes;
    std::string filled;   // what the caller's buffer holds afterwards
    std::string endSeen;  // empty: the read completes
  } cases[] = {
      {"one piece", {"abcdef"}, -1, 6, "abcdef", ""},
      {"pieces as they come", {"ab", "c", "def"}, -1, 6, "abcdef", ""},
      {"more than asked stays with the source", {"abcdefgh"}, -1, 6, "abcdef", ""},
      {"end before the first byte", {""}, -1, 6, "......", "0 of 6"},
      {"end part-way", {"abc", ""}, -1, 6, "abc...", "3 of 6"},
      {"known end stops before asking", {"abc", "def"}, 1, 6, "abc...", "3 of 6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> pieces = c.pieces;
    int endAfter = c.endAfter, served = 0;
    std::string endSeen;
    std::string buf(static_cast<size_t>(c.nbytes), '.');
    auto f = readExactlyWith(ScriptedBytes{&pieces, &endAfter, &served, &endSeen},
                             reinterpret_cast<uint8_t*>(buf.data()), c.nbytes);
    ASSERT_TRUE(f.finished());
    EXPECT_EQ(f.failed(), !c.endSeen.empty());
    EXPECT_EQ(endSeen, c.endSeen);
    EXPECT_EQ(buf, c.filled);
  }
}

}  // namespace
}  // namespace ravo
