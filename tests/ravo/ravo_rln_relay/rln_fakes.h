// Test support of the RLN relay's tests.
//
// `LocalGroup`: members in the prover's own tree (depth 20), so proofs can be
// made and verified without a chain. `ProverGroupManager`: a group manager
// over a `LocalGroup`'s prover that makes and verifies real proofs for one of
// its members. `ScriptedGroupManager`: a group manager whose window, verdicts,
// errors and hangs a test sets.
//
// Everything belongs to the test's loop; a group outlives the managers made
// from it.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "discovery/eth/common/hashes.h"
#include "dravent/asyncsync.h"
#include "ravo/ravo_rln_relay/conversion_utils.h"
#include "ravo/ravo_rln_relay/group_manager/group_manager_base.h"
#include "ravo/ravo_rln_relay/rln/wrappers.h"

namespace ravo::testing {

inline constexpr uint64_t RlnTestDepth = 20;

struct LocalMember {
  RlnField idSecretHash{};
  RlnField idCommitment{};
  uint64_t userMessageLimit = 0;
  uint64_t index = 0;
};

inline RlnField field(std::initializer_list<uint8_t> lowBytes) {
  RlnField f{};
  std::copy(lowBytes.begin(), lowBytes.end(), f.begin());
  return f;
}

inline Bytes bytesOf(const RlnField& f) {
  return Bytes(f.begin(), f.end());
}

inline RlnField poseidonOf(std::initializer_list<RlnField> inputs) {
  std::vector<Bytes> in;
  for (const RlnField& f : inputs) in.push_back(bytesOf(f));
  auto h = poseidon(in);
  EXPECT_TRUE(h.isOk());
  return h.isOk() ? h.value() : RlnField{};
}

// The prover's 288-byte form of a proof: proof, root, external nullifier,
// x, y, nullifier.
inline Bytes proofValues(const RateLimitProof& p) {
  Bytes b = serialize(p, Bytes{});
  b.resize(288);
  return b;
}

class LocalGroup {
 public:
  LocalGroup() {
    auto created = createRLNInstanceLocal(RlnTestDepth);
    EXPECT_TRUE(created.isOk());
    if (created.isOk()) rln = std::move(created.value());
  }

  // A member whose secret is made from `seed`, put at `index`.
  LocalMember add(uint8_t seed, uint64_t index, uint64_t limit) {
    LocalMember m;
    m.idSecretHash = field({seed, 0x5A});
    m.idCommitment = poseidonOf({m.idSecretHash});
    m.userMessageLimit = limit;
    m.index = index;
    auto leaf = toLeaf(RateCommitment{bytesOf(m.idCommitment), limit});
    EXPECT_TRUE(leaf.isOk());
    EXPECT_TRUE(rlnSetLeaf(rln.get(), index, leaf.value()));
    return m;
  }

  MerkleNode root() {
    Bytes out;
    EXPECT_TRUE(rlnGetRoot(rln.get(), out));
    MerkleNode r{};
    std::copy_n(out.begin(), std::min<size_t>(out.size(), 32), r.begin());
    return r;
  }

  // The member's path elements, leaf level first, as the witness takes them.
  Bytes pathElements(uint64_t index) {
    Bytes out;
    EXPECT_TRUE(rlnGetProof(rln.get(), index, out));
    const uint64_t n = out.size() >= 8 ? out[0] : 0;
    return Bytes(out.begin() + 8, out.begin() + 8 + static_cast<ptrdiff_t>(32 * n));
  }

  // A proof of `signal` by `m` for the epoch and id, through the bindings.
  Result<RateLimitProof, std::string> prove(const LocalMember& m, ByteView signal,
                                            const Epoch& epoch, uint64_t messageId,
                                            const RlnIdentifier& id = DefaultRlnIdentifier) {
    RLNWitnessInput w;
    w.identity_secret = m.idSecretHash;
    w.user_message_limit = uint64ToField(m.userMessageLimit);
    w.message_id = uint64ToField(messageId);
    w.path_elements = pathElements(m.index);
    w.identity_path_index = uint64ToIndex(m.index, RlnTestDepth);
    w.x = keccak256(signal).data;
    w.external_nullifier = poseidonOf({epoch, id});
    Bytes out;
    if (!rlnGenerateProofWithWitness(rln.get(), serialize(w), out) || out.size() < 288) {
      return err(std::string("Failed to generate proof"));
    }
    RateLimitProof p;
    std::copy_n(out.begin(), 128, p.proof.begin());
    std::copy_n(out.begin() + 128, 32, p.merkleRoot.begin());
    std::copy_n(out.begin() + 160, 32, p.externalNullifier.begin());
    std::copy_n(out.begin() + 192, 32, p.shareX.begin());
    std::copy_n(out.begin() + 224, 32, p.shareY.begin());
    std::copy_n(out.begin() + 256, 32, p.nullifier.begin());
    p.epoch = epoch;
    p.rlnIdentifier = id;
    return ok(p);
  }

  // The prover's verdict over `roots`.
  Result<bool, std::string> verify(RateLimitProof p, ByteView signal,
                                   const std::vector<MerkleNode>& roots) {
    p.externalNullifier = poseidonOf({p.epoch, p.rlnIdentifier});
    bool verdict = false;
    if (!rlnVerifyWithRoots(rln.get(), serialize(p, signal), serialize(roots), verdict)) {
      return err(std::string("could not verify the proof"));
    }
    return ok(verdict);
  }

  RlnHandle rln;
};

// Real proofs for one member of a local group; the window starts with the
// group's root.
class ProverGroupManager : public GroupManager {
 public:
  ProverGroupManager(LocalGroup& group, LocalMember member) : group_(group), member_(member) {
    membershipIndex = member.index;
    userMessageLimit = member.userMessageLimit;
    rlnRelayMaxMessageLimit = 100;
    validRoots.push_back(group.root());
  }

  Future<Result<void, std::string>> init() override {
    initialized = true;
    return Future<Result<void, std::string>>::completedWith(Result<void, std::string>(ok()));
  }
  Future<void> stop() override { return Future<void>::completedVoid(); }
  Future<bool> isReady() override { return Future<bool>::completedWith(true); }

  Result<bool, std::string> verifyProof(ByteView input, const RateLimitProof& proof) override {
    return group_.verify(proof, input, {validRoots.begin(), validRoots.end()});
  }
  Result<RateLimitProof, std::string> generateProof(ByteView data, const Epoch& epoch,
                                                    uint64_t messageId,
                                                    const RlnIdentifier& id) override {
    return group_.prove(member_, data, epoch, messageId, id);
  }

 private:
  LocalGroup& group_;
  LocalMember member_;
};

// A group manager whose answers the test scripts.
class ScriptedGroupManager : public GroupManager {
 public:
  Result<void, std::string> initResult = ok();
  // Applied to each `verifyProof`; true by default.
  std::function<Result<bool, std::string>(ByteView, const RateLimitProof&)> verdict =
      [](ByteView, const RateLimitProof&) -> Result<bool, std::string> { return ok(true); };
  std::function<Result<RateLimitProof, std::string>(ByteView, const Epoch&, uint64_t)> proofs;
  Result<bool, std::string> ready = ok(true);
  // While set, `init` and `isReady` wait until it fires.
  Rc<AsyncEvent> hang;
  bool failStop = false;
  int stops = 0;
  int verifications = 0;

  Future<Result<void, std::string>> init() override {
    if (hang) co_await hang->wait();
    if (initResult.isOk()) initialized = true;
    co_return initResult;
  }
  Future<void> stop() override {
    ++stops;
    if (failStop) throw CatchableError("scripted stop failure");
    co_return;
  }
  Future<bool> isReady() override {
    if (hang) co_await hang->wait();
    if (ready.isErr()) throw CatchableError(ready.error());
    co_return ready.value();
  }
  Result<bool, std::string> verifyProof(ByteView input, const RateLimitProof& proof) override {
    ++verifications;
    return verdict(input, proof);
  }
  Result<RateLimitProof, std::string> generateProof(ByteView data, const Epoch& epoch,
                                                    uint64_t messageId,
                                                    const RlnIdentifier& id) override {
    if (!proofs) return GroupManager::generateProof(data, epoch, messageId, id);
    auto p = proofs(data, epoch, messageId);
    if (p.isOk()) p.value().rlnIdentifier = id;
    return p;
  }
};

}  // namespace ravo::testing
