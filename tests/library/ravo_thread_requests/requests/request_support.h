// The request kinds' tests: a node of the node tests (a real switch and peer
// manager on its own 127.0.0.N, recording fakes behind its ports) held by an
// application object in a worker's node slot, and small scriptable clients
// for the ports a test replaces (a silent one holds its call until cancelled).
#pragma once

#include <gtest/gtest.h>

#include "library/ravo_context.h"
#include "ravo/node/node_fixture.h"
#include "ravo/node/peer_manager/pm_support.h"

namespace ravo::library::testing {

using namespace ravo::testing;

// `text` is `wanted`, or starts with it when `wanted` ends with "...".
inline void expectText(const std::string& text, const std::string& wanted) {
  if (wanted.ends_with("..."))
    EXPECT_TRUE(text.starts_with(wanted.substr(0, wanted.size() - 3))) << text;
  else
    EXPECT_EQ(text, wanted);
}

// Waits until cancelled; what a silent service peer makes a client do.
inline Future<void> silence() {
  co_await sleepAsync(seconds(3600));
}

// Waits until cancelled, then ends normally: what a client does that turns its
// cancelled dial or read into a failure of its own, so that its caller sees an
// answer rather than the cancellation.
inline Future<void> silenceGivingWay() {
  auto waiting = silence();
  co_await awaitFinished(waiting);
}

class RequestTest : public NodeTest {
 protected:
  NodeSlot slot;

  // The slot of a new node on `ip`.
  TestNode& slotNode(const std::string& ip = "127.0.0.1") {
    TestNode& t = makeNode("slot node", ip);
    slot.ravo = makeRc<Ravo>();
    slot.ravo->node = t.node;
    return t;
  }
  void TearDown() override {
    slot = NodeSlot{};
    NodeTest::TearDown();
  }
};

}  // namespace ravo::library::testing
