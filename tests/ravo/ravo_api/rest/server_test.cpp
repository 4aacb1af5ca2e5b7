#include "ravo/ravo_api/rest/server.h"

#include <gtest/gtest.h>

#include "foundation/quillspire/log_test_support.h"
#include "ravo/ravo_api/rest/builder.h"
#include "ravo/ravo_api/rest/rest_support.h"

namespace ravo::testing {
namespace {

class RestHttpServerTest : public RestServerTest {};

TEST(RestServerValidate, ParametersTakeEveryValue) {
  EXPECT_EQ(validate("{peerId}", "anything"), 0);
  EXPECT_EQ(validate("{}", "x"), 0);
  EXPECT_EQ(validate("peers", "peers"), 1);
  EXPECT_EQ(validate("{", "x"), 1);
}

TEST_F(RestHttpServerTest, RoutesQueriesAndTheEmpty404) {
  LogCapture capture;
  RavoRestServerRef s = restServer();
  ASSERT_TRUE(s);
  EXPECT_NE(localAddress(*s).port, 0);
  bool logged = false;
  for (const auto& line : capture.json())
    logged = logged || (line.find("REST service started") != std::string::npos &&
                        line.find(":" + std::to_string(localAddress(*s).port) + "\"") !=
                            std::string::npos);
  EXPECT_TRUE(logged) << "the start record shows the bound port";

  std::vector<std::string> seen;
  addRoute(*s->router, HttpMethod::MethodGet, "/q", {}, {},
           [&seen](HttpRequestRef, HttpTable, HttpTable query, Opt<ContentBody>) {
             seen = query.getList("a");
             return Future<RestApiResponse>::completedWith(
                 RestApiResponse::response(std::string("q"), HttpCode::Http200, "text/plain"));
           });
  CurlAnswer q = curl(url(s, "/q?a=x,y"));
  EXPECT_EQ(q.status, 200);
  EXPECT_EQ(seen, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(q.header("Server"), "yem-vantor/0.0.3 (amd64/linux)");
  EXPECT_EQ(q.header("X-Content-Type-Options"), "nosniff");

  std::string deep;
  for (int i = 0; i < 64; ++i) deep += "/s";
  for (const std::string path : {"/admin/v1/peers", "/q/", deep.c_str()}) {
    CurlAnswer a = curl(url(s, path));
    EXPECT_EQ(a.status, 404) << path;
    EXPECT_EQ(a.body, "") << path;
    EXPECT_EQ(a.header("X-Content-Type-Options"), "nosniff") << path;
  }
}

TEST_F(RestHttpServerTest, HandlerFailuresAreAnsweredAsPlainText) {
  RavoRestServerRef s = restServer();
  addRoute(*s->router, HttpMethod::MethodGet, "/fail", {}, {},
           [](HttpRequestRef, HttpTable, HttpTable, Opt<ContentBody>) -> Future<RestApiResponse> {
             throw ValueError("<script>x</script>");
           });
  CurlAnswer a = curl(url(s, "/fail"));
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.body, "<script>x</script>");
  EXPECT_EQ(a.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(a.header("X-Content-Type-Options"), "nosniff");
}

TEST_F(RestHttpServerTest, UnusableBodiesGetTheStartUpAnswers) {
  auto made = newRestHttpServer(parseIpAddress("127.0.0.1"), 0, none(), RestServerLimits::init(),
                                requestErrorHandler());
  ASSERT_TRUE(made.isOk());
  RavoRestServerRef s = made.value();
  start(s);
  int hits = 0;
  addRoute(*s->router, HttpMethod::MethodPost, "/p", {}, {}, hitCounter(&hits));
  CurlAnswer a = curl(url(s, "/p"), {"-H", "Content-Type:", "--data-binary", "[1]"});
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body, "Invalid content type");
  EXPECT_EQ(a.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(a.header("X-Content-Type-Options"), "nosniff");
  // A chunked body past the limit cannot be read.
  auto small = newRestHttpServer(parseIpAddress("127.0.0.1"), 0, none(),
                                 RestServerLimits{10, 30, 1, 64, 64}, requestErrorHandler());
  ASSERT_TRUE(small.isOk());
  start(small.value());
  addRoute(*small.value()->router, HttpMethod::MethodPost, "/p", {}, {}, hitCounter(&hits));
  CurlAnswer chunked = curl(url(small.value(), "/p"),
                            {"-H", "Content-Type: text/plain", "-H", "Transfer-Encoding: chunked",
                             "--data-binary", std::string(2048, 'x')});
  EXPECT_EQ(chunked.status, 400);
  EXPECT_EQ(chunked.body, "Invalid content body");
  EXPECT_EQ(hits, 0);
  waitFor(stop(small.value()));
  waitFor(stop(s));
}

TEST_F(RestHttpServerTest, APortInUseAndARestartAfterStop) {
  RavoRestServerRef s = restServer();
  const uint16_t port = localAddress(*s).port;
  auto second = newRestHttpServer(parseIpAddress("127.0.0.1"), port, none());
  ASSERT_TRUE(second.isErr());
  EXPECT_NE(second.error().find("in use"), std::string::npos) << second.error();

  auto own = newRestHttpServer(parseIpAddress("127.0.0.1"), 0, none());
  ASSERT_TRUE(own.isOk());
  start(own.value());
  const uint16_t ownPort = localAddress(*own.value()).port;
  int fd = connectedSocket("127.0.0.1", ownPort);
  ASSERT_GE(fd, 0);
  // A connection being served is dropped, and the socket closed.
  waitFor(stop(own.value()));
  char byte;
  EXPECT_LE(::recv(fd, &byte, 1, 0), 0) << "the connection was kept";
  ::close(fd);
  EXPECT_EQ(connectedSocket("127.0.0.1", ownPort), -1);
  RavoRestServerRef again = restServer(none(), "127.0.0.1", ownPort);
  ASSERT_TRUE(again);
  EXPECT_EQ(curl(url(again, "/x")).status, 404);
}

TEST_F(RestHttpServerTest, HeadAndBodyLimits) {
  RavoRestServerRef s = restServer();
  int hits = 0;
  addRoute(*s->router, HttpMethod::MethodPost, "/b", {}, {}, hitCounter(&hits));
  HttpServerRef http = s->httpServer;
  // curl's own header lines come on top of the padding.
  EXPECT_EQ(curl(url(s, "/b"), {"-H", "X-Pad: " + std::string(65536 - 200, 'p')}).status, 404);
  EXPECT_EQ(curl(url(s, "/b"), {"-H", "X-Pad: " + std::string(65537, 'p')}).status, 431);
  // 16 MiB + 1 announced: refused with the head.
  const std::string head =
      "POST /b HTTP/1.1\r\nContent-Type: text/plain\r\nContent-Length: 16777217\r\n\r\n";
  auto events = exchange(http, {send(head), "rh"});
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(statusLine(events[0].bytes), "HTTP/1.1 413 Request Entity Too Large");
  EXPECT_EQ(hits, 0);
}

// slowhttptest holds the 64 connections; the next client is refused until a
// holder's 10 s head limit has passed.
TEST_F(RestHttpServerTest, SixtyFourConnections) {
  RavoRestServerRef s = restServer();
  int hits = 0;
  addRoute(*s->router, HttpMethod::MethodGet, "/r", {}, {}, hitCounter(&hits));
  HttpServerRef http = s->httpServer;
  OutputChild slow({"slowhttptest", "-H", "-c", "64", "-r", "64", "-i", "30", "-l", "40", "-x",
                    "10", "-s", "4096", "-t", "GET", "-p", "2", "-u", url(s, "/r"), "-v", "0"});
  ASSERT_TRUE(eventually([&] { return http->connections.size() == 64; }, seconds(30)));
  OutputChild refused(rawClientArgs(http->address.port, {send("GET /r HTTP/1.1\r\n\r\n"), "e"}));
  ASSERT_TRUE(refused.await());
  auto events = clientEvents(refused);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(statusLine(events[0].bytes), "HTTP/1.1 503 Service Unavailable");
  bool through = false;
  for (int attempt = 0; attempt < 60 && !through; ++attempt) {
    CurlAnswer a = curl(url(s, "/r"));
    through = a.status == 200;
    if (!through) waitFor(sleepAsync(milliseconds(500)));
  }
  EXPECT_TRUE(through) << "no slot freed";
  slow.kill9();
}

}  // namespace
}  // namespace ravo::testing
