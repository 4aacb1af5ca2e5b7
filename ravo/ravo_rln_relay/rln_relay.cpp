#include "ravo/ravo_rln_relay/rln_relay.h"

#include <algorithm>
#include <cmath>
#include <cstring>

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
  const uint64_t gap = epochSizeSec == 0 ? 0 : truncatedU64(20.0 / static_cast<double>(epochSizeSec));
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
  auto mounting = mount(std::move(conf), std::move(registrationHandler), std::move(factory),
                        std::move(clock));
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
  // Neither task holds the relay; a relay dropped without `stop` ends them.
  if (epochMonitorFuture_ && !epochMonitorFuture_.finished()) epochMonitorFuture_.cancelAndSchedule();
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

MessageValidationResult RavoRlnRelay::validateMessage(const RavoMessage& msg) {
  auto decoded = RateLimitProof::init(msg.proof);
  if (decoded.isErr()) return MessageValidationResult::Invalid;
  const RateLimitProof& proof = decoded.value();
  incCounter(rlnMessagesTotal());

  const double now = clock_.now();
  const double messageTime = static_cast<double>(msg.timestamp) / 1000000000.0;
  const uint64_t timeDiff = truncatedU64(std::fabs(now - messageTime));
  RAVO_DEBUG("time info", (currentTime, now), (messageTime, messageTime), (msgHash, msgHash(msg)));
  if (timeDiff > rlnMaxTimestampGap) {
    RAVO_WARN("invalid message: timestamp difference exceeds threshold", (timeDiff, timeDiff),
              (maxTimestampGap, rlnMaxTimestampGap));
    incCounter(rlnInvalidMessagesTotal(), {"invalid_timestamp"});
    return MessageValidationResult::Invalid;
  }

  const Epoch computedEpoch = calcEpoch(messageTime);
  if (proof.epoch != computedEpoch) {
    RAVO_WARN("invalid message: timestamp mismatches epoch", (proofEpoch, fromEpoch(proof.epoch)),
              (computedEpoch, fromEpoch(computedEpoch)));
    incCounter(rlnInvalidMessagesTotal(), {"timestamp_mismatch"});
    return MessageValidationResult::Invalid;
  }

  if (!groupManager->validateRoot(proof.merkleRoot)) {
    RAVO_WARN("invalid message: provided root does not belong to acceptable window of roots",
              (provided, inHex(proof.merkleRoot)), (validRoots, rootsInHex(groupManager->validRoots)));
    incCounter(rlnInvalidMessagesTotal(), {"invalid_root"});
    return MessageValidationResult::Invalid;
  }

  // Another identifier would give a sender fresh nullifiers, and so a fresh
  // rate limit, for every value it picks.
  if (proof.rlnIdentifier != DefaultRlnIdentifier) {
    RAVO_WARN("invalid message: rln identifier mismatch");
    incCounter(rlnInvalidMessagesTotal(), {"invalid_proof"});
    return MessageValidationResult::Invalid;
  }

  incCounter(rlnProofVerificationTotal());
  const double started = clock_.now();
  auto verified = groupManager->verifyProof(toRLNSignal(msg), proof);
  setGauge(rlnProofVerificationDurationSeconds(), {}, clock_.now() - started);
  if (verified.isErr()) {
    incCounter(rlnErrorsTotal(), {"proof_verification"});
    RAVO_WARN("invalid message: proof verification failed", (payloadLen, msg.payload.size()));
    return MessageValidationResult::Invalid;
  }
  if (!verified.value()) {
    RAVO_WARN("invalid message: invalid proof", (payloadLen, msg.payload.size()));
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
Result<void, std::string> RavoRlnRelay::updateLog(const Epoch& epoch, const ProofMetadata& metadata) {
  const Nullifier key = canonicalField(metadata.nullifier);
  NullifierMap* map = epochEntry(epoch);
  if (map == nullptr) {
    nullifierLog.emplace_back(epoch, NullifierMap{{key, metadata}});
    return ok();
  }
  map->try_emplace(key, metadata);
  return ok();
}

void RavoRlnRelay::clearNullifierLog() {
  const uint64_t cur = fromEpoch(getCurrentEpoch());
  const uint64_t gap = rlnMaxEpochGap;
  std::erase_if(nullifierLog, [&](const auto& entry) {
    const uint64_t e = fromEpoch(entry.first);
    const bool kept = e < cur + gap && cur - gap < e;
    if (!kept) RAVO_TRACE("clearing epochs from the nullifier log", (currentEpoch, cur), (cleanedEpoch, e));
    return !kept;
  });
}

MessageValidationResult RavoRlnRelay::validateMessageAndUpdateLog(const RavoMessage& msg) {
  const MessageValidationResult result = validateMessage(msg);
  auto decoded = RateLimitProof::init(msg.proof);
  if (decoded.isErr()) return MessageValidationResult::Invalid;
  if (result != MessageValidationResult::Valid) return result;
  auto metadata = extractMetadata(decoded.value());
  if (metadata.isErr()) return MessageValidationResult::Invalid;
  (void)updateLog(decoded.value().epoch, metadata.value());
  return result;
}

Result<void, std::string> RavoRlnRelay::appendRLNProof(RavoMessage& message,
                                                       double senderEpochTime) {
  const Bytes signal = toRLNSignal(message);
  const double now = clock_.now();
  const double messageTime = static_cast<double>(message.timestamp) / 1000000000.0;
  const bool stampedNow =
      message.timestamp != 0 && truncatedU64(std::fabs(now - messageTime)) <= rlnMaxTimestampGap;
  const Epoch epoch = calcEpoch(stampedNow ? messageTime : senderEpochTime);
  auto id = nonceManager->getNonce(fromEpoch(epoch), now);
  if (id.isErr()) {
    return err("could not get new message id to generate an rln proof: " + toString(id.error()));
  }
  auto proof = groupManager->generateProof(signal, epoch, id.value(), DefaultRlnIdentifier);
  if (proof.isErr()) return err("could not generate rln-v2 proof: " + proof.error());
  message.proof = encode(proof.value()).buffer;
  return ok();
}

uint64_t RavoRlnRelay::rlnRelayMaxMessageLimit() const {
  return groupManager->rlnRelayMaxMessageLimit;
}

RavoValidatorHandler RavoRlnRelay::generateRlnValidator(std::optional<SpamHandler> spamHandler) {
  Rc<RavoRlnRelay> self(this);
  return [self, spamHandler](PubsubTopic pubsubTopic, RavoMessage message) {
    RAVO_TRACE("rln-relay topic validator is called");
    self->clearNullifierLog();
    auto decoded = RateLimitProof::init(message.proof);
    if (decoded.isErr()) {
      RAVO_TRACE("generateRlnValidator reject", (error, enumName(decoded.error())));
      return Future<ValidationResult>::completedWith(ValidationResult::Reject);
    }
    const MessageValidationResult result = self->validateMessageAndUpdateLog(message);
    const RateLimitProof& p = decoded.value();
#define RAVO_RLN_PROOF_FIELDS                                                           \
  (proof, toHex(p.proof)), (root, inHex(p.merkleRoot)), (shareX, inHex(p.shareX)), \
      (shareY, inHex(p.shareY)), (nullifier, inHex(p.nullifier))
    switch (result) {
      case MessageValidationResult::Valid:
        RAVO_TRACE("message validity is verified, relaying", RAVO_RLN_PROOF_FIELDS);
        incCounter(rlnValidMessagesTotal(), {pubsubTopic});
        return Future<ValidationResult>::completedWith(ValidationResult::Accept);
      case MessageValidationResult::Invalid:
        RAVO_TRACE("message validity could not be verified, discarding", RAVO_RLN_PROOF_FIELDS);
        return Future<ValidationResult>::completedWith(ValidationResult::Reject);
      case MessageValidationResult::Spam:
        RAVO_TRACE("A spam message is found! yay! discarding:", RAVO_RLN_PROOF_FIELDS);
        if (spamHandler) (*spamHandler)(message);
        return Future<ValidationResult>::completedWith(ValidationResult::Reject);
    }
#undef RAVO_RLN_PROOF_FIELDS
    return Future<ValidationResult>::completedWith(ValidationResult::Reject);
  };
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

void RavoRlnRelay::startTasks(const std::function<Future<void>(Rc<GroupManager>)>& trackRootChanges) {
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
