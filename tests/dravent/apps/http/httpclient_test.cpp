// The HTTP client: URLs to addresses, the request head, exchanges with a
// scripted server over TCP and TLS, malformed answers, the connection pool and
// its idle watcher, time limits and cancellation.
#include "dravent/apps/http/httpclient.h"

#include <gtest/gtest.h>

#include <set>

#include "dravent/apps/http/http_support.h"
#include "dravent/streams/tls_support.h"

namespace ravo {
namespace {

using namespace ravo::testing;
using HF = HttpClientFlag;

TEST(HttpClientUri, SplitsAndJoins) {
  struct Case {
    const char* text;
    Uri want;
    const char* joined;  // nullptr: the text itself
  } cases[] = {
      {"http://h", {"http", "", "", "h", "", "", "", ""}, nullptr},
      {"https://u:p:q@h:8443/a/b?x=1&y#f",
       {"https", "u", "p:q", "h", "8443", "/a/b", "x=1&y", "f"},
       nullptr},
      {"HTTP://user@[::1]:80/", {"HTTP", "user", "", "::1", "80", "/", "", ""}, nullptr},
      {"//h/p", {"", "", "", "h", "", "/p", "", ""}, nullptr},
      {"http://h:/p#", {"http", "", "", "h", "", "/p", "", ""}, "http://h/p"},
      {"mailto:a@b", {"mailto", "", "", "", "", "a@b", "", ""}, nullptr},
      {"/only/path?q", {"", "", "", "", "", "/only/path", "q", ""}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Uri u = parseUri(c.text);
    EXPECT_EQ(u.scheme, c.want.scheme);
    EXPECT_EQ(u.username, c.want.username);
    EXPECT_EQ(u.password, c.want.password);
    EXPECT_EQ(u.hostname, c.want.hostname);
    EXPECT_EQ(u.port, c.want.port);
    EXPECT_EQ(u.path, c.want.path);
    EXPECT_EQ(u.query, c.want.query);
    EXPECT_EQ(u.anchor, c.want.anchor);
    EXPECT_EQ(toString(u), c.joined ? c.joined : c.text);
  }
}

TEST(HttpClientAddress, FromUrls) {
  struct Case {
    const char* url;
    HttpClientFlags flags;
    const char* error;  // nullptr: accepted
    HttpClientScheme scheme = HttpClientScheme::NonSecure;
    uint16_t port = 0;
    const char* id = "";
    size_t addresses = 1;
  } cases[] = {
      {"HTTP://LocalHost", {}, nullptr, HttpClientScheme::NonSecure, 80, "LocalHost:80"},
      {"https://127.0.0.1", {}, nullptr, HttpClientScheme::Secure, 443, "127.0.0.1:443"},
      {"HttpS://127.0.0.1:8443/x", {}, nullptr, HttpClientScheme::Secure, 8443, "127.0.0.1:8443"},
      {"//127.0.0.1:0", {}, nullptr, HttpClientScheme::NonSecure, 0, "127.0.0.1:0"},
      {"http://127.0.0.1:65535",
       {},
       nullptr,
       HttpClientScheme::NonSecure,
       65535,
       "127.0.0.1:65535"},
      {"http://[::1]:8080/", {}, nullptr, HttpClientScheme::NonSecure, 8080, "::1:8080"},
      {"http://127.0.0.1",
       {HF::NoInet4Resolution, HF::NoInet6Resolution},
       nullptr,
       HttpClientScheme::NonSecure,
       80,
       "127.0.0.1:80"},
      {"http://[::1]",
       {HF::NoInet4Resolution, HF::NoInet6Resolution},
       nullptr,
       HttpClientScheme::NonSecure,
       80,
       "::1:80"},
      {"http://localhost",
       {HF::NoInet6Resolution},
       nullptr,
       HttpClientScheme::NonSecure,
       80,
       "localhost:80"},
      {"ftp://127.0.0.1", {}, "URL scheme not supported"},
      {"ws://127.0.0.1", {}, "URL scheme not supported"},
      {"http://127.0.0.1:65536", {}, "Invalid URL port number"},
      {"http://127.0.0.1:99999999999", {}, "Invalid URL port number"},
      {"http://127.0.0.1:8a", {}, "Invalid URL port number"},
      {"http://127.0.0.1:-1", {}, "Invalid URL port number"},
      {"http:///path", {}, "URL hostname is missing"},
      {"http://user@:80/", {}, "URL hostname is missing"},
      {"http://localhost",
       {HF::NoInet4Resolution, HF::NoInet6Resolution},
       "Could not resolve address of remote server"},
      {"http://[::1]", {HF::NoInet6Resolution}, "Could not resolve address of remote server"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto session = HttpSession::create(c.flags);
    auto a = getAddress(*session, c.url);
    if (c.error) {
      ASSERT_TRUE(a.isErr());
      EXPECT_EQ(a.error(), c.error);
      continue;
    }
    ASSERT_TRUE(a.isOk()) << a.error();
    EXPECT_EQ(a.value().scheme, c.scheme);
    EXPECT_EQ(a.value().port, c.port);
    EXPECT_EQ(a.value().id, c.id);
    ASSERT_EQ(a.value().addresses.size(), c.addresses);
    EXPECT_EQ(a.value().addresses[0].port, c.port);
  }
  auto a = getAddress(*HttpSession::create(), "http://u:@127.0.0.1/p/q?r=1#s");
  ASSERT_TRUE(a.isOk());
  EXPECT_EQ(a.value().hostname, "127.0.0.1");
  EXPECT_EQ(a.value().path, "/p/q");
  EXPECT_EQ(a.value().query, "r=1");
  EXPECT_EQ(a.value().anchor, "s");
  EXPECT_EQ(a.value().username, "u");
  EXPECT_EQ(a.value().password, "");
  EXPECT_EQ(toString(a.value().addresses[0]), "127.0.0.1:80");
}

TEST(HttpClientSession, FlagsAndDefaults) {
  auto s = HttpSession::create();
  EXPECT_EQ(s->maxRedirections, 10);
  EXPECT_EQ(s->connectTimeout, seconds(12));
  EXPECT_EQ(s->headersTimeout, seconds(120));
  EXPECT_EQ(s->idleTimeout, seconds(60));
  EXPECT_EQ(s->idlePeriod, seconds(10));
  EXPECT_EQ(s->connectionBufferSize, 16384);
  EXPECT_FALSE(s->watcherFut);  // no keep-alive, no watcher
  EXPECT_EQ(getUniqueConnectionId(*s), 1u);
  EXPECT_EQ(getUniqueConnectionId(*s), 2u);
  waitFor(closeWait(s));

  EXPECT_EQ(getTLSFlags({HF::NoVerifyHost, HF::Http11Pipeline, HF::NoInet4Resolution}),
            EnumSet<TLSFlags>{TLSFlags::NoVerifyHost});
  EXPECT_EQ(getTLSFlags({HF::NoVerifyServerName}), EnumSet<TLSFlags>{TLSFlags::NoVerifyServerName});

  struct Pool {
    HttpClientFlags session;
    HttpClientRequestFlags request;
    bool enabled;
  } pools[] = {
      {{HF::Http11Pipeline}, {}, true},
      {{}, {}, false},
      {{HF::Http11Pipeline, HF::NewConnectionAlways}, {}, false},
      {{HF::Http11Pipeline}, {HttpClientRequestFlag::DedicatedConnection}, false},
      {{HF::Http11Pipeline}, {HttpClientRequestFlag::CloseConnection}, true},
  };
  for (const Pool& p : pools) {
    auto session = HttpSession::create(p.session);
    EXPECT_EQ(connectionPoolEnabled(*session, p.request), p.enabled);
    waitFor(closeWait(session));
  }
}

TEST(HttpClientSessionDeathTest, NegativeRedirections) {
  EXPECT_DEATH(HttpSession::create({}, -1),
               "`maxRedirections >= 0` maxRedirections should not be negative");
}

class HttpRequestHeadTest : public HttpClientTest {};

TEST_F(HttpRequestHeadTest, DefaultsAndCallerHeaders) {
  const std::string ua = std::string("User-Agent: ") + HttpClientUserAgent + "\r\n";
  struct Case {
    const char* name;
    const char* url;
    HttpClientFlags sessionFlags;
    HttpClientRequestFlags flags;
    HttpMethod meth;
    HttpTable::Pairs headers;
    std::string body;
    std::string head;
    HttpClientBodyFlag bodyFlag;
  } cases[] = {
      {"post with a body",
       "http://127.0.0.1:8080/path",
       {},
       {},
       HttpMethod::MethodPost,
       {},
       "0123456789",
       "POST /path HTTP/1.1\r\n" + ua +
           "Host: 127.0.0.1:8080\r\nConnection: close\r\nAccept: */*\r\nContent-Length: 10\r\n\r\n",
       HttpClientBodyFlag::Sized},
      {"empty path, query and fragment",
       "http://127.0.0.1?a=1#frag",
       {},
       {},
       HttpMethod::MethodGet,
       {},
       "",
       "GET /?a=1#frag HTTP/1.1\r\n" + ua +
           "Host: 127.0.0.1\r\nConnection: close\r\nAccept: */*\r\n\r\n",
       HttpClientBodyFlag::Custom},
      {"caller's headers win",
       "http://127.0.0.1/",
       {},
       {},
       HttpMethod::MethodPut,
       {{"user-agent", "me"},
        {"HOST", "example"},
        {"Accept", "text/plain"},
        {"connection", "upgrade"},
        {"Authorization", "Bearer t"},
        {"Content-Length", "3"},
        {"X-Empty", ""}},
       "12345",
       "PUT / HTTP/1.1\r\nUser-Agent: me\r\nHost: example\r\nAccept: text/plain\r\n"
       "Connection: upgrade\r\nAuthorization: Bearer t\r\nContent-Length: 3\r\n\r\n",
       HttpClientBodyFlag::Sized},
      {"user name with an empty password",
       "http://user:@127.0.0.1/",
       {},
       {},
       HttpMethod::MethodGet,
       {},
       "",
       "GET / HTTP/1.1\r\n" + ua +
           "Host: 127.0.0.1\r\nConnection: close\r\nAccept: */*\r\n"
           "Authorization: Basic dXNlcjo=\r\n\r\n",
       HttpClientBodyFlag::Custom},
      {"user and password",
       "http://Aladdin:open%20sesame@127.0.0.1/",
       {},
       {},
       HttpMethod::MethodGet,
       {},
       "",
       "GET / HTTP/1.1\r\n" + ua +
           "Host: 127.0.0.1\r\nConnection: close\r\nAccept: */*\r\n"
           "Authorization: Basic QWxhZGRpbjpvcGVuJTIwc2VzYW1l\r\n\r\n",
       HttpClientBodyFlag::Custom},
      {"keep-alive",
       "http://127.0.0.1:1/",
       {HF::Http11Pipeline},
       {},
       HttpMethod::MethodGet,
       {},
       "",
       "GET / HTTP/1.1\r\n" + ua +
           "Host: 127.0.0.1:1\r\nConnection: keep-alive\r\nAccept: */*\r\n\r\n",
       HttpClientBodyFlag::Custom},
      {"an IPv6 literal with its port",
       "http://[::1]:8080/",
       {},
       {},
       HttpMethod::MethodGet,
       {},
       "",
       "GET / HTTP/1.1\r\n" + ua + "Host: [::1]:8080\r\nConnection: close\r\nAccept: */*\r\n\r\n",
       HttpClientBodyFlag::Custom},
      {"an IPv6 literal on the default port",
       "http://[::1]:80/",
       {},
       {},
       HttpMethod::MethodGet,
       {},
       "",
       "GET / HTTP/1.1\r\n" + ua + "Host: [::1]\r\nConnection: close\r\nAccept: */*\r\n\r\n",
       HttpClientBodyFlag::Custom},
      {"https on the port of http",
       "https://127.0.0.1:80/",
       {},
       {},
       HttpMethod::MethodGet,
       {},
       "",
       "GET / HTTP/1.1\r\n" + ua +
           "Host: 127.0.0.1:80\r\nConnection: close\r\nAccept: */*\r\n\r\n",
       HttpClientBodyFlag::Custom},
      {"https on its own port",
       "https://127.0.0.1:443/",
       {},
       {},
       HttpMethod::MethodGet,
       {},
       "",
       "GET / HTTP/1.1\r\n" + ua + "Host: 127.0.0.1\r\nConnection: close\r\nAccept: */*\r\n\r\n",
       HttpClientBodyFlag::Custom},
      {"keep-alive refused by the request",
       "http://127.0.0.1/",
       {HF::Http11Pipeline},
       {HttpClientRequestFlag::CloseConnection},
       HttpMethod::MethodDelete,
       {{"Transfer-Encoding", "Chunked"}},
       "",
       "DELETE / HTTP/1.1\r\nTransfer-Encoding: Chunked\r\n" + ua +
           "Host: 127.0.0.1\r\nConnection: close\r\nAccept: */*\r\n\r\n",
       HttpClientBodyFlag::Chunked},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto session = HttpSession::create(c.sessionFlags);
    auto r = request(session, c.url, c.headers, c.meth, c.body, c.flags);
    EXPECT_EQ(prepareRequest(*r), c.head);
    EXPECT_EQ(r->bodyFlag, c.bodyFlag);
    EXPECT_EQ(r->headersBuffer.size(), 8192u);
    waitFor(closeWait(r));
    EXPECT_TRUE(r->headersBuffer.empty());
    waitFor(closeWait(session));
  }
}

// ---- exchanges with the scripted server ----

class HttpExchangeTest : public HttpClientTest {
 protected:
  HttpServer server;
};

TEST_F(HttpExchangeTest, GetAndPostOverTcp) {
  auto session = HttpSession::create();
  Exchange get = exchange(request(session, server.url("/hello?x=1")));
  EXPECT_EQ(get.error, "");
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.reason, "OK");
  EXPECT_EQ(get.responseState, HttpReqRespState::Finished);
  EXPECT_TRUE(get.body.starts_with("GET /hello?x=1 HTTP/1.1\r\n")) << get.body;
  EXPECT_NE(get.body.find("\r\nConnection: close\r\n"), std::string::npos);

  std::string payload(100000, 'p');
  Exchange post = exchange(request(session, server.url("/submit"), {{"Content-Type", "text/plain"}},
                                   HttpMethod::MethodPost, payload));
  EXPECT_EQ(post.error, "");
  EXPECT_TRUE(post.body.starts_with("POST /submit HTTP/1.1\r\nContent-Type: text/plain\r\n"));
  EXPECT_TRUE(post.body.ends_with("\r\nContent-Length: 100000\r\n\r\n" + payload));
  EXPECT_EQ(post.headers.getInt("content-length"), post.body.size());

  // Without keep-alive every connection is removed once both sides let go.
  EXPECT_TRUE(session->connections.empty());
  EXPECT_EQ(session->connectionsCount, 0);
  waitFor(closeWait(session));
}

TEST_F(HttpExchangeTest, ResponseBodiesAndMalformedAnswers) {
  struct Case {
    const char* name;
    std::string answer;
    bool close;  // the server closes after answering
    int64_t status;
    std::string body;
    std::string error;  // expected prefix; empty: success
  } cases[] = {
      {"fixed length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", false, 200, "hello",
       ""},
      {"chunked",
       "HTTP/1.1 201 Created\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n"
       "6;x=y\r\n world\r\n0\r\nTrailer: t\r\n\r\n",
       false, 201, "hello world", ""},
      {"to the end of the connection", "HTTP/1.0 200 OK\r\n\r\nuntil the end", true, 200,
       "until the end", ""},
      {"empty", "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n", false, 204, "", ""},
      {"length that is no number", "HTTP/1.1 200 OK\r\nContent-Length: 5x\r\n\r\nhello", true, 0,
       "", "Invalid headers received, invalid `Content-Length`"},
      {"length of letters", "HTTP/1.1 200 OK\r\nContent-Length: abc\r\n\r\nhello", true, 0, "",
       "Invalid headers received, invalid `Content-Length`"},
      {"length above 2^64 - 1",
       "HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551616\r\n\r\nhello", true, 0, "",
       "Invalid headers received, invalid `Content-Length`"},
      {"chunked wins over a length",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n"
       "5\r\nabcde\r\n0\r\n\r\n",
       false, 200, "abcde", ""},
      {"error status is an answer", "HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\nnope",
       false, 404, "nope", ""},
      {"two lengths", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\ncontent-length: 1\r\n\r\nx", true, 0,
       "", "Invalid headers received, too many `Content-Length`"},
      {"two content types",
       "HTTP/1.1 200 OK\r\nContent-Type: a/b\r\nContent-Type: a/b\r\nContent-Length: 0\r\n\r\n",
       true, 0, "", "Invalid headers received, too many `Content-Type`"},
      {"two transfer encodings",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n", true,
       0, "", "Invalid headers received, too many `Transfer-Encoding`"},
      {"bad content encoding", "HTTP/1.1 200 OK\r\nContent-Encoding: chunked\r\n\r\n", true, 0, "",
       "Invalid headers received, invalid `Content-Encoding`"},
      {"bad transfer encoding", "HTTP/1.1 200 OK\r\nTransfer-Encoding: br\r\n\r\n", true, 0, "",
       "Invalid headers received, invalid `Transfer-Encoding`"},
      {"bad content type", "HTTP/1.1 200 OK\r\nContent-Type: text\r\n\r\n", true, 0, "",
       "Invalid headers received, invalid `Content-Type`"},
      {"lone LF", "HTTP/1.1 200 OK\nX: y\r\n\r\n", true, 0, "", "Invalid headers received"},
      {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", true, 0, "", "Invalid headers received"},
      {"head too long", "HTTP/1.1 200 OK\r\nX: " + std::string(9000, 'x') + "\r\n\r\n", true, 0, "",
       "Could not read response headers, reason: Buffer limit reached"},
      {"closed before the head", "HTTP/1.1 200 OK\r\n", true, 0, "",
       "Could not read response headers, reason: Incomplete data sent or received"},
      {"body cut short", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", true, 200, "",
       "Could not read response, reason: "},
      {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", true, 200,
       "", "Could not read response, reason: Incorrect chunk size encoding"},
      {"chunks cut short", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", true,
       200, "", "Could not read response, reason: Incomplete chunk received"},
  };
  auto session = HttpSession::create();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpTable::Pairs headers = {reply(c.answer)};
    if (c.close) headers.emplace_back("X-Close", "1");
    Exchange x = exchange(request(session, server.url(), headers));
    EXPECT_EQ(x.status, c.status);
    if (c.error.empty()) {
      EXPECT_EQ(x.error, "");
      EXPECT_EQ(x.body, c.body);
    } else {
      EXPECT_TRUE(x.error.starts_with(c.error)) << x.error;
      if (c.status != 0) {
        EXPECT_EQ(x.responseState, HttpReqRespState::Error);
      }
    }
  }
  EXPECT_TRUE(session->connections.empty());
  waitFor(closeWait(session));
}

TEST_F(HttpExchangeTest, ResponseHeadFields) {
  auto session = HttpSession::create();
  auto r = request(session, server.url(),
                   {reply("HTTP/1.1 200 Fine\r\nContent-Type: application/json; charset=utf-8\r\n"
                          "Content-Encoding: gzip\r\nX-Two: a\r\nx-two: b\r\nContent-Length: 2\r\n"
                          "\r\n{}")});
  auto response = waitFor(send(r));
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->reason, "Fine");
  EXPECT_EQ(response->version, HttpVersion::HttpVersion11);
  EXPECT_EQ(response->requestMethod, HttpMethod::MethodGet);
  EXPECT_EQ(response->bodyFlag, HttpClientBodyFlag::Sized);
  EXPECT_EQ(response->contentLength, 2u);
  EXPECT_EQ(response->contentEncoding, EnumSet<ContentEncodingFlags>{ContentEncodingFlags::Gzip});
  ASSERT_TRUE(response->contentType.isOk());
  EXPECT_TRUE(response->contentType.value() == MediaType::init("application/json"));
  EXPECT_EQ(response->headers.getString("X-TWO"), "a,b");
  EXPECT_EQ(r->connection->state, HttpClientConnectionState::ResponseHeadersReceived);
  EXPECT_EQ(fromBytes(waitFor(getBodyBytes(response))), "{}");
  EXPECT_EQ(response->state, HttpReqRespState::Finished);
  waitFor(closeWait(r));
  waitFor(closeWait(response));
  waitFor(closeWait(session));
}

// Answers every request with a 17 MiB body.
const char* kBigAnswerScript = R"PY(
import socket, threading
srv = socket.socket()
srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind(('127.0.0.1', 0))
srv.listen(8)
print(srv.getsockname()[1], flush=True)
body = b'x' * (17 * 1024 * 1024)
def serve(c):
    try:
        buf = b''
        while b'\r\n\r\n' not in buf:
            d = c.recv(65536)
            if not d: return
            buf += d
        c.sendall(b'HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n' % len(body) + body)
    except Exception:
        pass
    finally:
        c.close()
while True:
    conn, _ = srv.accept()
    threading.Thread(target=serve, args=(conn,), daemon=True).start()
)PY";

TEST_F(HttpExchangeTest, UnlimitedReadsStopAtTheSessionsLimit) {
  auto session = HttpSession::create();
  EXPECT_EQ(session->maxResponseBodySize, 16 * 1024 * 1024);
  // 17 MiB announced and sent: the read gives up past 16 MiB.
  HttpServer bigServer(kBigAnswerScript, {});
  auto r = request(session, bigServer.url());
  auto response = waitFor(send(r));
  auto body = getBodyBytes(response);
  pollFor(body);
  ASSERT_TRUE(body.failed());
  EXPECT_EQ(errorMsg(body.error()), "Could not read response, reason: response body too large");
  EXPECT_EQ(response->state, HttpReqRespState::Error);
  waitFor(closeWait(response));
  waitFor(closeWait(r));
  EXPECT_TRUE(session->connections.empty()) << "the connection is closed";

  // Within the limit, and with a limit of its own.
  auto small = HttpSession::create();
  small->maxResponseBodySize = 4;
  Exchange fits = exchange(
      request(small, server.url(), {reply("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nabcd")}));
  EXPECT_EQ(fits.error, "");
  EXPECT_EQ(fits.body, "abcd");
  Exchange over = exchange(
      request(small, server.url(), {reply("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nabcde")}));
  EXPECT_EQ(over.error, "Could not read response, reason: response body too large");
  Exchange limited = exchange(
      request(small, server.url(), {reply("HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabcdefghi")}),
      6);
  EXPECT_EQ(limited.body, "abcdef") << "an explicit limit is the caller's";
  waitFor(closeWait(small));
  waitFor(closeWait(session));
}

TEST_F(HttpExchangeTest, BodyReadWithALimit) {
  auto session = HttpSession::create();
  Exchange x = exchange(request(session, server.url(),
                                {reply("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789")}),
                        4);
  EXPECT_EQ(x.error, "");
  EXPECT_EQ(x.body, "0123");
  waitFor(closeWait(session));
}

TEST_F(HttpExchangeTest, BodyReaderThenFinish) {
  auto session = HttpSession::create();
  auto r = request(
      session, server.url(),
      {reply("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n")});
  auto response = waitFor(send(r));
  auto reader = getBodyReader(response);
  EXPECT_EQ(getBodyReader(response), reader);  // made once
  EXPECT_EQ(fromBytes(waitFor(read(Rc<AsyncStreamReader>(reader)))), "abc");
  waitFor(closeWait(reader));
  finish(response);
  EXPECT_EQ(response->state, HttpReqRespState::Finished);
  EXPECT_EQ(r->connection->state, HttpClientConnectionState::ResponseBodyReceived);
  finish(response);  // nothing more happens
  waitFor(closeWait(response));
  waitFor(closeWait(r));
  waitFor(closeWait(session));
}

TEST_F(HttpExchangeTest, ConnectionClosedUnderTheResponse) {
  auto session = HttpSession::create();
  auto r = request(session, server.url(), {reply("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx")});
  auto response = waitFor(send(r));
  waitFor(closeWait(response->connection));
  auto body = getBodyBytes(response);
  EXPECT_EQ(failureOf(body), "Connection was already closed");
  EXPECT_EQ(errorName(body), "HttpUseClosedError");
  EXPECT_EQ(response->state, HttpReqRespState::Error);
  waitFor(closeWait(response));
  waitFor(closeWait(r));
  waitFor(closeWait(session));
}

TEST_F(HttpExchangeTest, ConcurrentRequestsUseTheirOwnConnections) {
  auto session = HttpSession::create({HF::Http11Pipeline});
  std::vector<HttpClientRequestRef> requests;
  std::vector<Future<HttpClientResponseRef, HttpClientErrors>> sent;
  for (int i = 0; i < 5; ++i) {
    requests.push_back(request(session, server.url("/" + std::to_string(i)), {{"X-Delay", "0.1"}}));
    sent.push_back(send(requests.back()));
  }
  std::set<std::string> conns;
  for (int i = 0; i < 5; ++i) {
    auto response = waitFor(sent[i]);
    conns.insert(response->headers.getString("x-conn"));
    auto body = fromBytes(waitFor(getBodyBytes(response)));
    EXPECT_TRUE(body.starts_with("GET /" + std::to_string(i) + " ")) << body;
    waitFor(closeWait(response));
    waitFor(closeWait(requests[i]));
  }
  EXPECT_EQ(conns.size(), 5u);
  EXPECT_EQ(session->connectionsCount, 5);
  waitFor(closeWait(session));
}

TEST_F(HttpExchangeTest, RefusedConnection) {
  auto session = HttpSession::create();
  uint16_t port = freePort();
  Exchange x = exchange(request(session, "http://127.0.0.1:" + std::to_string(port) + "/"));
  EXPECT_EQ(x.error, "Could not connect to remote host");
  EXPECT_TRUE(session->connections.empty());
  waitFor(closeWait(session));
}

TEST_F(HttpExchangeTest, LineBreaksInHeadersOrTargetAreRefusedBeforeSending) {
  auto session = HttpSession::create();
  struct Case {
    std::string url;
    HttpTable::Pairs headers;
    std::string part;
  } cases[] = {
      {server.url("/ok"), {{"X-Token", "a\r\nX-Injected: 1"}}, "a header value"},
      {server.url("/ok"), {{"X-Bad\nName", "v"}}, "a header name"},
      {server.url("/ok"), {{"X:Colon", "v"}}, "a header name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.part);
    Exchange x = exchange(request(session, c.url, c.headers));
    EXPECT_EQ(x.error, "Refusing to send the request: " + c.part +
                           " holds a line break, a NUL or a misplaced space");
  }
  auto r = request(session, server.url("/ok"));
  r->address.path = "/a HTTP/1.1\r\nHost: elsewhere\r\n\r\nGET /b";
  Exchange x = exchange(r);
  EXPECT_EQ(x.error,
            "Refusing to send the request: the request target holds a line break, a NUL or a "
            "misplaced space");
  EXPECT_TRUE(session->connections.empty()) << "nothing was sent";
  waitFor(closeWait(session));
}

TEST_F(HttpExchangeTest, HeadersTimeout) {
  auto session = HttpSession::create({}, 10, seconds(12), milliseconds(200));
  Exchange x = exchange(request(session, server.url(), {{"X-Delay", "2"}}));
  EXPECT_EQ(x.error, "Reading response headers timed out");
  waitFor(closeWait(session));
}

TEST_F(HttpExchangeTest, CancelledSendLeavesTheRequestInError) {
  auto session = HttpSession::create();
  auto r = request(session, server.url(), {{"X-Delay", "2"}});
  auto sent = send(r);
  waitFor(sleepAsync(milliseconds(100)));
  cancelSoon(baseOf(sent));
  pollFor(sent);
  EXPECT_TRUE(sent.cancelled());
  EXPECT_EQ(r->state, HttpReqRespState::Error);
  EXPECT_EQ(errorMsg(r->error), "Connection was interrupted");
  EXPECT_EQ(r->connection->state, HttpClientConnectionState::Error);
  waitFor(closeWait(r));
  EXPECT_TRUE(session->connections.empty());
  waitFor(closeWait(session));
}

TEST_F(HttpExchangeTest, ClosingTwiceIsHarmless) {
  auto session = HttpSession::create();
  auto r = request(session, server.url());
  auto response = waitFor(send(r));
  auto conn = r->connection;
  waitFor(closeWait(conn));
  EXPECT_EQ(conn->state, HttpClientConnectionState::Closed);
  EXPECT_TRUE(closeWait(conn).finished());  // counted closed only once (fixture)
  waitFor(closeWait(r));
  waitFor(closeWait(r));
  waitFor(closeWait(response));
  waitFor(closeWait(session));
}

// ---- the pool ----

class HttpPoolTest : public HttpExchangeTest {
 protected:
  // The connection number the server saw for one echo exchange.
  std::string conn(const HttpSessionRef& session, HttpTable::Pairs headers = {},
                   HttpClientRequestFlags flags = {}) {
    Exchange x =
        exchange(request(session, server.url(), headers, HttpMethod::MethodGet, "", flags));
    EXPECT_EQ(x.error, "");
    return x.headers.getString("x-conn");
  }
  size_t pooled(const HttpSessionRef& session) {
    auto it = session->connections.find("127.0.0.1:" + std::to_string(server.port()));
    return it == session->connections.end() ? 0 : it->second.size();
  }
};

TEST_F(HttpPoolTest, KeepAliveReusesTheConnection) {
  auto session = HttpSession::create({HF::Http11Pipeline});
  std::string first = conn(session);
  EXPECT_EQ(conn(session), first);
  EXPECT_EQ(conn(session), first);
  EXPECT_EQ(pooled(session), 1u);
  EXPECT_EQ(session->connectionsCount, 1);
  EXPECT_EQ(session->connections.begin()->second[0]->state, HttpClientConnectionState::Ready);
  waitFor(closeWait(session));
  EXPECT_EQ(pooled(session), 1u);  // closing leaves the table alone
}

TEST_F(HttpPoolTest, WhatIsNeverReused) {
  struct Case {
    const char* name;
    HttpClientFlags sessionFlags;
    HttpTable::Pairs headers;
    HttpClientRequestFlags flags;
  } cases[] = {
      {"no keep-alive", {}, {}, {}},
      {"new connection always", {HF::Http11Pipeline, HF::NewConnectionAlways}, {}, {}},
      {"request closes", {HF::Http11Pipeline}, {}, {HttpClientRequestFlag::CloseConnection}},
      {"HTTP/1.0 answer",
       {HF::Http11Pipeline},
       {reply("HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok")},
       {}},
      {"server closes",
       {HF::Http11Pipeline},
       {reply("HTTP/1.1 200 OK\r\nConnection: Close\r\nContent-Length: 2\r\n\r\nok")},
       {}},
      {"body to the end of the connection",
       {HF::Http11Pipeline},
       {reply("HTTP/1.1 200 OK\r\n\r\nok"), {"X-Close", "1"}},
       {}},
      {"both framing headers",
       {HF::Http11Pipeline},
       {reply("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n"
              "2\r\nok\r\n0\r\n\r\n")},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto session = HttpSession::create(c.sessionFlags);
    Exchange x =
        exchange(request(session, server.url(), c.headers, HttpMethod::MethodGet, "", c.flags));
    EXPECT_EQ(x.error, "");
    EXPECT_EQ(pooled(session), 0u);
    EXPECT_EQ(session->connectionsCount, 0);
    waitFor(closeWait(session));
  }
}

TEST_F(HttpPoolTest, BothFramingHeadersTheNextRequestGetsANewConnection) {
  auto session = HttpSession::create({HF::Http11Pipeline});
  // The length would end the body at "2\r"; the rest would then be read as
  // the next answer on a reused connection.
  Exchange x = exchange(
      request(session, server.url(),
              {reply("HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n"
                     "X-Conn: 1\r\n\r\n7\r\nchunked\r\n0\r\n\r\n")}));
  EXPECT_EQ(x.error, "");
  EXPECT_EQ(x.body, "chunked");
  std::string next = conn(session);
  EXPECT_EQ(next, "2") << "the server saw the next request on the first connection";
  waitFor(closeWait(session));
}

TEST_F(HttpPoolTest, EmptyBodyIsReusableRightAfterTheHead) {
  auto session = HttpSession::create({HF::Http11Pipeline});
  auto r = request(session, server.url(), {reply("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")});
  auto response = waitFor(send(r));
  waitFor(closeWait(response));  // the body is never read
  waitFor(closeWait(r));
  ASSERT_EQ(pooled(session), 1u);
  auto pooledConn = session->connections.begin()->second[0];
  EXPECT_EQ(pooledConn->state, HttpClientConnectionState::Ready);
  EXPECT_EQ(pooledConn->flags,
            EnumSet<HttpClientConnectionFlag>{HttpClientConnectionFlag::KeepAlive});
  std::string next = conn(session);
  EXPECT_EQ(pooled(session), 1u);
  EXPECT_EQ(session->connections.begin()->second[0], pooledConn);
  EXPECT_FALSE(next.empty());
  waitFor(closeWait(session));
}

TEST_F(HttpPoolTest, BodyLeftUnreadIsNotReused) {
  auto session = HttpSession::create({HF::Http11Pipeline});
  Exchange x = exchange(request(session, server.url(),
                                {reply("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789")}),
                        3);
  EXPECT_EQ(x.body, "012");
  EXPECT_EQ(pooled(session), 0u);
  waitFor(closeWait(session));
}

TEST_F(HttpPoolTest, DedicatedConnectionJoinsThePool) {
  auto session = HttpSession::create({HF::Http11Pipeline});
  std::string first = conn(session);
  std::string dedicated = conn(session, {}, {HttpClientRequestFlag::DedicatedConnection});
  EXPECT_NE(dedicated, first);
  EXPECT_EQ(pooled(session), 2u);
  EXPECT_EQ(session->connectionsCount, 2);
  EXPECT_EQ(conn(session), first);  // the first free one in the list
  waitFor(closeWait(session));
}

TEST_F(HttpPoolTest, IdleConnectionsAreNotReusedAndTheWatcherClosesThem) {
  // With no idle time allowed nothing is ever young enough to be reused.
  auto strict = HttpSession::create({HF::Http11Pipeline}, 10, seconds(12), seconds(120), 16384, -1,
                                    ZeroDuration, seconds(10));
  std::string first = conn(strict);
  EXPECT_NE(conn(strict), first);
  EXPECT_EQ(pooled(strict), 2u);
  waitFor(closeWait(strict));

  auto session = HttpSession::create({HF::Http11Pipeline}, 10, seconds(12), seconds(120), 16384, -1,
                                     milliseconds(200), milliseconds(50));
  std::string kept = conn(session);
  ASSERT_EQ(pooled(session), 1u);
  auto idle = session->connections.begin()->second[0];
  waitFor(sleepAsync(milliseconds(600)));
  EXPECT_EQ(idle->state, HttpClientConnectionState::Closed);
  EXPECT_EQ(pooled(session), 0u);
  EXPECT_EQ(session->connections.size(), 1u);  // the key stays
  EXPECT_EQ(session->connectionsCount, 0);
  EXPECT_NE(conn(session), kept);
  waitFor(closeWait(session));
  EXPECT_TRUE(session->watcherFut.finished());
}

// ---- TLS ----

class HttpsTest : public HttpClientTest {
 protected:
  HttpsTest()
      : server(TlsMaterial::get().path("chain-rsa.pem"), TlsMaterial::get().path("leaf-rsa.key")) {}
  HttpServer server;
};

TEST_F(HttpsTest, GetPostAndReuseOverTls) {
  auto session = HttpSession::create({HF::NoVerifyHost, HF::Http11Pipeline});
  std::string url = server.url("/secure", "localhost", "https");
  Exchange get = exchange(request(session, url));
  EXPECT_EQ(get.error, "");
  EXPECT_TRUE(get.body.starts_with("GET /secure HTTP/1.1\r\n")) << get.body;
  EXPECT_NE(get.body.find("\r\nHost: localhost:" + std::to_string(server.port()) + "\r\n"),
            std::string::npos);
  Exchange post =
      exchange(request(session, url, {}, HttpMethod::MethodPost, std::string(50000, 'z')));
  EXPECT_EQ(post.error, "");
  EXPECT_TRUE(post.body.ends_with(std::string(50000, 'z')));
  EXPECT_EQ(post.headers.getString("x-conn"), get.headers.getString("x-conn"));
  ASSERT_EQ(session->connections.size(), 1u);
  EXPECT_EQ(session->connections.begin()->second[0]->kind, HttpClientScheme::Secure);
  Exchange chunked = exchange(request(
      session, url,
      {reply("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n")}));
  EXPECT_EQ(chunked.body, "ok");
  waitFor(closeWait(session));
}

TEST_F(HttpsTest, UntrustedCertificateRefusesTheConnection) {
  struct Case {
    const char* name;
    HttpClientFlags flags;
    const char* host;
  } cases[] = {
      {"unknown authority", {}, "localhost"},
      {"name does not match", {HF::NoVerifyHost}, "127.0.0.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto session = HttpSession::create(c.flags);
    Exchange x = exchange(request(session, server.url("/", c.host, "https")));
    EXPECT_TRUE(x.error.starts_with("Could not connect to remote host, reason: ")) << x.error;
    EXPECT_GT(x.error.size(), std::string("Could not connect to remote host, reason: ").size());
    EXPECT_TRUE(session->connections.empty());
    waitFor(closeWait(session));
  }
  // Without checking the name the same server is accepted.
  auto session = HttpSession::create({HF::NoVerifyHost, HF::NoVerifyServerName});
  EXPECT_EQ(exchange(request(session, server.url("/", "127.0.0.1", "https"))).error, "");
  waitFor(closeWait(session));
}

TEST_F(HttpsTest, ConnectTimeoutCoversTheHandshake) {
  HttpServer plain;  // never answers a TLS hello
  auto session = HttpSession::create({HF::NoVerifyHost}, 10, milliseconds(300));
  Moment start = now();
  Exchange x = exchange(request(session, plain.url("/", "localhost", "https")));
  EXPECT_EQ(x.error, "Connection timed out");
  EXPECT_LT(now() - start, seconds(5));
  EXPECT_TRUE(session->connections.empty());
  waitFor(closeWait(session));
}

// ---- programming errors ----

TEST(HttpClientDeathTest, Preconditions) {
  HttpServer server;
  auto session = HttpSession::create();
  auto r = request(session, server.url());
  auto response = waitFor(send(r));
  EXPECT_DEATH((void)send(r),
               "`request.state == HttpReqRespState.Ready` Request's state is Finished");
  EXPECT_DEATH(finish(response),
               "`response.connection.state == HttpClientConnectionState.ResponseBodyReceiving` "
               "Connection state is ResponseHeadersReceived");
  auto reader = getBodyReader(response);
  EXPECT_DEATH(finish(response), "Body reader instance must be closed before finish");
  waitFor(closeWait(reader));
  finish(response);
  EXPECT_DEATH(getBodyReader(response),
               "`response.state == HttpReqRespState.Open` Response's state is Finished");
  waitFor(closeWait(response));
  waitFor(closeWait(r));
  waitFor(closeWait(session));
}

}  // namespace
}  // namespace ravo
