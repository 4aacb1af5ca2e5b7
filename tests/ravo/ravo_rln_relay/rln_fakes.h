// Group managers for the RLN relay's tests: `ProverGroupManager` makes and
// verifies real proofs for one member of a `LocalGroup`, on the loop or off
// it; `ScriptedGroupManager` answers as the test scripts (window, verdicts,
// errors, hangs), on the loop; `GatedGroupManager` its verifications off the
// loop, each waiting on the checks' thread until the test opens its `VerificationGate`;
// and `signalX`, the x a proof of a message carries.
//
// Everything belongs to the test's loop; a group outlives the managers made
// from it.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "discovery/eth/common/hashes.h"
#include "dravent/asyncsync.h"
#include "ravo/ravo_rln_relay/conversion_utils.h"
#include "ravo/ravo_rln_relay/group_manager/group_manager_base.h"
#include "ravo/ravo_rln_relay/local_group.h"

namespace ravo::testing {

// The x of a proof made for `signal`: the hash of the signal as a field
// element.
inline RlnField signalX(ByteView signal) {
  return canonicalField(keccak256(signal).data);
}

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
  std::optional<OffLoopVerification> verificationOffLoop(ByteView input,
                                                         const RateLimitProof& proof) override {
    RateLimitProof p = proof;
    p.externalNullifier = poseidonOf({p.epoch, p.rlnIdentifier});
    return OffLoopVerification([rln = group_.rln.get(), in = serialize(p, input),
                                roots = serialize(validRoots)]() -> Result<bool, std::string> {
      bool verdict = false;
      if (!rlnVerifyWithRoots(rln, in, roots, verdict))
        return err(std::string("could not verify the proof"));
      return ok(verdict);
    });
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

// How `ScriptedGroupManager::isReady` answers: true, false, never (until
// cancelled), with a failed query, or by raising instead of giving a query.
enum class ScriptedReadiness { Ready, NotReady, Silent, Fails, Raises };

// A group manager whose answers the test scripts.
class ScriptedGroupManager : public GroupManager {
 public:
  Result<void, std::string> initResult = ok();
  // Applied to each `verifyProof`; true by default.
  std::function<Result<bool, std::string>(ByteView, const RateLimitProof&)> verdict =
      [](ByteView, const RateLimitProof&) -> Result<bool, std::string> { return ok(true); };
  // Makes the proofs; none: the base's refusal. An error text set in
  // `proofFails` refuses instead.
  std::function<Result<RateLimitProof, std::string>(ByteView, const Epoch&, uint64_t)> proofs;
  std::string proofFails;
  ScriptedReadiness readiness = ScriptedReadiness::Ready;
  std::string readinessError = "OnchainGroupManager is not initialized";
  // While set, `init` waits until it fires.
  Rc<AsyncEvent> hang;
  // A failure text for `stop`; empty: it succeeds.
  std::string stopFails;
  // Told "rln.stop" at each stop.
  std::function<void(std::string)> note;
  int stops = 0;
  int verifications = 0;
  // The last query of a silent readiness.
  Future<bool> silentQuery;

  Future<Result<void, std::string>> init() override {
    if (hang) co_await hang->wait();
    if (initResult.isOk()) initialized = true;
    co_return initResult;
  }
  Future<void> stop() override {
    ++stops;
    if (note) note("rln.stop");
    auto f = Future<void>::init("scripted group manager stop");
    if (stopFails.empty()) {
      f.complete();
    } else {
      f.fail(CatchableError(stopFails));
    }
    return f;
  }
  Future<bool> isReady() override {
    switch (readiness) {
      case ScriptedReadiness::Ready:
        return Future<bool>::completedWith(true);
      case ScriptedReadiness::NotReady:
        return Future<bool>::completedWith(false);
      case ScriptedReadiness::Silent:
        silentQuery = Future<bool>::init("scripted silent readiness");
        return silentQuery;
      case ScriptedReadiness::Fails: {
        auto failed = Future<bool>::init("scripted failed readiness");
        failed.fail(CatchableError(readinessError));
        return failed;
      }
      case ScriptedReadiness::Raises:
        break;
    }
    throw CatchableError(readinessError);
  }
  Result<bool, std::string> verifyProof(ByteView input, const RateLimitProof& proof) override {
    ++verifications;
    return verdict(input, proof);
  }
  Result<RateLimitProof, std::string> generateProof(ByteView data, const Epoch& epoch,
                                                    uint64_t messageId,
                                                    const RlnIdentifier& id) override {
    if (!proofFails.empty()) return err(proofFails);
    if (!proofs) return GroupManager::generateProof(data, epoch, messageId, id);
    auto p = proofs(data, epoch, messageId);
    if (p.isOk()) p.value().rlnIdentifier = id;
    return p;
  }
};

// Verifications that wait, on the checks' thread, until the test opens the
// gate.
struct VerificationGate {
  std::mutex lock;
  std::condition_variable opened;
  bool open = false;
  void release() {
    {
      std::lock_guard<std::mutex> g(lock);
      open = true;
    }
    opened.notify_all();
  }
};

class GatedGroupManager : public ScriptedGroupManager {
 public:
  explicit GatedGroupManager(VerificationGate& gate) : gate_(gate) {}
  std::optional<OffLoopVerification> verificationOffLoop(ByteView, const RateLimitProof&) override {
    VerificationGate* gate = &gate_;
    return OffLoopVerification([gate]() -> Result<bool, std::string> {
      std::unique_lock<std::mutex> g(gate->lock);
      gate->opened.wait(g, [gate] { return gate->open; });
      return ok(true);
    });
  }

 private:
  VerificationGate& gate_;
};

// Proofs made off the loop, each counted as it begins and then waiting, on
// the proving thread, until the test opens the gate. They pass every check
// of a receiver: the x of their signal, their epoch, the window's one root,
// a nullifier of their message id, and the pairing, which answers valid.
class GatedProverGroupManager : public ScriptedGroupManager {
 public:
  explicit GatedProverGroupManager(VerificationGate& gate) : gate_(gate) {
    MerkleNode root{};
    root.fill(1);
    validRoots = {root};
  }
  std::optional<OffLoopProof> proofOffLoop(ByteView data, const Epoch& epoch, uint64_t messageId,
                                           const RlnIdentifier& id) override {
    RateLimitProof p;
    p.shareX = signalX(data);
    p.merkleRoot = validRoots.front();
    p.epoch = epoch;
    p.rlnIdentifier = id;
    for (size_t i = 0; i < 8; ++i) p.nullifier[i] = static_cast<uint8_t>(messageId >> (8 * i));
    p.nullifier[31] = 1;
    VerificationGate* gate = &gate_;
    std::atomic<int>* begun = &begun_;
    return OffLoopProof([gate, begun, p]() -> Result<RateLimitProof, std::string> {
      ++*begun;
      std::unique_lock<std::mutex> g(gate->lock);
      gate->opened.wait(g, [gate] { return gate->open; });
      return ok(p);
    });
  }
  // The proofs begun so far.
  int begun() const { return begun_.load(); }

 private:
  VerificationGate& gate_;
  std::atomic<int> begun_{0};
};

}  // namespace ravo::testing
