// Reading requests: the head's limits in size and time, every refusal with
// its status and the text the handler sees, framing that request smuggling
// relies on, targets and query parameters, "100 Continue", bodies (sized,
// chunked, too large, malformed, stalled) and clients that go away mid-head.
#include <gtest/gtest.h>

#include "dravent/apps/http/server_support.h"

namespace ravo {
namespace {

using namespace ravo::testing;
using HSF = HttpServerFlags;

class HttpRequestTest : public HttpServerTest {};

// A head of exactly `size` bytes: a request line, one padding header and the
// empty line.
std::string headOfSize(size_t size) {
  std::string start = "GET / HTTP/1.1\r\nX-Pad: ";
  std::string end = "\r\n\r\n";
  return start + std::string(size - start.size() - end.size(), 'p') + end;
}

TEST_F(HttpRequestTest, HeadSizeLimit) {
  HttpServerOptions o;
  o.maxHeadersSize = 256;
  auto seen = makeRc<Seen>();
  HttpServerRef s = serving(recording(seen, answer()), o);
  EXPECT_EQ(statusLine(answerTo(s, headOfSize(256))), "HTTP/1.1 200 OK");
  EXPECT_EQ(statusLine(answerTo(s, headOfSize(257))),
            "HTTP/1.1 431 Request Header Fields Too Large");
  EXPECT_EQ(seen->calls.back(), "ProtocolError 431 Maximum size of request headers reached");
}

TEST_F(HttpRequestTest, SilentClientGets408AfterTheHeadLimit) {
  HttpServerOptions o;
  o.headersTimeout = seconds(1);
  auto seen = makeRc<Seen>();
  HttpServerRef s = serving(recording(seen, answer()), o);
  auto events = exchange(s, {"e"});
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(undated(events[0].bytes),
            "HTTP/1.1 408 Request Timeout\r\ndate: D\r\ncontent-type: text/plain\r\n"
            "x-content-type-options: nosniff\r\n"
            "content-length: 0\r\nconnection: close\r\n\r\n");
  EXPECT_GE(events[0].ms, 900) << "answered before the limit";
  EXPECT_EQ(seen->calls, std::vector<std::string>{"TimeoutError 408"});
}

TEST_F(HttpRequestTest, WithoutAHeadLimitASilentClientIsNeverAnswered) {
  HttpServerOptions o;
  o.headersTimeout = InfiniteDuration;
  auto seen = makeRc<Seen>();
  HttpServerRef s = serving(recording(seen, answer()), o);
  auto events = exchange(s, {"w:1500", "h", "e"});
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].bytes, "");
  EXPECT_TRUE(seen->calls.empty());
}

TEST_F(HttpRequestTest, RefusedRequests) {
  HttpServerOptions o;
  o.maxHeadersSize = 1024;
  o.maxRequestBodySize = 100;
  struct Case {
    std::string head;
    const char* status;
    const char* text;
  } cases[] = {
      {std::string(1100, 'a'), "431 Request Header Fields Too Large",
       "Maximum size of request headers reached"},
      // A head is read up to CR LF CR LF; a line before it may end in LF alone.
      {"GET / HTTP/1.1\nHost: x\r\n\r\n", "400 Bad Request", "Malformed request recieved"},
      {"GET / HTTP/1.1\r\nA: b\nC: d\r\n\r\n", "400 Bad Request", "Malformed request recieved"},
      {"GET / HTTP/1.1\r\nContent-Type: a/b\r\ncontent-type: a/b\r\n\r\n", "400 Bad Request",
       "Multiple Content-Type headers"},
      {"POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 1\r\n\r\n", "400 Bad Request",
       "Multiple Content-Length headers"},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
       "400 Bad Request", "Multuple Transfer-Encoding headers"},
      {"GET ftp://h/p HTTP/1.1\r\n\r\n", "400 Bad Request", "Unsupported URI scheme"},
      {"GET / HTTP/1.1\r\nContent-Encoding: zstd\r\n\r\n", "400 Bad Request",
       "Incorrect or unsupported Content-Encoding header value"},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: rot13\r\n\r\n", "400 Bad Request",
       "Incorrect or unsupported Transfer-Encoding header value"},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", "400 Bad Request",
       "Incorrect or unsupported Transfer-Encoding header value"},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", "400 Bad Request",
       "Incorrect or unsupported Transfer-Encoding header value"},
      {"POST / HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n",
       "400 Bad Request", "Both Content-Length and Transfer-Encoding headers"},
      {"POST / HTTP/1.1\r\nContent-Length: 0\r\nTransfer-Encoding: chunked\r\n\r\n",
       "400 Bad Request", "Both Content-Length and Transfer-Encoding headers"},
      {"POST / HTTP/1.1\r\nContent-Length: abc\r\n\r\n", "400 Bad Request",
       "Invalid Content-Length header"},
      {"POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", "400 Bad Request",
       "Invalid Content-Length header"},
      {"POST / HTTP/1.1\r\nContent-Length: 18446744073709551616\r\n\r\n", "400 Bad Request",
       "Invalid Content-Length header"},
      {"TRACE / HTTP/1.1\r\nContent-Length: 5\r\n\r\n", "400 Bad Request",
       "TRACE requests could not have request body"},
      {"TRACE / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", "400 Bad Request",
       "TRACE requests could not have request body"},
      {"POST / HTTP/1.1\r\nContent-Length: 9223372036854775808\r\n\r\n",
       "413 Request Entity Too Large", "Unsupported content length"},
      {"POST / HTTP/1.1\r\nContent-Length: 18446744073709551615\r\n\r\n",
       "413 Request Entity Too Large", "Unsupported content length"},
      {"POST / HTTP/1.1\r\nContent-Length: 101\r\n\r\n", "413 Request Entity Too Large",
       "Content length exceeds limits"},
      {"POST / HTTP/1.1\r\nContent-Type: /\r\nContent-Length: 1\r\n\r\n",
       "415 Unsupported Media Type", "Incorrect or missing Content-Type header"},
  };
  auto seen = makeRc<Seen>();
  HttpServerRef s = serving(recording(seen, echo(seen)), o);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head);
    seen->calls.clear();
    auto events = exchange(s, {send(c.head), "e"});
    ASSERT_EQ(events.size(), 1u);
    EXPECT_NE(events[0].kind, "resp") << "the connection is closed";
    EXPECT_EQ(statusLine(events[0].bytes), std::string("HTTP/1.1 ") + c.status);
    std::string code = std::string(c.status).substr(0, 3);
    EXPECT_EQ(seen->calls, std::vector<std::string>{"ProtocolError " + code + " " + c.text});
  }
  // The server goes on serving, and everything it opened for them is closed.
  seen->calls.clear();
  EXPECT_EQ(statusLine(answerTo(s, "POST / HTTP/1.1\r\nContent-Length: 2\r\n\r\nhi")),
            "HTTP/1.1 200 OK");
  EXPECT_EQ(seen->body, "hi");
  // The Content-Type of a request without a body is not looked at.
  EXPECT_EQ(statusLine(answerTo(s, "GET / HTTP/1.1\r\nContent-Type: /\r\n\r\n")),
            "HTTP/1.1 200 OK");
  EXPECT_EQ(stillOpen(HttpServerRequestTrackerName), 0);
}

TEST_F(HttpRequestTest, TargetsAndQueries) {
  struct Case {
    const char* target;
    bool commaSeparated;
    HttpTable::Pairs query;
    const char* host;
    const char* path;
  } cases[] = {
      {"/q?a=1&&b&=c&d=x+y%21", false, {{"a", "1"}, {"b", ""}, {"d", "x y!"}}, "", "/q"},
      {"/q?a=1&&b&=c&d=x+y%21", true, {{"a", "1"}, {"b", ""}, {"d", "x y!"}}, "", "/q"},
      {"/q?a=1,2&a=3", true, {{"a", "1"}, {"a", "2"}, {"a", "3"}}, "", "/q"},
      {"/q?a=1,2&a=3", false, {{"a", "1,2"}, {"a", "3"}}, "", "/q"},
      // Values are decoded before they are split.
      {"/q?a=%2C,&b=%zz", true, {{"a", ""}, {"a", ""}, {"a", ""}, {"b", "%zz"}}, "", "/q"},
      {"*", false, {}, "", "*"},
      {"http://example.org:8080/p/q?k=v", false, {{"k", "v"}}, "example.org", "/p/q"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    HttpServerOptions o;
    if (c.commaSeparated) o.flags = {HSF::QueryCommaSeparatedArray};
    auto seen = makeRc<Seen>();
    HttpServerRef s = serving(recording(seen, answer()), o);
    std::string method = std::string(c.target) == "*" ? "OPTIONS" : "GET";
    EXPECT_EQ(statusLine(answerTo(s, method + " " + c.target + " HTTP/1.1\r\n\r\n")),
              "HTTP/1.1 200 OK");
    EXPECT_EQ(seen->calls, std::vector<std::string>{method + " " + c.target});
    EXPECT_EQ(seen->query.stringItems(), c.query);
    EXPECT_EQ(seen->uri.hostname, c.host);
    EXPECT_EQ(seen->uri.path, c.path);
  }
}

TEST_F(HttpRequestTest, ContinueOnceBeforeTheBodyForHttp11Only) {
  auto seen = makeRc<Seen>();
  HttpServerRef s = serving(recording(seen, echo(seen)));
  const std::string head = "POST / HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n";
  // The client sends the body only after it has read the interim answer.
  auto events = exchange(s, {send(head), "r", send("hello"), "e"});
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].bytes, "HTTP/1.1 100 Continue\r\n\r\n");
  EXPECT_EQ(events[0].bytes.size(), 25u);
  EXPECT_EQ(statusLine(events[1].bytes), "HTTP/1.1 200 OK");
  EXPECT_EQ(events[1].bytes.find("100 Continue"), std::string::npos);
  EXPECT_TRUE(seen->flags.contains(HttpRequestFlags::ClientExpect));
  EXPECT_EQ(seen->body, "hello");

  std::string old = "POST / HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\nhello";
  EXPECT_EQ(statusLine(answerTo(s, old)), "HTTP/1.0 200 OK");
  EXPECT_EQ(answerTo(s, old).find("100 Continue"), std::string::npos);

  HttpServerOptions o;
  o.flags = {HSF::NoExpectHandler};
  HttpServerRef quiet = serving(recording(seen, echo(seen)), o);
  EXPECT_EQ(statusLine(answerTo(quiet, head + "hello")), "HTTP/1.1 200 OK");
}

TEST_F(HttpRequestTest, Bodies) {
  HttpServerOptions o;
  o.maxRequestBodySize = 16;
  o.bodyTimeout = seconds(1);
  struct Case {
    const char* name;
    std::string request;
    const char* status;  // "" for no answer
    const char* body;
    const char* bodyError;
  } cases[] = {
      {"sized", "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", "200 OK", "hello", ""},
      {"chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
       "200 OK", "abcde", ""},
      {"chunked up to the limit",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n0123456789abcdef\r\n0\r\n\r\n",
       "200 OK", "0123456789abcdef", ""},
      {"chunked past the limit",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n0123456789abcdef\r\n1\r\nx\r\n0\r\n\r\n",
       "413 Request Entity Too Large", "", "Maximum size of request's body reached"},
      {"a malformed chunk-size line",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n", "", "",
       "Unable to read request's body, reason: Incorrect chunk size encoding"},
      {"a body that stops arriving", "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc",
       "408 Request Timeout", "", "Request body timed out"},
      {"a chunked body that stops arriving",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", "408 Request Timeout", "",
       "Request body timed out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto seen = makeRc<Seen>();
    HttpServerRef s = serving(recording(seen, echo(seen)), o);
    auto events = exchange(s, {send(c.request), "e"});
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(statusLine(events[0].bytes), *c.status ? std::string("HTTP/1.1 ") + c.status : "");
    EXPECT_EQ(seen->body, c.body);
    EXPECT_EQ(seen->bodyError, c.bodyError);
    EXPECT_EQ(seen->bodyErrorIsTooLarge, std::string(c.name) == "chunked past the limit");
  }
}

TEST_F(HttpRequestTest, DisconnectMidHead) {
  for (bool notify : {false, true}) {
    SCOPED_TRACE(notify);
    HttpServerOptions o;
    if (notify) o.flags = {HSF::NotifyDisconnect};
    auto seen = makeRc<Seen>();
    HttpServerRef s = serving(recording(seen, answer()), o);
    auto events = exchange(s, {send("GET / HTTP/1.1\r\nHost"), "h", "e"});
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].bytes, "") << "nothing is answered";
    EXPECT_TRUE(eventually([&] { return s->connections.empty(); }));
    EXPECT_EQ(seen->calls, notify ? std::vector<std::string>{"DisconnectError 400"}
                                  : std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace ravo
