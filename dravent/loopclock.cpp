#include "dravent/loopclock.h"

namespace ravo {

LoopClock realLoopClock() {
  return LoopClock{[] { return now(); }, [](Duration d) { return sleepAsync(d); }};
}

}  // namespace ravo
