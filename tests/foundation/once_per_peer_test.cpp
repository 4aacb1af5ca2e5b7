// A refusal that goes on is logged once per window per peer; a peer pushed
// out of the bounded table is logged again when it comes back.
#include "foundation/once_per_peer.h"

#include <gtest/gtest.h>

namespace ravo {
namespace {

using Clock = OncePerPeerInWindow::Clock;
using std::chrono::seconds;

TEST(OncePerPeerInWindow, OneRecordPerPeerAndWindow) {
  OncePerPeerInWindow once(seconds(10), 2);
  const Clock::time_point t0{};
  struct Step {
    const char* peer;
    Clock::duration at;
    bool logged;
  };
  const Step steps[] = {
      {"a", seconds(0), true},    // the first refusal
      {"a", seconds(1), false},   // within the window
      {"b", seconds(2), true},    // another peer, its own window
      {"a", seconds(9), false},   // still within a's window
      {"a", seconds(10), true},   // a window after the logged one
      {"b", seconds(11), false},  // b's window is its own
      {"a", seconds(12), false},  // counted from the last logged, not the first
      {"b", seconds(12), true},   // b's window has passed
      {"c", seconds(13), true},   // a third peer pushes a, the least recent, out
      {"a", seconds(14), true},   // forgotten: logged again within its window
  };
  for (const Step& s : steps)
    EXPECT_EQ(once.first(s.peer, t0 + s.at), s.logged)
        << s.peer << " at " << std::chrono::duration_cast<seconds>(s.at).count() << " s";
}

}  // namespace
}  // namespace ravo
