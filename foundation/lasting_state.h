// `LastingState`: a condition that a periodic pass finds again and again (the
// node offline, a request that finds no peer), written to the log when it
// begins and once when it ends, with the number of passes it lasted. A record
// per pass told a reader nothing new after the first: a lone node wrote the
// same Error once a second.
//
// Not thread-safe: it belongs to the loop of the task whose passes it counts.
#pragma once

#include <cstdint>
#include <utility>

namespace ravo {

class LastingState {
 public:
  // A pass that finds the condition: true for the first one, which writes
  // that it began.
  bool found() { return passes_++ == 0; }
  // A pass that does not find it: the passes it lasted when it has just
  // ended (to write), 0 when it did not hold.
  int64_t ended() { return std::exchange(passes_, 0); }

 private:
  int64_t passes_ = 0;
};

}  // namespace ravo
