// The peer-manager tests' node: a switch of ours with a peer manager over it,
// clocks the test moves by hand, and a log capture with a search by message.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/quillspire/log_test_support.h"
#include "libp2p/switch_support.h"
#include "ravo/node/peer_manager/peer_manager.h"
#include "ravo/node/peer_manager/pm_support.h"

namespace ravo::testing {

// The JSON records whose message is `msg`.
inline std::vector<std::string> records(const LogCapture& capture, std::string_view msg) {
  std::vector<std::string> out;
  std::string key = "\"msg\":\"" + std::string(msg) + "\"";
  for (const auto& line : capture.json())
    if (line.find(key) != std::string::npos) out.push_back(line);
  return out;
}

struct TestClocks {
  UnixSeconds wall{1700000000};
};

inline PeerManagerParams testParams(TestClocks* clocks, std::string_view rngLabel = "pm") {
  PeerManagerParams p;
  p.wallClock = [clocks] { return clocks->wall; };
  p.rng = testRng(rngLabel);
  return p;
}

// A node: a switch (not started unless asked) and its peer manager.
class PeerManagerTest : public SwitchTest {
 protected:
  TestClocks clocks;
  Rc<Switch> sw;
  Rc<PeerManager> pm;
  std::vector<Rc<Switch>> others;

  using Tweak = std::function<void(PeerManagerParams&)>;
  void makeNode(SwitchOptions o = {}, const Tweak& tweak = {}, bool start = false) {
    if (o.label.empty()) o.label = "node";
    sw = testSwitch(o);
    auto params = testParams(&clocks);
    if (tweak) tweak(params);
    auto made = PeerManager::init(sw, params);
    ASSERT_TRUE(made.isOk()) << made.error();
    pm = made.value();
    if (start) waitFor(sw->start());
  }
  Rc<Switch> other(SwitchOptions o, bool start = true) {
    auto s = testSwitch(o);
    if (start) waitFor(s->start());
    others.push_back(s);
    return s;
  }
  void TearDown() override {
    if (pm) {
      waitFor(pm->close());
      EXPECT_EQ(pm->runningTasks(), 0u);
    }
    for (auto& s : others) waitFor(s->stop());
    if (sw) waitFor(sw->stop());
    steps(5);
    SwitchTest::TearDown();
  }
  PeerStore& store() { return *sw->peerStore; }
};

}  // namespace ravo::testing
