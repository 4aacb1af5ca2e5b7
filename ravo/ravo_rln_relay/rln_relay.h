// The RLN relay: rate limiting of relay messages by their RLN proofs.
//
// `RavoRlnRelay` judges every relay message the node receives by its proof
// (time, epoch, root window, identifier, the proof's x against the message,
// the nullifier log, then the zero-knowledge proof and the nullifier log
// again) through the validator closure it hands the relay router, attaches
// proofs to the messages the node publishes, and owns its group manager, its
// nonce manager and two tasks: the epoch monitor and the group manager's root
// tracking. `stop` ends the proof checks, stops the group manager, then
// cancels and awaits both tasks.
//
// Every check that needs no pairing comes before the pairing, so a message
// that reuses a proof for another payload, or repeats a logged message, costs
// no verification. The verifications of received messages run on a thread of
// their own, shared fairly between the peers' source addresses
// (proof_checks.h), once the relay is attached to the router
// (`attachToRelay`); the proofs of the messages the node publishes, its
// clients' and its own, are made on another, shared fairly between the
// clients' source addresses (`appendRLNProofFor`, proof_requests.h), and each
// address takes at most a share of the epoch's message ids (nonce_manager.h).
// The synchronous operations (`validateMessage`, `appendRLNProof`) call the
// prover on the loop and block it while it runs.
//
// Refused messages are counted in the metrics and logged once per source
// address and kind of refusal in a window (`RlnRefusalLogWindow`).
//
// When the node proves with a keystore credential, the nonce manager keeps
// its record of used message ids beside the keystore, in
// "<keystore path>.message-ids-<the commitment in hex>": the directory must be
// writable, or no proof leaves.
//
// The relay's configuration (`RlnRelayConf`, which the node's configuration
// holds, and `RavoRlnConfig`, what `new_` takes) lives here too.
//
// Belongs to the node's loop; the node holds the relay by `Rc`, and so does
// the validator closure the relay router keeps. The router it is attached to
// must outlive its `stop`.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "dravent/asyncfutures.h"
#include "dravent/timer.h"
#include "foundation/once_per_peer.h"
#include "foundation/results.h"
#include "foundation/uint256.h"
#include "ravo/node/ports/aux_ports.h"
#include "ravo/ravo_core/message/codec.h"
#include "ravo/ravo_rln_relay/group_manager/group_manager_base.h"
#include "ravo/ravo_rln_relay/nonce_manager.h"
#include "ravo/ravo_rln_relay/proof_checks.h"
#include "ravo/ravo_rln_relay/proof_requests.h"
#include "ravo/ravo_rln_relay/protocol_types.h"

namespace ravo {

// The keystore of the RLN membership credentials and the password that
// decrypts it, a secret of the user.
struct RlnRelayCreds {
  std::string path;
  std::string password;
  friend bool operator==(const RlnRelayCreds&, const RlnRelayCreds&) = default;
};

// The RLN relay's settings; its own configuration record derives from it.
struct RlnRelayConf {
  bool dynamic = false;  // membership read from the chain
  Opt<uint64_t> credIndex;
  std::string ethContractAddress;
  std::vector<std::string> ethClientUrls;  // JSON-RPC endpoints; may hold user information
  UInt256 chainId;
  Opt<RlnRelayCreds> creds;
  uint64_t epochSizeSec = 0;
  uint64_t userMessageLimit = 0;       // messages per epoch this node may publish
  Opt<std::string> ethPrivateKey;  // never set by the builder
  friend bool operator==(const RlnRelayConf&, const RlnRelayConf&) = default;
};

struct RavoRlnConfig : RlnRelayConf {
  // Told of errors the relay cannot recover from (retries exhausted).
  OnFatalErrorAction onFatalErrorAction;
};

// Told of the membership registration.
using RegistrationHandler = std::function<void(std::string text)>;

enum class MessageValidationResult : uint8_t { Valid = 0, Invalid = 1, Spam = 2 };

// The wall clock (seconds since the Unix epoch) and the sleeps of the relay;
// tests give their own.
struct RlnRelayClock {
  std::function<double()> now;
  std::function<Future<void, CancelOnly>(Duration)> sleep;
};
RlnRelayClock systemRlnRelayClock();

// How the relay gets its group manager: the production wiring gives the
// on-chain one, tests a fake.
struct GroupManagerFactory {
  // Builds the manager over the prover; may raise a recoverable error (a bad
  // contract address), which `new_` reports.
  std::function<Rc<GroupManager>(const RavoRlnConfig&, RlnHandle,
                                 std::optional<RegistrationHandler>, const RlnRelayClock&)>
      make;
  // The manager's root tracking, started once the manager is initialised and
  // running until cancelled; empty for a manager without one.
  std::function<Future<void>(Rc<GroupManager>)> trackRootChanges;
};

inline constexpr uint64_t RlnMaxTimestampGap = 20;
// What a proof may take, for the check at its turn that its message will
// still be within the timestamp gap once it is proved.
inline constexpr double ProofSecondsAtMost = 1.0;
inline constexpr uint64_t RlnTreeDepth = 20;
// How long a source address whose refused message was logged stays quiet for
// that kind of refusal.
inline constexpr std::chrono::seconds RlnRefusalLogWindow{60};

// 20 / epoch size, at least 1: the record's epoch gap. The nullifier log keeps
// every epoch the time check accepts, which is wider at the edges of an epoch
// (`clearNullifierLog`).
uint64_t rlnMaxEpochGap(uint64_t epochSizeSec);

// The bytes a proof binds a message to: payload, content topic, and the
// timestamp as 8 bytes little-endian.
Bytes toRLNSignal(const RavoMessage& message);

class RavoRlnRelay : public RlnRelayPort {
 public:
  // Creates the prover, the group manager (through `factory`) and awaits its
  // `init`, then starts root tracking and the epoch monitor. Errors:
  // "could not create RLN instance: …", "could not initialize the group
  // manager: …", and "could not mount the rln-relay protocol: …" for a
  // recoverable error raised on the way or an epoch size of 0.
  static Future<Result<Rc<RavoRlnRelay>, std::string>> new_(
      RavoRlnConfig conf, std::optional<RegistrationHandler> registrationHandler,
      GroupManagerFactory factory, RlnRelayClock clock = systemRlnRelayClock());

  // Over a manager already initialised, with no task started (`new_` starts
  // them); `epochSizeSec` must be positive.
  RavoRlnRelay(const RavoRlnConfig& conf, Rc<GroupManager> groupManager, RlnRelayClock clock);
  ~RavoRlnRelay() override;

  Epoch calcEpoch(double t) const;
  Epoch getCurrentEpoch() const;
  // The start of the epoch after the one holding `t`, or now when that start
  // has passed.
  double nextEpoch(double t) const;

  // Runs every check, the verification on the loop; does not change the
  // nullifier log.
  MessageValidationResult validateMessage(const RavoMessage& msg);
  Result<bool, std::string> hasDuplicate(const Epoch& epoch, const ProofMetadata& metadata) const;
  Result<void, std::string> updateLog(const Epoch& epoch, const ProofMetadata& metadata);
  // Drops the epochs the time check can no longer accept: the log keeps those
  // of the times less than `rlnMaxTimestampGap` + 1 s from now, either way.
  void clearNullifierLog();
  MessageValidationResult validateMessageAndUpdateLog(const RavoMessage& msg);

  // The relay port.
  Future<void> stop() override;
  // The proof's epoch is that of the message's own timestamp when it lies
  // within the timestamp gap of the relay's clock (the rule receivers check),
  // else that of `senderEpochTime`.
  Result<void, std::string> appendRLNProof(RavoMessage& message, double senderEpochTime) override;
  // The same with the proof made on the relay's proving thread; the message
  // with its proof, or why not.
  Future<Result<RavoMessage, std::string>> appendRLNProofOffLoop(RavoMessage message,
                                                                 double senderEpochTime) override;
  // The same for a client or the node: refused at once when the client's
  // share of the proofs waiting or of the epoch's ids is used. The message
  // id is taken when the proof's turn comes; a request whose client's stream
  // has closed by then, or whose message, stamped within the gap when it
  // came, would be proved past it, is declined then and spends no id (the
  // second answered as `Full`, worth a retry).
  Future<Result<RavoMessage, ProofFailure>> appendRLNProofFor(RavoMessage message,
                                                              double senderEpochTime,
                                                              RequestSource client) override;
  uint64_t rlnRelayMaxMessageLimit() const override;
  RavoValidatorHandler generateRlnValidator(std::optional<SpamHandler> spamHandler) override;
  void attachToRelay(RavoRelay& relay) override;
  Future<bool> isReady() override;

  // The proof checks of received messages, made at the first; their limits
  // are set before that.
  ProofChecks& proofChecks();
  void setProofCheckLimits(ProofCheckLimits limits) { checkLimits_ = limits; }
  // The proofs made for the node's messages, made at the first; their limits
  // are set before that.
  ProofRequests& proofRequests();
  void setProofRequestLimits(ProofRequestLimits limits) { requestLimits_ = limits; }

  // Starts the epoch monitor and, when `trackRootChanges` is given, the root
  // tracking; `stop` ends both.
  void startTasks(const std::function<Future<void>(Rc<GroupManager>)>& trackRootChanges);
  // Whether a task of the relay has not finished yet.
  bool tasksRunning() const;

  struct EpochHash {
    size_t operator()(const RlnField& f) const noexcept;
  };
  // A valid message's entry: its metadata, and the digest of its proof and
  // root, by which a copy of it is known without a verification.
  struct LoggedProof {
    ProofMetadata metadata;
    std::array<uint8_t, 32> proofDigest{};
  };
  using NullifierMap = std::unordered_map<Nullifier, LoggedProof, EpochHash>;
  // Insertion order of the epochs: a log holds a handful of them. Each map is
  // keyed by the canonical bytes of the nullifier (`canonicalField`).
  std::vector<std::pair<Epoch, NullifierMap>> nullifierLog;
  Epoch lastEpoch{};  // declared with the record; nothing reads it
  const uint64_t rlnEpochSizeSec;
  const uint64_t rlnMaxTimestampGap = RlnMaxTimestampGap;
  const uint64_t rlnMaxEpochGap;
  Rc<GroupManager> groupManager;
  OnFatalErrorAction onFatalErrorAction;
  Rc<NonceManager> nonceManager;

 private:
  struct Judging;
  NullifierMap* epochEntry(const Epoch& epoch);
  const NullifierMap* epochEntry(const Epoch& epoch) const;
  // The checks before the pairing, in order; a verdict when one decides
  // (the message is then neither verified nor logged). `source` names the
  // sender's address in the records.
  std::optional<MessageValidationResult> checkBeforePairing(const RavoMessage& msg,
                                                            const RateLimitProof& proof,
                                                            ByteView signal,
                                                            const std::string& source);
  // The verification's answer and the checks after it.
  MessageValidationResult checkAfterPairing(const RavoMessage& msg, const RateLimitProof& proof,
                                            const Result<bool, std::string>& verified,
                                            double seconds, const std::string& source);
  // The verification on the loop, timed.
  Result<bool, std::string> verifyOnLoop(ByteView signal, const RateLimitProof& proof,
                                         double& seconds);
  // Whether a refusal of `kind` from `source` is due for a record.
  bool refusalLogged(std::string_view kind, const std::string& source);
  // Logs a valid message's proof.
  void logValid(const RateLimitProof& proof);
  void logProof(const Epoch& epoch, LoggedProof entry);
  // The validator's answer for a verdict: its records, metrics and spam call.
  ValidationResult answer(const Judging& j, MessageValidationResult result);
  static Future<ValidationResult> judgeOffLoop(Rc<RavoRlnRelay> self, Judging j,
                                               OffLoopVerification verification);
  // Whether a message stamped `timestamp` is within the timestamp gap of `at`,
  // the check receivers make.
  bool withinTimestampGap(int64_t timestamp, double at) const;
  // The epoch of a proof made at `now`: the message's own when it is within
  // the gap, else that of `senderEpochTime`.
  Epoch proofEpoch(int64_t timestamp, double senderEpochTime, double now) const;
  // A message id refused, as a proof's failure; a refusal for a share is
  // counted and logged.
  ProofFailure idRefusal(const NonceManagerError& error, const std::string& address);
  // The epoch and a message id of the epoch, taken now.
  Result<std::pair<Epoch, uint64_t>, ProofFailure> proofSlot(int64_t timestamp,
                                                             double senderEpochTime,
                                                             const std::string& address);
  // A client's request at its turn (`ProofStart`): declined when its stream
  // has closed or its message would be proved past the gap, else its id and
  // the proof to run.
  Result<OffLoopProof, ProofFailure> startProof(const Bytes& signal, int64_t timestamp,
                                                bool stamped, double senderEpochTime,
                                                const RequestSource& client);
  Result<void, std::string> proveHere(RavoMessage& message, const Bytes& signal,
                                      const std::pair<Epoch, uint64_t>& slot);
  // The message with the proof `waiting` brings.
  static Future<Result<RavoMessage, ProofFailure>> proveOffLoop(
      RavoMessage message, Future<ProofRequests::Outcome> waiting);

  RlnRelayClock clock_;
  OncePerPeerInWindow refusalsLogged_{RlnRefusalLogWindow};
  // The router the relay is attached to, and its graylist threshold.
  Rc<RavoRelay::Link> relay_;
  double graylistThreshold_ = 0;
  ProofCheckLimits checkLimits_;
  Rc<ProofChecks> checks_;
  ProofRequestLimits requestLimits_;
  Rc<ProofRequests> requests_;
  Future<void, CancelOnly> epochMonitorFuture_;
  Future<void, Raises<>> rootChangesFuture_;
};

// What `ProtocolFactories::rlnRelay` holds: `RavoRlnRelay::new_` over the
// group managers of `factory`.
using RlnRelayMaker = std::function<Future<Result<Rc<RlnRelayPort>, std::string>>(
    RavoRlnConfig, std::optional<RegistrationHandler>)>;
RlnRelayMaker rlnRelayFactory(GroupManagerFactory factory,
                              RlnRelayClock clock = systemRlnRelayClock());

}  // namespace ravo
