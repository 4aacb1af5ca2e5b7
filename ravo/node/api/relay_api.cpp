#include "ravo/node/api/relay_api.h"

#include "dravent/asyncfutures.h"
#include "foundation/quillspire/log.h"

namespace ravo {

RAVO_LOG_TOPICS("ravo node relay api");

void traceHandler(const RavoMessage& message) {
  incCounter(ravoNodeMessages(), {std::string("relay")});
  observeHistogram(ravoMessageSizeHistogram(), {},
                   static_cast<double>(message.payload.size()) / 1000.0);
}

namespace {

// Awaits one step; a failure is logged and kept when it is the first.
template <class F>
Future<void> step(F fut, const char* name, std::exception_ptr* first) {
  co_await awaitFinished(fut);
  if (fut.cancelled()) throw CancelledError();
  if (fut.failed()) {
    RAVO_ERROR("relay message step failed", (step, std::string(name)),
               (error, errorMsg(fut.error())));
    if (!*first) *first = fut.error();
  }
}

Future<void> runSteps(RavoNode* node, std::shared_ptr<RavoRelayHandler> app, PubsubTopic topic,
                      RavoMessage message) {
  std::exception_ptr first;
  if (auto filter = node->ravoFilter) {
    auto pushed = step(filter->handleMessage(topic, message), "filter", &first);
    co_await pushed;
  }
  // Each archive gets every message: the legacy one feeding alone would leave
  // the current store without anything new.
  if (auto legacy = node->ravoLegacyArchive) {
    auto stored = step(legacy->handleMessage(topic, message), "legacy archive", &first);
    co_await stored;
  }
  if (auto archive = node->ravoArchive) {
    auto stored = step(archive->handleMessage(topic, message), "archive", &first);
    co_await stored;
  }
  if (auto sync = node->ravoStoreReconciliation) {
    try {
      sync->messageIngress(topic, message);
    } catch (const CatchableError& e) {
      RAVO_ERROR("relay message step failed", (step, "sync"), (error, std::string(e.what())));
      if (!first) first = std::current_exception();
    }
  }
  auto handled = step((*app)(topic, std::move(message)), "application", &first);
  co_await handled;
  if (first) std::rethrow_exception(first);
}

}  // namespace

RavoRelayHandler makeTopicHandler(RavoNode& node, RavoRelayHandler appHandler) {
  RavoNode* self = &node;
  auto app = std::make_shared<RavoRelayHandler>(std::move(appHandler));
  return [self, app](PubsubTopic topic, RavoMessage message) -> Future<void> {
    traceHandler(message);
    // Nothing else mounted: the application's future is the handler's.
    if (!self->ravoFilter && !self->ravoLegacyArchive && !self->ravoArchive &&
        !self->ravoStoreReconciliation)
      return (*app)(std::move(topic), std::move(message));
    return runSteps(self, app, std::move(topic), std::move(message));
  };
}

}  // namespace ravo
