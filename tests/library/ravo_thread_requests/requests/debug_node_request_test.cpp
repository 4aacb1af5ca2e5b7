#include "library/ravo_thread_requests/requests/debug_node_request.h"

#include <gtest/gtest.h>

#include "dravent/asyncfutures.h"

namespace ravo::library {
namespace {

// The watchdog's probe answers whatever the node's state; every question about
// the node needs one.
TEST(DebugNodeRequest, ProbeAnswersWithoutANodeAndQuestionsNeedOne) {
  struct Case {
    DebugNodeOp op;
    bool ok;
    std::string text;
  } cases[] = {
      {DebugNodeOp::CHECK_RAVO_NOT_BLOCKED, true, "ravo thread is not blocked"},
      {DebugNodeOp::RETRIEVE_LISTENING_ADDRESSES, false, "node is not initialized"},
      {DebugNodeOp::RETRIEVE_MY_ENR, false, "node is not initialized"},
      {DebugNodeOp::RETRIEVE_MY_PEER_ID, false, "node is not initialized"},
      {DebugNodeOp::RETRIEVE_METRICS, false, "node is not initialized"},
      {DebugNodeOp::RETRIEVE_ONLINE_STATE, false, "node is not initialized"},
  };
  NodeSlot empty;
  for (const auto& c : cases) {
    DebugNodeRequest req;
    req.operation = c.op;
    auto answer = waitFor(process(req, empty));
    ASSERT_EQ(answer.isOk(), c.ok) << static_cast<int>(c.op);
    EXPECT_EQ(c.ok ? answer.value() : answer.error(), c.text);
  }
}

}  // namespace
}  // namespace ravo::library
