/*
 * Checks how a text of peer addresses is cut into pieces, and that peer management requests on an
 * empty node slot come back as errors.
 */
#include "library/ravo_thread_requests/requests/peer_manager_request.h"

#include <gtest/gtest.h>

#include "dravent/asyncfutures.h"

namespace ravo::library {
namespace {

// Pieces end at commas only, so "a b" stays whole; whitespace around a piece, even \v and \f, is
// trimmed, and empty pieces are dropped: "a,,b," gives a and b.
TEST(PeerManagerRequest, ConnectListPieces) {
  struct Case {
    std::string list;
    std::vector<std::string> pieces;
  } cases[] = {
      {"", {}},
      {" \t\n", {}},
      {"/ip4/1.2.3.4/tcp/1/p2p/x", {"/ip4/1.2.3.4/tcp/1/p2p/x"}},
      {" a ,\tb\r\n,\v\fc ", {"a", "b", "c"}},
      {"a,,b,", {"a", "b"}},
      {"a b, c", {"a b", "c"}},
  };
  for (const auto& c : cases) EXPECT_EQ(connectPieces(c.list), c.pieces) << c.list;
}

TEST(PeerManagerRequest, NeedsANode) {
  NodeSlot empty;
  for (auto op : {PeerManagementOp::CONNECT_TO, PeerManagementOp::GET_ALL_PEER_IDS,
                  PeerManagementOp::DIAL_PEER, PeerManagementOp::GET_CONNECTED_PEERS}) {
    PeerManagementRequest req;
    req.operation = op;
    auto answer = waitFor(process(req, empty));
    ASSERT_TRUE(answer.isErr());
    EXPECT_EQ(answer.error(), "node is not initialized");
  }
}

}  // namespace
}  // namespace ravo::library
