// Size estimates, short forms and subscription RPCs of the pub/sub records.
#include "libp2p/protocols/pubsub/rpc/messages.h"

#include <gtest/gtest.h>

#include "foundation/quillspire/log.h"
#include "foundation/quillspire/log_test_support.h"
#include "libp2p/key_test_support.h"

namespace ravo {
namespace {

// Checks the helpers around the pub/sub records: byteSize, shortLog, the trace output of a message
// and withSubs. The records are filled by hand with contents of known length, so each expected
// size or text can be worked out from the lines above it. The logging test goes through the same
// shortening that the short-form test checks directly.
RAVO_LOG_TOPICS("pubsub");

TEST(PubSubMessages, ByteSizesCountContentsOnly) {
  Message m;
  m.fromPeer.data = Bytes(38, 1);
  m.data = Bytes(5, 2);
  m.seqno = Bytes(8, 3);
  m.topic = "123456789";
  // 38 + 5 + 8 + 9 = 60: sender, data, sequence number and topic. Field keys and length prefixes
  // add nothing.
  EXPECT_EQ(byteSize(m), 60);
  EXPECT_EQ(byteSize(std::vector<Message>{m, m}), 120);
  ControlIHave ihave{"abc", {Bytes(20, 1), Bytes(20, 2)}};
  // The topic's 3 bytes and two ids of 20 make 43; the default record in the next list adds 0.
  EXPECT_EQ(byteSize(ihave), 43);
  EXPECT_EQ(byteSize(std::vector<ControlIHave>{ihave, ControlIHave{}}), 43);
  EXPECT_EQ(byteSize(std::vector<ControlIWant>{}), 0);
  EXPECT_EQ(byteSize(ControlIWant{{Bytes(7, 0)}}), 7);
}

TEST(PubSubMessages, ShortForms) {
  Message m;
  m.data = Bytes(12, 0xab);
  m.topic = "a-topic-longer-than-twelve";
  // Twelve bytes, 24 hex digits, are still shown whole. The thirteenth byte switches to the first
  // six and last six bytes with dots between.
  EXPECT_EQ(shortLog(m).data, "abababababababababababab");
  m.data.push_back(0xcd);
  EXPECT_EQ(shortLog(m).data, "abababababab...abababababcd");
  EXPECT_EQ(shortLog(m).topic, m.topic);  // a message's topic is shown whole
  // Text is cut the same way but by characters: six from each end.
  EXPECT_EQ(shortLog(ControlGraft{m.topic}).topic, "a-topi...twelve");
  EXPECT_EQ(shortLog(ControlPrune{m.topic, {}, 9}).topic, "a-topi...twelve");

  RPCMsg rpc;
  auto noControl = shortLog(rpc);
  // An RPC without control still gives a short form with lists that can be read, all of them
  // empty.
  EXPECT_TRUE(noControl.control.ihave.empty() && noControl.control.iwant.empty() &&
              noControl.control.graft.empty() && noControl.control.prune.empty());
  rpc.control = ControlMessage{{{"t", {Bytes{1}}}}, {}, {}, {}, {{{Bytes{2}}}}};
  auto withControl = shortLog(rpc);
  ASSERT_EQ(withControl.control.ihave.size(), 1u);
  EXPECT_EQ(withControl.control.ihave[0].messageIDs, std::vector<std::string>{"01"});
  EXPECT_TRUE(withControl.control.iwant.empty());  // IDONTWANT entries are not shown
}

TEST(PubSubMessages, RecordsLogTheirShortForms) {
  testing::LogCapture capture;
  setLogLevel(LogLevel::TRACE);
  Message m;
  // Thirteen bytes is the shortest data that gets cut, so the dots in the line prove that the
  // short form was logged.
  m.data = Bytes(13, 0x11);
  m.topic = "t";
  RAVO_TRACE("a message", (msg, m));
  auto lines = capture.text();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("data: 111111111111...111111111111"), std::string::npos) << lines[0];
}

TEST(PubSubMessages, WithSubsKeepsTheOrder) {
  RPCMsg rpc = withSubs({"a", "b"}, false);
  // The flag given to withSubs is copied into each entry; false marks an unsubscribe.
  EXPECT_EQ(rpc.subscriptions, (std::vector<SubOpts>{{false, "a"}, {false, "b"}}));
  EXPECT_TRUE(rpc.messages.empty());
  EXPECT_FALSE(rpc.control.has_value());
  EXPECT_TRUE(rpc.ping.empty() && rpc.pong.empty());
}

}  // namespace
}  // namespace ravo
