#include "dravent/heartbeat.h"

#include "foundation/quillspire/log.h"

namespace ravo {

Duration HeartbeatSchedule::next(Moment now) {
  // The records are the caller's: the logging statements take their topics
  // from the name `ravoLogTopics`.
  const TopicList& ravoLogTopics = topics_;
  due_ += interval_;
  if (due_ < now) {
    const Duration delay = now - due_;
    if (delay > interval_)
      RAVO_INFO("Missed multiple heartbeats", (heartbeat, name_), (delay, toString(delay)),
                (hinterval, toString(interval_)));
    else
      RAVO_DEBUG("Missed heartbeat", (heartbeat, name_), (delay, toString(delay)),
                 (hinterval, toString(interval_)));
    due_ = now + interval_;
  }
  return due_ - now;
}

}  // namespace ravo
