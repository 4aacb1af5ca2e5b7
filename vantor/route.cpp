/*
 * Keeps the REST routes in an ordered tree, resolves requests against it and turns route handlers
 * into ones that answer their failures. A route's path is parsed into a key, checked against the
 * table and stored with its wrapped handler; a lookup goes by the same key comparison and yields a
 * copy of the route, from which the path parameters are then read. The first part builds answers
 * and renders bodies and answers for logs. The table has no locking of its own.
 */
#include "vantor/route.h"

#include <bit>
#include <cstdio>

namespace ravo {

// ---- answers ----

RestApiResponse RestApiResponse::error(HttpCode status, std::string message,
                                       std::string contentType, HttpTable headers) {
  // The status is stored twice, in the answer and in its error object, so code that reads either
  // sees the same one.
  RestApiResponse r;
  r.status = status;
  r.headers = std::move(headers);
  r.kind = RestApiResponseKind::Error;
  r.errobj = RestApiError{status, std::move(message), std::move(contentType)};
  return r;
}

RestApiResponse RestApiResponse::response(std::string data, HttpCode status,
                                          std::string contentType, HttpTable headers) {
  return response(std::vector<uint8_t>(data.begin(), data.end()), status, std::move(contentType),
                  std::move(headers));
}

RestApiResponse RestApiResponse::response(std::vector<uint8_t> data, HttpCode status,
                                          std::string contentType, HttpTable headers) {
  RestApiResponse r;
  r.status = status;
  r.headers = std::move(headers);
  r.kind = RestApiResponseKind::Content;
  r.content = ResponseContentBody{std::move(contentType), std::move(data)};
  return r;
}

namespace {

// Escapes quotes, backslashes and control bytes so that a logged text stays on one line: a tab
// becomes \t, byte 1 becomes \x01. Iterating as unsigned char keeps bytes from 128 up out of the c
// < 32 test, so UTF-8 text passes unchanged.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 32 || c == 127) {
          // Room for the backslash, the x, two hex digits and the terminating zero.
          char buf[5];
          std::snprintf(buf, sizeof buf, "\\x%02X", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string bytesText(const std::vector<uint8_t>& data) {
  std::string out = "@[";
  for (size_t i = 0; i < data.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(data[i]);
  }
  out += "]";
  return out;
}

}  // namespace

std::string toString(const ContentBody& body) {
  return "(contentType: " + toString(body.contentType) + ", data: " + bytesText(body.data) + ")";
}

void logJson(LogJsonWriter& w, const ContentBody& body) {
  const ContentTypeData& type = body.contentType;
  w.beginObject();
  w.writeName("contentType");
  w.beginObject();
  w.writeMember("state", type.state);
  w.writeMember("status", type.status);
  w.writeName("mediaType");
  w.beginObject();
  w.writeMember("media", type.mediaType.media);
  w.writeMember("subtype", type.mediaType.subtype);
  w.endObject();
  w.writeName("params");
  w.beginArray();
  for (const auto& [name, value] : type.params) {
    w.beginObject();
    w.writeMember("name", name);
    w.writeMember("value", value);
    w.endObject();
  }
  w.endArray();
  w.endObject();
  w.writeMember("data", body.data);
  w.endObject();
}

void setProperty(LogRecord& record, std::string_view name, const Opt<ContentBody>& body) {
  // The two sinks are tested independently, since one record may go to both.
  if (record.mask & kTextSinkBit) {
    writeFieldName(record.text, name);
    colorOn(record.text, 94);
    writeTextForm(*record.text.output,
                  body.isOk() ? "some(" + toString(body.value()) + ")" : "none(ContentBody)");
    colorReset(record.text);
  }
  if ((record.mask & kJsonSinkBit) && body.isOk())
    record.json.writer->writeMember(name, body.value());
}

std::string toString(const RestApiResponse& r) {
  std::string out = "(status: " + toString(r.status) + ", headers: " + toString(r.headers) +
                    ", kind: " + toString(r.kind);
  switch (r.kind) {
    case RestApiResponseKind::Error:
      out += ", errobj: (status: " + toString(r.errobj.status) +
             ", message: " + quoted(r.errobj.message) +
             ", contentType: " + quoted(r.errobj.contentType) + ")";
      break;
    case RestApiResponseKind::Redirect:
      out += ", location: " + quoted(r.location) +
             ", preserveQuery: " + (r.preserveQuery ? "true" : "false");
      break;
    case RestApiResponseKind::Content:
      out += ", content: (contentType: " + quoted(r.content.contentType) +
             ", data: " + bytesText(r.content.data) + ")";
      break;
    case RestApiResponseKind::Empty:
    case RestApiResponseKind::Status:
      break;
  }
  return out + ")";
}

// ---- the tree ----

namespace {

// A node splits on reaching 64 entries, so each half gets 32.
constexpr size_t kHalf = RouteTreeOrder / 2;

// The child of an internal node that the key descends into: the last one
// whose first key is not greater than the key.
size_t childIndex(const RouteTreeNode& node, const SegmentedPath& key) {
  // The first key is never compared, so a key below all of them goes to child 0. With first keys
  // 10, 20 and 30, key 25 gives 1 and key 5 gives 0.
  const size_t n = node.entries();
  size_t j = 0;
  while (j + 1 < n && cmp(key, node.keys[j + 1]) >= 0) ++j;
  return j;
}

// Moves the slots from 32 on into a new vector and cuts the old one to 32. Keys and their items or
// links must both go through it, or their indexes no longer match.
template <class T>
std::vector<T> takeUpperHalf(std::vector<T>& slots) {
  std::vector<T> upper(std::make_move_iterator(slots.begin() + kHalf),
                       std::make_move_iterator(slots.end()));
  slots.resize(kHalf);
  return upper;
}

// A new right sibling when the node split.
Rc<RouteTreeNode> insert(RouteTreeNode& node, SegmentedPath key, RestRouteItem item) {
  if (!node.isInternal) {
    // Stops after keys that compare equal, so a duplicate would land behind the earlier entry.
    size_t j = 0;
    while (j < node.entries() && cmp(key, node.keys[j]) >= 0) ++j;
    node.keys.insert(node.keys.begin() + j, std::move(key));
    node.vals.insert(node.vals.begin() + j, std::move(item));
  } else {
    const size_t j = childIndex(node, key);
    Rc<RouteTreeNode> sibling = insert(*node.links[j], std::move(key), std::move(item));
    if (!sibling) return {};
    // The sibling's first key has to be copied before the next line moves the sibling away. Key
    // and link go in at the same index, right of the child that split.
    node.keys.insert(node.keys.begin() + j + 1, sibling->keys.front());
    node.links.insert(node.links.begin() + j + 1, std::move(sibling));
  }
  // Insertion adds at most one entry to a node, so 64 is reached exactly and never exceeded, and a
  // node is back to at most 63 entries when the call returns.
  if (node.entries() < RouteTreeOrder) return {};
  auto upper = makeRc<RouteTreeNode>();
  upper->isInternal = node.isInternal;
  upper->keys = takeUpperHalf(node.keys);
  if (node.isInternal)
    upper->links = takeUpperHalf(node.links);
  else
    upper->vals = takeUpperHalf(node.vals);
  return upper;
}

// The first slot in key order that compares equal to the key.
const RestRouteItem* findFirst(const RouteTreeNode& node, const SegmentedPath& key) {
  if (node.isInternal) {
    // Visits the subtrees left to right and stops at the first hit, without using the internal
    // keys to choose a branch.
    for (const auto& link : node.links)
      if (const RestRouteItem* item = findFirst(*link, key)) return item;
    return nullptr;
  }
  for (size_t i = 0; i < node.entries(); ++i)
    if (cmp(key, node.keys[i]) == 0) return &node.vals[i];
  return nullptr;
}

void collectKeys(const RouteTreeNode& node, std::vector<SegmentedPath>& keys) {
  if (node.isInternal) {
    for (const auto& link : node.links) collectKeys(*link, keys);
    return;
  }
  keys.insert(keys.end(), node.keys.begin(), node.keys.end());
}

}  // namespace

void add(RouteTree& tree, SegmentedPath key, RestRouteItem item) {
  Rc<RouteTreeNode> sibling = insert(*tree.root, std::move(key), std::move(item));
  ++tree.entries;
  if (!sibling) return;
  // The root itself split: a new root takes the old one and its sibling as its two children. The
  // tree grows only here, at the top, which keeps all leaves at the same depth.
  auto root = makeRc<RouteTreeNode>();
  root->isInternal = true;
  root->keys = {tree.root->keys.front(), sibling->keys.front()};
  root->links = {tree.root, sibling};
  tree.root = root;
}

// The result refers into the tree or to the fallback. A later add may move items, and the fallback
// must live as long as the result is used.
const RestRouteItem& getOrDefault(const RouteTree& tree, const SegmentedPath& key,
                                  const RestRouteItem& fallback) {
  const RestRouteItem* item = findFirst(*tree.root, key);
  return item ? *item : fallback;
}

std::vector<SegmentedPath> keysInOrder(const RouteTree& tree) {
  std::vector<SegmentedPath> keys;
  keys.reserve(tree.entries);
  collectKeys(*tree.root, keys);
  return keys;
}

// ---- the router ----

Rc<RestRouter> RestRouter::init(PatternCallback patternCallback, Opt<std::string> allowedOrigin) {
  RAVO_ASSERT(bool(patternCallback), "Pattern validation callback must not be nil");
  auto router = makeRc<RestRouter>();
  router->patternCallback = std::move(patternCallback);
  router->allowedOrigin = std::move(allowedOrigin);
  return router;
}

namespace {

// One static item of kind None stands for a missing route, so references to it stay valid after a
// lookup.
const RestRouteItem& noRoute() {
  static const RestRouteItem none;
  return none;
}

bool present(const RestRouter& router, const SegmentedPath& key) {
  return getOrDefault(router.routes, key, noRoute()).kind != RestRouteKind::None;
}

}  // namespace

void addRoute(RestRouter& router, HttpMethod method, std::string_view path,
              EnumSet<RestRouterFlag> flags, EnumSet<RestServerMetricsType> metrics,
              RestApiCallback handler) {
  SegmentedPath spath = SegmentedPath::init(method, path, router.patternCallback);
  // The check is made here because the tree itself accepts equal keys.
  RAVO_ASSERT(!present(router, spath), "The route is already in the routing table");
  RestRouteItem item;
  item.kind = RestRouteKind::Handler;
  item.callback = trampoline(std::move(handler));
  // Copied, because the key is still needed for the insertion, which takes it by move.
  item.path = spath;
  item.flags = flags;
  item.metrics = metrics;
  add(router.routes, std::move(spath), std::move(item));
  if (!router.allowedOrigin.isOk()) return;
  SegmentedPath options = SegmentedPath::init(HttpMethod::MethodOptions, path, router.patternCallback);
  // GET and POST on one path share a single OPTIONS route, which keeps the metrics of whichever
  // came first. An OPTIONS handler of the caller's own is kept if registered before the path's
  // other routes; registered after them, it fails the duplicate assertion above.
  if (present(router, options)) return;
  RestRouteItem optionsItem;
  optionsItem.kind = RestRouteKind::Handler;
  // Stored without the wrapper, as it already has the type the table holds.
  optionsItem.callback = &optionsRequestHandler;
  optionsItem.path = options;
  optionsItem.flags = {RestRouterFlag::Raw};
  optionsItem.metrics = metrics;
  add(router.routes, std::move(options), std::move(optionsItem));
}

Opt<RestRoute> getRoute(const RestRouter& router, const SegmentedPath& requestPath) {
  SegmentedPath path = requestPath;
  // Nothing registers redirects; a chain of them is bounded all the same.
  for (size_t hops = 0; hops <= router.routes.entries; ++hops) {
    const RestRouteItem& item = getOrDefault(router.routes, path, noRoute());
    switch (item.kind) {
      case RestRouteKind::None:
        return none();
      case RestRouteKind::Handler:
        // Everything is copied out of the table, so the route stays usable when later additions
        // move the stored items. The path is the one after redirects, which the parameters are
        // read from.
        return some(RestRoute{path, item.path, item.callback, item.flags, item.metrics});
      case RestRouteKind::Redirect:
        path = rewritePath(item.path, item.redirectPath, path);
        break;
    }
  }
  // Reached when each of entries + 1 lookups met a redirect: with 3 routes, after the fourth. The
  // request then counts as having no route.
  return none();
}

HttpTable getParamsTable(const RestRoute& route) {
  HttpTable table = HttpTable::init();
  // Bit i of patterns marks segment i as a parameter, and mask &= mask - 1 clears the lowest set
  // bit: 0b1010 visits segments 1 and 3.
  for (uint64_t mask = route.routePath.patterns; mask != 0; mask &= mask - 1) {
    const auto i = static_cast<size_t>(std::countr_zero(mask));
    // Bits come in ascending order, so once one is past the request's segments the rest are too.
    if (i >= route.requestPath.data.size()) break;
    const std::string& name = route.routePath.data[i];
    // Drops the first and last character: "{slot}" has 6, so substr(1, 4) gives "slot".
    table.add(std::string_view(name).substr(1, name.size() - 2), route.requestPath.data[i]);
  }
  return table;
}

// ---- the handler wrapper ----

namespace {

// A failure's message may carry what the request held; it goes out as text.
constexpr const char* kFailureContentType = "text/plain; charset=utf-8";

// Takes its arguments by value because it is a coroutine: the copies live in its frame across the
// wait, and the handler's captures with them.
Future<RestApiResponse, CancelOnly> runWrapped(RestApiCallback handler, HttpRequestRef request,
                                               HttpTable pathParams, HttpTable queryParams,
                                               Opt<ContentBody> contentBody) {
  Future<RestApiResponse> answer;
  try {
    answer = handler(std::move(request), std::move(pathParams), std::move(queryParams),
                     std::move(contentBody));
  } catch (const CatchableError&) {
    // A handler that is no coroutine may raise before it has a future.
    answer = Future<RestApiResponse>::init("trampoline");
    // Stores the raised error in a failed future, so it takes the same path below as one raised
    // asynchronously.
    answer.fail(std::current_exception());
  }
  co_await awaitFinished(answer);
  // Cancellation is tested first and raised again, so it never becomes an error answer.
  if (answer.cancelled()) throw CancelledError();
  if (!answer.failed()) co_return answer.value();
  RestApiResponse failure;
  try {
    // Rethrowing lets the catch clauses sort the error by type. They are tried top down, so the
    // one that keeps a protocol error's own code stands before the general one that answers 503.
    std::rethrow_exception(answer.error());
  } catch (const HttpProtocolError& e) {
    failure = RestApiResponse::error(e.code, e.msg(), kFailureContentType);
  } catch (const CatchableError& e) {
    failure = RestApiResponse::error(HttpCode::Http503, e.msg(), kFailureContentType);
  }
  co_return failure;
}

}  // namespace

RestApiCallback2 trampoline(RestApiCallback handler) {
  return [handler = std::move(handler)](HttpRequestRef request, HttpTable pathParams,
                                        HttpTable queryParams, Opt<ContentBody> contentBody) {
    // The handler is copied for each call, so the stored one remains for the next request.
    return runWrapped(handler, std::move(request), std::move(pathParams), std::move(queryParams),
                      std::move(contentBody));
  };
}

Future<RestApiResponse, CancelOnly> optionsRequestHandler(HttpRequestRef, HttpTable, HttpTable,
                                                          Opt<ContentBody>) {
  // The future is already complete, so nothing waits on it. The answer is of kind Content with no
  // bytes, not Empty.
  return Future<RestApiResponse, CancelOnly>::completedWith(
      RestApiResponse::response(std::string(), HttpCode::Http200, "text/plain"));
}

}  // namespace ravo
