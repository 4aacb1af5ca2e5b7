/*
 * Exercises a bare protocol object without a network: codecs are kept newest first, the incoming
 * stream limit starts at 10 and accepts zero, and start and stop set and clear a flag.
 */
#include "libp2p/protocols/protocol.h"

#include <gtest/gtest.h>

#include "dravent/dravent.h"

namespace ravo {
namespace {

TEST(LPProtocol, SetCodecMakesTheNewIdTheMainOne) {
  auto p = makeRc<LPProtocol>();
  p->setCodec("/a/1.0.0");
  p->setCodec("/b/1.0.0");
  EXPECT_EQ(p->codecs, (std::vector<std::string>{"/b/1.0.0", "/a/1.0.0"}));
  EXPECT_EQ(p->codec(), "/b/1.0.0");
}

TEST(LPProtocol, MaxIncomingStreams) {
  auto p = makeRc<LPProtocol>();
  EXPECT_EQ(p->maxIncomingStreams(), 10);
  p->setMaxIncomingStreams(0);
  EXPECT_EQ(p->maxIncomingStreams(), 0);
}

TEST(LPProtocol, StartAndStopSetStarted) {
  auto p = makeRc<LPProtocol>();
  EXPECT_FALSE(p->started);
  waitFor(p->start());
  // A second start must also complete and leave the flag set.
  waitFor(p->start());
  EXPECT_TRUE(p->started);
  waitFor(p->stop());
  EXPECT_FALSE(p->started);
}

TEST(LPProtocolDeathTest, CodecOfNoCodecs) {
  auto p = makeRc<LPProtocol>();
  EXPECT_DEATH((void)p->codec(), "Codecs sequence was empty!");
}

}  // namespace
}  // namespace ravo
