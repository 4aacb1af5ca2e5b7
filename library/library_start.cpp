/*
 * Creates a node for a host and delivers texts to its callback. Creation makes the context first,
 * then sends it a create request carrying the configuration and the event handlers tied to that
 * context. A returned pointer therefore means only that the request was sent.
 */
#include "library/library_start.h"

#include <cstdio>
#include <mutex>

#include "library/events/json_events.h"
#include "library/ravo_thread_requests/requests/node_lifecycle_request.h"

namespace ravo::library {

namespace {
std::once_flag started;
}  // namespace

void initializeLibrary() {
  // Every module's process-wide state is set up by its static initialisers
  // when the library is loaded; the library's own start has nothing to add.
  std::call_once(started, [] {});
}

void reply(ResultCallback callback, void* userData, int code, std::string_view text) {
  // The copy supplies the terminating zero that a string_view may lack. The size passed on
  // excludes it, and the pointer is valid only during the callback.
  std::string t(text);
  callback(code, t.c_str(), t.size(), userData);
}

RavoContext* newNode(const char* configJson, ContextOptions options, ResultCallback callback,
                     void* userData) {
  initializeLibrary();
  if (callback == nullptr) {
    // With no callback to tell, standard output is the only place left for the message.
    std::fputs("error: missing callback in ravo_new\n", stdout);
    std::fflush(stdout);
    return nullptr;
  }
  auto ctx = RavoContext::create(std::move(options));
  if (ctx.isErr()) {
    reply(callback, userData, RESULT_ERROR, "Error in createRavoContext: " + ctx.error());
    return nullptr;
  }
  auto req = std::make_unique<NodeLifecycleRequest>();
  req->operation = NodeLifecycleOp::CREATE_NODE;
  req->configJson = cText(configJson);
  auto callbacks = makeRc<AppCallbacks>();
  callbacks->relayHandler = onReceivedMessage(*ctx.value());
  callbacks->topicHealthChangeHandler = onTopicHealthChange(*ctx.value());
  callbacks->connectionChangeHandler = onConnectionChange(*ctx.value());
  req->appCallbacks = std::move(callbacks);
  auto sent = ctx.value()->sendRequest(RequestType::LIFECYCLE, std::move(req), callback, userData);
  // The context is destroyed before the error is told, since the caller gets null and could not
  // release it.
  if (sent.isErr()) {
    (void)RavoContext::destroy(ctx.value());
    reply(callback, userData, RESULT_ERROR, "libravo error: " + sent.error());
    return nullptr;
  }
  return ctx.value();
}

}  // namespace ravo::library
