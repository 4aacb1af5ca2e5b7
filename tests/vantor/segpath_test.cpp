/*
 * Tests the keys that the router compares, made from a method and a path split into segments.
 * Request keys are percent-decoded and hold no parameters; route keys keep {name} segments, mark
 * them in a bit mask and carry a callback that judges values. The tests go from building keys
 * through equality and order to reading parameter values and rewriting a path. Several
 * expectations rest on the two kinds of key treating the same text differently.
 */
#include "vantor/segpath.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ravo {
namespace {

int acceptAll(std::string_view, std::string_view) {
  return 0;
}

// Reports the offending path before value() is called on a result that may hold an error.
SegmentedPath request(HttpMethod m, std::string_view path) {
  auto key = SegmentedPath::init(m, path);
  EXPECT_TRUE(key.isOk()) << path;
  return key.value();
}

// With a callback, init returns the key itself and not a result, so a bad pattern ends the
// process; the death tests below rely on that.
SegmentedPath route(HttpMethod m, std::string_view pattern) {
  return SegmentedPath::init(m, pattern, &acceptAll);
}

// pathOf(2) gives /s0/s1. The key made from it has one segment more, because the method comes
// first.
std::string pathOf(size_t segments) {
  std::string path;
  for (size_t i = 0; i < segments; ++i) path += "/s" + std::to_string(i);
  return path;
}

TEST(SegmentedPath, RequestKeys) {
  struct Case {
    std::string path;
    std::vector<std::string> segments;
  };
  // The first slash is optional, while a last or doubled slash yields an empty segment. Splitting
  // comes before decoding, so %2F stays within its segment. A plus becomes a space, and malformed
  // escapes such as %zz or %4 are kept as written.
  const std::vector<Case> cases = {
      {"/a/b", {"GET", "a", "b"}},
      {"a/b", {"GET", "a", "b"}},
      {"/a/b/", {"GET", "a", "b", ""}},
      {"/a//b", {"GET", "a", "", "b"}},
      {"/", {"GET", ""}},
      {"/relay/v1/messages/%2Fravo%2F2%2Fdefault-content%2Fproto",
       {"GET", "relay", "v1", "messages", "/ravo/2/default-content/proto"}},
      {"/a+b", {"GET", "a b"}},
      {"/100%", {"GET", "100%"}},
      {"/%4a/%4A/%zz/%4", {"GET", "J", "J", "%zz", "%4"}},
  };
  for (const auto& c : cases) {
    SegmentedPath key = request(HttpMethod::MethodGet, c.path);
    EXPECT_EQ(key.data, c.segments) << c.path;
    EXPECT_EQ(key.patterns, 0U) << c.path;
    EXPECT_FALSE(key.patternCb) << c.path;
  }
}

// 63 path segments and the method make exactly 64, which is allowed; one more segment is refused.
TEST(SegmentedPath, SegmentLimitCountsTheMethod) {
  EXPECT_TRUE(SegmentedPath::init(HttpMethod::MethodGet, pathOf(63)).isOk());
  auto tooLong = SegmentedPath::init(HttpMethod::MethodGet, pathOf(64));
  ASSERT_TRUE(tooLong.isErr());
  EXPECT_EQ(tooLong.error(), "Path has too many segments (more then 64)");
  EXPECT_EQ(route(HttpMethod::MethodGet, pathOf(63)).data.size(), 64U);
}

TEST(SegmentedPath, RouteKeys) {
  SegmentedPath peer = route(HttpMethod::MethodGet, "/admin/v1/peer/{peerId}");
  EXPECT_EQ(peer.data, (std::vector<std::string>{"GET", "admin", "v1", "peer", "{peerId}"}));
  // The method is segment 0, so {peerId} is segment 4 and sets bit 4.
  EXPECT_EQ(peer.patterns, uint64_t{1} << 4);
  EXPECT_EQ(patternsCount(peer), 1);
  EXPECT_TRUE(peer.patternCb);
  // Half-braced segments are literals, encoded like any other.
  SegmentedPath odd = route(HttpMethod::MethodPost, "/{/{a/a}/a b/x~y_z.-1/{x}/{y}");
  EXPECT_EQ(odd.data,
            (std::vector<std::string>{"POST", "%7B", "%7Ba", "a%7D", "a+b", "x~y_z.-1", "{x}", "{y}"}));
  // {x} and {y} are segments 6 and 7. The braces in the first three path segments are incomplete,
  // so they set no bits.
  EXPECT_EQ(odd.patterns, (uint64_t{1} << 6) | (uint64_t{1} << 7));
  EXPECT_EQ(toString(odd), "POST/%7B/%7Ba/a%7D/a+b/x~y_z.-1/{x}/{y}");
  // A request key prints its decoded segments, so %20 and the plus both show as spaces.
  EXPECT_EQ(toString(request(HttpMethod::MethodGet, "/a%20b/c+d")), "GET/a b/c d");
}

TEST(SegmentedPathDeathTest, PatternRules) {
  EXPECT_DEATH(route(HttpMethod::MethodGet, "/a/{}"), "Patterns with empty names are not allowed");
  EXPECT_DEATH(route(HttpMethod::MethodGet, "/a/{x}/{x}"), "Only unique patterns allowed in path");
  // The expected message is a regular expression, so its parentheses are escaped.
  EXPECT_DEATH(route(HttpMethod::MethodGet, pathOf(64)),
               "Path has too many segments \\(more then 64\\)");
}

TEST(SegmentedPath, EqualityWithAnAcceptingCallback) {
  const SegmentedPath req = request(HttpMethod::MethodGet, "/peer/abc");
  struct Case {
    HttpMethod method;
    const char* pattern;
    bool equal;
  };
  const std::vector<Case> cases = {
      {HttpMethod::MethodGet, "/peer/{peerId}", true},
      {HttpMethod::MethodGet, "/{x}/abc", true},
      {HttpMethod::MethodGet, "/{x}/{y}", true},
      {HttpMethod::MethodPost, "/peer/{peerId}", false},
      {HttpMethod::MethodGet, "/peer/{peerId}/more", false},
      {HttpMethod::MethodGet, "/peer/abd", false},
      {HttpMethod::MethodGet, "/{x}/abd", false},
  };
  for (const auto& c : cases) {
    const SegmentedPath key = route(c.method, c.pattern);
    // Tried both ways round, because the parameter may stand on either side of the comparison.
    EXPECT_EQ(req == key, c.equal) << c.pattern;
    EXPECT_EQ(key == req, c.equal) << c.pattern;
    EXPECT_EQ(cmp(req, key) == 0, c.equal) << c.pattern;
  }
  // Two parameters match only when written alike.
  EXPECT_TRUE(route(HttpMethod::MethodGet, "/a/{x}") == route(HttpMethod::MethodGet, "/a/{x}"));
  EXPECT_FALSE(route(HttpMethod::MethodGet, "/a/{x}") == route(HttpMethod::MethodGet, "/a/{y}"));
  // A route literal holding a space is "+", which only a decoded plus matches.
  const SegmentedPath spaced = route(HttpMethod::MethodGet, "/a b");
  // Both this path and /a+b below decode to "a b", which differs from the route's "a+b". Only %2B
  // decodes to a plus.
  EXPECT_FALSE(request(HttpMethod::MethodGet, "/a b") == spaced);
  EXPECT_FALSE(request(HttpMethod::MethodGet, "/a+b") == spaced);
  EXPECT_TRUE(request(HttpMethod::MethodGet, "/a%2Bb") == spaced);
  // GET /a/b never matches GET /a/b/.
  EXPECT_FALSE(request(HttpMethod::MethodGet, "/a/b/") == route(HttpMethod::MethodGet, "/a/b"));
}

TEST(SegmentedPath, Order) {
  struct Case {
    SegmentedPath a;
    SegmentedPath b;
    int cmp;
  };
  // A path with fewer segments sorts first, so /z comes before /a/b. Otherwise the first differing
  // segment decides. A parameter equals the literal facing it, so /{x}/b against /q/a is settled
  // by b and a, giving 1.
  const std::vector<Case> cases = {
      {route(HttpMethod::MethodGet, "/a/{x}"), route(HttpMethod::MethodGet, "/a/{y}"), -1},
      {route(HttpMethod::MethodGet, "/a/{y}"), route(HttpMethod::MethodGet, "/a/{x}"), 1},
      {route(HttpMethod::MethodGet, "/z"), route(HttpMethod::MethodGet, "/a/b"), -1},
      {route(HttpMethod::MethodGet, "/a/b"), route(HttpMethod::MethodGet, "/a/c"), -1},
      {route(HttpMethod::MethodGet, "/a/b"), route(HttpMethod::MethodPost, "/a/b"), -1},
      {route(HttpMethod::MethodGet, "/ab"), route(HttpMethod::MethodGet, "/a"), 1},
      // Bytes compare unsigned: 0xC3 is after "z".
      {request(HttpMethod::MethodGet, "/%C3"), request(HttpMethod::MethodGet, "/z"), 1},
      {route(HttpMethod::MethodGet, "/{x}/b"), route(HttpMethod::MethodGet, "/q/a"), 1},
      {route(HttpMethod::MethodGet, "/{x}/a"), route(HttpMethod::MethodGet, "/q/b"), -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cmp(c.a, c.b), c.cmp) << toString(c.a) << " vs " << toString(c.b);
    EXPECT_EQ(c.a < c.b, c.cmp < 0) << toString(c.a) << " vs " << toString(c.b);
  }
}

// A callback that refuses a value makes cmp return 1 in both directions. Neither key is then less
// than the other, yet they are not equal, so code that sorts or searches must not take "neither is
// smaller" for a match.
TEST(SegmentedPath, RefusingCallbackMakesNeitherSideSmaller) {
  const SegmentedPath digits = SegmentedPath::init(
      HttpMethod::MethodGet, "/n/{num}", [](std::string_view pattern, std::string_view value) {
        // The callback is given the pattern with its braces, whichever side of the comparison the
        // route is on.
        EXPECT_EQ(pattern, "{num}");
        return value.find_first_not_of("0123456789") == std::string_view::npos ? 0 : 1;
      });
  const SegmentedPath good = request(HttpMethod::MethodGet, "/n/42");
  const SegmentedPath bad = request(HttpMethod::MethodGet, "/n/x");
  EXPECT_EQ(cmp(good, digits), 0);
  EXPECT_FALSE(bad == digits);
  EXPECT_FALSE(bad < digits);
  EXPECT_FALSE(digits < bad);
  EXPECT_EQ(cmp(bad, digits), 1);
  EXPECT_EQ(cmp(digits, bad), 1);
}

TEST(SegmentedPath, PairsValuesAndRewrite) {
  const SegmentedPath spath = route(HttpMethod::MethodGet, "/a/{id}/{kind}");
  const SegmentedPath vpath = request(HttpMethod::MethodGet, "/a/42/x%20y");
  const PathParamPairs pairs = getPairs(spath, vpath);
  // Names keep their braces in the pairs, so the lookup of "kind" below fails while "{kind}" is
  // found. The values are the decoded ones.
  EXPECT_EQ(pairs, (PathParamPairs{{"{id}", "42"}, {"{kind}", "x y"}}));
  EXPECT_EQ(getValue(pairs, "{kind}").value(), "x y");
  EXPECT_TRUE(getValue(pairs, "kind").isErr());

  const SegmentedPath one = route(HttpMethod::MethodGet, "/a/{id}");
  const SegmentedPath target = route(HttpMethod::MethodGet, "/b/{id}/c");
  // {id} is matched against 42 in the request, and that value replaces {id} in the target. The
  // result has no parameters or callback left, so it is like a request key.
  const SegmentedPath rewritten = rewritePath(one, target, request(HttpMethod::MethodGet, "/a/42"));
  EXPECT_EQ(toString(rewritten), "GET/b/42/c");
  EXPECT_EQ(rewritten.patterns, 0U);
  EXPECT_FALSE(rewritten.patternCb);
  const SegmentedPath plain = route(HttpMethod::MethodGet, "/x");
  EXPECT_EQ(toString(rewritePath(plain, route(HttpMethod::MethodGet, "/y/z"),
                                 request(HttpMethod::MethodGet, "/x"))),
            "GET/y/z");
}

TEST(SegmentedPathDeathTest, PairsPreconditions) {
  const SegmentedPath spath = route(HttpMethod::MethodGet, "/a/{id}");
  // The value path is one segment shorter than the route. The empty expected text accepts any
  // message, so just the death itself is tested.
  EXPECT_DEATH(getPairs(spath, request(HttpMethod::MethodGet, "/a")), "");
  // {other} has no value, because the first route defines only {id}.
  EXPECT_DEATH(rewritePath(spath, route(HttpMethod::MethodGet, "/b/{other}"),
                           request(HttpMethod::MethodGet, "/a/1")),
               "");
}

}  // namespace
}  // namespace ravo
