/*
 * Answers with the node's info as JSON and the build's version as text, each under two paths. The
 * handlers have nothing to wait for, so they build the response at once and wrap it in a completed
 * future. The info is read from the node on each request and so shows the state of that moment.
 */
#include "ravo/ravo_api/rest/debug/handlers.h"

#include "foundation/quillspire/log.h"
#include "ravo/ravo_api/rest/responses.h"
#include "ravo_version.h"

namespace ravo {

RAVO_LOG_TOPICS("ravo node rest debug_api");

DebugRavoInfo toDebugRavoInfo(const RavoInfo& info) {
  DebugRavoInfo debug{info.listenAddresses, info.enrUri, std::nullopt};
  // A key that could not be had is no error for the request: the member stays empty.
  if (info.mixPubKey.isOk()) debug.mixPubKey = info.mixPubKey.value();
  return debug;
}

namespace {

// Gives a response that is ready at once the future type that the handlers return.
Future<RestApiResponse> answered(RestApiResponse r) {
  return Future<RestApiResponse>::completedWith(std::move(r));
}

}  // namespace

void installDebugInfoV1Handler(RestRouter& router, Rc<RavoNode> node) {
  auto body = [node](HttpRequestRef, HttpTable, HttpTable, Opt<ContentBody>) {
    auto json = rest::jsonResponse(toDebugRavoInfo(info(*node)), HttpCode::Http200);
    if (json.isErr()) {
      RAVO_DEBUG("An error occurred while building the json respose", (error, json.error()));
      return answered(rest::internalServerError(""));
    }
    return answered(std::move(json.value()));
  };
  addRoute(router, HttpMethod::MethodGet, "/debug/v1/info", {}, {}, body);
  addRoute(router, HttpMethod::MethodGet, "/info", {}, {}, body);
}

void installDebugVersionV1Handler(RestRouter& router) {
  auto body = [](HttpRequestRef, HttpTable, HttpTable, Opt<ContentBody>) {
    return answered(rest::textResponse(std::string(ravoGitVersion), HttpCode::Http200));
  };
  addRoute(router, HttpMethod::MethodGet, "/debug/v1/version", {}, {}, body);
  addRoute(router, HttpMethod::MethodGet, "/version", {}, {}, body);
}

void installDebugApiHandlers(RestRouter& router, Rc<RavoNode> node) {
  installDebugInfoV1Handler(router, std::move(node));
  installDebugVersionV1Handler(router);
}

}  // namespace ravo
