/*
 * Sends raw HTTP/1.1 text to a test server that has the REST middleware installed, and checks the
 * status line, headers and body that come back. Each server gets a fresh router, the middleware
 * around it, and a last stage that answers 404 "next" and counts what reaches it, so a request the
 * middleware passed on can be told from one it answered. Routes are added after the server is
 * made, because making a server replaces the fixture's router. Their handlers write into one
 * shared record, which also holds the answer to give. The later tests call the origin and header
 * helpers directly and pin the request log lines.
 */
#include "vantor/serverprivate.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "dravent/apps/http/server_support.h"
#include "foundation/metrics_exposition.h"
#include "foundation/quillspire/log_test_support.h"

namespace ravo::testing {
namespace {

// Returns 0 for every pair, so no result in these tests depends on which strings the router asked
// about.
int acceptAll(std::string_view, std::string_view) {
  return 0;
}

// What a route handler was handed, and the answer it gives.
class HandlerCalls : public RcObject {
 public:
  // Stays 0 when the middleware refuses a request or passes it on, which several tests rely on.
  int calls = 0;
  HttpTable pathParams;
  HttpTable queryParams;
  // Overwritten on each call, with none too; a handler that never ran leaves the previous value in
  // place.
  Opt<ContentBody> body = none();
  // Evaluated at the time of the call, so a test can swap the answer between two requests to the
  // same route.
  std::function<RestApiResponse()> answer = [] {
    return RestApiResponse::response(std::string("ok"), HttpCode::Http200, "text/plain");
  };
  // When set, the handler writes its own answer first.
  bool answersItself = false;
};

// A coroutine: everything is taken by value so that the frame owns its copies while it is
// suspended in respond().
Future<RestApiResponse> recordCall(Rc<HandlerCalls> calls, HttpRequestRef request,
                                   HttpTable pathParams, HttpTable queryParams,
                                   Opt<ContentBody> body) {
  ++calls->calls;
  calls->pathParams = pathParams;
  calls->queryParams = queryParams;
  calls->body = body;
  // The answer below is returned even after this one was sent, so the middleware is handed a
  // response for a request that already has one.
  if (calls->answersItself) (void)co_await respond(request, HttpCode::Http202, "mine");
  co_return calls->answer();
}

// The closure shares ownership of the record, so it lives as long as the route does, and later
// changes made by the test are seen by a route already registered.
RestApiCallback recorder(Rc<HandlerCalls> calls) {
  return [calls](HttpRequestRef r, HttpTable p, HttpTable q, Opt<ContentBody> b) {
    return recordCall(calls, r, p, q, b);
  };
}

// Reads the counter from the text exposition. The space that ends the prefix keeps out longer
// metric names, and comment lines start with "#". For a line ending in " 3" the part after the
// first space gives 3. The registry is shared by the whole process, so callers compare differences
// and not absolute values.
double processedCount() {
  std::istringstream in(toText(defaultRegistry()));
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("vantor_server_processed_request_count "))
      return std::stod(line.substr(line.find(' ') + 1));
  // No sample found; a real count is never negative, so this cannot be mistaken for one.
  return -1;
}

std::string headerValue(const std::string& answer, std::string name) {
  std::smatch m;
  if (std::regex_search(answer, m, std::regex("\r\n" + name + ": ([^\r]*)\r\n", std::regex::icase)))
    return m[1];
  return "<none>";
}

// Returns the raw bytes after the first blank line, without undoing any transfer encoding. An
// answer whose head never ends also gives "".
std::string bodyOf(const std::string& answer) {
  const size_t end = answer.find("\r\n\r\n");
  return end == std::string::npos ? "" : answer.substr(end + 4);
}

class RestProcessingTest : public HttpServerTest {
 protected:
  // A server whose last stage answers 404 "next" and counts its calls.
  HttpServerRef restServer(Opt<std::string> allowedOrigin = none(),
                           RestRequestErrorHandler errorHandler = {}) {
    // Replaces the router of any earlier server in the same test, so addRoute(*router, ...)
    // reaches only the server made last. The router is shared with the middleware, which is why
    // routes added after this call are still served.
    router = RestRouter::init(&acceptAll, allowedOrigin);
    auto middleware = makeRestServerMiddleware(router, std::move(errorHandler));
    // The middleware sits in front of the recording stage, so nextStage counts only requests that
    // the middleware did not answer.
    return serving(recording(nextStage, answer(HttpCode::Http404, "next")), {}, {middleware});
  }
  // Each line in extra must carry its own line break; the last one written here closes the head.
  std::string get(const HttpServerRef& s, const std::string& target,
                  const std::string& extra = "") {
    return answerTo(s, "GET " + target + " HTTP/1.1\r\nHost: x\r\n" + extra + "\r\n");
  }

  Rc<RestRouter> router;
  // Shared by all servers a test makes, so its count adds up across them.
  Rc<Seen> nextStage = makeRc<Seen>();
  Rc<HandlerCalls> calls = makeRc<HandlerCalls>();
};

TEST_F(RestProcessingTest, UnroutedRequestsGoToTheNextStage) {
  HttpServerRef s = restServer();
  addRoute(*router, HttpMethod::MethodGet, "/a/{x}", {}, {}, recorder(calls));
  // Taken as a baseline because other tests in the process may already have raised the counter.
  const double before = processedCount();
  std::string tooLong;
  // Builds a path of 64 segments, 128 characters, which must be passed on like any other unmatched
  // path.
  for (int i = 0; i < 64; ++i) tooLong += "/s";
  // A wrong first segment, a trailing slash, a missing segment and the long path. c_str() gives
  // every element the same type, which the braced list needs.
  for (const std::string target : {"/b/1", "/a/1/", "/a", tooLong.c_str()}) {
    EXPECT_EQ(statusLine(get(s, target)), "HTTP/1.1 404 Not Found") << target;
  }
  EXPECT_EQ(nextStage->handled, 4);
  EXPECT_EQ(calls->calls, 0);
  // Requests passed on to the next stage do not count as processed.
  EXPECT_EQ(processedCount(), before);
  // The path is split before it is decoded: "%2Fx%2Fy" is still one segment and reaches the
  // handler as "/x/y". A repeated query name keeps both values in order.
  EXPECT_EQ(bodyOf(get(s, "/a/%2Fx%2Fy?q=1&q=2")), "ok");
  EXPECT_EQ(calls->pathParams.getString("x"), "/x/y");
  EXPECT_EQ(calls->queryParams.getList("q"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(processedCount(), before + 1);
}

TEST_F(RestProcessingTest, Bodies) {
  HttpServerRef s = restServer();
  for (HttpMethod m : {HttpMethod::MethodPost, HttpMethod::MethodDelete, HttpMethod::MethodGet})
    addRoute(*router, m, "/b", {}, {}, recorder(calls));
  struct Case {
    std::string request;
    std::string status;
    // Whether the handler is given a body at all; an empty one counts as none.
    bool hasBody;
    std::string body;
    // The content type as written back from its parsed form: the case of the media type is kept
    // and the parameter value gains quotes, so charset=utf-8 becomes charset="utf-8".
    std::string type;
  };
  // A POST of length 0 needs no content type because it has no body. The same three bytes reach a
  // DELETE handler but not a GET handler, and a chunked body arrives joined, without its chunk
  // sizes.
  const std::vector<Case> cases = {
      {"POST /b HTTP/1.1\r\nContent-Type: Application/JSON; charset=utf-8\r\nContent-Length: "
       "7\r\n\r\n{\"a\":1}",
       "HTTP/1.1 200 OK", true, "{\"a\":1}", "Application/JSON; charset=\"utf-8\""},
      {"POST /b HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 200 OK", false, "", ""},
      {"DELETE /b HTTP/1.1\r\nContent-Type: text/plain\r\nContent-Length: 3\r\n\r\nabc",
       "HTTP/1.1 200 OK", true, "abc", "text/plain"},
      {"GET /b HTTP/1.1\r\nContent-Type: text/plain\r\nContent-Length: 3\r\n\r\nabc",
       "HTTP/1.1 200 OK", false, "", ""},
      {"POST /b HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Type: a/b\r\n\r\n3\r\nxyz\r\n0\r\n\r\n",
       "HTTP/1.1 200 OK", true, "xyz", "a/b"},
  };
  for (const auto& c : cases) {
    // Cleared so that a request whose handler did not run cannot pass on the body of the case
    // before it.
    calls->body = none();
    const std::string a = answerTo(s, c.request);
    EXPECT_EQ(statusLine(a), c.status) << c.request;
    // Stops the test on a mismatch, since value() is read just below.
    ASSERT_EQ(calls->body.isOk(), c.hasBody) << c.request;
    if (c.hasBody) {
      EXPECT_EQ(fromBytes(calls->body.value().data), c.body);
      EXPECT_EQ(toString(calls->body.value().contentType), c.type);
    }
  }
}

TEST_F(RestProcessingTest, BodyWithoutContentType) {
  std::vector<RestRequestError> kinds;
  // The closure refers to kinds, which is declared before the server so that it is destroyed after
  // it.
  HttpServerRef s = restServer(none(), [&kinds](RestRequestError kind, HttpRequestRef request) {
    kinds.push_back(kind);
    // With an error handler installed, status, text and content type of the refusal are all its
    // choice.
    return respond(request, HttpCode::Http400, "Invalid content type",
                   HttpTable::init({{"Content-Type", "text/plain; charset=utf-8"}}));
  });
  addRoute(*router, HttpMethod::MethodPost, "/b", {}, {}, recorder(calls));
  const std::string a = answerTo(s, "POST /b HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}");
  EXPECT_EQ(statusLine(a), "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(bodyOf(a), "Invalid content type");
  EXPECT_EQ(kinds, std::vector<RestRequestError>{RestRequestError::InvalidContentType});
  EXPECT_EQ(calls->calls, 0);

  // Without an error handler the same request still gets a 400, but with an empty body.
  HttpServerRef bare = restServer();
  // restServer() has just put a new router in place, so the route has to be added again.
  addRoute(*router, HttpMethod::MethodPost, "/b", {}, {}, recorder(calls));
  const std::string b = answerTo(bare, "POST /b HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}");
  EXPECT_EQ(statusLine(b), "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(bodyOf(b), "");
}

TEST_F(RestProcessingTest, AnswersByKind) {
  HttpServerRef s = restServer();
  addRoute(*router, HttpMethod::MethodGet, "/k", {}, {}, recorder(calls));
  struct Case {
    const char* name;
    std::function<RestApiResponse()> answer;
    std::string target;
    std::string status;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  // Copies its arguments into the returned closure, which runs long after this call has ended.
  auto redirectTo = [](std::string location, bool preserve) {
    return [=] {
      RestApiResponse r;
      r.kind = RestApiResponseKind::Redirect;
      r.status = HttpCode::Http307;
      r.location = location;
      r.preserveQuery = preserve;
      r.headers = HttpTable::init({{"X-Extra", "1"}});
      return r;
    };
  };
  const std::vector<Case> cases = {
      {"content",
       [] {
         // The response's own content type wins over the "x/y" in its extra headers, which are
         // otherwise added.
         return RestApiResponse::response(std::string("[1]"), HttpCode::Http200,
                                          "application/json",
                                          HttpTable::init({{"X-Extra", "1"}, {"Content-Type", "x/y"}}));
       },
       "/k", "HTTP/1.1 200 OK", "[1]", {{"Content-Type", "application/json"}, {"X-Extra", "1"}}},
      {"empty",
       [] {
         // The kind is left at its default, so the status and header set here are both dropped and
         // the client sees 410.
         RestApiResponse r;
         r.status = HttpCode::Http200;
         r.headers = HttpTable::init({{"X-Extra", "1"}});
         return r;
       },
       "/k", "HTTP/1.1 410 Gone", "", {{"X-Extra", "<none>"}}},
      {"error",
       [] { return RestApiResponse::error(HttpCode::Http400, "m", "text/plain"); },
       "/k", "HTTP/1.1 400 Bad Request", "m", {{"Content-Type", "text/plain"}}},
      {"status",
       [] {
         // Carries a status and headers but no content; unlike the default kind, both reach the
         // client.
         RestApiResponse r;
         r.kind = RestApiResponseKind::Status;
         r.status = HttpCode::Http204;
         r.headers = HttpTable::init({{"X-Extra", "2"}});
         return r;
       },
       "/k", "HTTP/1.1 204 No Content", "", {{"X-Extra", "2"}}},
      {"redirect with both queries", redirectTo("/x?a=1", true), "/k?b=2",
       "HTTP/1.1 307 Temporary Redirect", "", {{"Location", "/x?a=1&b=2"}, {"X-Extra", "1"}}},
      {"redirect without request query", redirectTo("/x?a=1", true), "/k",
       "HTTP/1.1 307 Temporary Redirect", "", {{"Location", "/x?a=1&"}}},
      {"redirect with request query only", redirectTo("/x", true), "/k?b=2",
       "HTTP/1.1 307 Temporary Redirect", "", {{"Location", "/x?b=2"}}},
      {"redirect not preserving", redirectTo("/x", false), "/k?b=2",
       "HTTP/1.1 307 Temporary Redirect", "", {{"Location", "/x"}}},
  };
  for (const auto& c : cases) {
    // One route serves all rows, since the recorder looks up the answer on each call.
    calls->answer = c.answer;
    const std::string a = get(s, c.target);
    EXPECT_EQ(statusLine(a), c.status) << c.name;
    EXPECT_EQ(bodyOf(a), c.body) << c.name;
    for (const auto& [name, value] : c.headers) EXPECT_EQ(headerValue(a, name), value) << c.name;
  }
}

TEST_F(RestProcessingTest, HandlerThatAnsweredItself) {
  HttpServerRef s = restServer();
  addRoute(*router, HttpMethod::MethodGet, "/k", {}, {}, recorder(calls));
  // The handler sends 202 "mine" and then returns its usual 200 "ok"; only the first may reach the
  // client.
  calls->answersItself = true;
  const std::string a = get(s, "/k");
  EXPECT_EQ(statusLine(a), "HTTP/1.1 202 Accepted");
  EXPECT_EQ(bodyOf(a), "mine");
  EXPECT_EQ(nextStage->handled, 0);
}

TEST_F(RestProcessingTest, FrameworkAllowedOrigin) {
  HttpServerRef any = restServer(some(std::string("*")));
  addRoute(*router, HttpMethod::MethodGet, "/k", {}, {}, recorder(calls));
  std::string a = get(any, "/k", "Origin: http://a.example\r\n");
  EXPECT_EQ(headerValue(a, "Access-Control-Allow-Origin"), "*");
  // With "*" the answer is the same for every origin, so caches need not tell origins apart.
  EXPECT_EQ(headerValue(a, "Vary"), "<none>");
  a = get(any, "/k", "Origin: http://a.example\r\nOrigin: http://b.example\r\n");
  EXPECT_EQ(statusLine(a), "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(bodyOf(a), "Only a single Origin header must be specified");
  // Only GET is registered for this path, yet OPTIONS is answered here and not with the next
  // stage's 404.
  a = answerTo(any, "OPTIONS /k HTTP/1.1\r\nOrigin: http://a.example\r\n\r\n");
  EXPECT_EQ(statusLine(a), "HTTP/1.1 200 OK");
  EXPECT_EQ(headerValue(a, "Content-Type"), "text/plain");
  // An error returned by the handler goes out without the allow-origin header, even under "*".
  calls->answer = [] { return RestApiResponse::error(HttpCode::Http404, "no", "text/plain"); };
  a = get(any, "/k", "Origin: http://a.example\r\n");
  EXPECT_EQ(headerValue(a, "Access-Control-Allow-Origin"), "<none>");

  HttpServerRef one = restServer(some(std::string("localhost:8080")));
  // Needs a record of its own: the shared one now answers with an error, which would never carry
  // the header checked below.
  addRoute(*router, HttpMethod::MethodGet, "/k", {}, {}, recorder(makeRc<HandlerCalls>()));
  a = get(one, "/k", "Origin: https://localhost:8080\r\n");
  EXPECT_EQ(headerValue(a, "Access-Control-Allow-Origin"), "https://localhost:8080");
  // The header now echoes the request's origin, so the answer varies with it.
  EXPECT_EQ(headerValue(a, "Vary"), "Origin");
  // A foreign origin is not refused. The request is served as usual and only the header is left
  // out.
  a = get(one, "/k", "Origin: https://localhost:8081\r\n");
  EXPECT_EQ(statusLine(a), "HTTP/1.1 200 OK");
  EXPECT_EQ(headerValue(a, "Access-Control-Allow-Origin"), "<none>");
}

TEST(OriginsMatch, Table) {
  struct Case {
    const char* origin;
    const char* allowed;
    bool match;
  };
  // An allowed value without a scheme stands for that host under http or https and nothing else,
  // so the bare "localhost:8080" does not match itself as an origin. One with a scheme must be
  // equal character for character, including case.
  const std::vector<Case> cases = {
      {"http://localhost:8080", "localhost:8080", true},
      {"https://localhost:8080", "localhost:8080", true},
      {"http://localhost:8080/", "localhost:8080", false},
      {"ws://localhost:8080", "localhost:8080", false},
      {"localhost:8080", "localhost:8080", false},
      {"http://localhost:8080", "http://localhost:8080", true},
      {"https://localhost:8080", "http://localhost:8080", false},
      {"http://LOCALHOST:8080", "http://localhost:8080", false},
  };
  for (const auto& c : cases) EXPECT_EQ(originsMatch(c.origin, c.allowed), c.match) << c.origin;
}

TEST(MergeHttpHeaders, KeepsWhatTheTargetHas) {
  HttpTable target = HttpTable::init({{"Content-Type", "a/b"}});
  // Names are compared without case. "content-type" is already in the target, so "x/y" is dropped,
  // while both values of the absent "x-a" are added: the first does not block the second.
  mergeHttpHeaders(target, HttpTable::init({{"content-type", "x/y"}, {"X-A", "1"}, {"x-a", "2"}}));
  EXPECT_EQ(target.stringItems(),
            (HttpTable::Pairs{{"content-type", "a/b"}, {"x-a", "1"}, {"x-a", "2"}}));
}

// The message and property names of each JSON log line, in order.
std::vector<std::string> logShapes(const std::vector<std::string>& lines) {
  static const std::regex msg("\"msg\":\"([^\"]*)\"");
  // Matches only keys that follow a comma; quotes inside a logged value are escaped, so its text
  // is not taken for a key.
  static const std::regex key(",\"([a-z_]+)\":");
  std::vector<std::string> shapes;
  for (const auto& line : lines) {
    std::smatch m;
    if (!std::regex_search(line, m, msg)) continue;
    std::string shape = m[1].str() + ":";
    // Only what follows the message is searched, which leaves out the fields written before it. It
    // is a named string because the iterators below point into it.
    const std::string rest = m.suffix();
    for (auto it = std::sregex_iterator(rest.begin(), rest.end(), key); it != std::sregex_iterator();
         ++it) {
      const std::string k = (*it)[1];
      // These two would tie the expected shapes to threads and source positions.
      if (k != "tid" && k != "file") shape += " " + k;
    }
    shapes.push_back(shape);
  }
  return shapes;
}

TEST_F(RestProcessingTest, LogLines) {
  HttpServerRef s = restServer();
  addRoute(*router, HttpMethod::MethodPost, "/k/{x}", {}, {}, recorder(calls));
  // Made after the server and its route, so the expected list can begin with the first request.
  LogCapture capture;
  (void)answerTo(s, "POST /k/1?q=2 HTTP/1.1\r\nContent-Type: a/b\r\nContent-Length: 1\r\n\r\nz");
  (void)answerTo(s, "POST /k/1 HTTP/1.1\r\nContent-Length: 1\r\n\r\nz");
  calls->answer = [] { return RestApiResponse::error(HttpCode::Http404, "no", "text/plain"); };
  (void)answerTo(s, "POST /k/1 HTTP/1.1\r\nContent-Length: 0\r\n\r\n");
  // Other lines the server may write are filtered out, so they cannot disturb the order compared
  // below.
  std::vector<std::string> ours;
  for (const auto& shape : logShapes(capture.json()))
    if (shape.find("request") != std::string::npos || shape.find("response") != std::string::npos ||
        shape.find("handler") != std::string::npos || shape.find("content type") != std::string::npos)
      ours.push_back(shape);
  // Three lines for the served request, two for the one refused before its handler, three for the
  // one whose handler returned an error.
  EXPECT_EQ(ours, (std::vector<std::string>{
                      "Received request: peer meth uri",
                      "Serving API request: peer meth uri path_params query_params content_body",
                      "Received response from handler: status meth peer uri content_type content_size",
                      "Received request: peer meth uri",
                      "Request has incorrect content type: uri peer meth error_msg",
                      "Received request: peer meth uri",
                      "Serving API request: peer meth uri path_params query_params content_body",
                      "Received error response from handler: status meth peer uri error_status "
                      "error_content_type error_message",
                  }));
  // The shapes hold names only, so one line is also checked for its values. The body is logged as
  // its type and size, not its content.
  const auto lines = capture.json();
  bool sawParams = false;
  for (const auto& line : lines)
    if (line.find("Serving API request") != std::string::npos &&
        line.find("\"path_params\":\"[(x, 1)]\",\"query_params\":\"[(q, 2)]\","
                  "\"content_body\":\"(a/b, 1 bytes)\"") != std::string::npos)
      sawParams = true;
  EXPECT_TRUE(sawParams);
}

}  // namespace
}  // namespace ravo::testing
