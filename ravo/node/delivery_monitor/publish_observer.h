// `PublishObserver`: told by the relay and by both lightpush clients of every
// message the node published successfully, with the pubsub topic and the
// message as it went out (its time stamp filled in). The send monitor
// overrides the call; the base one only reports that nobody did.
//
// Belongs to the node's loop. Subjects keep their observers by reference count
// and call them synchronously, after success only; an observer returns at once.
#pragma once

#include "foundation/rc.h"
#include "ravo/ravo_core/message/codec.h"

namespace ravo {

class PublishObserver : public RcObject {
 public:
  virtual void onMessagePublished(const PubsubTopic& pubsubTopic, const RavoMessage& msg);
};

}  // namespace ravo
