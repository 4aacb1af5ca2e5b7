/*
 * Logs an error for a subscribe or unsubscribe notification that the observer's own class does not
 * handle.
 */
#include "ravo/node/delivery_monitor/subscriptions_observer.h"

#include "foundation/quillspire/log.h"

namespace ravo {

void SubscriptionObserver::onSubscribe(const std::string&, const std::vector<std::string>&) {
  RAVO_ERROR("onSubscribe not implemented");
}

void SubscriptionObserver::onUnsubscribe(const std::string&, const std::vector<std::string>&) {
  RAVO_ERROR("onUnsubscribe not implemented");
}

}  // namespace ravo
