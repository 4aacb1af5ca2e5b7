// What the node needs of the protocols it only creates, starts, feeds and
// stops: store synchronisation (reconciliation and transfer, joined by three
// queues), the RLN relay, rendezvous and mix. Their modules implement these;
// tests hand in recording fakes.
//
// Belong to the node's loop; the node keeps them by reference count.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <tuple>
#include <utility>

#include "dravent/asyncsync.h"
#include "dravent/futures.h"
#include "libp2p/multiaddress.h"
#include "libp2p/protocols/protocol.h"
#include "libp2p/source_address.h"
#include "libp2p/stream/connection.h"
#include "mix/entry_connection.h"
#include "mix/mix_protocol.h"
#include "ravo/ravo_core/message/digest.h"
#include "ravo/ravo_relay/protocol.h"
#include "ravo/ravo_store_sync/wanted_set.h"

namespace ravo {

inline constexpr std::string_view SyncReconciliationCodec = "/jiv/ravo/reconciliation/1.0.0";
inline constexpr std::string_view SyncTransferCodec = "/jiv/ravo/transfer/1.0.0";

using SyncIdsQueue = AsyncQueue<std::tuple<SyncID, PubsubTopic, ContentTopic>>;

// What the two synchronisation protocols share: three bounded queues and the
// set of what this node's sessions found it lacks.
struct SyncQueues {
  // Identifier, pubsub topic, content topic: written by transfer (which waits
  // for room), read by reconciliation.
  Rc<SyncIdsQueue> ids;
  // This node's wants: written by reconciliation, read by transfer.
  Rc<AsyncQueue<PeerId>> wants;
  // A remote peer's needs; entries that find it full are dropped.
  Rc<AsyncQueue<std::pair<PeerId, RavoMessageHash>>> needs;
  Rc<WantedSet> wanted;
};

// The checks a relayed message passes, minus those against its arrival time:
// what a transferred message must pass before it is archived.
using SyncValidate =
    std::function<Future<Result<void, std::string>>(PubsubTopic pubsubTopic, RavoMessage message)>;

class SyncReconciliationPort : public LPProtocol {
 public:
  // Not awaited by the node: it runs among the node's tasks.
  virtual Future<void> startSync() = 0;
  // Cancels the loops and sessions and waits for them.
  virtual Future<void> stopSync() = 0;
  // Synchronous; an ephemeral message is ignored.
  virtual void messageIngress(const PubsubTopic& pubsubTopic, const RavoMessage& message) = 0;
  // Whether the sync storage holds the identifier.
  virtual bool contains(const SyncID& id) = 0;
};

class SyncTransferPort : public LPProtocol {
 public:
  virtual Future<void> startSync() = 0;
  // Cancels the loops and sessions, waits for them and closes its streams.
  virtual Future<void> stopSync() = 0;
};

// Told of each message the RLN validator finds to be spam.
using SpamHandler = std::function<void(const RavoMessage& message)>;

// Why no proof was made: it failed, or the request was past its client's
// share of the prover or of the epoch's message ids (`OverShare`), or the
// clients' whole room was taken (`Full`); a later try may pass either of the
// last two.
struct ProofFailure {
  enum class Kind : uint8_t { Failed, OverShare, Full };
  Kind kind = Kind::Failed;
  std::string text;
};

class RlnRelayPort : public RcObject {
 public:
  ~RlnRelayPort() override = default;
  // May fail; the node's stop logs it and goes on.
  virtual Future<void> stop() = 0;
  // Adds a proof for the sender's epoch time in seconds, or says why not.
  virtual Result<void, std::string> appendRLNProof(RavoMessage& message,
                                                   double senderEpochTime) = 0;
  // The same as a future: the message with its proof, or why not. A port
  // that can makes the proof off the loop; this one proves on it.
  virtual Future<Result<RavoMessage, std::string>> appendRLNProofOffLoop(RavoMessage message,
                                                                         double senderEpochTime) {
    using R = Result<RavoMessage, std::string>;
    auto proved = appendRLNProof(message, senderEpochTime);
    return Future<R>::completedWith(proved.isOk() ? R(ok(std::move(message)))
                                                  : R(err(proved.error())));
  }
  // The same for `client` (the node's own, an empty address, when it
  // publishes itself): a port that shares its prover and the epoch's message
  // ids between the node's clients refuses a request past its share before
  // the request takes an id.
  virtual Future<Result<RavoMessage, ProofFailure>> appendRLNProofFor(RavoMessage message,
                                                                      double senderEpochTime,
                                                                      RequestSource client) {
    (void)client;
    using R = Result<RavoMessage, ProofFailure>;
    auto proved = appendRLNProof(message, senderEpochTime);
    return Future<R>::completedWith(proved.isOk()
                                        ? R(ok(std::move(message)))
                                        : R(err(ProofFailure{ProofFailure::Kind::Failed,
                                                             proved.error()})));
  }
  // The contract's maximum messages per epoch, as its group manager read it.
  virtual uint64_t rlnRelayMaxMessageLimit() const = 0;
  // The relay validator that checks each message's proof and tells
  // `spamHandler` of spam.
  virtual RavoValidatorHandler generateRlnValidator(std::optional<SpamHandler> spamHandler) = 0;
  // Shares the proof checks of `relay`'s received messages between the
  // source addresses of the peers that sent them: the relay's router drops,
  // before it sees them, the messages whose check finds no room, and the
  // validator learns from the relay who sent each message it judges. The
  // relay must outlive this object's `stop`. Nothing for a port that checks
  // on the loop.
  virtual void attachToRelay(RavoRelay& relay) { (void)relay; }
  // Whether the membership state is ready (false while it catches up); a
  // failure inside is logged by the relay and answers false.
  virtual Future<bool> isReady() = 0;
};

class RendezvousPort : public RcObject {
 public:
  ~RendezvousPort() override = default;
  // Never fail.
  virtual Future<void> start() = 0;
  virtual Future<void> stopWait() = 0;
};

using MixDestination = mix::MixDestination;
using MixParameters = mix::MixParameters;

// The node's mix service, paired with the protocol object the switch serves
// "/mix/1.0.0" with: `protocol()` is what the node mounts.
class RavoMixPort : public RcObject {
 public:
  std::array<uint8_t, 32> pubKey{};
  virtual Rc<LPProtocol> protocol() = 0;
  // Not awaited by the node: it runs among the node's tasks.
  virtual Future<void> startMix() = 0;
  // Replies for `codec` are read as one length-prefixed message of at most
  // `maxSize` bytes (-1: no limit).
  virtual void registerDestReadBehavior(std::string codec, int64_t maxSize) = 0;
  // The node's own address, ending in "/p2p/" and its peer id: reply blocks
  // lead back to it, so it must carry the bound port once the node listens.
  virtual void setMixAddress(std::string mixAddress) = 0;
  // A connection whose writes travel through the mixnet to the destination.
  virtual Future<Result<Rc<Connection>, std::string>> toConnection(MixDestination destination,
                                                                   std::string codec,
                                                                   Opt<MixParameters> params) = 0;
};

}  // namespace ravo
