/*
 * Checks which Origin and Host headers a REST server accepts, first on the policy alone and then
 * over HTTP. The plain tests parse a comma-separated setting into an OriginPolicy and hand it to
 * the matching functions. The fixture tests start servers, add routes and send requests with curl,
 * so they also see status, body and response headers. Routes count their hits in a local variable,
 * which shows whether a refused request got as far as a handler.
 */
#include "ravo/ravo_api/rest/origin_handler.h"

#include <gtest/gtest.h>

#include "foundation/quillspire/log_test_support.h"
#include "ravo/ravo_api/rest/rest_support.h"

namespace ravo::testing {
namespace {

// A setting that fails to parse is reported with its text, and a default policy is returned so
// that the caller can go on; ASSERT cannot be used in a function that returns a value.
OriginPolicy policyOf(const std::string& setting) {
  auto p = OriginPolicy::parse(some(setting));
  EXPECT_TRUE(p.isOk()) << setting;
  return p.isOk() ? p.value() : OriginPolicy{};
}

TEST(OriginPolicy, Entries) {
  EXPECT_FALSE(OriginPolicy::parse(none()).value().configured);
  // Only blanks and commas leave no entry, which counts as not configured.
  EXPECT_FALSE(policyOf(" , ,").configured);
  // Five pieces between the commas give four entries: the empty one is dropped and the blanks
  // around the address are trimmed.
  OriginPolicy p = policyOf("a,,b, 127.0.0.1:8080 ,https://x.example");
  ASSERT_EQ(p.entries.size(), 4U);
  EXPECT_EQ(p.entries[0].rest, "a");
  EXPECT_EQ(p.entries[1].rest, "b");
  EXPECT_EQ(p.entries[2].rest, "127.0.0.1:8080");
  // A scheme is split off with its "://", so rest holds only what follows it.
  EXPECT_EQ(p.entries[3].scheme, "https://");
  EXPECT_EQ(p.entries[3].rest, "x.example");
  EXPECT_FALSE(p.everyOrigin);
  EXPECT_TRUE(policyOf("*").everyOrigin);
  EXPECT_TRUE(policyOf(" * ").everyOrigin);
  // The flag needs "*" as the sole entry. Next to another entry it is an ordinary glob, which the
  // table in Matching shows refusing the origin "null".
  EXPECT_FALSE(policyOf("*,a").everyOrigin);
  // Regular expression syntax, inner blanks and slashes after the host are refused. The last
  // setting has a good first entry, so one bad entry fails the whole setting.
  for (const std::string bad : {"(x", "a|b", "a b", "^a$", "a/b", "http://a\\.b", "a+", "a,{x}"}) {
    auto refused = OriginPolicy::parse(some(bad));
    ASSERT_TRUE(refused.isErr()) << bad;
    // rfind with position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(refused.error().rfind("invalid rest-allow-origin entry: ", 0), 0U) << bad;
  }
  // The message names the offending entry alone, trimmed, and not the whole setting.
  EXPECT_EQ(OriginPolicy::parse(some(std::string("ok, (x"))).error(),
            "invalid rest-allow-origin entry: (x");
}

TEST(OriginPolicy, Matching) {
  struct Case {
    const char* setting;
    const char* origin;
    bool allowed;
  };
  // An entry without a scheme takes http and https but not ws, and case is ignored. The whole
  // origin has to match, so port 80801 fails against 8080, and a dot stands only for itself. "?"
  // takes no character or one: "a?b" accepts ab and axb but not axxb.
  const std::vector<Case> cases = {
      {"localhost:*", "http://localhost:8080", true},
      {"localhost:*", "https://localhost:1", true},
      {"localhost:*", "HTTPS://LOCALHOST:1", true},
      {"localhost:*", "http://localhost:", true},
      {"localhost:*", "https://localhost", false},
      {"localhost:*", "ws://localhost:1", false},
      {"localhost:*", "null", false},
      {"localhost:*", "http://localhost.evil.example:1", false},
      {"127.0.0.1:8080", "http://127.0.0.1:8080", true},
      {"127.0.0.1:8080", "http://127a0.0.1:8080", false},
      {"127.0.0.1:8080", "http://127.0.0.1:80801", false},
      {"http://a.example", "http://a.example", true},
      {"http://a.example", "https://a.example", false},
      {"https://a.example", "https://A.Example", true},
      {"a?b.example", "http://ab.example", true},
      {"a?b.example", "http://axb.example", true},
      {"a?b.example", "http://axxb.example", false},
      {"*.example", "http://x.y.example", true},
      {"*.example", "http://example", false},
      {"*,b.example", "https://anything", true},
      {"*,b.example", "null", false},
      {"x.example,y.example", "http://y.example", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(originAllowed(policyOf(c.setting), c.origin), c.allowed)
        << c.setting << " / " << c.origin;
}

TEST(OriginPolicy, GlobMatch) {
  EXPECT_TRUE(globMatch("", ""));
  EXPECT_FALSE(globMatch("", "a"));
  EXPECT_TRUE(globMatch("*", ""));
  // The first star takes "XX" and the second "YY"; the next line lacks the final c, so no split
  // can succeed.
  EXPECT_TRUE(globMatch("a*b*c", "aXXbYYc"));
  EXPECT_FALSE(globMatch("a*b*c", "aXXbYY"));
  // Each "?" may stand for nothing, so two of them match zero to two characters.
  EXPECT_TRUE(globMatch("??", ""));
  EXPECT_TRUE(globMatch("??", "ab"));
  EXPECT_FALSE(globMatch("??", "abc"));
  // A long origin against many stars stays linear in their product.
  EXPECT_FALSE(globMatch("*a*a*a*a*a*a*a*a*b", std::string(60000, 'a')));
}

TEST(OriginPolicy, Hosts) {
  // Inside this test the name hides the none() helper.
  const OriginPolicy none;
  const OriginPolicy named = policyOf("node.example.com,*.lan:*");
  struct Case {
    const OriginPolicy* policy;
    const char* host;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {&none, "127.0.0.1:8645", true},
      {&none, "127.0.0.1", true},
      {&none, "[::1]:8645", true},
      {&none, "LOCALHOST", true},
      {&none, "localhost:1", true},
      {&none, "10.1.2.3:80", true},
      {&none, "attacker.example:8645", false},
      {&none, "localhost.attacker.example", false},
      {&none, "", false},
      {&none, "[::1", false},
      {&named, "node.example.com:8645", true},
      {&named, "NODE.example.com", true},
      {&named, "box.lan:1", true},
      {&named, "attacker.example", false},
  };
  for (const auto& c : cases) EXPECT_EQ(hostAllowed(*c.policy, c.host), c.allowed) << c.host;
}

class OriginPolicyTest : public RestServerTest {};

TEST_F(OriginPolicyTest, HostCheckOnALoopbackServer) {
  RavoRestServerRef s = restServer();
  int hits = 0;
  addRoute(*s->router, HttpMethod::MethodGet, "/r", {}, {}, hitCounter(&hits));
  // The port is read back from the running server, since a Host naming it must carry the real
  // number.
  const std::string port = std::to_string(localAddress(*s).port);
  for (const std::string& host : std::vector<std::string>{"127.0.0.1:" + port, "[::1]:" + port, "LOCALHOST"}) {
    CurlAnswer a = curl(url(s, "/r"), {"-H", "Host: " + host});
    EXPECT_EQ(a.status, 200) << host;
    EXPECT_EQ(a.body, "hit") << host;
  }
  // curl drops a header given with nothing after its colon, so this request has no Host and still
  // passes.
  EXPECT_EQ(curl(url(s, "/r"), {"-H", "Host:"}).status, 200) << "no Host";
  // Three accepted hosts and the request without Host.
  EXPECT_EQ(hits, 4);
  struct Probe {
    std::vector<std::string> args;
    std::string path;
  };
  // Only GET on /r is routed, yet an unrouted path and the other methods get the same 403, so the
  // host is checked before a route is looked up.
  const std::vector<Probe> probes = {
      {{}, "/r"},
      {{"-X", "POST", "-H", "Content-Type: text/plain", "--data", "x"}, "/r"},
      {{"-X", "OPTIONS"}, "/r"},
      {{}, "/unrouted"},
      {{"-X", "DELETE"}, "/r"},
  };
  for (const auto& p : probes) {
    auto args = p.args;
    args.insert(args.end(), {"-H", "Host: attacker.example:" + port});
    CurlAnswer a = curl(url(s, p.path), args);
    EXPECT_EQ(a.status, 403) << p.path;
    EXPECT_EQ(a.body, "Host not allowed");
    EXPECT_EQ(a.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(a.header("X-Content-Type-Options"), "nosniff");
  }
  // Unchanged after five refusals, so none of them ran the handler.
  EXPECT_EQ(hits, 4);

  RavoRestServerRef named = restServer(some(std::string("node.example.com")));
  addRoute(*named->router, HttpMethod::MethodGet, "/r", {}, {}, hitCounter(&hits));
  const std::string namedPort = std::to_string(localAddress(*named).port);
  // The setting names no port, but the Host with one is accepted.
  EXPECT_EQ(curl(url(named, "/r"), {"-H", "Host: node.example.com:" + namedPort}).status, 200);
  EXPECT_EQ(curl(url(named, "/r"), {"-H", "Host: attacker.example:" + namedPort}).status, 403);
}

TEST_F(OriginPolicyTest, AServerOnAnyAddressChecksNoHostAndWarns) {
  // Set up before the server so that a warning logged at its start is caught.
  LogCapture capture;
  RavoRestServerRef s = restServer(none(), "0.0.0.0");
  ASSERT_TRUE(s);
  int hits = 0;
  addRoute(*s->router, HttpMethod::MethodGet, "/r", {}, {}, hitCounter(&hits));
  CurlAnswer a = curl(url(s, "/r", "127.0.0.2"), {"-H", "Host: attacker.example"});
  EXPECT_EQ(a.status, 200);
  bool warned = false;
  for (const auto& line : capture.json())
    warned = warned || line.find("REST API has no access control") != std::string::npos;
  EXPECT_TRUE(warned);
}

TEST_F(OriginPolicyTest, WithoutSettingOnlyTheSameOriginPasses) {
  RavoRestServerRef s = restServer();
  int hits = 0;
  addRoute(*s->router, HttpMethod::MethodGet, "/r", {}, {}, hitCounter(&hits));
  addRoute(*s->router, HttpMethod::MethodPost, "/r", {}, {}, hitCounter(&hits));
  // Scheme, host and port together have to equal this for a request to count as the server's own
  // origin.
  const std::string own = "http://127.0.0.1:" + std::to_string(localAddress(*s).port);
  EXPECT_EQ(curl(url(s, "/r")).status, 200);
  CurlAnswer same = curl(url(s, "/r"), {"-H", "Origin: " + own});
  EXPECT_EQ(same.status, 200);
  EXPECT_EQ(same.header("Access-Control-Allow-Origin"), "<none>");
  EXPECT_EQ(hits, 2);
  // The last one has the server's own host and port and differs only in its scheme.
  const std::vector<std::string> foreign = {"http://evil.example", "null",
                                           "https://127.0.0.1:" + std::to_string(localAddress(*s).port)};
  for (const std::string& origin : foreign) {
    // Browsers send a text/plain POST across origins without a preflight, so the server has to
    // refuse the request itself and not just withhold a header.
    const std::vector<std::vector<std::string>> ways = {
        {},
        {"-X", "POST", "-H", "Content-Type: text/plain", "--data", "[\"x\"]"},
        {"-X", "OPTIONS"},
    };
    for (auto args : ways) {
      args.insert(args.end(), {"-H", "Origin: " + origin});
      CurlAnswer a = curl(url(s, "/r"), args);
      EXPECT_EQ(a.status, 403) << origin;
      EXPECT_EQ(a.body, "Origin not allowed");
      EXPECT_EQ(a.header("Content-Type"), "text/plain; charset=utf-8");
    }
    // A path without a route is also answered 403 rather than 404 to a foreign origin.
    EXPECT_EQ(curl(url(s, "/nothing"), {"-H", "Origin: " + origin}).status, 403);
  }
  EXPECT_EQ(hits, 2) << "a refused request reached its route";
  // Without Host nothing is the request's own origin.
  EXPECT_EQ(curl(url(s, "/r"), {"-H", "Host:", "-H", "Origin: " + own}).status, 403);
}

TEST_F(OriginPolicyTest, WithASetting) {
  RavoRestServerRef s = restServer(some(std::string("localhost:*")));
  int hits = 0;
  addRoute(*s->router, HttpMethod::MethodGet, "/r", {}, {}, hitCounter(&hits));
  // Lets the preflight below reach a handler, which is why it adds a hit.
  addRoute(*s->router, HttpMethod::MethodOptions, "/r", {}, {}, hitCounter(&hits));
  for (const std::string origin : {"http://localhost:3000", "https://LocalHost:1"}) {
    CurlAnswer a = curl(url(s, "/r"), {"-H", "Origin: " + origin});
    EXPECT_EQ(a.status, 200) << origin;
    // The origin comes back spelt as it was sent, capitals included, although matching ignores
    // case.
    EXPECT_EQ(a.header("Access-Control-Allow-Origin"), origin);
    // The answer depends on the request's Origin, so caches must keep answers for different
    // origins apart.
    EXPECT_EQ(a.header("Vary"), "Origin");
    EXPECT_EQ(a.header("Access-Control-Allow-Headers"), "Content-Type");
    EXPECT_EQ(a.header("Access-Control-Allow-Methods"), "<none>");
  }
  CurlAnswer preflight = curl(url(s, "/r"), {"-X", "OPTIONS", "-H", "Origin: http://localhost:3000"});
  EXPECT_EQ(preflight.status, 200);
  // A fixed list that appears only on OPTIONS; it names methods this path has no route for.
  EXPECT_EQ(preflight.header("Access-Control-Allow-Methods"), "GET, POST, PUT, DELETE, OPTIONS");
  CurlAnswer refused = curl(url(s, "/r"), {"-H", "Origin: https://localhost"});
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.header("Access-Control-Allow-Origin"), "<none>");
  // Each origin would be allowed alone, so the 400 comes from there being two.
  CurlAnswer two = curl(url(s, "/r"), {"-H", "Origin: http://localhost:1", "-H", "Origin: http://localhost:2"});
  EXPECT_EQ(two.status, 400);
  EXPECT_EQ(two.body, "Only a single Origin header must be specified");
  EXPECT_EQ(two.header("Content-Type"), "text/plain; charset=utf-8");
  // Two allowed GETs and the preflight; the refused request and the one with two origins add
  // nothing.
  EXPECT_EQ(hits, 3);

  RavoRestServerRef any = restServer(some(std::string("*")));
  addRoute(*any->router, HttpMethod::MethodGet, "/r", {}, {}, hitCounter(&hits));
  // With "*" alone even "null" passes, and the answer is a plain "*" that does not vary by origin.
  CurlAnswer a = curl(url(any, "/r"), {"-H", "Origin: null"});
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(a.header("Vary"), "<none>");
}

TEST_F(OriginPolicyTest, AnInvalidEntryRefusesStartUpWithNothingListening) {
  // The port is chosen beforehand because a server that was never made cannot be asked for it.
  const uint16_t port = freePort();
  for (const std::string bad : {"(x", "a|b"}) {
    auto made = newRestHttpServer(parseIpAddress("127.0.0.1"), port, some(bad));
    ASSERT_TRUE(made.isErr()) << bad;
    EXPECT_EQ(made.error(), "invalid rest-allow-origin entry: " + bad);
    EXPECT_EQ(connectedSocket("127.0.0.1", port), -1) << "something listens";
  }
}

}  // namespace
}  // namespace ravo::testing
