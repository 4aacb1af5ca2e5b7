/*
 * Lays out the bytes the prover expects, calls it and turns its answers into typed results.
 * Membership leaves and external nullifiers both come from the one poseidon helper, while metadata
 * flows from getMetadata through decodeRlnMetadata to deserialize. Failures are replaced by fixed
 * texts on the way up, so callers never see the prover's own wording.
 */
#include "ravo/ravo_rln_relay/rln/wrappers.h"

#include <algorithm>

#include "foundation/json_serialization/json_node.h"
#include "foundation/quillspire/log.h"
#include "ravo/ravo_core/time.h"
#include "ravo/ravo_keystore/conversion_utils.h"
#include "ravo/ravo_rln_relay/conversion_utils.h"
#include "ravo/ravo_rln_relay/protocol_metrics.h"

namespace ravo {

RAVO_LOG_TOPICS("ravo rln_relay ffi");

namespace {

// The caller must make sure of eight bytes, since no length is checked here. The cast comes before
// the shift because a byte would otherwise be promoted to int, too narrow for the higher shifts.
// Bytes 2c 01 followed by six zeros give 300.
uint64_t readLE64(ByteView b) {
  uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i) v |= static_cast<uint64_t>(b[i]) << (8 * i);
  return v;
}

// Fixes the record size together with the layout: the roots' count sits at offset 36, and 36 + 8 +
// 5 * 32 makes the 204 bytes of RlnMetadataSize. Change one and the other must follow.
constexpr size_t MaxMetadataRoots = 5;

}  // namespace

std::string rlnConfigText(uint64_t depth) {
  JsonNode tree = JsonNode::object({{"cache_capacity", JsonNode::integer(15000)},
                                    {"mode", JsonNode::string("high_throughput")},
                                    {"compression", JsonNode::boolean(false)},
                                    {"flush_every_ms", JsonNode::integer(500)}});
  JsonNode config = JsonNode::object(
      {{"resources_folder", JsonNode::string("tree_height_" + std::to_string(depth) + "/")},
       {"tree_config", std::move(tree)}});
  return config.toJson();
}

Result<RlnHandle, std::string> createRLNInstanceLocal(uint64_t depth) {
  const std::string text = rlnConfigText(depth);
  RlnHandle rln;
  // The depth goes in twice, as a number and within the folder name in the text ("tree_height_20/"
  // for 20). Both come from the same argument, so they agree.
  if (!rlnNew(depth, byteView(text), rln)) {
    RAVO_DEBUG("error in parameters generation");
    return err(std::string("error in parameters generation"));
  }
  return ok(std::move(rln));
}

Result<RlnHandle, std::string> createRLNInstance(uint64_t depth) {
  const double started = nowInUnixFloat();
  auto created = createRLNInstanceLocal(depth);
  setGauge(rlnInstanceCreationDurationSeconds(), {}, nowInUnixFloat() - started);
  return created;
}

Result<RlnField, std::string> poseidon(std::span<const Bytes> inputs) {
  const Bytes input = keystore::serialize(inputs);
  Bytes output;
  // An answer shorter than one field counts as a failure, which keeps the 32-byte copy below
  // within the output.
  if (!rlnPoseidonHash(input, output) || output.size() < 32) {
    return err(std::string("error in poseidon hash"));
  }
  RlnField hash;
  std::copy_n(output.begin(), 32, hash.begin());
  return ok(hash);
}

Result<Bytes, std::string> toLeaf(const RateCommitment& commitment) {
  const RlnField limit = uint64ToField(commitment.userMessageLimit);
  // The order is part of the hash: with the limit first the same member would get another leaf.
  const Bytes inputs[2] = {commitment.idCommitment, Bytes(limit.begin(), limit.end())};
  auto hashed = poseidon(inputs);
  if (hashed.isErr()) return err(std::string("could not convert the rate commitment to a leaf"));
  return ok(Bytes(hashed.value().begin(), hashed.value().end()));
}

std::vector<MerkleNode> deserialize(ByteView bytes) {
  std::vector<MerkleNode> roots;
  // Without eight bytes there is no count to read, and the subtraction below would wrap around.
  if (bytes.size() < 8) return roots;
  const uint64_t n = readLE64(bytes);
  RAVO_TRACE("length of valid roots", (len, n));
  // The stated count is capped by the whole roots that follow it. With a count of 5 in 80 bytes,
  // (80 - 8) / 32 gives 2, and the last 8 bytes are left unread.
  const uint64_t present = std::min<uint64_t>(n, (bytes.size() - 8) / 32);
  for (uint64_t i = 0; i < present; ++i) {
    MerkleNode root;
    std::copy_n(bytes.begin() + static_cast<ptrdiff_t>(8 + 32 * i), 32, root.begin());
    RAVO_TRACE("raw root", (rawRoot, ByteView(root)));
    roots.push_back(root);
  }
  return roots;
}

// The size is tested before the root count is read, so offset 36 is touched only in a full record.
Result<std::optional<RlnMetadata>, std::string> decodeRlnMetadata(ByteView bytes) {
  RAVO_TRACE("metadata length", (metadataLen, bytes.size()));
  // Holding no metadata is a success without a value, which callers can tell from a damaged
  // record.
  if (bytes.empty()) return ok(std::optional<RlnMetadata>());
  // Anything but one whole record is refused rather than read past its end.
  if (bytes.size() != RlnMetadataSize || readLE64(bytes.subspan(36)) > MaxMetadataRoots) {
    return err(std::string("could not get the metadata"));
  }
  RAVO_TRACE("received metadata bytes", (metadataBytes, bytes), (len, bytes.size()));
  RlnMetadata m;
  m.persistedValue = readLE64(bytes);
  m.chainId = u256(readLE64(bytes.subspan(8)));
  m.contractAddress = "0x" + toHex(bytes.subspan(16, 20));
  // The 168 bytes left hold the count and room for five roots, so the accepted count is never cut
  // here.
  m.validRoots = deserialize(bytes.subspan(36));
  return ok(std::optional<RlnMetadata>(std::move(m)));
}

Result<std::optional<RlnMetadata>, std::string> getMetadata(RLN* rln) {
  Bytes output;
  if (!rlnGetMetadata(rln, output)) return err(std::string("could not get the metadata"));
  return decodeRlnMetadata(output);
}

Result<ProofMetadata, std::string> extractMetadata(const RateLimitProof& proof) {
  // Proofs of the same epoch and identifier get the same external nullifier, whichever member made
  // them.
  const Bytes inputs[2] = {Bytes(proof.epoch.begin(), proof.epoch.end()),
                           Bytes(proof.rlnIdentifier.begin(), proof.rlnIdentifier.end())};
  auto hashed = poseidon(inputs);
  if (hashed.isErr()) return err(std::string("could not construct the external nullifier"));
  return ok(ProofMetadata{proof.nullifier, proof.shareX, proof.shareY, hashed.value()});
}

}  // namespace ravo
