/*
 * Builds Sphinx packets from seeded keys, addresses and draws, then peels them node by node as the
 * mix nodes would. The usual path is wrap, then throughIntermediates for nodes 0 and 1, then peel
 * at node 2, where the packet ends as an exit or a reply. Each node has its own tag store, and
 * peeling a packet that passes the MAC changes it, so the same packet at the same node is a
 * duplicate the second time. The tests also cover tampering, low-order points, reply blocks, other
 * path lengths and failures while building.
 */
#include "mix/sphinx.h"

#include <gtest/gtest.h>

#include <memory>

#include "mix_test_support.h"

namespace ravo::mix {
namespace {

// The members are initialized in the order declared, and keys, hops, destination and message all
// draw from rng. Moving one changes the values of those after it. The draws for packet building
// come from a second generator and are not affected.
class MixSphinx : public ::testing::Test {
 protected:
  HmacDrbgRef rng = testing::testRng("sphinx");
  SphinxRandom random = testing::seededRandom(testing::testRng("sphinx draws"));
  testing::KeyPairs keys = testing::keyPairs(3, *rng);
  std::vector<Hop> hops{testing::hopOf(testing::tcpAddr(5001, testing::secpPeerId(*rng))),
                        testing::hopOf(testing::tcpAddr(5002, testing::secpPeerId(*rng))),
                        testing::hopOf(testing::tcpAddr(5003, testing::secpPeerId(*rng)))};
  Hop destination = testing::hopOf(testing::tcpAddr(6000, testing::secpPeerId(*rng)));
  // One delay per hop. 300 is 0x012C, so it needs both bytes of the delay field.
  std::vector<uint16_t> delays{7, 300, 0};
  Message message = Message::init(testing::randomBytes(*rng, messageSize));
  std::vector<std::unique_ptr<TagManager>> tags = freshTags();

  static std::vector<std::unique_ptr<TagManager>> freshTags() {
    std::vector<std::unique_ptr<TagManager>> t;
    for (int i = 0; i < 3; ++i) t.push_back(std::make_unique<TagManager>(1024));
    return t;
  }

  // Cuts the delays and hops to the number of keys, so a shorter key span gives a shorter path. A
  // gtest ASSERT cannot be used in a function that returns a value, hence the EXPECT and the empty
  // result on failure.
  Bytes wrap(std::span<const FieldElement> pub, const Hop& dest) {
    auto r = wrapInSphinxPacket(message, pub, std::span(delays).first(pub.size()),
                                std::span(hops).first(pub.size()), dest, random);
    EXPECT_TRUE(r.isOk()) << r.error();
    return r.isOk() ? r.value() : Bytes{};
  }
  // Runs one node's step with its private key and its own tag store. The input has to be a full
  // 4608-byte packet, as the deserialized value is used without a check.
  Result<ProcessedSphinxPacket, std::string> peel(ByteView bytes, size_t node) {
    return processSphinxPacket(SphinxPacket::deserialize(bytes).value(), keys.priv[node], *tags[node]);
  }
  // Every hop but the last: checks the next hop and delay, returns the packet of the last.
  Bytes throughIntermediates(Bytes packet) {
    // Node 0 must name hops[1] with delay 7, node 1 must name hops[2] with delay 300. The packet
    // size stays the same at each step, so the output can be fed straight to the next node.
    for (size_t i = 0; i < 2; ++i) {
      auto p = peel(packet, i);
      EXPECT_TRUE(p.isOk()) << p.error();
      EXPECT_EQ(p.value().status, ProcessingStatus::Intermediate);
      EXPECT_EQ(p.value().nextHop, hops[i + 1]);
      EXPECT_EQ(p.value().delayMs, delays[i]);
      EXPECT_EQ(p.value().serializedSphinxPacket.size(), packetSize);
      packet = p.value().serializedSphinxPacket;
    }
    return packet;
  }
};

TEST_F(MixSphinx, ForwardPacketReachesTheExit) {
  Bytes packet = wrap(keys.pub, destination);
  ASSERT_EQ(packet.size(), packetSize);
  // The helper takes its packet by value, so packet still holds the bytes first sent and can be
  // replayed below.
  auto exit = peel(throughIntermediates(packet), 2).value();
  EXPECT_EQ(exit.status, ProcessingStatus::Exit);
  EXPECT_EQ(exit.destination, destination);
  EXPECT_EQ(exit.messageChunk, message.content);
  // Replayed at the first hop.
  EXPECT_EQ(peel(packet, 0).value().status, ProcessingStatus::Duplicate);
}

TEST_F(MixSphinx, EmptyDestinationIsAnExitWithoutOne) {
  // A default Hop as destination does not turn the packet into a reply or an error; the caller has
  // to test isEmpty itself.
  auto exit = peel(throughIntermediates(wrap(keys.pub, Hop{})), 2).value();
  EXPECT_EQ(exit.status, ProcessingStatus::Exit);
  EXPECT_TRUE(exit.destination.isEmpty());
}

// A failed MAC is a normal result with a status, not an error, and it must leave the tag store as
// it was.
TEST_F(MixSphinx, WrongKeyOrTamperedHeaderIsInvalidMacAndLeavesNoTag) {
  Bytes packet = wrap(keys.pub, destination);
  EXPECT_EQ(peel(packet, 1).value().status, ProcessingStatus::InvalidMAC);
  EXPECT_EQ(tags[1]->size(), 0u);
  // One flipped bit in each header field: byte 3 lies in alpha, byte 132 in beta, and byte 623 is
  // the last of gamma.
  for (size_t bit : {size_t(3 * 8), (alphaSize + 100) * 8 + 5, (alphaSize + betaSize + 15) * 8 + 7}) {
    Bytes bad = packet;
    bad[bit / 8] ^= uint8_t(1 << (bit % 8));
    auto r = peel(bad, 0);
    ASSERT_TRUE(r.isOk()) << r.error();
    EXPECT_EQ(r.value().status, ProcessingStatus::InvalidMAC) << bit;
  }
  // The beta and gamma flips keep the real alpha. A tag stored for them could make the genuine
  // packet look like a replay.
  EXPECT_EQ(tags[0]->size(), 0u);
  // The intact packet still passes.
  EXPECT_EQ(peel(packet, 0).value().status, ProcessingStatus::Intermediate);
}

// The header MAC does not cover the payload, so both damaged packets pass the intermediate nodes
// and differ only at the exit.
TEST_F(MixSphinx, TamperedPayload) {
  Bytes packet = wrap(keys.pub, destination);
  Bytes front = packet, back = packet;
  // Payload byte 3 lies within the 16 leading zeros, so the exit notices the change.
  front[headerSize + 3] ^= 1;
  // The last byte belongs to the message itself. The zeros stay intact, and the exit hands out
  // altered content without an error.
  back[packetSize - 1] ^= 1;
  Bytes frontLast = throughIntermediates(front);
  auto frontExit = peel(frontLast, 2);
  ASSERT_TRUE(frontExit.isErr());
  EXPECT_EQ(frontExit.error(), "delta_prime should be all zeros");
  // Its tag was recorded after the MAC passed.
  EXPECT_EQ(peel(frontLast, 2).value().status, ProcessingStatus::Duplicate);
  // Both copies share one header, so with the used stores the second would be a duplicate at node
  // 0.
  tags = freshTags();
  auto backExit = peel(throughIntermediates(back), 2).value();
  EXPECT_EQ(backExit.status, ProcessingStatus::Exit);
  EXPECT_NE(backExit.messageChunk, message.content);
}

TEST_F(MixSphinx, LowOrderAlphaIsRefusedWithoutATag) {
  Bytes packet = wrap(keys.pub, destination);
  // u = 0 and u = 1 are of small order: every product with them is zero.
  for (uint8_t u : {0, 1}) {
    Bytes bad = packet;
    std::fill(bad.begin(), bad.begin() + alphaSize, 0);
    // Alpha is little-endian, so the first byte alone sets u to 0 or 1.
    bad[0] = u;
    auto r = peel(bad, 0);
    ASSERT_TRUE(r.isErr());
    // The altered alpha would also break the MAC, but the error names the shared secret, so that
    // check comes first.
    EXPECT_EQ(r.error(), "Invalid shared secret");
  }
  EXPECT_EQ(tags[0]->size(), 0u);
  std::vector<FieldElement> lowOrder = keys.pub;
  // The sender makes the same check: one low-order key in the middle of the path stops the build.
  lowOrder[1] = FieldElement{1};
  EXPECT_EQ(wrapInSphinxPacket(message, lowOrder, delays, hops, destination, random).error(),
            "Error in alpha generation: Invalid shared secret");
}

// The receiver builds the block and keeps its secrets. The replying side needs just the header and
// the key, and each node adds a layer to the payload that processReply removes at the end.
TEST_F(MixSphinx, SurbRoundTrip) {
  SURBIdentifier id;
  id.fill(0x42);
  auto surb = createSURB(keys.pub, delays, hops, id, random);
  ASSERT_TRUE(surb.isOk()) << surb.error();
  EXPECT_EQ(surb.value().hop, hops[0]);
  auto packet = useSURB(surb.value().header, surb.value().key, message);
  ASSERT_TRUE(packet.isOk()) << packet.error();
  auto reply = peel(throughIntermediates(packet.value()), 2).value();
  EXPECT_EQ(reply.status, ProcessingStatus::Reply);
  EXPECT_EQ(reply.id, id);
  auto content = processReply(surb.value().key, surb.value().secret.value(), reply.delta_prime);
  EXPECT_EQ(content.value(), message.content);
  // Another key does not open it.
  Key16 other = surb.value().key;
  other[0] ^= 1;
  // A wrong key gives no error, just different bytes, so success here does not prove that the
  // reply was opened correctly.
  EXPECT_NE(processReply(other, surb.value().secret.value(), reply.delta_prime).value(), message.content);
}

TEST_F(MixSphinx, LastHopBlockOfNeitherKind) {
  // A block with a destination and an identifier is neither an exit nor a reply.
  SURBIdentifier id;
  id.fill(1);
  // Assembled from the single steps because wrapInSphinxPacket takes no identifier and createSURB
  // takes no destination. The first part of the result is the alpha for the header, the second
  // holds the shared secrets that the later steps need.
  auto alpha = computeAlpha(keys.pub, random).value();
  auto bg = computeBetaGamma(alpha.second, hops, delays, destination, id).value();
  auto delta = computeDelta(alpha.second, message).value();
  auto packet = serialize(SphinxPacket::init(Header::init(alpha.first, bg.first, bg.second), delta)).value();
  auto r = peel(throughIntermediates(packet), 2);
  ASSERT_TRUE(r.isErr());
  EXPECT_EQ(r.error(), "invalid last-hop block");
}

// Of the lengths tried in these tests, only three hops work from end to end. Four and two build
// and pass the first node, then fail the MAC at the second, while one hop fails at serialization
// because its beta has the wrong size.
TEST_F(MixSphinx, PathLengthsOtherThanThree) {
  auto rng4 = testing::testRng("four");
  auto four = testing::keyPairs(4, *rng4);
  std::vector<Hop> hops4 = hops;
  hops4.push_back(destination);
  std::vector<uint16_t> delays4{1, 2, 3, 0};
  auto packet4 = wrapInSphinxPacket(message, four.pub, delays4, hops4, destination, random);
  ASSERT_TRUE(packet4.isOk()) << packet4.error();
  TagManager t0, t1;
  auto first = processSphinxPacket(SphinxPacket::deserialize(packet4.value()).value(), four.priv[0], t0).value();
  ASSERT_EQ(first.status, ProcessingStatus::Intermediate);
  auto second = processSphinxPacket(SphinxPacket::deserialize(first.serializedSphinxPacket).value(),
                                    four.priv[1], t1);
  EXPECT_EQ(second.value().status, ProcessingStatus::InvalidMAC);

  Bytes two = wrap(std::span(keys.pub).first(2), destination);
  auto hop0 = peel(two, 0).value();
  ASSERT_EQ(hop0.status, ProcessingStatus::Intermediate);
  EXPECT_EQ(peel(hop0.serializedSphinxPacket, 1).value().status, ProcessingStatus::InvalidMAC);

  auto one = wrapInSphinxPacket(message, std::span(keys.pub).first(1), std::span(delays).first(1),
                                std::span(hops).first(1), destination, random);
  EXPECT_EQ(one.error(),
            "Sphinx packet serialization error: Serialize sphinx packet header error: "
            "Beta must be exactly 576 bytes");
}

// The prefix of an error names the step that failed. A message of the wrong size is reported from
// delta generation, not up front.
TEST_F(MixSphinx, BuildErrors) {
  EXPECT_EQ(wrapInSphinxPacket(message, {}, {}, {}, destination, random).error(),
            "Error in alpha generation: No public keys provided");
  // An all-zero identifier counts as not set; forward packets pass it to computeBetaGamma for that
  // reason.
  EXPECT_EQ(createSURB(keys.pub, delays, hops, SURBIdentifier{}, random).error(), "id should be initialized");
  EXPECT_EQ(wrapInSphinxPacket(Message::init(Bytes(100)), keys.pub, delays, hops, destination, random).error(),
            "Error in delta generation: Message serialization error: Message must be exactly 3968 bytes");
  SphinxRandom failing = random;
  failing.scalar = [] { return Result<FieldElement, std::string>(err(std::string("no entropy"))); };
  EXPECT_EQ(wrapInSphinxPacket(message, keys.pub, delays, hops, destination, failing).error(),
            "Error in alpha generation: Generate field element error: no entropy");
  // Restores the working scalar draw, so the failure can come only from the SURB key.
  failing = random;
  failing.surbKey = [] { return Result<Key16, std::string>(err(std::string("Failed to read system randomness"))); };
  SURBIdentifier id;
  id.fill(3);
  EXPECT_EQ(createSURB(keys.pub, delays, hops, id, failing).error(), "Failed to read system randomness");
}

// The filler is what the zero padding of the earlier hops turns into: the last
// hop's beta ends with it.
TEST_F(MixSphinx, FillerMatchesWhatTheLastHopSees) {
  auto alpha = computeAlpha(keys.pub, random).value();
  auto filler = computeFillerStrings(alpha.second).value();
  // Each hop before the last adds one 112-byte block, so three hops give 224 bytes.
  ASSERT_EQ(filler.size(), 2 * routingBlockSize);
  auto bg = computeBetaGamma(alpha.second, hops, delays, destination, SURBIdentifier{}).value();
  auto delta = computeDelta(alpha.second, message).value();
  Bytes packet = serialize(SphinxPacket::init(Header::init(alpha.first, bg.first, bg.second), delta)).value();
  Bytes last = throughIntermediates(packet);
  auto lastBeta = SphinxPacket::deserialize(last).value().header.beta;
  EXPECT_EQ(Bytes(lastBeta.end() - 224, lastBeta.end()), filler);
  // With a single secret there is no earlier hop and so no filler.
  EXPECT_TRUE(computeFillerStrings(std::span(alpha.second).first(1)).value().empty());
}

}  // namespace
}  // namespace ravo::mix
