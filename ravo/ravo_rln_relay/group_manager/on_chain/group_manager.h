// `OnchainGroupManager`: the RLN relay's view of a membership group kept in a
// contract on an Ethereum chain. `init` connects to the first endpoint of the
// list that answers (under the retry rule), checks the chain id, sets up local
// signing, loads the node's credential from the keystore, checks the prover's
// persisted metadata and reads the contract's maximum rate limit. Root
// tracking then keeps the window of recent roots and the node's Merkle path in
// step with the contract, polling at once and every 5 s, each query of a poll
// within 15 s. Proofs are made and verified here through the prover, on the
// loop or as work for the relay's threads, and a membership can be registered
// by a transaction signed once under the endpoint's chain id.
//
// A lost endpoint connection starts a reconnect that gives the new client the
// key, the account and the contract binding; one that fails leaves no client,
// so readiness answers false and queries "Ethereum client is not connected".
//
// Held by `Rc` (the relay's); belongs to the loop of the relay that made it,
// takes no lock. It owns its tasks (root tracking, reconnect) and cancels and
// awaits them in `stop`. Sleeps and time run on the `LoopClock` it is given.
// The private key and the keystore password reach no log record and no error
// text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "dravent/loopclock.h"
#include "ravo/ravo_rln_relay/group_manager/group_manager_base.h"
#include "ravo/ravo_rln_relay/group_manager/on_chain/retry_wrapper.h"
#include "ravo/ravo_rln_relay/group_manager/on_chain/rpc_wrapper.h"
#include "ravo/ravo_rln_relay/rln_relay.h"
#include "web3/web3.h"

namespace ravo {

inline constexpr uint64_t kRegistrationGasLimit = 3000000;
// Roots kept beyond this many push the oldest out: the window holds 51.
inline constexpr size_t kAcceptableRootWindowSize = 50;
inline constexpr Duration kRootPollInterval = seconds(5);
inline constexpr Duration kRootPollLimit = seconds(15);
inline constexpr Duration kReceiptPollInterval = milliseconds(500);
inline constexpr Duration kReceiptWaitLimit = minutes(5);

// What the relay's configuration gives the manager.
struct OnchainGroupManagerConf {
  std::vector<std::string> ethClientUrls;
  std::optional<std::string> ethPrivateKey;
  std::string ethContractAddress;
  // 0: whatever the endpoint reports.
  UInt256 chainId;
  // Both or neither: the keystore is read only with both.
  std::optional<std::string> keystorePath;
  std::optional<std::string> keystorePassword;
  std::optional<MembershipIndex> membershipIndex;
  uint64_t userMessageLimit = 0;
  RegistrationHandler registrationHandler;
};

// The contract as transactions reach it: the client that sends and the
// contract's address.
struct ContractHandle {
  Web3Ref client;
  EthAddress address;
};

class OnchainGroupManager : public GroupManager {
 public:
  OnchainGroupManager(OnchainGroupManagerConf conf, RlnHandle rln, OnFatalErrorAction onFatal,
                      LoopClock clock = realLoopClock());
  ~OnchainGroupManager() override;

  std::vector<std::string> ethClientUrls;
  std::optional<std::string> ethPrivateKey;
  std::string ethContractAddress;
  std::optional<Web3Ref> ethRpc;
  std::optional<ContractHandle> ravoRlnContract;
  std::optional<Hash32> registrationTxHash;
  UInt256 chainId;
  std::optional<std::string> keystorePath;
  std::optional<std::string> keystorePassword;
  RegistrationHandler registrationHandler;
  uint64_t latestProcessedBlock = 0;
  Bytes merkleProofCache;
  LoopClock clock;

  Future<Result<void, std::string>> init() override;
  // The first URL that connects, under the retry rule.
  Future<Result<Web3Ref, std::string>> establishConnection();
  // Closes the client after cancelling and awaiting the manager's tasks, and
  // flushes the prover's tree.
  Future<void> stop() override;
  // Raises "OnchainGroupManager is not initialized" before `init` succeeded
  // and after `stop`; false without a client or contract binding.
  Future<bool> isReady() override;

  Future<void> register_(RateCommitment rateCommitment) override;
  // Fails with `ValueError` before anything is sent for a limit above 32 bits,
  // the width the contract stores.
  Future<void> register_(IdentityCredential identityCredential, uint64_t userMessageLimit) override;
  void onRegister(OnRegisterCallback cb) override;
  Future<void> withdraw(Bytes idCommitment) override;
  Future<void> withdrawBatch(std::vector<Bytes> idCommitments) override;
  void onWithdraw(OnRegisterCallback cb) override;
  Result<bool, std::string> verifyProof(ByteView input, const RateLimitProof& proof) override;
  Result<RateLimitProof, std::string> generateProof(ByteView data, const Epoch& epoch,
                                                    uint64_t messageId,
                                                    const RlnIdentifier& rlnIdentifier) override;
  std::optional<OffLoopVerification> verificationOffLoop(ByteView input,
                                                         const RateLimitProof& proof) override;
  std::optional<OffLoopProof> proofOffLoop(ByteView data, const Epoch& epoch, uint64_t messageId,
                                           const RlnIdentifier& rlnIdentifier) override;

  // One poll: true when a new root joined the window. A query that fails or
  // takes longer than 15 s changes nothing; so do the path and index queries
  // of a poll whose root changed.
  Future<bool> updateRoots();
  // Polls at once and then every 5 s until cancelled or stopped; never fails.
  // The manager keeps the task and ends it in `stop`; the caller may hold it
  // too.
  Future<void> trackRootChanges();

  ContractCallTarget callTarget() const;
  Future<Result<UInt256, std::string>> fetchMerkleRoot();
  Future<Result<UInt256, std::string>> fetchNextFreeIndex();
  Future<Result<UInt256, std::string>> fetchMaxMembershipRateLimit();
  Future<Result<Bytes, std::string>> fetchMerkleProofElements();
  Future<Result<bool, std::string>> fetchMembershipStatus(ContractWord idCommitmentLE);

 private:
  Future<void> trackingLoop();
  Future<void> onDisconnect();
  // Puts the key, the account and the disconnect hook on a connected client.
  Result<void, std::string> adopt(const Web3Ref& client);
  Future<Result<void, std::string>> loadKeystoreCredential();
  // The steps of `init` after the client is the manager's.
  Future<Result<void, std::string>> initConnected();
  // The signed registration sent until the endpoint has it.
  Future<Hash32> sendSigned(RpcClientRef provider, Bytes raw, Hash32 hash);
  Future<ReceiptObject> pollReceipt(RpcClientRef provider, Hash32 hash);

  std::optional<Future<void>> tracking_;
  std::optional<Future<void>> reconnect_;
  bool stopping_ = false;
};

// The relay's production group manager: the on-chain one over the prover the
// relay created, from the relay's configuration, sleeping on the relay's
// clock, with its own root tracking. Building it raises nothing; a bad
// contract address is raised by `init`.
GroupManagerFactory onchainGroupManagerFactory();
// The manager's settings from the relay's: the keystore only with both its
// path and password.
OnchainGroupManagerConf onchainGroupManagerConf(const RlnRelayConf& conf,
                                                std::optional<RegistrationHandler> handler);

}  // namespace ravo
