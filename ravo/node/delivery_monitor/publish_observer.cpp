/*
 * Logs an error when a publish notification reaches an observer class without its own override.
 */
#include "ravo/node/delivery_monitor/publish_observer.h"

#include "foundation/quillspire/log.h"

namespace ravo {

void PublishObserver::onMessagePublished(const PubsubTopic&, const RavoMessage&) {
  RAVO_ERROR("onMessagePublished not implemented");
}

}  // namespace ravo
