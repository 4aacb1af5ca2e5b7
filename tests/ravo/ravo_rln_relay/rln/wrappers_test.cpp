/*
 * Exercises the bindings to the RLN prover: the configuration text, the creation of an instance,
 * the metadata records, the hashes, and a proof made and verified through a `LocalGroup`. Sizes,
 * member order and error texts are pinned exactly, so a change in any of them shows here first. A
 * failed call comes back as an error text, while a proof that does not hold is a successful result
 * of false.
 */
#include "ravo/ravo_rln_relay/rln/wrappers.h"

#include <gtest/gtest.h>

#include "foundation/json_serialization/json_node.h"
#include "ravo/common/utils/collector.h"
#include "ravo/ravo_rln_relay/protocol_metrics.h"
#include "ravo/ravo_rln_relay/rln_fakes.h"

namespace ravo::testing {
namespace {

TEST(RlnBindings, ConfigurationText) {
  const std::string text = rlnConfigText(20);
  // The size pins the compact form together with the parsed values below. Depth 9 has one digit
  // less than depth 20, hence 142 there.
  EXPECT_EQ(text.size(), 143u);
  EXPECT_TRUE(text.starts_with("{\"resources_folder\"")) << text;
  EXPECT_EQ(text.find(' '), std::string::npos);
  const JsonNode doc = JsonNode::parse(text);
  ASSERT_EQ(doc.members().size(), 2u);
  EXPECT_EQ(doc.members()[0].second.text(), "tree_height_20/");
  const auto& tree = doc.members()[1].second.members();
  ASSERT_EQ(tree.size(), 4u);
  const std::vector<std::string> names = {"cache_capacity", "mode", "compression",
                                          "flush_every_ms"};
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(tree[i].first, names[i]);
  EXPECT_EQ(tree[0].second.text(), "15000");
  EXPECT_EQ(tree[1].second.text(), "high_throughput");
  EXPECT_FALSE(tree[2].second.boolValue());
  EXPECT_EQ(tree[3].second.text(), "500");

  const std::string nine = rlnConfigText(9);
  EXPECT_EQ(nine.size(), 142u);
  EXPECT_NE(nine.find("\"tree_height_9/\""), std::string::npos);
}

TEST(RlnBindings, NewProverHasNoMetadataAndCreationIsTimed) {
  // No duration is negative, so a value of 0 or more afterwards proves that the creation wrote the
  // gauge.
  setGauge(rlnInstanceCreationDurationSeconds(), {}, -1);
  auto rln = createRLNInstance(RlnTestDepth);
  ASSERT_TRUE(rln.isOk()) << rln.error();
  EXPECT_GE(parseCollectorIntoF64(rlnInstanceCreationDurationSeconds()), 0);
  auto md = getMetadata(rln.value().get());
  ASSERT_TRUE(md.isOk()) << md.error();
  // A tree without metadata is a success without a value, which callers must tell apart from an
  // error.
  EXPECT_FALSE(md.value().has_value());

  // A depth beyond the tree's limit: the gauge is set all the same.
  setGauge(rlnInstanceCreationDurationSeconds(), {}, -1);
  auto refused = createRLNInstance(32);
  ASSERT_TRUE(refused.isErr());
  EXPECT_EQ(refused.error(), "error in parameters generation");
  EXPECT_GE(parseCollectorIntoF64(rlnInstanceCreationDurationSeconds()), 0);
}

Bytes metadataRecord(uint64_t rootCount) {
  Bytes address(20);
  for (uint8_t i = 0; i < 20; ++i) address[i] = i;
  // The record carries 7 as the persisted value and 1 as the chain id; the address bytes 0 to 19
  // make a reordering visible in the hex text.
  return rlnMetadataRecord(7, 1, address, rootCount);
}

TEST(RlnBindings, MetadataRecords) {
  // Zero roots and five are the two ends of what a record may hold; six are refused below.
  for (uint64_t roots : {0, 5}) {
    auto md = decodeRlnMetadata(metadataRecord(roots));
    ASSERT_TRUE(md.isOk()) << md.error();
    ASSERT_TRUE(md.value().has_value());
    const RlnMetadata& m = *md.value();
    EXPECT_EQ(m.persistedValue, 7u);
    EXPECT_EQ(toString(m.chainId), "1");
    EXPECT_EQ(m.contractAddress, "0x000102030405060708090a0b0c0d0e0f10111213");
    ASSERT_EQ(m.validRoots.size(), roots);
    if (roots == 5) {
      // The roots of the record are numbered from 1, so the fifth one starts with 5 when the order
      // is kept.
      EXPECT_EQ(m.validRoots[4][0], 5);
    }
  }
  EXPECT_FALSE(decodeRlnMetadata({}).value().has_value());

  // Nothing but one whole record with room for its roots is read.
  Bytes shortRecord = metadataRecord(1);
  shortRecord.pop_back();
  Bytes longRecord = metadataRecord(1);
  longRecord.push_back(0);
  // One byte too few, one too many, one root above the limit, and a run too short for a record:
  // they share one error text.
  for (const Bytes& bad : {shortRecord, longRecord, metadataRecord(6), Bytes(12, 0)}) {
    auto md = decodeRlnMetadata(bad);
    ASSERT_TRUE(md.isErr());
    EXPECT_EQ(md.error(), "could not get the metadata");
  }
}

TEST(RlnBindings, Hashes) {
  const RlnField commitment = field({0x33});
  auto leaf = toLeaf(RateCommitment{bytesOf(commitment), 1});
  ASSERT_TRUE(leaf.isOk());
  // The leaf is the hash of the commitment followed by the limit, here 1, written as a field
  // element; swapping the two would give another leaf.
  EXPECT_EQ(leaf.value(), bytesOf(poseidonOf({commitment, field({0x01})})));

  auto none = poseidon(std::vector<Bytes>{});
  ASSERT_TRUE(none.isErr());
  EXPECT_EQ(none.error(), "error in poseidon hash");
  // Nine inputs are refused just like none, with the same text.
  auto tooMany = poseidon(std::vector<Bytes>(9, Bytes(32, 0)));
  ASSERT_TRUE(tooMany.isErr());
  EXPECT_EQ(tooMany.error(), "error in poseidon hash");
  // A commitment of the wrong width: the prover's input runs short.
  auto cut = toLeaf(RateCommitment{Bytes(3, 1), 1});
  ASSERT_TRUE(cut.isErr());
  EXPECT_EQ(cut.error(), "could not convert the rate commitment to a leaf");
}

// Proof through the bindings alone: a witness of the node's serialisation, a
// path from a local tree, and the window as the verifier's roots.
TEST(RlnBindings, ProofVerifiesAgainstItsRootOnly) {
  LocalGroup group;
  group.add(1, 0, 10);
  const LocalMember m = group.add(2, 5, 10);
  const Bytes signal = {'h', 'i'};
  const Epoch epoch = toEpoch(1234);
  auto proof = group.prove(m, signal, epoch, 3);
  ASSERT_TRUE(proof.isOk()) << proof.error();
  // The proof is made after both members joined, so it must name the root that includes them both.
  EXPECT_EQ(proof.value().merkleRoot, group.root());

  // Decoded from the wire: the external nullifier is recomputed.
  auto decoded = RateLimitProof::init(encode(proof.value()).buffer);
  ASSERT_TRUE(decoded.isOk());
  auto md = extractMetadata(decoded.value());
  ASSERT_TRUE(md.isOk());
  EXPECT_EQ(md.value().externalNullifier, proof.value().externalNullifier);
  EXPECT_EQ(md.value().nullifier, proof.value().nullifier);

  MerkleNode other = group.root();
  // One flipped bit gives a root the group does not have.
  other[0] ^= 1;
  // One matching root among those given is enough, wherever it stands. A wrong root or another
  // signal yields false and not an error, which is why `value()` can be read in the three calls.
  EXPECT_EQ(group.verify(decoded.value(), signal, {other, group.root()}).value(), true);
  EXPECT_EQ(group.verify(decoded.value(), signal, {other}).value(), false);
  EXPECT_EQ(group.verify(decoded.value(), Bytes{'h', 'o'}, {group.root()}).value(), false)
      << "another signal";
}

}  // namespace
}  // namespace ravo::testing
