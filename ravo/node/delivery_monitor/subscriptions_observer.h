// `SubscriptionObserver`: told by the filter client of every subscribe and
// unsubscribe that a service accepted, with the pubsub topic and the content
// topics that were sent. The receive monitor overrides both calls; the base
// ones only report that nobody did.
//
// Belongs to the node's loop; the client keeps its observers by reference count.
#pragma once

#include <string>
#include <vector>

#include "foundation/rc.h"

namespace ravo {

class SubscriptionObserver : public RcObject {
 public:
  virtual void onSubscribe(const std::string& pubsubTopic,
                           const std::vector<std::string>& contentTopics);
  virtual void onUnsubscribe(const std::string& pubsubTopic,
                             const std::vector<std::string>& contentTopics);
};

}  // namespace ravo
