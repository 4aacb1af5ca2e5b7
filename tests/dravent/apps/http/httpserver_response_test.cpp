// The server's answers: the exact bytes `respond` and `redirect` write, the
// keep-alive decision, HEAD, unsafe headers, and what the server does after
// the handler for every state the handler leaves its response in.
#include <gtest/gtest.h>

#include "dravent/apps/http/server_support.h"
#include "foundation/quillspire/log_test_support.h"

namespace ravo {
namespace {

using namespace ravo::testing;
using HSF = HttpServerFlags;

const std::string kGet = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";

HttpServerOptions pipelined() {
  HttpServerOptions o;
  o.flags = {HSF::Http11Pipeline};
  return o;
}

class HttpResponseTest : public HttpServerTest {};

TEST_F(HttpResponseTest, RespondWritesExactly) {
  struct Case {
    const char* name;
    Recipe recipe;
    HttpServerOptions options;
    std::string request;
    std::string answer;
  } cases[] = {
      {"keep-alive answer on a pipelining server",
       answer(HttpCode::Http200, "OK"),
       pipelined(),
       kGet,
       "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "X-Content-Type-Options: nosniff\r\n"
       "Content-Length: 2\r\nConnection: keep-alive\r\n\r\nOK"},
      {"mixed-case Keep-Alive closes",
       answer(HttpCode::Http200, "OK"),
       pipelined(),
       "GET / HTTP/1.1\r\nConnection: Keep-Alive\r\n\r\n",
       "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "X-Content-Type-Options: nosniff\r\n"
       "Content-Length: 2\r\nConnection: close\r\n\r\nOK"},
      {"HTTP/1.0",
       answer(HttpCode::Http200, "OK"),
       pipelined(),
       "GET / HTTP/1.0\r\n\r\n",
       "HTTP/1.0 200 OK\r\nDate: D\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "X-Content-Type-Options: nosniff\r\n"
       "Content-Length: 2\r\nConnection: close\r\n\r\nOK"},
      {"no pipelining: close",
       answer(HttpCode::Http200, "OK"),
       {},
       kGet,
       "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "X-Content-Type-Options: nosniff\r\n"
       "Content-Length: 2\r\nConnection: close\r\n\r\nOK"},
      {"empty body: no content type",
       answer(HttpCode::Http404, ""),
       {},
       kGet,
       "HTTP/1.1 404 Not Found\r\nDate: D\r\nX-Content-Type-Options: nosniff\r\n"
       "Content-Length: 0\r\n"
       "Connection: close\r\n\r\n"},
      {"handler headers in any case, two values, an empty one",
       answer(HttpCode::Http200, "{}",
              {{"content-TYPE", "application/json"},
               {"x-two", "1"},
               {"X-Two", "2"},
               {"x-empty", ""},
               {"CONTENT-length", "2"}}),
       {},
       kGet,
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nX-Two: 1\r\nX-Two: 2\r\n"
       "Content-Length: 2\r\nDate: D\r\nX-Content-Type-Options: nosniff\r\nConnection: close\r\n"
       "\r\n{}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpServerRef s = serving(recording(makeRc<Seen>(), c.recipe), c.options);
    auto events = exchange(s, {send(c.request), "r", "h", "e"});
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(undated(events[0].bytes), c.answer);
    EXPECT_EQ(events[1].kind, "eof");
    EXPECT_EQ(events[1].bytes, "");
  }
}

TEST_F(HttpResponseTest, IdentAndPipelinedRequests) {
  HttpServerOptions o = pipelined();
  o.serverIdent = "ravo/1";
  HttpServerRef s = serving(recording(makeRc<Seen>(), answer(HttpCode::Http200, "a")), o);
  // Two heads in one packet get two answers in order on the same connection.
  auto events = exchange(s, {send(kGet + "GET /2 HTTP/1.1\r\nConnection: close\r\n\r\n"), "r", "e"});
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(undated(events[0].bytes),
            "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "X-Content-Type-Options: nosniff\r\n"
            "Content-Length: 1\r\nServer: ravo/1\r\nConnection: keep-alive\r\n\r\na");
  EXPECT_EQ(undated(events[1].bytes),
            "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "X-Content-Type-Options: nosniff\r\n"
            "Content-Length: 1\r\nServer: ravo/1\r\nConnection: close\r\n\r\na");
}

Future<HttpResponseRef, CancelOnly> redirected(HttpRequestRef request) {
  auto sent = redirect(request, HttpCode::Http302, "/x",
                       HttpTable::init({{"Location", "/elsewhere"}, {"X-A", "b"}}));
  co_await awaitFinished(sent);
  co_return sent.completed() ? sent.value() : defaultResponse(sent.error());
}

TEST_F(HttpResponseTest, RedirectReplacesTheLocation) {
  HttpServerRef s = serving(recording(makeRc<Seen>(), &redirected));
  EXPECT_EQ(undated(answerTo(s, kGet)),
            "HTTP/1.1 302 Found\r\nLocation: /x\r\nX-A: b\r\nDate: D\r\n"
            "X-Content-Type-Options: nosniff\r\nContent-Length: 0\r\n"
            "Connection: close\r\n\r\n");
}

TEST_F(HttpResponseTest, HeadGetsTheHeadOfAGet) {
  HttpServerRef s = serving(recording(makeRc<Seen>(), answer(HttpCode::Http200, "twelve bytes")));
  auto events = exchange(s, {send("HEAD / HTTP/1.1\r\n\r\n"), "rh", "e"});
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(undated(events[0].bytes),
            "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "X-Content-Type-Options: nosniff\r\n"
            "Content-Length: 12\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(events[1].bytes, "") << "a body after the head of a HEAD answer";

  // curl reads no body for -I and ends as soon as the head is in.
  OutputChild curl({"curl", "-sS", "-I", "--max-time", "20", baseUriText(s)});
  ASSERT_TRUE(curl.await());
  EXPECT_EQ(curl.exitCode(), 0);
  EXPECT_NE(curl.output().find("Content-Length: 12"), std::string::npos) << curl.output();
  EXPECT_EQ(curl.output().find("twelve"), std::string::npos);
}

TEST_F(HttpResponseTest, UnsafeHeadersAreNeverWritten) {
  LogCapture capture;
  setLogLevel(LogLevel::WARN);
  HttpServerRef s = serving(recording(
      makeRc<Seen>(),
      answer(HttpCode::Http200, "b",
             {{"X-Split", "a\r\nSet-Cookie: stolen=1"}, {"X-Nul", std::string("a\0b", 3)},
              {"X-Fine", "yes"}})));
  EXPECT_EQ(undated(answerTo(s, kGet)),
            "HTTP/1.1 200 OK\r\nX-Fine: yes\r\nDate: D\r\nContent-Type: text/plain; "
            "charset=utf-8\r\nX-Content-Type-Options: nosniff\r\nContent-Length: 1\r\n"
            "Connection: close\r\n\r\nb");
  int warned = 0;
  for (const auto& line : capture.text())
    if (line.find("dropping unsafe response header") != std::string::npos &&
        (line.find("x-split") != std::string::npos || line.find("x-nul") != std::string::npos))
      ++warned;
  EXPECT_EQ(warned, 2);
}

// ---- after the handler ----

Future<HttpResponseRef, CancelOnly> leaving(HttpResponseState state, HttpRequestRef request) {
  if (state == HttpResponseState::Finished) {
    auto sent = respond(request, HttpCode::Http200, "done");
    co_await awaitFinished(sent);
    co_return getResponse(request);
  }
  if (state == HttpResponseState::Default) co_return defaultResponse();
  if (state == HttpResponseState::ErrorCode)
    co_return defaultResponse(
        std::make_exception_ptr(HttpProtocolError(HttpCode::Http413, "too big")));
  HttpResponseRef response = getResponse(request);
  response->status = HttpCode::Http201;
  setResponseState(*response, state);
  co_return response;
}

TEST_F(HttpResponseTest, WhatTheServerDoesForEveryFinalState) {
  using S = HttpResponseState;
  struct Case {
    const char* name;
    Recipe recipe;
    const char* firstStatus;  // "" for no answer from the server
    bool secondAnswered;      // the connection was kept for the next request
  } cases[] = {
      {"no response", [](HttpRequestRef) { return HttpHandlerFuture::completedWith(nullptr); },
       "HTTP/1.1 404 Not Found", false},
      {"Empty", [](HttpRequestRef r) { return leaving(S::Empty, r); }, "HTTP/1.1 404 Not Found",
       true},
      {"Default", [](HttpRequestRef r) { return leaving(S::Default, r); },
       "HTTP/1.1 404 Not Found", false},
      {"Prepared", [](HttpRequestRef r) { return leaving(S::Prepared, r); },
       "HTTP/1.1 409 Conflict", true},
      {"Finished", [](HttpRequestRef r) { return leaving(S::Finished, r); }, "HTTP/1.1 200 OK",
       true},
      {"ErrorCode", [](HttpRequestRef r) { return leaving(S::ErrorCode, r); },
       "HTTP/1.1 413 Request Entity Too Large", false},
      {"Sending", [](HttpRequestRef r) { return leaving(S::Sending, r); }, "", false},
      {"Failed", [](HttpRequestRef r) { return leaving(S::Failed, r); }, "", false},
      {"Cancelled", [](HttpRequestRef r) { return leaving(S::Cancelled, r); }, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto seen = makeRc<Seen>();
    HttpServerRef s = serving(recording(seen, c.recipe), pipelined());
    auto events = exchange(s, {send(kGet + kGet), "h", "e"});
    ASSERT_EQ(events.size(), 1u);
    const std::string& got = events[0].bytes;
    if (*c.firstStatus == 0) {
      EXPECT_EQ(got, "");
    } else {
      EXPECT_EQ(statusLine(got), c.firstStatus);
    }
    EXPECT_EQ(seen->handled, c.secondAnswered ? 2 : 1);
    // The server's own answers name their headers in lower case.
    if (std::string(c.firstStatus).find("200") == std::string::npos && *c.firstStatus) {
      EXPECT_NE(got.find("\r\ncontent-type: text/plain\r\nx-content-type-options: nosniff\r\n"
                         "content-length: 0\r\n"),
                std::string::npos)
          << got;
    }
  }
}

double answerTimeoutsSoFar() {
  double out = 0;
  httpServerAnswerTimeouts().collect([&](std::string_view name, std::span<const std::string>,
                                         std::span<const std::string>, double value, Timestamp) {
    if (name == "http_server_answer_timeouts_total") out = value;
  });
  return out;
}

// A peer that asks for an answer larger than the socket buffers and reads none
// of it: the write is given up at the answer limit and the connection closed,
// so it holds no place of the server's for good.
TEST_F(HttpResponseTest, AnAnswerThePeerDoesNotTakeIsGivenUp) {
  auto outcome = std::make_shared<std::string>("<pending>");
  auto big = [outcome](HttpRequestRef request) -> HttpHandlerFuture {
    return [](std::shared_ptr<std::string> o, HttpRequestRef r) -> HttpHandlerFuture {
      auto sent = respond(r, HttpCode::Http200, std::string(size_t(64) << 20, 'x'));
      co_await awaitFinished(sent);
      *o = sent.completed() ? "sent" : errorMsg(sent.error());
      co_return sent.completed() ? sent.value() : defaultResponse(sent.error());
    }(outcome, request);
  };
  HttpServerOptions o;
  o.maxConnections = 1;
  o.answerTimeout = milliseconds(300);
  HttpServerRef s = serving(recording(makeRc<Seen>(), big), o);
  const double before = answerTimeoutsSoFar();
  OutputChild reader(rawClientArgs(s->address.port, {send(kGet), "w:60000"}));
  ASSERT_TRUE(eventually([&] { return *outcome != "<pending>"; }, seconds(30)))
      << "the answer was never given up";
  EXPECT_EQ(*outcome, "Unable to send response body, reason: Timeout exceeded!");
  EXPECT_EQ(answerTimeoutsSoFar(), before + 1);
  ASSERT_TRUE(eventually([&] { return s->connections.empty(); }, seconds(30)));
  // The place is free again: the next client is answered.
  auto next = exchange(s, {send(kGet), "rh"});
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(statusLine(next[0].bytes), "HTTP/1.1 200 OK");
}

TEST_F(HttpResponseTest, RespondedAndStates) {
  struct Observed {
    bool before = true, afterGet = true, after = false;
    HttpResponseState state = HttpResponseState::Empty;
  };
  auto observed = std::make_shared<Observed>();
  auto check = [observed](HttpRequestRef request) -> HttpHandlerFuture {
    return [](std::shared_ptr<Observed> o, HttpRequestRef r) -> HttpHandlerFuture {
      o->before = responded(*r);
      HttpResponseRef response = getResponse(r);
      o->afterGet = responded(*r);
      EXPECT_EQ(getResponse(r), response);
      auto sent = respond(r, HttpCode::Http200, "x");
      co_await awaitFinished(sent);
      o->after = responded(*r);
      o->state = getResponseState(*response);
      co_return response;
    }(observed, request);
  };
  HttpServerRef s = serving(recording(makeRc<Seen>(), check));
  EXPECT_EQ(statusLine(answerTo(s, kGet)), "HTTP/1.1 200 OK");
  EXPECT_FALSE(observed->before);
  EXPECT_FALSE(observed->afterGet);
  EXPECT_TRUE(observed->after);
  EXPECT_EQ(observed->state, HttpResponseState::Finished);
}

TEST(HttpDefaultResponse, Mappings) {
  using S = HttpResponseState;
  struct Case {
    const char* name;
    std::exception_ptr error;
    S state;
    HttpCode status;
  } cases[] = {
      {"protocol error", std::make_exception_ptr(HttpProtocolError(HttpCode::Http413, "big")),
       S::ErrorCode, HttpCode::Http413},
      {"body too large", std::make_exception_ptr(HttpRequestBodyTooLargeError(HttpCode::Http413, "m")),
       S::ErrorCode, HttpCode::Http413},
      {"time-out", std::make_exception_ptr(AsyncTimeoutError()), S::ErrorCode, HttpCode::Http408},
      {"disconnect", std::make_exception_ptr(HttpDisconnectError("gone")), S::Failed,
       HttpCode::Http200},
      {"write error", std::make_exception_ptr(HttpWriteError("w")), S::Failed, HttpCode::Http200},
      {"any other", std::make_exception_ptr(ValueError("v")), S::ErrorCode, HttpCode::Http503},
      {"none", nullptr, S::ErrorCode, HttpCode::Http503},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpResponseRef r = defaultResponse(c.error);
    EXPECT_EQ(r->state, c.state);
    if (c.state == S::ErrorCode) {
      EXPECT_EQ(r->status, c.status);
    }
    EXPECT_FALSE(r->connection);
  }
  EXPECT_EQ(defaultResponse()->state, S::Default);
  EXPECT_EQ(defaultResponse()->version, HttpVersion::HttpVersion11);
}

Future<HttpResponseRef, CancelOnly> answeringTwice(HttpRequestRef request) {
  auto first = respond(request, HttpCode::Http200, "one");
  co_await awaitFinished(first);
  auto second = respond(request, HttpCode::Http200, "two");
  co_await awaitFinished(second);
  co_return getResponse(request);
}

TEST_F(HttpResponseTest, SecondRespondIsADefect) {
  EXPECT_DEATH(
      {
        HttpServerRef s = serving(recording(makeRc<Seen>(), &answeringTwice));
        answerTo(s, kGet);
      },
      "Response body was already sent \\[Finished\\]");
}

}  // namespace
}  // namespace ravo
