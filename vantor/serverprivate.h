// The REST framework's request processor: the HTTP server middleware that
// carries one request to its route handler and the handler's answer back. It
// builds the request key, finds the route, reads the path and query
// parameters and, for POST, PUT, DELETE and PATCH, the body, runs the handler
// and sends its `RestApiResponse` by kind. A request it cannot route (a fence
// error, more than 64 segments, no route) goes on unchanged to the next stage;
// it never answers a missing route itself.
//
// Each request is one task of the HTTP server's `TaskSet`, on the loop of the
// thread that made the server; requests share only the router (read without
// waiting) and the framework's metrics. The middleware keeps its router
// alive; the server keeps the middleware.
#pragma once

#include <functional>
#include <string>

#include "dravent/apps/http/httpserver.h"
#include "vantor/route.h"

namespace ravo {

RAVO_ERROR_CLASS(RestError, HttpError);
// A routed request's body without a usable Content-Type.
RAVO_ERROR_CLASS(RestBadRequestError, RestError);

enum class RestRequestError : uint8_t { Invalid, NotFound, InvalidContentBody, InvalidContentType, Unexpected };
RAVO_ENUM_NAMES(RestRequestError, Invalid, NotFound, InvalidContentBody, InvalidContentType,
                Unexpected)

// Answers a routed request whose body cannot be used.
using RestRequestErrorHandler =
    std::function<RespondFuture(RestRequestError kind, HttpRequestRef request)>;

class RestServerMiddleware : public HttpServerMiddleware {
 public:
  Rc<RestRouter> router;
  RestRequestErrorHandler errorHandler;  // empty: a bare 400
};
using RestServerMiddlewareRef = Rc<RestServerMiddleware>;

RestServerMiddlewareRef makeRestServerMiddleware(Rc<RestRouter> router,
                                                 RestRequestErrorHandler errorHandler = {});

// The middleware's handler.
HttpHandlerFuture processRestRequest(RestServerMiddlewareRef middleware, RequestFence fence,
                                     HttpProcessCallback2 next);

using ContentBodyErrors =
    Raises<CancelledError, HttpProtocolError, HttpTransportError, RestBadRequestError>;
// The body of a body method when one is announced, read whole under the
// server's size limit; "Incorrect/missing Content-Type header" without a
// parsed Content-Type.
Future<Opt<ContentBody>, ContentBodyErrors> getContentBody(HttpRequestRef request);

// A scheme-less allowed origin matches an origin of either scheme whose rest
// is that text; one with a scheme only itself.
bool originsMatch(std::string_view origin, std::string_view allowed);
// Adds every name of `source` that `target` lacks, with all its values.
void mergeHttpHeaders(HttpTable& target, const HttpTable& source);

// "[(name, value), ...]" of every value, as the log lines show parameters.
std::string paramsText(const HttpTable& table);

}  // namespace ravo
