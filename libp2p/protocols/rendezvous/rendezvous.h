// `RendezVous`: the "/rendezvous/1.0.0" protocol object, a rendezvous point and
// its client in one. As a point it keeps a registry of signed peer records by
// namespace, each for a limited time, and answers three requests on a stream
// of their own: Register (add or renew the requester's record under a
// namespace), Unregister (withdraw it, never answered) and Discover (a page of
// the live records of one namespace or of all, in random order, with a cookie
// to continue from). As a client it registers the local peer at other points
// (`advertise`) and asks them for the peers of a namespace (`request`),
// keeping each point's cookie for the next call and copying what it learned
// into its own registry, so that a node also serves what it found elsewhere.
//
// The registry. Every registration gets an absolute index from a counter that
// never goes back; entries are kept in index order, and each namespace keeps
// the ascending list of its entries' indices under its text followed by an
// 8-byte salt drawn at construction. A cookie is an index, so it keeps its
// meaning however entries come and go. A replaced or withdrawn entry leaves at
// once; an expired one at the next expiry pass, which runs once a minute while
// the protocol is started. Every update runs without suspending, so a handler
// never sees a half-changed registry.
//
// What a peer can make the point hold, and the bounds:
// - per stream, one request frame of at most `RendezVousMaxRequestBytes`
//   (the framed read checks the announced length first and allocates only
//   what arrived), for at most `requestTimeout`; the switch admits 10 streams
//   of the protocol per peer at a time;
// - registrations: at most `RegistrationsPerPeer` live ones per peer id,
//   `RegistrationsPerAddress` per source address whatever the peer ids (peer
//   ids cost nothing, so ten of them from one host would fill the registry),
//   and `RegistryCapacity` in all (beyond that "Registry full"), each holding a
//   namespace of at most 255 bytes and a record that fitted in one request;
// - namespace keys: they outlive their last entry while there are at most
//   `NamespaceKeyCapacity` of them; past that the empty ones are dropped, at
//   the expiry pass and whenever a new key would be added;
// - a Discover costs a walk of one namespace's list, or of the registry from
//   the cookie's index, and an answer of at most `DiscoverPageLimit` records
//   and `DiscoverAnswerBudget` bytes (a request of a few bytes must not draw
//   megabytes; the cookie pages the rest), which the requester must take
//   within `answerTimeout`, or the stream is reset. The pages not yet taken
//   on the streams from one source address hold at most
//   `DiscoverAnswerBytesPerAddress` between them, whatever their peer ids
//   (ten streams per key, a page each for the time limit: a host with fresh
//   keys would hold pages without end); past it a Discover from that address
//   is answered `Unavailable` in a few bytes. All of them together hold at
//   most `discoverAnswerBytesTotal`, but for answers of at most
//   `DiscoverSmallAnswerBytes`, which a node asking for a dozen peers gets
//   whatever the others hold: past it a larger page is answered `Unavailable`
//   as well;
// - connected peers: one entry of the client's peer list per `Joined` event,
//   all of them and the peer's saved cookies dropped at `Left`.
// What an address's registrations and its answers not yet taken hold is
// charged to the switch's `SourceAccount` as well, beside the node's other
// rooms: a registration or a page the account has no room for is refused as
// past the address's share.
// What the per-address shares, the registry's capacity and the answer's time
// limit refuse is counted in "libp2p_rendezvous_refused" by reason and logged
// once per source address.
// As a client it holds per exchange one answer frame of at most 4,096 bytes
// (Register) or 4 MiB (Discover), and runs at most `AdvertisePermits`
// registration exchanges at once, each ended after `AdvertiseTimeout`. A
// point paces its Discover answer, so the request and its answer must pass
// within `discoverTimeout`: a point that does not answer, or trickles, would
// otherwise hold the call, and the node's discovery loop that waits for it,
// for as long as it keeps the stream. Past it the stream is reset and the
// next point asked, counted in "libp2p_rendezvous_refused" as
// "discover_timeout" and logged once per address.
//
// The point's stream handler is not the node's request–reply handler
// (ravo/common/request_reply.h): this protocol lives in the peer-to-peer layer,
// beneath the node layer that handler and its service metrics belong to. It
// keeps the same shape: one request read by a deadline, at most one answer,
// the close, and a reset when the deadline passes or the switch stops.
//
// Ownership: the object owns its expiry loop and the registration exchanges
// that `advertise` starts (with their permits); `stop` cancels both and waits
// for them. The switch starts and stops it with its other protocols once it is
// mounted. Belongs to the loop of the thread that made it (the node's); nothing
// locks. The caller keeps the switch given to `setup` alive for as long as the
// object is used: the switch holds the object (its peer-event handler does,
// and so does the mount), not the other way round.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "dravent/futures.h"
#include "dravent/loopclock.h"
#include "dravent/taskset.h"
#include "foundation/once_per_peer.h"
#include "foundation/results.h"
#include "libp2p/crypto/rng.h"
#include "libp2p/discovery/discoverymngr.h"
#include "libp2p/peerid.h"
#include "libp2p/protocols/protocol.h"
#include "libp2p/protocols/rendezvous/protobuf.h"
#include "libp2p/routing_record.h"
#include "libp2p/source_account.h"
#include "libp2p/switch.h"
#include "libp2p/utils/semaphore.h"

namespace ravo {

inline constexpr int64_t RendezVousMaxRequestBytes = 4096;
inline constexpr int64_t RendezVousMaxRegisterAnswerBytes = 4096;
inline constexpr int64_t RendezVousMaxDiscoverAnswerBytes = 4194304;
inline constexpr size_t MaxNamespaceBytes = 255;
inline constexpr uint64_t DiscoverPageLimit = 1000;
inline constexpr int64_t RegistrationsPerPeer = 1000;
// The registrations one source address (`sourceAddressOf`) may hold.
inline constexpr int64_t RegistrationsPerAddress = 1000;
// The encoded size of the records a Discover answer may carry.
inline constexpr size_t DiscoverAnswerBudget = 256 * 1024;
// The bytes of the Discover answers that the requesters of one source address
// (`sourceAddressOf`) have not yet taken: four whole pages. A client asks one
// point for one page at a time.
inline constexpr size_t DiscoverAnswerBytesPerAddress = 4 * DiscoverAnswerBudget;
// The bytes of the Discover answers not yet taken, from every address: eight
// addresses' shares, where the connection limit alone would let fifty hold
// theirs.
inline constexpr size_t DiscoverAnswerBytesTotal = 8 * DiscoverAnswerBytesPerAddress;
// An answer this small is never held back by the total, only by its
// address's share: a dozen records, with room to spare.
inline constexpr size_t DiscoverSmallAnswerBytes = 64 * 1024;
inline constexpr size_t RegistryCapacity = 10000;
inline constexpr size_t NamespaceKeyCapacity = 10000;
inline constexpr Duration RendezVousExpiryInterval = minutes(1);
inline constexpr int64_t AdvertisePermits = 5;
inline constexpr Duration AdvertiseTimeout = seconds(5);
// A point's cookie at least this long is not kept.
inline constexpr size_t SavedCookieLimit = 1000;
// The bounds a node gives its rendezvous object.
inline constexpr Duration RendezVousMinDuration = minutes(1);
inline constexpr Duration RendezVousMaxDuration = hours(72);
// How long a requester has to send its request after the stream opens.
inline constexpr Duration RendezVousRequestTimeout = seconds(10);
// How long a requester has to take its answer.
inline constexpr Duration RendezVousAnswerTimeout = seconds(10);
// How long a point has to take a Discover and answer it: its own time to
// take an answer, which a point of ours gives its requesters too.
inline constexpr Duration RendezVousDiscoverTimeout = RendezVousAnswerTimeout;

RAVO_ERROR_CLASS(RendezVousError, DiscoveryError);

// One registration held by the point.
struct RegisteredData {
  // The namespace it is held under; a registration learned from another point
  // may name a different one.
  std::string ns;
  Moment expiration;
  // The registering peer: the stream's peer, or for what a client saves, the
  // local peer or the point it learned the registration from.
  PeerId peerId;
  // As received; discover rewrites the time to live of the copies it sends.
  rendezvous::Register data;
  // The source address it came from (`sourceAddressOf`); empty for what
  // the node saved itself, which counts against no address.
  std::string source;
  // Its share of the switch's `SourceAccount`, and what it holds there.
  Rc<SourceAccount::Share> charged;
  int64_t chargedBytes = 0;
};

class RendezVous : public LPProtocol {
 public:
  // `RendezVousError` "TTL too short: 1 minute minimum", "TTL too long: 72
  // hours maximum", "Minimum TTL longer than maximum". The salt and the
  // discover shuffle draw from `rng`.
  static Rc<RendezVous> create(HmacDrbgRef rng, Duration minDuration, Duration maxDuration,
                               LoopClock clock = realLoopClock());
  // The same, then `setup` with the switch.
  static Rc<RendezVous> create(Rc<Switch> sw, HmacDrbgRef rng, Duration minDuration,
                               Duration maxDuration, LoopClock clock = realLoopClock());

  // ---- the record ----
  HmacDrbgRef rng;
  const LoopClock clock;
  // Appended to every namespace to form its key.
  Bytes salt;
  Duration minDuration;
  Duration maxDuration;
  uint64_t minTTL = 0;
  uint64_t maxTTL = 0;
  // Shared by the registration exchanges of every `advertise` call.
  Rc<AsyncSemaphore> sema;
  // The client's default targets: one entry per `Joined` event, in order.
  std::vector<PeerId> peers;
  // Per point, the last cookie it gave for each namespace.
  std::unordered_map<PeerId, std::unordered_map<std::string, Bytes>> cookiesSaved;
  // Unset until `setup`. Not counted: the switch holds the object once it is
  // mounted, and outlives it.
  Switch* sw = nullptr;
  // The switch's, from `setup`; none without. Set only before the first
  // registration: the entries give back to it what they took.
  Rc<SourceAccount> account;
  Duration requestTimeout = RendezVousRequestTimeout;
  Duration answerTimeout = RendezVousAnswerTimeout;
  Duration discoverTimeout = RendezVousDiscoverTimeout;
  size_t discoverAnswerBytesTotal = DiscoverAnswerBytesTotal;

  // ---- lifecycle ----

  // Keeps the switch and follows its peers' `Joined` and `Left` events with
  // `handlePeer`.
  void setup(const Rc<Switch>& sw);
  // `Joined` appends the peer to `peers` (again when listed already); `Left`
  // removes every copy, and the peer's saved cookies.
  Future<void, Raises<>> handlePeer(PeerId peer, PeerEvent event);
  // Starts the expiry loop, whose first pass runs at once; warns "Starting
  // rendezvous twice" when it runs already.
  Future<void, CancelOnly> start() override;
  // Ends the expiry loop and the registration exchanges and waits for them;
  // warns "Stopping rendezvous without starting it" when no loop runs. The
  // registry, the peers and the switch stay.
  Future<void, Raises<>> stop() override;

  // ---- the registry ----

  // Adds the record under the namespace for the peer, for the record's time to
  // live (`minTTL` without one), ending the peer's earlier entries in that
  // namespace; with `update` false, a namespace that already holds an entry of
  // the peer is left as it is. False when nothing was added: such an entry
  // exists and `update` is false, or the registry is full. A registration
  // received from a source address counts against that address's share.
  bool save(const std::string& ns, const PeerId& peer, const rendezvous::Register& record,
            bool update = true, const std::string& source = {});
  // Ends the peer's entries in the namespace.
  void unregister(const PeerId& peer, const std::string& ns);
  // The peer's entries held now.
  int64_t countRegister(const PeerId& peer) const;
  // The entries held now that came from the source address.
  int64_t countFrom(const std::string& source) const;
  // The bytes of the Discover answers being written now to streams from the
  // source address.
  size_t answerBytesHeldFrom(const std::string& source) const;
  // The same, from every address.
  size_t answerBytesHeld() const { return answersHeld_; }
  // "Empty peer record", the envelope error's name, or "Bad Peer ID" when the
  // record is another peer's.
  static Result<void, std::string> checkPeerRecord(ByteView record, const PeerId& peer);
  // One expiry pass: drops the expired entries and sets the two gauges.
  void expire();

  size_t registrySize() const { return registered_.size(); }
  size_t namespaceKeys() const { return namespaces_.size(); }
  // The lowest index held (the next one when empty) and the next index given.
  uint64_t low() const;
  uint64_t end() const { return nextIndex_; }
  // The entries of a namespace, oldest first.
  std::vector<const RegisteredData*> entriesOf(const std::string& ns) const;

  // ---- the point's answers, encoded; nothing here suspends ----

  Bytes registerAnswer(const PeerId& peer, const rendezvous::Register& request,
                       const std::string& source = {});
  Bytes discoverAnswer(const PeerId& peer, const rendezvous::Discover& request);

  // ---- the client ----

  // Registers the local peer under `ns` for `ttl` at each peer, at most
  // `AdvertisePermits` exchanges at a time, each ended after
  // `AdvertiseTimeout`, and first in its own registry. Completes once every
  // exchange has ended, however it went. `AdvertiseError` "Invalid namespace",
  // "Invalid time to live: <ttl>", "Wrong Signed Peer Record", before anything
  // is stored or sent.
  Future<void, Raises<CancelledError, AdvertiseError>> advertise(std::string ns, Duration ttl,
                                                                 std::vector<PeerId> peers);
  // At a copy of `peers`.
  Future<void, Raises<CancelledError, AdvertiseError>> advertise(std::string ns, Duration ttl);
  // Asks each peer that announced the protocol, one after another, for the
  // peers of `ns` (of every namespace when absent), at most `limit` in all;
  // one record per peer id. `AdvertiseError` "Invalid limit" (outside 1 to
  // 1000), "Invalid namespace" (over 255 bytes).
  Future<std::vector<PeerRecord>, Raises<CancelledError, DiscoveryError>> request(
      Opt<std::string> ns, int64_t limit, std::vector<PeerId> peers);
  Future<std::vector<PeerRecord>, Raises<CancelledError, DiscoveryError>> request(
      Opt<std::string> ns, int64_t limit);

  RendezVous(HmacDrbgRef rng, Duration minDuration, Duration maxDuration, LoopClock clock);

 private:
  struct Merged;

  Future<void, CancelOnly> handleStream(Rc<Connection> conn);
  Future<void, CancelOnly> deletesRegister();
  Future<void, Raises<>> exchange(PeerId peer, Bytes msg, Moment deadline);
  Future<void, CancelOnly> advertisePeer(PeerId peer, Bytes msg, Moment deadline);
  Future<void, CancelOnly> advertiseWrap(PeerId peer, Bytes msg);
  Future<void, Raises<CancelledError, DialFailedError, LPStreamError>> requestPeer(
      PeerId peer, const Opt<std::string>& ns, Merged& merged);

  std::string keyOf(const std::string& ns) const;
  // Removes the entry at `index` from the registry and from its namespace list.
  void drop(uint64_t index);
  void dropEmptyKeys();
  void setGauges() const;
  // Counts a request a bound refused and logs it once per source.
  void refused(const char* reason, const std::string& source);
  // The Discover answer to write to a stream from `source`: the page, or the
  // refusal once the source's answers not yet taken would pass its share; and
  // the bytes that count against that share while it is written.
  std::pair<Bytes, size_t> discoverAnswerFor(const PeerId& peer,
                                             const rendezvous::Discover& request,
                                             const std::string& source);

  using Registry = std::map<uint64_t, RegisteredData>;
  Registry registered_;
  uint64_t nextIndex_ = 0;
  // Each namespace's entries in ascending order of index. They are held as
  // registry positions, which stay valid until their entry is dropped, so a
  // Discover walks them without a lookup per entry.
  std::unordered_map<std::string, std::vector<Registry::iterator>> namespaces_;
  std::unordered_map<PeerId, int64_t> heldBy_;
  std::unordered_map<std::string, int64_t> heldFrom_;
  OncePerPeer refusalsLogged_;
  Future<void, CancelOnly> registerDeletionLoop_;
  bool looping_ = false;
  TaskSet exchanges_;
  // Per source address with Discover answers being written, their bytes.
  std::unordered_map<std::string, size_t> answersHeldFrom_;
  size_t answersHeld_ = 0;
};

}  // namespace ravo
