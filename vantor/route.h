// The REST route table: a method and a path pattern map to a route handler.
// Endpoint installers register routes with `addRoute` while the REST server
// is set up; request processing finds each request's route with `getRoute`
// and reads its path parameters with `getParamsTable`. Here too: what a route
// handler is given and answers (`RestApiResponse`), the wrapper that turns a
// handler's failures into error answers, and the framework's own OPTIONS
// answer.
//
// The table is an ordered tree of order 64 keyed by `SegmentedPath`
// (vantor/segpath.h). Insertion descends by `cmp`; lookup takes the first key
// in key order, over the whole table, that compares equal to the request key.
// Key order is not transitive once parameters are involved, so a descent could
// step past a match after a split; the whole-table scan cannot, and the
// node's few dozen routes fit in one leaf anyway.
//
// Belongs to the loop of the thread that made it. The router is shared by the
// REST server and the framework middleware, so routes added while the server
// runs are seen at once. Routes are never removed.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "dravent/apps/http/httpserver.h"
#include "dravent/asyncfutures.h"
#include "foundation/quillspire/properties.h"
#include "vantor/segpath.h"

namespace ravo {

enum class RestRouteKind : uint8_t { None, Handler, Redirect };
RAVO_ENUM_NAMES(RestRouteKind, None, Handler, Redirect)

// `Raw`: the body is not read for the route.
enum class RestRouterFlag : uint8_t { Raw };
RAVO_ENUM_NAMES(RestRouterFlag, Raw)

// `Response`: the handler's running time is recorded; `Status`: answers are
// counted by status.
enum class RestServerMetricsType : uint8_t { Response, Status };
RAVO_ENUM_NAMES(RestServerMetricsType, Response, Status)

// The request body handed to a handler.
struct ContentBody {
  ContentTypeData contentType;
  std::vector<uint8_t> data;
};

// "(contentType: application/json, data: @[123, 125])".
std::string toString(const ContentBody& body);
// {"contentType": {"state", "status", "mediaType": {"media", "subtype"},
// "params": [{"name", "value"}, ...]}, "data": [byte, ...]}.
void logJson(LogJsonWriter& w, const ContentBody& body);
// A handler's optional body as a log property: "some(<text form>)" or
// "none(ContentBody)" in the text sink; in the JSON sink the body, or no
// member at all when there is none.
void setProperty(LogRecord& record, std::string_view name, const Opt<ContentBody>& body);

struct ResponseContentBody {
  std::string contentType;
  std::vector<uint8_t> data;
};

struct RestApiError {
  HttpCode status = HttpCode::Http200;
  std::string message;
  std::string contentType;
};

enum class RestApiResponseKind : uint8_t { Empty, Error, Redirect, Content, Status };
RAVO_ENUM_NAMES(RestApiResponseKind, Empty, Error, Redirect, Content, Status)

// A handler's answer. `content` is meaningful for `Content`, `errobj` for
// `Error`, `location` and `preserveQuery` for `Redirect`.
struct RestApiResponse {
  HttpCode status = HttpCode::Http200;
  HttpTable headers;
  RestApiResponseKind kind = RestApiResponseKind::Empty;
  ResponseContentBody content;
  RestApiError errobj;
  std::string location;
  bool preserveQuery = false;

  static RestApiResponse error(HttpCode status, std::string message, std::string contentType,
                               HttpTable headers = HttpTable::init());
  static RestApiResponse response(std::string data, HttpCode status, std::string contentType,
                                  HttpTable headers = HttpTable::init());
  static RestApiResponse response(std::vector<uint8_t> data, HttpCode status,
                                  std::string contentType, HttpTable headers = HttpTable::init());
};

// "(status: 400 Bad Request, headers: ..., kind: Error, errobj: (...))": the
// fields of the answer's kind, texts quoted, bytes as "@[1, 2]".
std::string toString(const RestApiResponse& response);

// A route handler: request, path parameters, query parameters and the body
// (none without one). It may fail or be cancelled.
using RestApiCallback = std::function<Future<RestApiResponse>(
    HttpRequestRef request, HttpTable pathParams, HttpTable queryParams,
    Opt<ContentBody> contentBody)>;
// What the table stores: a handler whose failures have become `Error`
// answers; it ends with an answer or cancelled.
using RestApiCallback2 = std::function<Future<RestApiResponse, CancelOnly>(
    HttpRequestRef request, HttpTable pathParams, HttpTable queryParams,
    Opt<ContentBody> contentBody)>;

struct RestRouteItem {
  RestRouteKind kind = RestRouteKind::None;
  RestApiCallback2 callback;   // `Handler`
  SegmentedPath redirectPath;  // `Redirect`: looked up instead, parameters filled in
  SegmentedPath path;
  EnumSet<RestRouterFlag> flags;
  EnumSet<RestServerMetricsType> metrics;
};

// A lookup's result.
struct RestRoute {
  SegmentedPath requestPath;  // after any redirect
  SegmentedPath routePath;
  RestApiCallback2 callback;
  EnumSet<RestRouterFlag> flags;
  EnumSet<RestServerMetricsType> metrics;
};

inline constexpr size_t RouteTreeOrder = 64;

// A node of the route tree: up to 64 keys in ascending order by `cmp`, with
// their items in a leaf or their subtrees in an internal node, where key j is
// the first key of links[j] as it was when that link was placed.
class RouteTreeNode : public RcObject {
 public:
  bool isInternal = false;
  std::vector<SegmentedPath> keys;
  std::vector<RestRouteItem> vals;          // leaf
  std::vector<Rc<RouteTreeNode>> links;     // internal
  size_t entries() const { return keys.size(); }
};

struct RouteTree {
  Rc<RouteTreeNode> root = makeRc<RouteTreeNode>();
  size_t entries = 0;  // keys added
};

void add(RouteTree& tree, SegmentedPath key, RestRouteItem item);
// The item of the first key in key order that compares equal, or `fallback`.
const RestRouteItem& getOrDefault(const RouteTree& tree, const SegmentedPath& key,
                                  const RestRouteItem& fallback);
// Every key in key order, leaves left to right.
std::vector<SegmentedPath> keysInOrder(const RouteTree& tree);

// Shared by the REST server and its framework middleware.
class RestRouter : public RcObject {
 public:
  PatternCallback patternCallback;
  RouteTree routes;
  // The framework's own allowed origin: every added route also gets an
  // OPTIONS route, and `Status` and `Content` answers the cross-origin
  // headers. The node leaves it absent; its origin middleware checks instead.
  Opt<std::string> allowedOrigin;

  // A missing callback is a defect.
  static Rc<RestRouter> init(PatternCallback patternCallback,
                             Opt<std::string> allowedOrigin = none());
};

// Registering a key that compares equal to a present one is a defect ("The
// route is already in the routing table"), as are the pattern rules of
// `SegmentedPath::init`.
void addRoute(RestRouter& router, HttpMethod method, std::string_view path,
              EnumSet<RestRouterFlag> flags, EnumSet<RestServerMetricsType> metrics,
              RestApiCallback handler);
Opt<RestRoute> getRoute(const RestRouter& router, const SegmentedPath& requestPath);
// The path parameters under their names without braces (read in any case).
HttpTable getParamsTable(const RestRoute& route);

// A protocol error keeps its status, any other recoverable error gives 503,
// both with the error's message and "text/plain; charset=utf-8";
// cancellation passes on.
RestApiCallback2 trampoline(RestApiCallback handler);
// An empty "text/plain" 200 for every call.
Future<RestApiResponse, CancelOnly> optionsRequestHandler(HttpRequestRef request,
                                                          HttpTable pathParams,
                                                          HttpTable queryParams,
                                                          Opt<ContentBody> contentBody);

}  // namespace ravo
