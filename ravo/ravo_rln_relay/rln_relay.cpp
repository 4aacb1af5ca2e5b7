#include "ravo/ravo_rln_relay/rln_relay.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "discovery/eth/common/hashes.h"
#include "foundation/quillspire/log.h"
#include "ravo/ravo_core/time.h"
#include "ravo/ravo_rln_relay/conversion_utils.h"
#include "ravo/ravo_rln_relay/protocol_metrics.h"
#include "ravo/ravo_rln_relay/rln/wrappers.h"

namespace ravo {

RAVO_LOG_TOPICS("ravo rln_relay");

namespace {

uint64_t truncatedU64(double v) {
  if (!(v > 0)) return 0;
  if (v >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<uint64_t>(v);
}

std::vector<std::string> rootsInHex(const std::deque<MerkleNode>& roots) {
  std::vector<std::string> out;
  out.reserve(roots.size());
  for (const MerkleNode& r : roots) out.push_back(inHex(r));
  return out;
}

// The records' name for the node's own messages, which no peer sent.
constexpr std::string_view LocalSource = "local";

// The proof's x for a message: hash_to_field of its signal.
RlnField signalHash(ByteView signal) {
  return canonicalField(keccak256(signal).data);
}

// What a logged proof is known by: its zero-knowledge proof and its root.
std::array<uint8_t, 32> proofDigest(const RateLimitProof& p) {
  Bytes b(p.proof.begin(), p.proof.end());
  b.insert(b.end(), p.merkleRoot.begin(), p.merkleRoot.end());
  return keccak256(b).data;
}

// Correlates the log lines of one message; nothing else reads it.
uint64_t msgHash(const RavoMessage& msg) {
  uint64_t h = 1469598103934665603ull;
  auto mix = [&h](ByteView b) {
    for (uint8_t c : b) h = (h ^ c) * 1099511628211ull;
  };
  mix(msg.payload);
  mix(byteView(msg.contentTopic));
  mix(msg.meta);
  mix(msg.proof);
  const auto ts = toBytesLE(static_cast<uint64_t>(msg.timestamp));
  mix(ts);
  return h ^ (static_cast<uint64_t>(msg.version) << 1) ^ (msg.ephemeral ? 1 : 0);
}

// Sets the remaining-proofs gauge at every epoch boundary. It holds what it
// uses, not the relay, so a relay dropped without `stop` leaves it harmless.
Future<void, CancelOnly> monitorEpochs(Rc<GroupManager> gm, uint64_t epochSizeSec,
                                       RlnRelayClock clock) {
  const double e = static_cast<double>(epochSizeSec);
  for (;;) {
    if (gm->userMessageLimit.has_value()) {
      setGauge(rlnRemainingProofsPerEpoch(), {}, static_cast<double>(*gm->userMessageLimit));
    } else {
      RAVO_ERROR("userMessageLimit is not set in monitorEpochs");
    }
    const double now = clock.now();
    double next = (static_cast<double>(truncatedU64(now / e)) + 1) * e;
    const double fresh = clock.now();
    if (next <= fresh) next = fresh;
    const auto ms = static_cast<int64_t>((next - clock.now()) * 1000);
    auto sleeping = clock.sleep(milliseconds(ms));
    co_await sleeping;
  }
}

// The nonce manager, over a record of used ids beside the keystore when the
// node proves with a keystore credential: one record per identity, so
// another credential of the same keystore never reads this one's ids.
Rc<NonceManager> makeNonceManager(const RavoRlnConfig& conf, const GroupManager& gm,
                                  const RlnRelayClock& clock) {
  // The counters of epochs within the gap stay; a timestamp whose distance
  // truncates to the gap is still accepted, hence the second.
  const double keptGap = static_cast<double>(RlnMaxTimestampGap + 1);
  const double epoch = static_cast<double>(conf.epochSizeSec);
  if (!conf.creds.isOk() || !gm.idCredentials || gm.idCredentials->idCommitment.empty())
    return makeRc<NonceManager>(conf.userMessageLimit, epoch, keptGap);
  const std::string path =
      conf.creds.get().path + ".message-ids-" + inHex(gm.idCredentials->idCommitment);
  return makeRc<NonceManager>(conf.userMessageLimit, epoch, keptGap, path, clock.now());
}

Future<void, Raises<>> ownedRootTracking(Future<void> tracking) {
  co_await awaitFinished(tracking);
  if (tracking.failed()) RAVO_ERROR("root tracking ended", (error, errorMsg(tracking.error())));
}

Future<Result<Rc<RavoRlnRelay>, std::string>> mount(
    RavoRlnConfig conf, std::optional<RegistrationHandler> registrationHandler,
    GroupManagerFactory factory, RlnRelayClock clock) {
  using R = Result<Rc<RavoRlnRelay>, std::string>;
  if (conf.epochSizeSec == 0) throw ValueError("epoch size must be positive");
  auto rln = createRLNInstance(RlnTreeDepth);
  if (rln.isErr()) co_return R(err("could not create RLN instance: " + rln.error()));
  Rc<GroupManager> gm =
      factory.make(conf, std::move(rln.value()), std::move(registrationHandler), clock);
  auto initializing = gm->init();
  auto inited = co_await initializing;
  if (inited.isErr()) co_return R(err("could not initialize the group manager: " + inited.error()));
  auto relay = makeRc<RavoRlnRelay>(conf, gm, clock);
  relay->startTasks(factory.trackRootChanges);
  co_return R(ok(relay));
}

}  // namespace

RlnRelayClock systemRlnRelayClock() {
  return RlnRelayClock{nowInUnixFloat, [](Duration d) { return sleepAsync(d); }};
}

uint64_t rlnMaxEpochGap(uint64_t epochSizeSec) {
  const uint64_t gap =
      epochSizeSec == 0 ? 0 : truncatedU64(20.0 / static_cast<double>(epochSizeSec));
  return gap == 0 ? 1 : gap;
}

Bytes toRLNSignal(const RavoMessage& message) {
  Bytes signal;
  signal.reserve(message.payload.size() + message.contentTopic.size() + 8);
  signal.insert(signal.end(), message.payload.begin(), message.payload.end());
  signal.insert(signal.end(), message.contentTopic.begin(), message.contentTopic.end());
  const auto ts = toBytesLE(static_cast<uint64_t>(message.timestamp));
  signal.insert(signal.end(), ts.begin(), ts.end());
  return signal;
}

Future<Result<Rc<RavoRlnRelay>, std::string>> RavoRlnRelay::new_(
    RavoRlnConfig conf, std::optional<RegistrationHandler> registrationHandler,
    GroupManagerFactory factory, RlnRelayClock clock) {
  using R = Result<Rc<RavoRlnRelay>, std::string>;
  auto mounting =
      mount(std::move(conf), std::move(registrationHandler), std::move(factory), std::move(clock));
  co_await awaitFinished(mounting);
  // A creation ended by a stop or destruction: there is no value to read.
  if (mounting.cancelled()) throw CancelledError();
  if (mounting.failed()) {
    co_return R(err("could not mount the rln-relay protocol: " + errorMsg(mounting.error())));
  }
  co_return mounting.value();
}

RavoRlnRelay::RavoRlnRelay(const RavoRlnConfig& conf, Rc<GroupManager> gm, RlnRelayClock clock)
    : rlnEpochSizeSec(conf.epochSizeSec),
      rlnMaxEpochGap(ravo::rlnMaxEpochGap(conf.epochSizeSec)),
      groupManager(std::move(gm)),
      onFatalErrorAction(conf.onFatalErrorAction),
      nonceManager(makeNonceManager(conf, *groupManager, clock)),
      clock_(std::move(clock)) {
  RAVO_ASSERT(rlnEpochSizeSec > 0, "an RLN relay needs a positive epoch size");
}

RavoRlnRelay::~RavoRlnRelay() {
  // The threads use the group manager's prover, which goes with the relay.
  if (relay_ && relay_->relay != nullptr) relay_->relay->validationAdmission = nullptr;
  if (checks_) checks_->close();
  if (requests_) requests_->close();
  // Neither task holds the relay; a relay dropped without `stop` ends them.
  if (epochMonitorFuture_ && !epochMonitorFuture_.finished())
    epochMonitorFuture_.cancelAndSchedule();
  if (rootChangesFuture_ && !rootChangesFuture_.finished()) rootChangesFuture_.cancelAndSchedule();
}

size_t RavoRlnRelay::EpochHash::operator()(const RlnField& f) const noexcept {
  // Nullifiers and epochs are hashes or counters: their first bytes spread.
  size_t h;
  std::memcpy(&h, f.data(), sizeof h);
  return h;
}

Epoch RavoRlnRelay::calcEpoch(double t) const {
  return toEpoch(truncatedU64(t / static_cast<double>(rlnEpochSizeSec)));
}

Epoch RavoRlnRelay::getCurrentEpoch() const {
  return calcEpoch(clock_.now());
}

double RavoRlnRelay::nextEpoch(double t) const {
  const double e = static_cast<double>(rlnEpochSizeSec);
  const double next = (static_cast<double>(truncatedU64(t / e)) + 1) * e;
  const double now = clock_.now();
  return next <= now ? now : next;
}

// What one validator call judges, and for whom.
struct RavoRlnRelay::Judging {
  PubsubTopic topic;
  RavoMessage message;
  RateLimitProof proof;
  Bytes signal;
  // The sender's source address in the records; "local" for the node's own.
  std::string source = std::string(LocalSource);
  ProofCheckSender sender;
  std::optional<SpamHandler> spamHandler;
};

bool RavoRlnRelay::refusalLogged(std::string_view kind, const std::string& source) {
  return refusalsLogged_.first(std::string(kind) + " " + source);
}

std::optional<MessageValidationResult> RavoRlnRelay::checkBeforePairing(const RavoMessage& msg,
                                                                        const RateLimitProof& proof,
                                                                        ByteView signal,
                                                                        const std::string& source) {
  incCounter(rlnMessagesTotal());

  const double now = clock_.now();
  const double messageTime = static_cast<double>(msg.timestamp) / 1000000000.0;
  const uint64_t timeDiff = truncatedU64(std::fabs(now - messageTime));
  RAVO_DEBUG("time info", (currentTime, now), (messageTime, messageTime), (msgHash, msgHash(msg)));
  if (timeDiff > rlnMaxTimestampGap) {
    if (refusalLogged("invalid_timestamp", source))
      RAVO_WARN("invalid message: timestamp difference exceeds threshold", (timeDiff, timeDiff),
                (maxTimestampGap, rlnMaxTimestampGap), (address, source));
    incCounter(rlnInvalidMessagesTotal(), {"invalid_timestamp"});
    return MessageValidationResult::Invalid;
  }

  const Epoch computedEpoch = calcEpoch(messageTime);
  if (proof.epoch != computedEpoch) {
    if (refusalLogged("timestamp_mismatch", source))
      RAVO_WARN("invalid message: timestamp mismatches epoch", (proofEpoch, fromEpoch(proof.epoch)),
                (computedEpoch, fromEpoch(computedEpoch)), (address, source));
    incCounter(rlnInvalidMessagesTotal(), {"timestamp_mismatch"});
    return MessageValidationResult::Invalid;
  }

  if (!groupManager->validateRoot(proof.merkleRoot)) {
    if (refusalLogged("invalid_root", source))
      RAVO_WARN("invalid message: provided root does not belong to acceptable window of roots",
                (provided, inHex(proof.merkleRoot)),
                (validRoots, rootsInHex(groupManager->validRoots)), (address, source));
    incCounter(rlnInvalidMessagesTotal(), {"invalid_root"});
    return MessageValidationResult::Invalid;
  }

  // Another identifier would give a sender fresh nullifiers, and so a fresh
  // rate limit, for every value it picks.
  if (proof.rlnIdentifier != DefaultRlnIdentifier) {
    if (refusalLogged("rln_identifier", source))
      RAVO_WARN("invalid message: rln identifier mismatch", (address, source));
    incCounter(rlnInvalidMessagesTotal(), {"invalid_proof"});
    return MessageValidationResult::Invalid;
  }

  // The proof binds the hash of its message's signal as x: a proof taken
  // from another message does not verify for this one, whatever its pairing.
  // An x of r or more is no field element; the verifier refuses it as such.
  if (canonicalField(proof.shareX) == proof.shareX && proof.shareX != signalHash(signal)) {
    if (refusalLogged("invalid_proof", source))
      RAVO_WARN("invalid message: invalid proof", (payloadLen, msg.payload.size()),
                (address, source));
    incCounter(rlnInvalidMessagesTotal(), {"invalid_proof"});
    return MessageValidationResult::Invalid;
  }

  // A copy of a logged message: the very proof, root and public values that
  // verified when it was logged, so the pairing's answer is known. Any other
  // proof under a logged nullifier is verified first: it might be a forgery,
  // which is invalid, not spam.
  if (const NullifierMap* map = epochEntry(proof.epoch)) {
    auto it = map->find(canonicalField(proof.nullifier));
    if (it != map->end() && it->second.metadata.nullifier == proof.nullifier &&
        it->second.metadata.shareX == proof.shareX && it->second.metadata.shareY == proof.shareY &&
        it->second.proofDigest == proofDigest(proof)) {
      RAVO_TRACE("invalid message: message is spam", (payloadLen, msg.payload.size()));
      incCounter(rlnSpamMessagesTotal());
      return MessageValidationResult::Spam;
    }
  }
  return std::nullopt;
}

Result<bool, std::string> RavoRlnRelay::verifyOnLoop(ByteView signal, const RateLimitProof& proof,
                                                     double& seconds) {
  incCounter(rlnProofVerificationTotal());
  const double started = clock_.now();
  auto verified = groupManager->verifyProof(signal, proof);
  seconds = clock_.now() - started;
  return verified;
}

MessageValidationResult RavoRlnRelay::checkAfterPairing(const RavoMessage& msg,
                                                        const RateLimitProof& proof,
                                                        const Result<bool, std::string>& verified,
                                                        double seconds, const std::string& source) {
  setGauge(rlnProofVerificationDurationSeconds(), {}, seconds);
  if (verified.isErr()) {
    incCounter(rlnErrorsTotal(), {"proof_verification"});
    if (refusalLogged("proof_verification", source))
      RAVO_WARN("invalid message: proof verification failed", (payloadLen, msg.payload.size()),
                (address, source));
    return MessageValidationResult::Invalid;
  }
  if (!verified.value()) {
    if (refusalLogged("invalid_proof", source))
      RAVO_WARN("invalid message: invalid proof", (payloadLen, msg.payload.size()),
                (address, source));
    incCounter(rlnInvalidMessagesTotal(), {"invalid_proof"});
    return MessageValidationResult::Invalid;
  }

  auto metadata = extractMetadata(proof);
  if (metadata.isErr()) {
    incCounter(rlnErrorsTotal(), {"proof_metadata_extraction"});
    return MessageValidationResult::Invalid;
  }
  auto duplicate = hasDuplicate(proof.epoch, metadata.value());
  if (duplicate.isErr()) {
    // Fail closed: a message whose nullifier could not be looked up might
    // be spam.
    incCounter(rlnErrorsTotal(), {"duplicate_check"});
    return MessageValidationResult::Invalid;
  }
  if (duplicate.value()) {
    RAVO_TRACE("invalid message: message is spam", (payloadLen, msg.payload.size()));
    incCounter(rlnSpamMessagesTotal());
    return MessageValidationResult::Spam;
  }
  RAVO_TRACE("message is valid", (payloadLen, msg.payload.size()));
  return MessageValidationResult::Valid;
}

MessageValidationResult RavoRlnRelay::validateMessage(const RavoMessage& msg) {
  auto decoded = RateLimitProof::init(msg.proof);
  if (decoded.isErr()) return MessageValidationResult::Invalid;
  const RateLimitProof& proof = decoded.value();
  const Bytes signal = toRLNSignal(msg);
  const std::string source(LocalSource);
  if (auto early = checkBeforePairing(msg, proof, signal, source)) return *early;
  double seconds = 0;
  auto verified = verifyOnLoop(signal, proof, seconds);
  return checkAfterPairing(msg, proof, verified, seconds, source);
}

RavoRlnRelay::NullifierMap* RavoRlnRelay::epochEntry(const Epoch& epoch) {
  for (auto& [e, map] : nullifierLog)
    if (e == epoch) return &map;
  return nullptr;
}

const RavoRlnRelay::NullifierMap* RavoRlnRelay::epochEntry(const Epoch& epoch) const {
  return const_cast<RavoRlnRelay*>(this)->epochEntry(epoch);
}

Result<bool, std::string> RavoRlnRelay::hasDuplicate(const Epoch& epoch,
                                                     const ProofMetadata& metadata) const {
  const NullifierMap* map = epochEntry(epoch);
  if (map == nullptr) return ok(false);
  return ok(map->contains(canonicalField(metadata.nullifier)));
}

// Keyed on the nullifier's canonical bytes: another writing of the same
// element (value + k·r) is the same nullifier.
Result<void, std::string> RavoRlnRelay::updateLog(const Epoch& epoch,
                                                  const ProofMetadata& metadata) {
  logProof(epoch, LoggedProof{metadata, {}});
  return ok();
}

void RavoRlnRelay::logProof(const Epoch& epoch, LoggedProof entry) {
  const Nullifier key = canonicalField(entry.metadata.nullifier);
  NullifierMap* map = epochEntry(epoch);
  if (map == nullptr) {
    nullifierLog.emplace_back(epoch, NullifierMap{{key, std::move(entry)}});
    return;
  }
  map->try_emplace(key, std::move(entry));
}

void RavoRlnRelay::logValid(const RateLimitProof& proof) {
  auto metadata = extractMetadata(proof);
  if (metadata.isErr()) return;
  logProof(proof.epoch, LoggedProof{metadata.value(), proofDigest(proof)});
}

void RavoRlnRelay::clearNullifierLog() {
  // A time less than the gap plus one second away passes the time check
  // (the distance is truncated to whole seconds), in either direction.
  const double now = clock_.now();
  const double reach = static_cast<double>(rlnMaxTimestampGap + 1);
  const uint64_t oldest = fromEpoch(calcEpoch(now - reach));
  const uint64_t newest = fromEpoch(calcEpoch(now + reach));
  const uint64_t cur = fromEpoch(calcEpoch(now));
  std::erase_if(nullifierLog, [&](const auto& entry) {
    const uint64_t e = fromEpoch(entry.first);
    const bool kept = oldest <= e && e <= newest;
    if (!kept)
      RAVO_TRACE("clearing epochs from the nullifier log", (currentEpoch, cur), (cleanedEpoch, e));
    return !kept;
  });
}

MessageValidationResult RavoRlnRelay::validateMessageAndUpdateLog(const RavoMessage& msg) {
  const MessageValidationResult result = validateMessage(msg);
  auto decoded = RateLimitProof::init(msg.proof);
  if (decoded.isErr()) return MessageValidationResult::Invalid;
  if (result != MessageValidationResult::Valid) return result;
  if (extractMetadata(decoded.value()).isErr()) return MessageValidationResult::Invalid;
  logValid(decoded.value());
  return result;
}

bool RavoRlnRelay::withinTimestampGap(int64_t timestamp, double at) const {
  const double messageTime = static_cast<double>(timestamp) / 1000000000.0;
  return timestamp != 0 && truncatedU64(std::fabs(at - messageTime)) <= rlnMaxTimestampGap;
}

Epoch RavoRlnRelay::proofEpoch(int64_t timestamp, double senderEpochTime, double now) const {
  return calcEpoch(withinTimestampGap(timestamp, now) ? static_cast<double>(timestamp) / 1000000000.0
                                                      : senderEpochTime);
}

ProofFailure RavoRlnRelay::idRefusal(const NonceManagerError& error, const std::string& address) {
  const std::string text =
      "could not get new message id to generate an rln proof: " + toString(error);
  switch (error.kind) {
    case NonceManagerErrorKind::AddressShareReached:
      proofRequests().refused(std::string("ids_address"), address);
      return ProofFailure{ProofFailure::Kind::OverShare, text};
    case NonceManagerErrorKind::ClientShareReached:
      proofRequests().refused(std::string("ids_clients"), address);
      return ProofFailure{ProofFailure::Kind::Full, text};
    default:
      return ProofFailure{ProofFailure::Kind::Failed, text};
  }
}

// The epoch a message of ours is proved for (its own stamp's when it is
// stamped now, else the sender's time) and the message id it takes, from the
// share of `address` (empty: the node's own).
Result<std::pair<Epoch, uint64_t>, ProofFailure> RavoRlnRelay::proofSlot(
    int64_t timestamp, double senderEpochTime, const std::string& address) {
  const double now = clock_.now();
  const Epoch epoch = proofEpoch(timestamp, senderEpochTime, now);
  auto id = nonceManager->getNonce(fromEpoch(epoch), now, address);
  if (id.isErr()) return err(idRefusal(id.error(), address));
  return ok(std::make_pair(epoch, id.value()));
}

Result<void, std::string> RavoRlnRelay::proveHere(RavoMessage& message, const Bytes& signal,
                                                  const std::pair<Epoch, uint64_t>& slot) {
  auto proof = groupManager->generateProof(signal, slot.first, slot.second, DefaultRlnIdentifier);
  if (proof.isErr()) return err("could not generate rln-v2 proof: " + proof.error());
  message.proof = encode(proof.value()).buffer;
  return ok();
}

Result<void, std::string> RavoRlnRelay::appendRLNProof(RavoMessage& message,
                                                       double senderEpochTime) {
  auto slot = proofSlot(message.timestamp, senderEpochTime, {});
  if (slot.isErr()) return err(slot.error().text);
  return proveHere(message, toRLNSignal(message), slot.value());
}

namespace {

Future<Result<RavoMessage, std::string>> asText(Future<Result<RavoMessage, ProofFailure>> proving) {
  auto proved = co_await proving;
  if (proved.isErr()) co_return err(std::move(proved.error().text));
  co_return ok(std::move(proved.value()));
}

}  // namespace

Future<Result<RavoMessage, std::string>> RavoRlnRelay::appendRLNProofOffLoop(
    RavoMessage message, double senderEpochTime) {
  return asText(appendRLNProofFor(std::move(message), senderEpochTime, {}));
}

ProofRequests& RavoRlnRelay::proofRequests() {
  if (!requests_) requests_ = makeRc<ProofRequests>(requestLimits_);
  return *requests_;
}

Future<Result<RavoMessage, ProofFailure>> RavoRlnRelay::appendRLNProofFor(
    RavoMessage message, double senderEpochTime, RequestSource client) {
  using R = Result<RavoMessage, ProofFailure>;
  // What waits holds the message, and the prover's witness beside it.
  const auto bytes = static_cast<int64_t>(message.payload.size() + message.contentTopic.size() +
                                          message.meta.size()) +
                     ProofRequestOverhead;
  ProofRequests& requests = proofRequests();
  const std::string peer = client.own() ? std::string() : toString(client.peer);
  if (auto why = requests.roomFor(peer, client.address, bytes); why != ProofRequestRefusal::None) {
    requests.refused(why, client.address);
    if (why == ProofRequestRefusal::Closed)
      return Future<R>::completedWith(R(err(ProofFailure{
          ProofFailure::Kind::Failed, "could not generate rln-v2 proof: the relay is stopping"})));
    const bool share = why != ProofRequestRefusal::Full;
    return Future<R>::completedWith(R(err(ProofFailure{
        share ? ProofFailure::Kind::OverShare : ProofFailure::Kind::Full,
        std::string(share ? "too many proofs waiting for this client; retry later"
                          : "too many proofs waiting; retry later")})));
  }
  // Past the address's share of the epoch's ids already: refused at once, as
  // it would be at its turn.
  const double now = clock_.now();
  const bool stamped = withinTimestampGap(message.timestamp, now);
  if (auto left = nonceManager->shareLeft(
          fromEpoch(proofEpoch(message.timestamp, senderEpochTime, now)), client.address);
      left.isErr())
    return Future<R>::completedWith(R(err(idRefusal(left.error(), client.address))));
  // The id is taken, and the proof's inputs made, when its turn comes. The
  // relay owns the requests, which call this only before it closes them.
  ProofStart start = [this, signal = toRLNSignal(message), timestamp = message.timestamp, stamped,
                      senderEpochTime, client]() -> Result<OffLoopProof, ProofFailure> {
    return startProof(signal, timestamp, stamped, senderEpochTime, client);
  };
  return proveOffLoop(std::move(message),
                      requests.prove(peer, std::move(client.address), bytes, std::move(start)));
}

Result<OffLoopProof, ProofFailure> RavoRlnRelay::startProof(const Bytes& signal, int64_t timestamp,
                                                            bool stamped, double senderEpochTime,
                                                            const RequestSource& client) {
  // Its client hung up while it waited: a proof now would be published for
  // no one, and spend one of the epoch's ids.
  if (client.gone()) {
    incCounter(proofRequestMetrics().refused, {"withdrawn"});
    return err(ProofFailure{ProofFailure::Kind::Failed,
                            "could not generate rln-v2 proof: its client has gone"});
  }
  // A message stamped within the gap when it came, which would leave the
  // prover past it: the node's own check would refuse it after its proof.
  if (stamped && !withinTimestampGap(timestamp, clock_.now() + ProofSecondsAtMost)) {
    incCounter(proofRequestMetrics().refused, {"stale"});
    return err(ProofFailure{ProofFailure::Kind::Full,
                            "too many proofs waiting: the message would be proved past the "
                            "timestamp gap; retry later"});
  }
  auto slot = proofSlot(timestamp, senderEpochTime, client.address);
  if (slot.isErr()) return err(std::move(slot.error()));
  const auto& [epoch, id] = slot.value();
  auto proving = groupManager->proofOffLoop(signal, epoch, id, DefaultRlnIdentifier);
  if (proving) return ok(std::move(*proving));
  // A manager that proves only on its loop, or cannot prove: it says why.
  auto proof = groupManager->generateProof(signal, epoch, id, DefaultRlnIdentifier);
  if (proof.isErr())
    return err(ProofFailure{ProofFailure::Kind::Failed,
                            "could not generate rln-v2 proof: " + proof.error()});
  return ok(OffLoopProof([made = proof.value()]() -> Result<RateLimitProof, std::string> {
    return ok(made);
  }));
}

Future<Result<RavoMessage, ProofFailure>> RavoRlnRelay::proveOffLoop(
    RavoMessage message, Future<ProofRequests::Outcome> waiting) {
  auto failed = [](std::string text) {
    return err(ProofFailure{ProofFailure::Kind::Failed, "could not generate rln-v2 proof: " + text});
  };
  ProofRequests::Outcome outcome = co_await waiting;
  if (outcome.refused != ProofRequestRefusal::None) co_return failed("the relay is stopping");
  if (outcome.declined) co_return err(std::move(*outcome.declined));
  if (outcome.proof.isErr()) co_return failed(outcome.proof.error());
  message.proof = encode(outcome.proof.value()).buffer;
  co_return ok(std::move(message));
}

uint64_t RavoRlnRelay::rlnRelayMaxMessageLimit() const {
  return groupManager->rlnRelayMaxMessageLimit;
}

ValidationResult RavoRlnRelay::answer(const Judging& j, MessageValidationResult result) {
  const RateLimitProof& p = j.proof;
#define RAVO_RLN_PROOF_FIELDS                                                      \
  (proof, toHex(p.proof)), (root, inHex(p.merkleRoot)), (shareX, inHex(p.shareX)), \
      (shareY, inHex(p.shareY)), (nullifier, inHex(p.nullifier))
  switch (result) {
    case MessageValidationResult::Valid:
      RAVO_TRACE("message validity is verified, relaying", RAVO_RLN_PROOF_FIELDS);
      incCounter(rlnValidMessagesTotal(), {j.topic});
      return ValidationResult::Accept;
    case MessageValidationResult::Invalid:
      RAVO_TRACE("message validity could not be verified, discarding", RAVO_RLN_PROOF_FIELDS);
      return ValidationResult::Reject;
    case MessageValidationResult::Spam:
      RAVO_TRACE("A spam message is found! yay! discarding:", RAVO_RLN_PROOF_FIELDS);
      if (j.spamHandler) (*j.spamHandler)(j.message);
      return ValidationResult::Reject;
  }
#undef RAVO_RLN_PROOF_FIELDS
  return ValidationResult::Reject;
}

Future<ValidationResult> RavoRlnRelay::judgeOffLoop(Rc<RavoRlnRelay> self, Judging j,
                                                    OffLoopVerification verification) {
  // What the check holds: the message, its signal and the verification's
  // copy of it; within `proofCheckBytesAtMost` of the message's encoding.
  const RavoMessage& m = j.message;
  const auto bytes = static_cast<int64_t>(m.payload.size() + m.contentTopic.size() + m.meta.size() +
                                          m.proof.size() + 2 * j.signal.size()) +
                     ProofCheckOverhead;
  auto checking = self->proofChecks().check(j.sender, bytes, std::move(verification));
  const ProofChecks::Outcome outcome = co_await checking;
  // Not checked: nothing is known of the message.
  if (outcome.refused != ProofCheckRefusal::None) co_return ValidationResult::Ignore;
  incCounter(rlnProofVerificationTotal());
  // The log as it is now: of two messages under one nullifier, the one whose
  // check ends first is the valid one.
  self->clearNullifierLog();
  const MessageValidationResult result =
      self->checkAfterPairing(j.message, j.proof, outcome.verdict, outcome.seconds, j.source);
  if (result == MessageValidationResult::Valid) self->logValid(j.proof);
  co_return self->answer(j, result);
}

RavoValidatorHandler RavoRlnRelay::generateRlnValidator(std::optional<SpamHandler> spamHandler) {
  Rc<RavoRlnRelay> self(this);
  return [self, spamHandler](PubsubTopic pubsubTopic,
                             RavoMessage message) -> Future<ValidationResult> {
    RAVO_TRACE("rln-relay topic validator is called");
    self->clearNullifierLog();
    auto decoded = RateLimitProof::init(message.proof);
    if (decoded.isErr()) {
      RAVO_TRACE("generateRlnValidator reject", (error, enumName(decoded.error())));
      return Future<ValidationResult>::completedWith(ValidationResult::Reject);
    }
    Judging j;
    j.topic = std::move(pubsubTopic);
    j.proof = decoded.value();
    j.signal = toRLNSignal(message);
    j.message = std::move(message);
    j.spamHandler = spamHandler;
    // The sender, whom the router names while it starts the validators, or
    // the light client the node publishes the message for.
    if (self->relay_ && self->relay_->relay != nullptr) {
      const RequestSource& client = self->relay_->relay->validationClient();
      if (!client.own()) {
        j.source = client.address;
        j.sender.peer = std::string(client.peer.data.begin(), client.peer.data.end());
        j.sender.address = client.address;
      }
      if (Rc<PubSubPeer> from = self->relay_->relay->validationSender()) {
        const double threshold = self->graylistThreshold_;
        j.source = from->source;
        j.sender.peer = std::string(from->peerId.data.begin(), from->peerId.data.end());
        j.sender.address = from->source;
        j.sender.graylisted = [from, threshold] { return from->score < threshold; };
        // Not checked at all, not even cheaply.
        if (from->score < threshold) {
          (void)self->proofChecks().admits(j.sender.peer, j.sender.address, true, 0);
          return Future<ValidationResult>::completedWith(ValidationResult::Ignore);
        }
      }
    }
    if (auto early = self->checkBeforePairing(j.message, j.proof, j.signal, j.source))
      return Future<ValidationResult>::completedWith(self->answer(j, *early));
    if (auto verification = self->groupManager->verificationOffLoop(j.signal, j.proof))
      return judgeOffLoop(self, std::move(j), std::move(*verification));
    double seconds = 0;
    auto verified = self->verifyOnLoop(j.signal, j.proof, seconds);
    const MessageValidationResult result =
        self->checkAfterPairing(j.message, j.proof, verified, seconds, j.source);
    if (result == MessageValidationResult::Valid) self->logValid(j.proof);
    return Future<ValidationResult>::completedWith(self->answer(j, result));
  };
}

void RavoRlnRelay::attachToRelay(RavoRelay& relay) {
  relay_ = relay.handle();
  graylistThreshold_ = relay.parameters.graylistThreshold;
  Rc<ProofChecks> checks(&proofChecks());
  const double threshold = graylistThreshold_;
  relay.validationAdmission = [checks, threshold](const Message& msg, const PubSubPeer& from) {
    return checks->admits(std::string(from.peerId.data.begin(), from.peerId.data.end()),
                          from.source, from.score < threshold,
                          proofCheckBytesAtMost(static_cast<int64_t>(msg.data.size())));
  };
}

ProofChecks& RavoRlnRelay::proofChecks() {
  if (!checks_) checks_ = makeRc<ProofChecks>(checkLimits_);
  return *checks_;
}

Future<bool> RavoRlnRelay::isReady() {
  if (!groupManager) co_return false;
  Future<bool> asking;
  try {
    asking = groupManager->isReady();
  } catch (const CatchableError& e) {
    RAVO_ERROR("could not check if the rln-relay protocol is ready", (err, e.msg()));
    co_return false;
  }
  co_await awaitFinished(asking);
  if (asking.completed()) co_return asking.value();
  // A caller that gave up (a timed-out health check) gets no answer.
  if (asking.cancelled()) throw CancelledError();
  RAVO_ERROR("could not check if the rln-relay protocol is ready", (err, errorMsg(asking.error())));
  co_return false;
}

Future<void> RavoRlnRelay::stop() {
  RAVO_INFO("stopping rln-relay");
  Rc<RavoRlnRelay> self(this);
  // Nothing uses the prover once its manager stops: the checks and proofs
  // end first (a running one finishes), and the router no longer asks.
  if (self->relay_ && self->relay_->relay != nullptr)
    self->relay_->relay->validationAdmission = nullptr;
  self->relay_ = nullptr;
  if (self->checks_) self->checks_->close();
  self->proofRequests().close();
  auto stopping = groupManager->stop();
  co_await awaitFinished(stopping);
  if (self->epochMonitorFuture_) {
    auto ending = cancelAndWait(self->epochMonitorFuture_);
    co_await ending;
  }
  if (self->rootChangesFuture_) {
    auto ending = cancelAndWait(self->rootChangesFuture_);
    co_await ending;
  }
  if (stopping.failed()) std::rethrow_exception(stopping.error());
}

void RavoRlnRelay::startTasks(
    const std::function<Future<void>(Rc<GroupManager>)>& trackRootChanges) {
  if (trackRootChanges) rootChangesFuture_ = ownedRootTracking(trackRootChanges(groupManager));
  epochMonitorFuture_ = monitorEpochs(groupManager, rlnEpochSizeSec, clock_);
}

bool RavoRlnRelay::tasksRunning() const {
  return (epochMonitorFuture_ && !epochMonitorFuture_.finished()) ||
         (rootChangesFuture_ && !rootChangesFuture_.finished());
}

RlnRelayMaker rlnRelayFactory(GroupManagerFactory factory, RlnRelayClock clock) {
  return [factory, clock](RavoRlnConfig conf, std::optional<RegistrationHandler> registration)
             -> Future<Result<Rc<RlnRelayPort>, std::string>> {
    auto creating = RavoRlnRelay::new_(std::move(conf), std::move(registration), factory, clock);
    auto made = co_await creating;
    if (made.isErr()) co_return err(made.error());
    co_return ok(Rc<RlnRelayPort>(made.value()));
  };
}

}  // namespace ravo
