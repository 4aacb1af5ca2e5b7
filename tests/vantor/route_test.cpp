/*
 * Tests the REST router from route registration to the answer of a handler. Routes go in through
 * addRoute, getRoute finds one for a request key, and the found route's callback is run to show
 * which handler was chosen. The tree that stores the routes is also tested directly, for its split
 * and against a linear search over random routes. The remaining tests cover the text form of
 * RestApiResponse and the trampoline wrapper, which turns handler failures into error answers and
 * passes cancellation in both directions.
 */
#include "vantor/route.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "dravent/asyncfutures.h"
#include "dravent/loop_support.h"

namespace ravo {
namespace {

// Zero means that the value fits the pattern, so with this callback a parameter matches any
// segment.
int acceptAll(std::string_view, std::string_view) {
  return 0;
}

// Builds a request key, without a pattern callback. The result is unwrapped at once, so the path
// must be within the segment limit.
SegmentedPath request(HttpMethod m, std::string_view path) {
  return SegmentedPath::init(m, path).value();
}

// A handler that answers its own text, so a test sees which route ran.
RestApiCallback answering(std::string text) {
  // The text is captured by value because the callback runs long after the argument of answering()
  // is gone.
  return [text](HttpRequestRef, HttpTable, HttpTable, Opt<ContentBody>) {
    return Future<RestApiResponse>::completedWith(
        RestApiResponse::response(text, HttpCode::Http200, "text/plain"));
  };
}

// Runs the route's handler with a null request and empty tables, which is enough because the
// handlers made by answering() ignore their arguments. The bytes are copied into a string while
// the future that holds the response is still in scope.
std::string answerOf(const RestRoute& route) {
  auto fut = route.callback(nullptr, HttpTable::init(), HttpTable::init(), none());
  const RestApiResponse& r = waitFor(fut);
  return std::string(r.content.data.begin(), r.content.data.end());
}

TEST(RestRouter, LookupAndParameters) {
  auto router = RestRouter::init(&acceptAll);
  EXPECT_TRUE(getRoute(*router, request(HttpMethod::MethodGet, "/admin/v1/peers")).isErr());

  addRoute(*router, HttpMethod::MethodGet, "/admin/v1/peers", {}, {}, answering("get peers"));
  addRoute(*router, HttpMethod::MethodPost, "/admin/v1/peers", {}, {}, answering("post peers"));
  addRoute(*router, HttpMethod::MethodGet, "/admin/v1/peer/{peerId}", {}, {}, answering("peer"));
  // One path under two methods makes two entries, so two for peers and one for peer give 3.
  EXPECT_EQ(router->routes.entries, 3U);

  auto get = getRoute(*router, request(HttpMethod::MethodGet, "/admin/v1/peers"));
  auto post = getRoute(*router, request(HttpMethod::MethodPost, "/admin/v1/peers"));
  ASSERT_TRUE(get.isOk() && post.isOk());
  EXPECT_EQ(answerOf(get.value()), "get peers");
  EXPECT_EQ(answerOf(post.value()), "post peers");
  EXPECT_TRUE(getRoute(*router, request(HttpMethod::MethodPut, "/admin/v1/peers")).isErr());
  // The trailing slash adds an empty last segment, so this request has one segment more than the
  // route.
  EXPECT_TRUE(getRoute(*router, request(HttpMethod::MethodGet, "/admin/v1/peers/")).isErr());

  auto peer = getRoute(*router, request(HttpMethod::MethodGet, "/admin/v1/peer/16Uiu2"));
  ASSERT_TRUE(peer.isOk());
  EXPECT_EQ(toString(peer.value().routePath), "GET/admin/v1/peer/{peerId}");
  HttpTable params = getParamsTable(peer.value());
  // The table drops the braces and shows the name in lower case, while the lookups below find it
  // in any case.
  EXPECT_EQ(params.stringItems(), (HttpTable::Pairs{{"peerid", "16Uiu2"}}));
  EXPECT_EQ(params.getString("peerId"), "16Uiu2");
  EXPECT_EQ(params.getString("PEERID"), "16Uiu2");

  // Here the trailing slash supplies the empty segment that {peerId} takes, so the route matches
  // with an empty value. Without that slash the request would be one segment short.
  auto empty = getRoute(*router, request(HttpMethod::MethodGet, "/admin/v1/peer/"));
  ASSERT_TRUE(empty.isOk());
  EXPECT_EQ(getParamsTable(empty.value()).stringItems(), (HttpTable::Pairs{{"peerid", ""}}));
  // The path is split before it is decoded, so %2F becomes a slash inside one segment and does not
  // start a new one.
  auto topic = getRoute(*router, request(HttpMethod::MethodGet, "/admin/v1/peer/%2Fa%2Fb"));
  EXPECT_EQ(getParamsTable(topic.value()).getString("peerId"), "/a/b");
}

TEST(RestRouterDeathTest, ProgrammingErrors) {
  EXPECT_DEATH(RestRouter::init(nullptr), "Pattern validation callback must not be nil");
  auto router = RestRouter::init(&acceptAll);
  addRoute(*router, HttpMethod::MethodGet, "/admin/v1/peers", {}, {}, answering(""));
  addRoute(*router, HttpMethod::MethodGet, "/a/{x}", {}, {}, answering(""));
  // The death check runs its statement in a child process, so the router here keeps its two routes
  // for the next check.
  EXPECT_DEATH(addRoute(*router, HttpMethod::MethodGet, "/admin/v1/peers", {}, {}, answering("")),
               "The route is already in the routing table");
  // A literal where a present route has a parameter compares equal to it.
  EXPECT_DEATH(addRoute(*router, HttpMethod::MethodGet, "/a/b", {}, {}, answering("")),
               "The route is already in the routing table");
}

TEST(RestRouter, ParametersWrittenApartAreTwoRoutes) {
  auto router = RestRouter::init(&acceptAll);
  addRoute(*router, HttpMethod::MethodGet, "/a/{x}", {}, {}, answering("x"));
  addRoute(*router, HttpMethod::MethodGet, "/a/{y}", {}, {}, answering("y"));
  // Two parameters compare equal only when their names are the same, so {y} is not refused as a
  // duplicate of {x}.
  EXPECT_EQ(router->routes.entries, 2U);
  // {x} sorts first, so it is the first match.
  EXPECT_EQ(answerOf(getRoute(*router, request(HttpMethod::MethodGet, "/a/q")).value()), "x");
}

TEST(RestRouter, AllowedOriginAddsOneOptionsRoutePerPath) {
  auto router = RestRouter::init(&acceptAll, some(std::string("*")));
  addRoute(*router, HttpMethod::MethodGet, "/relay/v1/subscriptions", {}, {}, answering("get"));
  addRoute(*router, HttpMethod::MethodPost, "/relay/v1/subscriptions", {}, {}, answering("post"));
  // Two added routes and one OPTIONS route shared by their path make 3; the second addRoute must
  // not add OPTIONS again.
  EXPECT_EQ(router->routes.entries, 3U);
  auto options = getRoute(*router, request(HttpMethod::MethodOptions, "/relay/v1/subscriptions"));
  ASSERT_TRUE(options.isOk());
  EXPECT_TRUE(options.value().flags.contains(RestRouterFlag::Raw));
  // The handlers registered above answer "get" and "post", so an empty body shows that the OPTIONS
  // route has a handler of its own.
  auto fut = options.value().callback(nullptr, HttpTable::init(), HttpTable::init(), none());
  const RestApiResponse& r = waitFor(fut);
  EXPECT_EQ(r.kind, RestApiResponseKind::Content);
  EXPECT_EQ(r.status, HttpCode::Http200);
  EXPECT_EQ(r.content.contentType, "text/plain");
  EXPECT_TRUE(r.content.data.empty());
}

// Fills one leaf until it splits. The root stays a leaf through 63 keys, and the 64th turns it
// into an internal node with two leaves of 32.
TEST(RouteTree, FullLeafSplitsIntoHalves) {
  RouteTree tree;
  std::vector<SegmentedPath> keys;
  for (int i = 0; i < 64; ++i) {
    char name[8];
    // Runs from /k63 down to /k00. The two digits keep text order equal to number order, and
    // descending insertion puts each new key in front of those already there.
    std::snprintf(name, sizeof name, "/k%02d", 63 - i);  // inserted in descending order
    SegmentedPath key = SegmentedPath::init(HttpMethod::MethodGet, name, &acceptAll);
    RestRouteItem item;
    item.kind = RestRouteKind::Handler;
    item.path = key;
    add(tree, key, item);
    keys.push_back(key);
    if (i < 63) {
      EXPECT_FALSE(tree.root->isInternal);
    }
  }
  ASSERT_TRUE(tree.root->isInternal);
  ASSERT_EQ(tree.root->entries(), 2U);
  // The lower half holds k00 to k31 and the upper half k32 to k63, so the root's keys checked
  // below are the smallest key of each leaf.
  EXPECT_EQ(tree.root->links[0]->entries(), 32U);
  EXPECT_EQ(tree.root->links[1]->entries(), 32U);
  EXPECT_EQ(toString(tree.root->keys[0]), "GET/k00");
  EXPECT_EQ(toString(tree.root->keys[1]), "GET/k32");
  EXPECT_EQ(tree.entries, 64U);
  // Returned by getOrDefault when a key is not found. Its path is empty, so a lost key shows up as
  // a text mismatch in the loop below.
  RestRouteItem none;
  for (const auto& key : keys) EXPECT_EQ(toString(getOrDefault(tree, key, none).path), toString(key));
}

// Random literal and parameterised routes; every lookup agrees with a first
// match in a plain list of the keys, each put after every key that is not
// greater than it (as one leaf holds them), and finds a route exactly when
// some registered route matches.
TEST(RestRouter, RandomRoutesAgreeWithALinearScan) {
  // The fixed seed gives the same routes and requests on each run with the same library.
  std::mt19937 rng(20261228);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  const std::vector<std::string> words = {"a", "b", "c", "d", "e", "f", "g"};
  auto randomPattern = [&]() {
    std::string path;
    const int segments = 1 + pick(4);
    // About one segment in five is a parameter, named after its position, as in /a/{p1}/c. The
    // position keeps names unique within a path, which SegmentedPath::init insists on for routes.
    for (int s = 0; s < segments; ++s)
      path += pick(5) == 0 ? "/{p" + std::to_string(s) + "}" : "/" + words[pick(words.size())];
    return path;
  };
  const HttpMethod methods[] = {HttpMethod::MethodGet, HttpMethod::MethodPost};

  auto router = RestRouter::init(&acceptAll);
  std::vector<std::pair<HttpMethod, std::string>> registered;
  std::vector<SegmentedPath> registeredKeys, plainList;
  while (registered.size() < 300) {
    const HttpMethod m = methods[pick(2)];
    const std::string pattern = randomPattern();
    const SegmentedPath key = SegmentedPath::init(m, pattern, &acceptAll);
    bool clash = false;
    // addRoute ends the process on a key that compares equal to a present one, so such patterns
    // are dropped first. With GET/a registered, GET/{p0} is skipped, because a parameter equals
    // any literal in its place.
    for (const auto& k : registeredKeys) clash = clash || cmp(key, k) == 0;
    if (clash) continue;
    addRoute(*router, m, pattern, {}, {}, answering(toString(m) + pattern));
    registered.emplace_back(m, pattern);
    registeredKeys.push_back(key);
    // find_if stops at the first key greater than the new one, and the insertion goes right before
    // it.
    plainList.insert(std::find_if(plainList.begin(), plainList.end(),
                                  [&](const SegmentedPath& k) { return cmp(key, k) < 0; }),
                     key);
  }
  // 300 routes are far more than one leaf holds, so the lookups below must descend through
  // internal nodes.
  ASSERT_TRUE(router->routes.root->isInternal);

  // The tree holds every key once. Its splits may order some keys otherwise
  // than the plain list does; every lookup below still finds the list's first
  // match.
  const std::vector<SegmentedPath> inOrder = keysInOrder(router->routes);
  ASSERT_EQ(inOrder.size(), registered.size());
  std::set<std::string> orderTexts, registeredTexts;
  for (const auto& k : inOrder) orderTexts.insert(toString(k));
  for (const auto& k : registeredKeys) registeredTexts.insert(toString(k));
  // Sets ignore order. Together with the equal sizes above, this shows that the splits neither
  // lost nor repeated a key.
  EXPECT_EQ(orderTexts, registeredTexts);

  // Compares the router with the plain list for one request. The ASSERT macros return from this
  // lambda alone, so after a failure the remaining requests are still checked.
  auto check = [&](const SegmentedPath& req) {
    const SegmentedPath* expected = nullptr;
    for (const auto& k : plainList)
      if (!expected && cmp(req, k) == 0) expected = &k;
    bool anyRegistered = false;
    // Asks the unsorted keys whether any of them matches, so the expected hit or miss does not
    // depend on the order of plainList.
    for (const auto& k : registeredKeys) anyRegistered = anyRegistered || cmp(req, k) == 0;
    auto found = getRoute(*router, req);
    ASSERT_EQ(found.isOk(), anyRegistered) << toString(req);
    ASSERT_EQ(found.isOk(), expected != nullptr) << toString(req);
    if (found.isOk()) {
      EXPECT_EQ(toString(found.value().routePath), toString(*expected)) << toString(req);
      // Each handler answers its method and pattern, which is also the key's text because these
      // words and parameters need no encoding. Equal texts show that callback and routePath belong
      // to the same route.
      EXPECT_EQ(answerOf(found.value()), toString(found.value().routePath)) << toString(req);
    }
  };
  // Each route through a request made from it: its parameters filled with
  // literals of the table's alphabet and with a value no literal has.
  for (const auto& [m, pattern] : registered) {
    std::string path;
    std::string other;
    const SegmentedPath key = SegmentedPath::init(m, pattern, &acceptAll);
    // Starts at 1 because data[0] is the method.
    for (size_t i = 1; i < key.data.size(); ++i) {
      // Bit i of patterns marks segment i as a parameter. For GET/a/{p1} the data is GET, a, {p1}
      // and bit 2 is set, so i = 1 copies "a" and i = 2 fills in a value.
      const bool param = (key.patterns >> i) & 1U;
      path += "/" + (param ? words[pick(words.size())] : key.data[i]);
      other += "/" + (param ? std::string("zz") : key.data[i]);
    }
    check(request(m, path));
    check(request(m, other));
    // check() also passes when router and list both find nothing, so this line insists that a
    // request made from a registered route is found.
    EXPECT_TRUE(getRoute(*router, request(m, other)).isOk()) << toString(m) << other;
  }
  // In a request key braces are plain text, so a segment such as {p0} matches a parameter but none
  // of the words. Many of these requests miss, which tests the not-found side as well.
  for (int i = 0; i < 300; ++i) check(request(methods[pick(2)], randomPattern()));
}

TEST(RestApiResponse, ConstructorsAndTextForm) {
  RestApiResponse empty = RestApiResponse::response(std::string(), HttpCode::Http200, "text/plain");
  EXPECT_EQ(empty.kind, RestApiResponseKind::Content);
  EXPECT_TRUE(empty.content.data.empty());
  EXPECT_EQ(toString(empty),
            "(status: 200 OK, headers: , kind: Content, content: (contentType: \"text/plain\", "
            "data: @[]))");

  // The status is expected in the response and again in errobj. The quotes and the line break in
  // the message are there to show that the text form escapes them.
  RestApiResponse err = RestApiResponse::error(HttpCode::Http400, "bad \"x\"\n", "text/plain",
                                               HttpTable::init({{"X-A", "1"}}));
  EXPECT_EQ(err.errobj.status, HttpCode::Http400);
  EXPECT_EQ(toString(err),
            "(status: 400 Bad Request, headers: " + toString(err.headers) +
                ", kind: Error, errobj: (status: 400 Bad Request, message: \"bad \\\"x\\\"\\n\", "
                "contentType: \"text/plain\"))");

  // Bytes print as decimal numbers, so 200 appears as 200 and not as a character or a negative
  // value.
  RestApiResponse bytes =
      RestApiResponse::response(std::vector<uint8_t>{1, 200}, HttpCode::Http201, "a/b");
  EXPECT_EQ(toString(bytes), "(status: 201 Created, headers: , kind: Content, content: "
                             "(contentType: \"a/b\", data: @[1, 200]))");

  // The text form picks its last fields by kind, so a redirect prints location and preserveQuery
  // where the others print content or errobj.
  RestApiResponse redirect;
  redirect.kind = RestApiResponseKind::Redirect;
  redirect.status = HttpCode::Http307;
  redirect.location = "/x";
  redirect.preserveQuery = true;
  EXPECT_EQ(toString(redirect), "(status: 307 Temporary Redirect, headers: , kind: Redirect, "
                                "location: \"/x\", preserveQuery: true)");
}

// Returns a future that has already failed, which stands for a handler whose error arrives through
// its future and not as a throw.
Future<RestApiResponse> failingWith(std::exception_ptr e) {
  auto fut = Future<RestApiResponse>::init("test");
  fut.fail(e);
  return fut;
}

TEST(Trampoline, FailuresBecomeErrorAnswers) {
  struct Case {
    std::exception_ptr error;
    HttpCode status;
    std::string message;
  };
  // An HttpProtocolError keeps its own status, while the other exceptions become 503. In all four
  // cases the exception's text becomes the message.
  const std::vector<Case> cases = {
      {std::make_exception_ptr(HttpProtocolError(HttpCode::Http404, "no such peer")),
       HttpCode::Http404, "no such peer"},
      {std::make_exception_ptr(HttpProtocolError(HttpCode::Http413, "too big")),
       HttpCode::Http413, "too big"},
      {std::make_exception_ptr(ValueError("broken")), HttpCode::Http503, "broken"},
      {std::make_exception_ptr(HttpWriteError("gone")), HttpCode::Http503, "gone"},
  };
  for (const auto& c : cases) {
    RestApiCallback2 wrapped = trampoline(
        [e = c.error](HttpRequestRef, HttpTable, HttpTable, Opt<ContentBody>) {
          return failingWith(e);
        });
    auto fut = wrapped(nullptr, HttpTable::init(), HttpTable::init(), none());
    const RestApiResponse& r = waitFor(fut);
    EXPECT_EQ(r.kind, RestApiResponseKind::Error) << c.message;
    EXPECT_EQ(r.status, c.status) << c.message;
    EXPECT_EQ(r.errobj.status, c.status) << c.message;
    EXPECT_EQ(r.errobj.message, c.message);
    EXPECT_EQ(r.errobj.contentType, "text/plain; charset=utf-8");
  }
  // A handler that raises before it has a future is answered the same way.
  RestApiCallback2 raising = trampoline([](HttpRequestRef, HttpTable, HttpTable,
                                           Opt<ContentBody>) -> Future<RestApiResponse> {
    // Thrown during the call itself, so trampoline has to catch it there and still return a future
    // with an error answer.
    throw ValueError("at once");
  });
  auto fut = raising(nullptr, HttpTable::init(), HttpTable::init(), none());
  EXPECT_EQ(waitFor(fut).errobj.message, "at once");
}

TEST(Trampoline, PassesCancellationAndAnswersOn) {
  // Nothing completes this future, so the wrapped one can finish only by cancellation. The
  // handler's copy shares its state with this one, which lets the test watch the inner side.
  auto pending = Future<RestApiResponse>::init("test");
  RestApiCallback2 wrapped =
      trampoline([pending](HttpRequestRef, HttpTable, HttpTable, Opt<ContentBody>) {
        return pending;
      });
  auto fut = wrapped(nullptr, HttpTable::init(), HttpTable::init(), none());
  EXPECT_FALSE(fut.finished());
  // Cancelling the outer future must reach the handler's future too, otherwise the handler would
  // go on working for a caller that has left.
  waitFor(cancelAndWait(fut));
  EXPECT_TRUE(fut.cancelled());
  EXPECT_TRUE(pending.cancelled());

  auto own = Future<RestApiResponse>::init("test");
  RestApiCallback2 selfCancelled =
      trampoline([own](HttpRequestRef, HttpTable, HttpTable, Opt<ContentBody>) { return own; });
  auto second = selfCancelled(nullptr, HttpTable::init(), HttpTable::init(), none());
  // Now the cancellation starts inside the handler. The outer future must end as cancelled, not as
  // an error answer, and it follows some turns of the loop later, hence the wait.
  own.cancelAndSchedule();
  EXPECT_TRUE(testing::eventually([&] { return second.finished(); }));
  EXPECT_TRUE(second.cancelled());
}

}  // namespace
}  // namespace ravo
