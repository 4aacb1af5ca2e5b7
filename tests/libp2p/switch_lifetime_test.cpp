// An embedding host makes and drops nodes on threads of its own. Whatever a
// switch leaves on its thread's loop when that thread ends (suspended tasks,
// sockets, timers) must be freed with the loop, or every node the host starts
// leaks descriptors and memory.
#include <dirent.h>
#include <malloc.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <thread>

#include "libp2p/switch_support.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define RAVO_SANITIZED_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define RAVO_SANITIZED_ALLOCATOR 1
#endif
#endif
#ifdef RAVO_SANITIZED_ALLOCATOR
// The sanitizer runtimes keep their own heap, which mallinfo2 does not see.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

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

// Bytes the allocator has handed out and not yet got back.
size_t heapInUse() {
#ifdef RAVO_SANITIZED_ALLOCATOR
  return __sanitizer_get_current_allocated_bytes();
#else
  struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
#endif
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
