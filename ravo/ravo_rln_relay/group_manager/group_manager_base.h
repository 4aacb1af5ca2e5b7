// `GroupManager`: the RLN relay's view of the membership group. It holds the
// node's own credential and leaf index, the prover object, the window of
// Merkle roots a received proof may name (oldest first), the message limits
// and the registration callbacks, and declares the sixteen operations the
// relay drives a manager through. The base implements the root lookups and
// the callback setters; every other operation is a placeholder naming itself,
// which a concrete manager (the on-chain one, or a test's) overrides.
//
// Held by `Rc`; belongs to the loop of the relay that made it and is never
// shared between threads. The prover object is owned here and released with
// the manager, so whoever calls into it keeps the manager alive; that includes
// the relay's threads, which run the off-loop work of `verificationOffLoop`
// and `proofOffLoop` until the relay stops.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "dravent/futures.h"
#include "foundation/rc.h"
#include "foundation/results.h"
#include "ravo/ravo_keystore/protocol_types.h"
#include "ravo/ravo_rln_relay/protocol_types.h"
#include "ravo/ravo_rln_relay/rln/wrappers.h"

namespace ravo {

using keystore::IdentityCredential;
using keystore::MembershipIndex;

// A membership handed to the registration callbacks.
struct Membership {
  MembershipIndex index = 0;
  Bytes rateCommitment;
};

using OnRegisterCallback = std::function<Future<void>(std::vector<Membership>)>;
using OnFatalErrorAction = std::function<void(std::string)>;

// A verification or a proof as work for another thread (dravent/worker_thread.h): it
// holds copies of its inputs and reads nothing else but the prover object,
// which its manager keeps alive; run it once.
using OffLoopVerification = std::function<Result<bool, std::string>()>;
using OffLoopProof = std::function<Result<RateLimitProof, std::string>()>;

class GroupManager : public RcObject {
 public:
  ~GroupManager() override = default;

  std::optional<IdentityCredential> idCredentials;
  std::optional<MembershipIndex> membershipIndex;
  std::optional<OnRegisterCallback> registerCb;
  std::optional<OnRegisterCallback> withdrawCb;
  RlnHandle rlnInstance;
  bool initialized = false;
  MembershipIndex latestIndex = 0;
  std::deque<MerkleNode> validRoots;
  OnFatalErrorAction onFatalErrorAction;
  std::optional<uint64_t> userMessageLimit;
  uint64_t rlnRelayMaxMessageLimit = 0;

  // Completes with a success result once proofs can be served (and sets
  // `initialized`), with an error result otherwise.
  virtual Future<Result<void, std::string>> init();
  virtual Future<Result<void, std::string>> startGroupSync();
  virtual Future<void> register_(RateCommitment rateCommitment);
  virtual Future<void> register_(IdentityCredential identityCredential, uint64_t userMessageLimit);
  virtual Future<void> registerBatch(std::vector<RateCommitment> batch);
  virtual void onRegister(OnRegisterCallback cb);
  virtual Future<void> withdraw(Bytes idCommitment);
  virtual Future<void> withdrawBatch(std::vector<Bytes> idCommitments);
  virtual Future<void> atomicBatch(std::vector<RateCommitment> additions,
                                   std::vector<Bytes> removals);
  virtual Future<void> stop();
  virtual void onWithdraw(OnRegisterCallback cb);
  // The root's position in the window (0 = oldest), or -1.
  virtual int64_t indexOfRoot(const MerkleNode& root) const;
  virtual bool validateRoot(const MerkleNode& root) const;
  // True when the proof is valid against a root of the window, false when
  // the prover rejects it, an error when the verification could not run.
  virtual Result<bool, std::string> verifyProof(ByteView input, const RateLimitProof& proof);
  virtual Result<RateLimitProof, std::string> generateProof(ByteView data, const Epoch& epoch,
                                                            uint64_t messageId,
                                                            const RlnIdentifier& rlnIdentifier);
  // The same two as work for another thread, over the window and the
  // membership as they are now; none when the manager works only on its loop
  // (the base, and managers that answer from the loop's state), or, for a
  // proof, when it cannot be made (`generateProof` says why).
  virtual std::optional<OffLoopVerification> verificationOffLoop(ByteView input,
                                                                 const RateLimitProof& proof);
  virtual std::optional<OffLoopProof> proofOffLoop(ByteView data, const Epoch& epoch,
                                                   uint64_t messageId,
                                                   const RlnIdentifier& rlnIdentifier);
  virtual Future<bool> isReady();
};

}  // namespace ravo
