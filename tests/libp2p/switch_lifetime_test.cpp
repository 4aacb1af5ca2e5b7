// An embedding host makes and drops nodes on threads of its own. Whatever a
// switch leaves on its thread's loop when that thread ends (suspended tasks,
// sockets, timers) must be freed with the loop, or every node the host starts
// leaks descriptors and memory.
#include <dirent.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <thread>

#include "libp2p/switch_support.h"
#include "libp2p/utils/heap_support.h"

namespace ravo::testing {
namespace {

size_t openDescriptors() {
  size_t n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}

enum class Ending { Stopped, Abandoned };

// Two switches on one fresh thread, connected over TCP with an echo stream
// between them; then either both are stopped, or the thread ends with them
// running and their connection open.
void runPairOnFreshThread(Ending ending) {
  std::thread node([ending] {
    SwitchOptions d, l;
    d.label = "lifetime dialer";
    l.label = "lifetime listener";
    d.tcp = l.tcp = true;
    auto dialer = testSwitch(d);
    auto listener = testSwitch(l);
    waitFor(dialer->start());
    waitFor(listener->start());
    const PeerId& id = listener->peerInfo->peerId;
    waitFor(dialer->connect(id, listener->peerInfo->listenAddrs, false));
    auto echo = waitFor(dialer->dial(id, std::string("/echo/1.0.0")));
    Bytes msg(1000, 7);
    EXPECT_EQ(waitFor(echoOver(echo, msg)), msg);
    // A stream left open, with reads waiting on both sides.
    auto idle = waitFor(dialer->dial(id, std::string("/echo/1.0.0")));
    if (ending == Ending::Stopped) {
      waitFor(dialer->stop());
      waitFor(listener->stop());
    }
  });
  node.join();
}

class SwitchLifetimeCrossThread : public ::testing::TestWithParam<Ending> {};

TEST_P(SwitchLifetimeCrossThread, HundredSwitchThreadsLeaveDescriptorsAndMemoryFlat) {
  // The first rounds fill the process's one-time caches (metric series, the
  // allocator's own arenas).
  for (int i = 0; i < 10; ++i) runPairOnFreshThread(GetParam());
  size_t fds = openDescriptors();
  size_t heap = heapInUse();
  for (int i = 0; i < 100; ++i) runPairOnFreshThread(GetParam());
  EXPECT_EQ(openDescriptors(), fds);
  // A leaked task frame or transport costs well over 64 bytes a round.
  size_t grown = heapInUse() > heap ? heapInUse() - heap : 0;
  EXPECT_LT(grown, 100 * 64) << "bytes kept after 100 rounds";
}

INSTANTIATE_TEST_SUITE_P(Endings, SwitchLifetimeCrossThread,
                         ::testing::Values(Ending::Stopped, Ending::Abandoned),
                         [](const auto& info) {
                           return std::string(info.param == Ending::Stopped ? "Stopped"
                                                                            : "Abandoned");
                         });

}  // namespace
}  // namespace ravo::testing
