/*
 * Takes a request through a chain of coroutines, from routing to the sent answer. Until a route is
 * found, the request can still be handed to the next stage; once one is found, it is finished here
 * and `next` is not called again. A body that cannot be read goes to the refusal path, otherwise
 * the handler runs and its result is turned into a response, unless the handler has already
 * answered. Both ways of sending turn a write error into a default response and let cancellation
 * through as an exception. The gauges are the only state requests share in this code, and a
 * route's own settings decide whether its status and timing are recorded.
 */
#include "vantor/serverprivate.h"

#include "foundation/metrics.h"
#include "foundation/quillspire/log.h"

namespace ravo {

namespace {

// ---- metrics ----

Gauge& responseStatusCount() {
  // A function-local static is built once, on the first call, and later calls return the same
  // gauge. Callers must pass label values in the order given here, endpoint before status.
  static auto g = newGauge("vantor_server_response_status_count",
                           "Number of HTTP server responses with specific status",
                           {"endpoint", "status"});
  return *g;
}
Gauge& processedRequestCount() {
  static auto g =
      newGauge("vantor_server_processed_request_count", "Number of HTTP(s) processed requests");
  return *g;
}
// Declared for dashboards; nothing moves these two.
Gauge& missingRequestsCount() {
  static auto g = newGauge("vantor_server_missing_requests_count",
                           "Number of HTTP(s) requests to unrecognized API endpoints");
  return *g;
}
Gauge& invalidRequestsCount() {
  static auto g = newGauge("vantor_server_invalid_requests_count",
                           "Number of HTTP(s) requests invalid API endpoints");
  return *g;
}
Gauge& prepareResponseTime() {
  static auto g = newGauge("vantor_server_prepare_response_time", "Time taken to prepare response",
                           {"endpoint"});
  return *g;
}

// The framework's client gauges: declared, never changed.
void declareClientGauges() {
  static auto status = newGauge("vantor_client_response_status_count",
                                "Number of received client responses with specific status",
                                {"endpoint", "status"});
  static auto connect = newGauge("vantor_client_connect_time",
                                 "Time taken to establish connection with remote host", {"endpoint"});
  static auto request = newGauge("vantor_client_request_time",
                                 "Time taken to send request to remote host", {"endpoint"});
  static auto response = newGauge("vantor_client_response_time",
                                  "Time taken to receive response from remote host", {"endpoint"});
  static auto dns = newGauge("vantor_client_dns_resolve_time",
                             "Time taken to resolve remote hostname", {"endpoint"});
}

void processStatusMetrics(const RestRoute& route, HttpCode status) {
  if (!route.metrics.contains(RestServerMetricsType::Status)) return;
  // The label is the route's path and not the request's uri, so requests with different parameter
  // values count under one endpoint. Callers run this before sending, so it counts answers chosen,
  // not answers delivered.
  incGauge(responseStatusCount(), {toString(route.routePath), std::to_string(toInt(status))});
}

void processMetrics(const RestRoute& route, Duration elapsed) {
  if (!route.metrics.contains(RestServerMetricsType::Response)) return;
  // The division comes before the cast, so the value is in whole milliseconds: 1999999 ns is
  // stored as 1, and anything under a millisecond as 0. Each call overwrites the route's previous
  // value.
  setGauge(prepareResponseTime(), {toString(route.routePath)},
           static_cast<double>(elapsed.nanos() / 1000000));
}

// ---- log properties ----

std::string peerText(const HttpRequest& request) {
  if (!request.connection) return "";
  Opt<TransportAddress> remote = getRemoteAddress(request.connection);
  return remote.isOk() ? toString(remote.value()) : "";
}

std::string methText(const HttpRequest& request) {
  return toString(request.meth);
}

std::string uriText(const HttpRequest& request) {
  return toString(request.uri);
}

std::string bodyText(const Opt<ContentBody>& body) {
  // Only the type and the size are written, so the body's bytes stay out of the log.
  if (body.isErr()) return "(None)";
  return "(" + toString(body.value().contentType) + ", " + std::to_string(body.value().data.size()) +
         " bytes)";
}

// getContentBody reads a body for these methods only; for any other, such as GET, the handler
// receives none even if the client sent one.
bool isBodyMethod(HttpMethod m) {
  return m == HttpMethod::MethodPost || m == HttpMethod::MethodPut ||
         m == HttpMethod::MethodDelete || m == HttpMethod::MethodPatch;
}

// ---- sending ----

// The answer once sent; a write error is logged and left to the server.
Future<HttpResponseRef, CancelOnly> sent(HttpRequestRef request, RespondFuture sending) {
  co_await awaitFinished(sending);
  // Cancellation is tested before failure so that it reaches the caller as CancelledError and is
  // not turned into a default response.
  if (sending.cancelled()) throw CancelledError();
  if (!sending.failed()) co_return sending.value();
  RAVO_DEBUG("Error occured while sending response", (meth, methText(*request)),
             (peer, peerText(*request)), (uri, uriText(*request)),
             (reason, errorMsg(sending.error())));
  co_return defaultResponse(sending.error());
}

// The answer to a body that cannot be used.
Future<HttpResponseRef, CancelOnly> refuseBody(RestServerMiddlewareRef middleware,
                                               HttpRequestRef request, RestRoute route,
                                               RestRequestError kind) {
  // The status is recorded as 400 before the answer is made, also when an errorHandler makes that
  // answer.
  processStatusMetrics(route, HttpCode::Http400);
  // Without an errorHandler the client gets a 400 with no further text. Either way the outcome is
  // awaited below just as in `sent`, with cancellation first.
  RespondFuture sending = middleware->errorHandler ? middleware->errorHandler(kind, request)
                                                   : respond(request, HttpCode::Http400);
  co_await awaitFinished(sending);
  if (sending.cancelled()) throw CancelledError();
  if (!sending.failed()) co_return sending.value();
  RAVO_DEBUG("Error occured while sending response", (meth, methText(*request)),
             (peer, peerText(*request)), (uri, uriText(*request)),
             (error_msg, errorMsg(sending.error())));
  co_return defaultResponse(sending.error());
}

// The cross-origin headers of `Status` and `Content` answers under the
// framework's own allowed origin; false when two or more Origin headers
// leave nothing to decide on.
bool addCorsHeaders(const RestRouter& router, const HttpRequest& request, HttpTable& headers) {
  // With no allowed origin set, the Origin headers are not looked at, so even several of them
  // pass.
  if (router.allowedOrigin.isErr()) return true;
  const std::vector<std::string> origins = request.headers.getList("Origin");
  if (origins.size() > 1) return false;
  if (origins.empty()) return true;
  const std::string& allowed = router.allowedOrigin.value();
  if (allowed == "*") {
    headers.add("Access-Control-Allow-Origin", "*");
  } else if (originsMatch(origins.front(), allowed)) {
    // The answer now depends on who asked, so Vary tells caches not to reuse it for another
    // origin. The "*" answer is the same for everybody and needs no such header.
    headers.add("Vary", "Origin");
    headers.add("Access-Control-Allow-Origin", origins.front());
  }
  // An origin that does not match still returns true: the request is answered normally, only
  // without the allow header, and a browser then keeps the answer from the calling page.
  return true;
}

std::string redirectLocation(const HttpRequest& request, const RestApiResponse& response) {
  Uri location = parseUri(response.location);
  // The location's own query comes first: "/b?x=1" with a request query of "y=2" gives
  // "/b?x=1&y=2". Without preserveQuery the request's query is dropped.
  if (response.preserveQuery)
    location.query =
        location.query.empty() ? request.uri.query : location.query + "&" + request.uri.query;
  return toString(location);
}

// This is a plain function, not a coroutine: it picks and starts the response at once, and only
// the future from `sent` waits. That is why the local reference `req` and the by-value `response`
// need not live past the return.
Future<HttpResponseRef, CancelOnly> answer(RestServerMiddlewareRef middleware,
                                           HttpRequestRef request, RestRoute route,
                                           RestApiResponse response) {
  const HttpRequest& req = *request;
  switch (response.kind) {
    case RestApiResponseKind::Empty: {
      RAVO_DEBUG("Received empty response from handler", (meth, methText(req)),
                 (peer, peerText(req)), (uri, uriText(req)));
      // A handler that returns an empty response has its request answered with 410.
      processStatusMetrics(route, HttpCode::Http410);
      return sent(request, respond(request, HttpCode::Http410));
    }
    case RestApiResponseKind::Status:
    case RestApiResponseKind::Content: {
      const bool content = response.kind == RestApiResponseKind::Content;
      HttpTable headers = HttpTable::init();
      if (content) headers.add("Content-Type", response.content.contentType);
      // The content type and the cross-origin headers are set before the handler's headers are
      // merged. mergeHttpHeaders skips names already present, so a handler cannot replace these
      // values. More than one Origin header discards the handler's result and answers 400.
      if (!addCorsHeaders(*middleware->router, req, headers)) {
        processStatusMetrics(route, HttpCode::Http400);
        return sent(request, respond(request, HttpCode::Http400,
                                     "Only a single Origin header must be specified"));
      }
      if (content) {
        // The size has to be logged before the data is moved into the response below.
        RAVO_DEBUG("Received response from handler", (status, toInt(response.status)),
                   (meth, methText(req)), (peer, peerText(req)), (uri, uriText(req)),
                   (content_type, response.content.contentType),
                   (content_size, static_cast<int64_t>(response.content.data.size())));
      } else {
        RAVO_DEBUG("Received status response from handler", (status, toInt(response.status)),
                   (meth, methText(req)), (peer, peerText(req)), (uri, uriText(req)));
      }
      mergeHttpHeaders(headers, response.headers);
      processStatusMetrics(route, response.status);
      if (content)
        return sent(request, respond(request, response.status, std::move(response.content.data),
                                     std::move(headers)));
      return sent(request, respond(request, response.status, std::string(), std::move(headers)));
    }
    case RestApiResponseKind::Error: {
      RAVO_DEBUG("Received error response from handler", (status, toInt(response.status)),
                 (meth, methText(req)), (peer, peerText(req)), (uri, uriText(req)),
                 (error_status, toString(response.errobj.status)),
                 (error_content_type, response.errobj.contentType),
                 (error_message, response.errobj.message));
      // Error answers take their content type from the error object, which again wins over a
      // handler header of the same name. They get no cross-origin headers from this code.
      HttpTable headers = HttpTable::init({{"Content-Type", response.errobj.contentType}});
      mergeHttpHeaders(headers, response.headers);
      processStatusMetrics(route, response.errobj.status);
      return sent(request, respond(request, response.errobj.status,
                                   std::move(response.errobj.message), std::move(headers)));
    }
    case RestApiResponseKind::Redirect: {
      RAVO_DEBUG("Received redirection from handler", (status, toInt(response.status)),
                 (meth, methText(req)), (peer, peerText(req)), (uri, uriText(req)),
                 (location, response.location));
      // The final location is built before the move and may carry the request's query, while the
      // log line above shows the location as the handler gave it.
      std::string location = redirectLocation(req, response);
      processStatusMetrics(route, response.status);
      return sent(request,
                  redirect(request, response.status, std::move(location), response.headers));
    }
  }
  // Each case above returns, so this is reached only when `kind` holds a value outside those
  // cases. The 500 sent here is not recorded in the status gauge.
  return sent(request, respond(request, HttpCode::Http500));
}

}  // namespace

bool originsMatch(std::string_view origin, std::string_view allowed) {
  if (allowed.starts_with("http://") || allowed.starts_with("https://")) return origin == allowed;
  if (origin.starts_with("http://")) return origin.substr(7) == allowed;
  if (origin.starts_with("https://")) return origin.substr(8) == allowed;
  return false;
}

void mergeHttpHeaders(HttpTable& target, const HttpTable& source) {
  // `stringItems` gives one pair per value, names in table order.
  std::vector<std::string> taken;
  // `taken` holds the names this call has added itself. Without it, the second value of a repeated
  // header would find its name already in the target and be lost. If the source has X-A with 1 and
  // 2 and the target lacks X-A, both are added; if the target had X-A at the start, neither is.
  for (const auto& [name, value] : source.stringItems()) {
    bool ours = false;
    for (const auto& t : taken) ours = ours || t == name;
    if (!ours) {
      if (target.contains(name)) continue;
      taken.push_back(name);
    }
    target.add(name, value);
  }
}

std::string paramsText(const HttpTable& table) {
  std::string out = "[";
  bool first = true;
  for (const auto& [name, value] : table.stringItems()) {
    if (!first) out += ", ";
    first = false;
    out += "(" + name + ", " + value + ")";
  }
  return out + "]";
}

Future<Opt<ContentBody>, ContentBodyErrors> getContentBody(HttpRequestRef request) {
  if (!isBodyMethod(request->meth) || !hasBody(*request)) co_return Opt<ContentBody>(none());
  // An announced body of length 0 counts as no body. This test must come before the Content-Type
  // check, or an empty POST without that header would be refused.
  if (request->requestFlags.contains(HttpRequestFlags::BoundBody) && request->contentLength == 0)
    co_return Opt<ContentBody>(none());
  // Checked before any reading, so a body without a usable type is refused without waiting for its
  // bytes.
  if (request->contentTypeData.isErr())
    throw RestBadRequestError("Incorrect/missing Content-Type header");
  std::vector<uint8_t> data = co_await getBody(request);
  co_return some(ContentBody{request->contentTypeData.value(), std::move(data)});
}

HttpHandlerFuture processRestRequest(RestServerMiddlewareRef middleware, RequestFence fence,
                                     HttpProcessCallback2 next) {
  // A failed fence holds no request, so it has to be passed on before value() is called below.
  if (fence.isErr()) co_return co_await next(std::move(fence));
  // Takes its own reference, since `fence` may still be moved into `next` while the rest of this
  // coroutine needs the request.
  HttpRequestRef request = fence.value();
  auto key = SegmentedPath::init(request->meth, request->uri.path);
  if (key.isErr()) co_return co_await next(std::move(fence));
  RAVO_DEBUG("Received request", (peer, peerText(*request)), (meth, methText(*request)),
             (uri, uriText(*request)));
  Opt<RestRoute> found = getRoute(*middleware->router, key.value());
  if (found.isErr()) co_return co_await next(std::move(fence));
  // Kept as a local in the coroutine's frame, so the route stays valid across the waits below.
  const RestRoute route = found.value();
  const HttpTable pathParams = getParamsTable(route);
  const HttpTable queryParams = request->query;
  // Counts requests that found a route, including those refused later because of their body.
  // Requests handed to `next` are not counted.
  incGauge(processedRequestCount());

  Opt<ContentBody> body = none();
  // For a Raw route the body is left unread and the handler gets none, so it can read from the
  // request itself.
  if (!route.flags.contains(RestRouterFlag::Raw)) {
    auto reading = getContentBody(request);
    // Waits for the outcome without throwing, so that cancellation, failure and success can be
    // told apart below.
    co_await awaitFinished(reading);
    if (reading.cancelled()) throw CancelledError();
    if (reading.failed()) {
      // This is the kind for transport and protocol errors; only the RestBadRequestError branch
      // changes it.
      RestRequestError kind = RestRequestError::InvalidContentBody;
      const std::string error = errorMsg(reading.error());
      try {
        // The error is held as an exception pointer, and rethrowing it is how its type is found.
        // CancelledError has been dealt with above, so the three handlers cover what else
        // getContentBody declares; a new error type there needs a handler here, or it would leave
        // this coroutine.
        std::rethrow_exception(reading.error());
      } catch (const HttpTransportError&) {
        RAVO_DEBUG("Unable to receive request body", (uri, uriText(*request)),
                   (peer, peerText(*request)), (meth, methText(*request)), (error_msg, error));
      } catch (const HttpProtocolError&) {
        RAVO_DEBUG("Unable to obtain request body", (uri, uriText(*request)),
                   (peer, peerText(*request)), (meth, methText(*request)), (error_msg, error));
      } catch (const RestBadRequestError&) {
        RAVO_DEBUG("Request has incorrect content type", (uri, uriText(*request)),
                   (peer, peerText(*request)), (meth, methText(*request)), (error_msg, error));
        kind = RestRequestError::InvalidContentType;
      }
      // Stands after the try block because C++ does not allow co_await inside a catch handler; the
      // handlers only log and choose the kind.
      co_return co_await refuseBody(middleware, request, route, kind);
    }
    body = reading.value();
  }

  RAVO_DEBUG("Serving API request", (peer, peerText(*request)), (meth, methText(*request)),
             (uri, uriText(*request)), (path_params, paramsText(pathParams)),
             (query_params, paramsText(queryParams)), (content_body, bodyText(body)));
  // The clock covers the route handler alone, without reading the body before it or sending the
  // answer after it. If the handler throws, no time is recorded.
  const Moment started = now();
  RestApiResponse response = co_await route.callback(request, pathParams, queryParams, body);
  processMetrics(route, now() - started);

  // A handler may answer through the request itself. Its returned RestApiResponse is then ignored,
  // and this branch records no status.
  if (responded(*request)) {
    RAVO_DEBUG("Response was sent in request handler", (meth, methText(*request)),
               (peer, peerText(*request)), (uri, uriText(*request)),
               (path_params, paramsText(pathParams)), (query_params, paramsText(queryParams)),
               (content_body, bodyText(body)));
    // The answer the handler sent, so that the server sends nothing more.
    co_return getResponse(request);
  }
  co_return co_await answer(middleware, request, route, std::move(response));
}

RestServerMiddlewareRef makeRestServerMiddleware(Rc<RestRouter> router,
                                                 RestRequestErrorHandler errorHandler) {
  auto middleware = makeRc<RestServerMiddleware>();
  middleware->router = std::move(router);
  middleware->errorHandler = std::move(errorHandler);
  // The lambda captures nothing and receives the middleware as `self`, so the object does not hold
  // a reference to itself. The downcast is valid because the handler is installed here on an
  // object made as RestServerMiddleware; it must not be copied to a middleware of another type.
  middleware->handler = [](HttpServerMiddlewareRef self, RequestFence fence,
                           HttpProcessCallback2 next) {
    return processRestRequest(RestServerMiddlewareRef(static_cast<RestServerMiddleware*>(self.get())),
                              std::move(fence), std::move(next));
  };
  return middleware;
}

namespace {

// Calling the gauge functions here creates the gauges without waiting for a request to use them.
// For the missing, invalid and client gauges this is the only call, so they would not exist
// without it.
const DeclareAtLoad declared{[] {
  responseStatusCount();
  processedRequestCount();
  missingRequestsCount();
  invalidRequestsCount();
  prepareResponseTime();
  declareClientGauges();
}};

}  // namespace

}  // namespace ravo
