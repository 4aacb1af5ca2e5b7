// `HeartbeatSchedule`: the rhythm of a loop that runs once per interval (a
// router's heartbeat, a cache refresh, a periodic report). Runs stay in phase
// while they end in time; a run that ends after its successor was due does not
// make the missed runs up in a burst: the phase restarts from the moment it
// noticed, one interval later. The lateness is logged as "Missed heartbeat"
// (debug), or "Missed multiple heartbeats" (info) when it exceeds a whole
// interval, with the loop's name, the delay and the interval, under the log
// topics of the module that runs the loop.
//
// A plain value kept by the loop that uses it. It reads no clock: the loop
// passes the readings of its own, real or a test's.
#pragma once

#include <string>
#include <string_view>

#include "dravent/timer.h"
#include "foundation/quillspire/topics.h"

namespace ravo {

class HeartbeatSchedule {
 public:
  // `topics` are the caller's (its `ravoLogTopics`); without them the records
  // carry none.
  HeartbeatSchedule(std::string_view name, Duration interval, const TopicList& topics = {})
      : name_(name), interval_(interval), topics_(topics) {}

  // The first run is due at `now`.
  void start(Moment now) { due_ = now; }
  // After a run, with the clock read at its end: how long to sleep before the
  // next run, logging a lateness.
  Duration next(Moment now);
  // When the next run is due.
  Moment due() const { return due_; }

 private:
  std::string name_;
  Duration interval_;
  TopicList topics_;
  Moment due_;
};

}  // namespace ravo
