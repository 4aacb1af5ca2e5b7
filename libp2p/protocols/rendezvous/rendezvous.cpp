/*
 * Runs both sides of the rendezvous protocol: a point that keeps registrations by namespace and
 * answers requests for them, and a client that registers this node with other points and asks them
 * for peers. Incoming streams go through `handleStream`, which reads one request, applies it to
 * the registry and writes at most one reply. Entries enter through `save` and leave through
 * `drop`, which keep the namespace lists, the counts and the byte charges in step. The client
 * calls use the switch that `setup` stores, so it has to run before them; `start` runs the expiry
 * loop until `stop`.
 */
#include "libp2p/protocols/rendezvous/rendezvous.h"

#include <algorithm>
#include <array>
#include <utility>

#include "dravent/asyncfutures.h"
#include "dravent/heartbeat.h"
#include "foundation/metrics.h"
#include "foundation/quillspire/log.h"
#include "libp2p/muxers/muxer.h"
#include "libp2p/peerinfo.h"
#include "libp2p/peerstore.h"
#include "libp2p/source_address.h"

namespace ravo {

RAVO_LOG_TOPICS("libp2p discovery rendezvous");

using rendezvous::Cookie;
using rendezvous::Discover;
using rendezvous::DiscoverResponse;
using rendezvous::Message;
using rendezvous::MessageType;
using rendezvous::Register;
using rendezvous::RegisterResponse;
using rendezvous::RendezVousCodec;
using rendezvous::ResponseStatus;

namespace {

// The metric is made on the first call and the same one is returned afterwards, as in the four
// functions that follow.
Counter& registerCounter() {
  static auto c = newCounter("libp2p_rendezvous_register", "number of advertise requests");
  return *c;
}
Counter& discoverCounter() {
  static auto c = newCounter("libp2p_rendezvous_discover", "number of discovery requests");
  return *c;
}
Gauge& registeredGauge() {
  static auto g = newGauge("libp2p_rendezvous_registered", "number of registered peers");
  return *g;
}
Gauge& namespacesGauge() {
  static auto g = newGauge("libp2p_rendezvous_namespaces", "number of registered namespaces");
  return *g;
}
Counter& refusedCounter() {
  static auto c = newCounter("libp2p_rendezvous_refused",
                             "rendezvous requests refused by a bound: a source address holding its "
                             "share of the registry or of the answers not yet taken, a full "
                             "registry, the answers of all addresses at their total, an answer "
                             "not taken in time, a point's Discover answer not given in time",
                             {"reason"});
  return *c;
}

// Declared when the library is loaded, on the thread that made the registry:
// declared lazily, by the first node's worker, each printed a registry error.
const DeclareAtLoad declared{[] {
  registerCounter();
  discoverCounter();
  registeredGauge();
  namespacesGauge();
  refusedCounter();
}};

constexpr int64_t NanosPerSecond = 1'000'000'000;

// Drops the fraction: 90.9 seconds give 90, and less than one second gives 0. The result is
// unsigned, so `d` must not be negative; `discoverAnswer` passes over expired entries before it
// subtracts.
uint64_t wholeSeconds(Duration d) {
  return static_cast<uint64_t>(d.nanos() / NanosPerSecond);
}

Message typed(MessageType t) {
  Message m;
  m.msgType = t;
  return m;
}

Bytes registerResponse(RegisterResponse r) {
  Message m = typed(MessageType::RegisterResponse);
  m.registerResponse = some(std::move(r));
  return rendezvous::encodeMessage(m);
}

// The text field is present even when it is empty; the time to live is left out, since none was
// granted.
Bytes registerRefusal(ResponseStatus status, std::string text = {}) {
  return registerResponse(RegisterResponse{status, some(std::move(text)), none()});
}

// Carries no cookie, so a refused client gets no new paging position.
Bytes discoverRefusal(ResponseStatus status) {
  Message m = typed(MessageType::DiscoverResponse);
  m.discoverResponse = some(DiscoverResponse{{}, none(), status, some(std::string())});
  return rendezvous::encodeMessage(m);
}

Bytes discoverPage(std::span<const rendezvous::HeldRegistration> records, const Cookie& cookie) {
  return rendezvous::encodeDiscoverPage(records, rendezvous::encode(cookie).buffer);
}

// The point's shuffle: the draws of each position come in pairs of bytes, and
// position i swaps with one below it (never itself), so with two or more
// records none stays where it was.
template <class T>
void shuffle(HmacDrbgContext& rng, std::vector<T>& items) {
  const size_t k = items.size();
  // An empty list has to leave here, because `k - 1` would wrap round to the largest `size_t`.
  if (k == 0) return;
  Bytes block(2 * k);
  rng.generate(block);
  for (size_t i = k - 1; i >= 1; --i) {
    // Two bytes make a number from 0 to 65535, low byte first. With items a, b, c and draws of 5
    // for position 2 and 9 for position 1: 5 % 2 = 1 gives a, c, b, then 9 % 1 = 0 gives c, a, b.
    // The first two bytes of the block go unused.
    const uint32_t r = block[2 * i] | (static_cast<uint32_t>(block[2 * i + 1]) << 8);
    std::swap(items[i], items[r % i]);
  }
}

std::string messageOf(const CatchableError& e) {
  return e.what();
}

// What a registration adds to a Discover answer beside its namespace and
// record: the keys, lengths and time to live of its fields and its own field
// in the answer, each at most a few bytes.
constexpr size_t RegistrationOverhead = 32;

}  // namespace

// ---- construction and lifecycle ----

RendezVous::RendezVous(HmacDrbgRef generator, Duration minD, Duration maxD, LoopClock c)
    : rng(std::move(generator)),
      clock(std::move(c)),
      minDuration(minD),
      maxDuration(maxD),
      minTTL(wholeSeconds(minD)),
      maxTTL(wholeSeconds(maxD)),
      sema(newAsyncSemaphore(AdvertisePermits)) {}

// Throws `RendezVousError` unless 1 minute <= minimum < maximum <= 72 hours; equal bounds are
// refused as well. An object made here has no switch until `setup` runs.
Rc<RendezVous> RendezVous::create(HmacDrbgRef rng, Duration minDuration, Duration maxDuration,
                                  LoopClock clock) {
  if (minDuration < minutes(1)) throw RendezVousError("TTL too short: 1 minute minimum");
  if (maxDuration > hours(72)) throw RendezVousError("TTL too long: 72 hours maximum");
  if (!(minDuration < maxDuration)) throw RendezVousError("Minimum TTL longer than maximum");
  RAVO_ASSERT(rng, "RendezVous needs a random generator");
  auto rdv = makeRc<RendezVous>(std::move(rng), minDuration, maxDuration, std::move(clock));
  // The salt has to be filled before the first registration, because `keyOf` puts it into each
  // key: changing it later would leave the stored lists out of reach.
  rdv->salt.resize(8);
  rdv->rng->generate(rdv->salt);
  // Unowned: the handler runs only while multistream holds the protocol, and
  // `handleStream` holds the object until it ends.
  RendezVous* self = rdv.get();
  rdv->setHandler([self](Rc<Connection> conn, std::string) -> Future<void> {
    return self->handleStream(std::move(conn));
  });
  rdv->setCodec(std::string(RendezVousCodec));
  (void)registerCounter();
  (void)discoverCounter();
  return rdv;
}

Rc<RendezVous> RendezVous::create(Rc<Switch> sw, HmacDrbgRef rng, Duration minDuration,
                                  Duration maxDuration, LoopClock clock) {
  auto rdv = create(std::move(rng), minDuration, maxDuration, std::move(clock));
  rdv->setup(sw);
  return rdv;
}

void RendezVous::setup(const Rc<Switch>& s) {
  sw = s.get();
  // May be null. Bytes are then charged to no account, and only the limits counted in this class
  // apply.
  account = s->sourceAccount;
  // The handler shares ownership, so this object lives at least as long as the handler does. Both
  // kinds of event go to the one handler, which tells them apart.
  Rc<RendezVous> self(this);
  PeerEventHandler handler([self](PeerId peer, PeerEvent event) -> Future<void> {
    return self->handlePeer(std::move(peer), event);
  });
  sw->addPeerEventHandler(handler, PeerEventKind::Joined);
  sw->addPeerEventHandler(handler, PeerEventKind::Left);
}

Future<void, Raises<>> RendezVous::handlePeer(PeerId peer, PeerEvent event) {
  if (event.kind == PeerEventKind::Joined) {
    peers.push_back(peer);
  } else if (event.kind == PeerEventKind::Left) {
    // `std::erase` takes out each occurrence of the peer. Its saved cookies go too, so a point
    // that comes back is asked from the start of its registry.
    std::erase(peers, peer);
    cookiesSaved.erase(peer);
  }
  co_return;
}

Future<void, CancelOnly> RendezVous::start() {
  // Without this guard a second call would overwrite `registerDeletionLoop_`, and `stop` could no
  // longer cancel the first loop.
  if (looping_) {
    RAVO_WARN("Starting rendezvous twice");
    co_return;
  }
  looping_ = true;
  started = true;
  registerDeletionLoop_ = deletesRegister();
}

Future<void, Raises<>> RendezVous::stop() {
  Rc<RendezVous> self(this);
  if (!looping_) {
    RAVO_WARN("Stopping rendezvous without starting it");
    co_return;
  }
  // The flags fall before the first suspension, so a second `stop` that comes in meanwhile returns
  // at once. The expiry loop is ended first, then the advertise exchanges still running are
  // cancelled and waited for.
  started = false;
  looping_ = false;
  co_await cancelAndWait(registerDeletionLoop_);
  co_await exchanges_.cancelAndWaitAll();
}

Future<void, CancelOnly> RendezVous::deletesRegister() {
  // Holds the object across the sleeps. The loop sweeps once right away, then on the schedule, and
  // has no exit of its own: `stop` cancels it. Time comes from `clock`, which `save` also uses to
  // set expirations.
  Rc<RendezVous> self(this);
  HeartbeatSchedule schedule("Register timeout", RendezVousExpiryInterval, ravoLogTopics);
  schedule.start(clock.now());
  for (;;) {
    expire();
    co_await clock.sleep(schedule.next(clock.now()));
  }
}

// ---- the registry ----

std::string RendezVous::keyOf(const std::string& ns) const {
  // The salt keeps one length for the life of the object, so two different namespaces never give
  // the same key.
  std::string key = ns;
  key.append(salt.begin(), salt.end());
  return key;
}

// The lowest index that still has an entry. With entries 4, 7 and 9 it is 4; with none left it is
// the index the next registration will get. `discoverAnswer` raises older cookies to it.
uint64_t RendezVous::low() const {
  return registered_.empty() ? nextIndex_ : registered_.begin()->first;
}

// Undoes everything `save` recorded for one entry: its place in the namespace list, the counts per
// peer and per address, and the charged bytes. An unknown index is ignored. The gauges are left to
// the caller, so that a run of drops sets them once.
void RendezVous::drop(uint64_t index) {
  auto it = registered_.find(index);
  if (it == registered_.end()) return;
  auto list = namespaces_.find(keyOf(it->second.ns));
  if (list != namespaces_.end()) {
    auto& v = list->second;
    // The list is in ascending order of index, because `save` appends and indexes only grow, so a
    // binary search finds the entry. A list that becomes empty keeps its key until
    // `dropEmptyKeys`.
    auto at = std::lower_bound(v.begin(), v.end(), index,
                               [](Registry::iterator e, uint64_t i) { return e->first < i; });
    if (at != v.end() && *at == it) v.erase(at);
  }
  // A count that reaches zero is erased, so the map holds only peers that have registrations; the
  // address count below works the same way.
  auto held = heldBy_.find(it->second.peerId);
  if (held != heldBy_.end() && --held->second <= 0) heldBy_.erase(held);
  if (!it->second.source.empty()) {
    auto from = heldFrom_.find(it->second.source);
    if (from != heldFrom_.end() && --from->second <= 0) heldFrom_.erase(from);
  }
  // The bytes go back to the share stored in the entry, in the amount stored there, so charge and
  // return match exactly.
  if (it->second.charged) account->charge(*it->second.charged, -it->second.chargedBytes);
  // Comes last: the list holds an iterator to this entry, and the steps above still read from it.
  registered_.erase(it);
}

void RendezVous::dropEmptyKeys() {
  // Until its key goes, a namespace without entries is answered with an empty page; afterwards a
  // Discover for it gets `InvalidNamespace`.
  std::erase_if(namespaces_, [](const auto& kv) { return kv.second.empty(); });
}

void RendezVous::refused(const char* reason, const std::string& source) {
  // Each refusal is counted, but a log line is written only when `refusalsLogged_` reports the
  // pair of reason and source as first. The address stays out of the metric's labels, which keeps
  // them to a handful of reasons. The last branch below serves `answer_timeout`.
  incCounter(refusedCounter(), {reason});
  if (!refusalsLogged_.first(std::string(reason) + " " + source)) return;
  const std::string_view r(reason);
  if (r == "address_share")
    RAVO_INFO("Refusing registrations from an address that holds its share of the registry",
              (address, source), (max, RegistrationsPerAddress));
  else if (r == "registry_full")
    RAVO_INFO("Refusing registrations: the registry is full", (address, source),
              (max, RegistryCapacity));
  else if (r == "answer_share")
    RAVO_INFO("Refusing Discover requests from an address whose unread answers hold its share",
              (address, source), (max, DiscoverAnswerBytesPerAddress));
  else if (r == "answer_total")
    RAVO_INFO("Refusing large Discover answers while the unread ones of all addresses hold "
              "their total",
              (address, source), (max, discoverAnswerBytesTotal));
  else if (r == "discover_timeout")
    RAVO_INFO("Giving up on rendezvous points that do not answer a Discover in time",
              (address, source), (timeout, toString(discoverTimeout)));
  else
    RAVO_INFO("Resetting rendezvous streams whose answer is not taken in time", (address, source),
              (timeout, toString(answerTimeout)));
}

void RendezVous::setGauges() const {
  // Called after a change to the registry is complete. The namespace gauge counts keys, including
  // those whose list is empty for now.
  setGauge(registeredGauge(), {}, static_cast<double>(registered_.size()));
  setGauge(namespacesGauge(), {}, static_cast<double>(namespaces_.size()));
}

namespace {

// What a registration holds: its namespace and its record.
int64_t registrationBytes(const Register& r) {
  // `registerAnswer` checks this sum against the share and `save` charges it, so both have to use
  // the same measure.
  return static_cast<int64_t>(r.ns.size() + r.signedPeerRecord.size());
}

}  // namespace

bool RendezVous::save(const std::string& ns, const PeerId& peer, const Register& record,
                      bool update, const std::string& source) {
  // Stores a registration under a fresh index and returns whether it did. Both refusals come
  // before the first change, so a false result leaves the registry as it was. An empty `source`
  // means no address is counted or charged.
  const std::string key = keyOf(ns);
  // The indexes are copied out first, because `drop` erases from the very list that is being
  // walked here.
  std::vector<uint64_t> earlier;
  if (auto list = namespaces_.find(key); list != namespaces_.end())
    for (auto entry : list->second)
      if (entry->second.peerId == peer) earlier.push_back(entry->first);
  if (!earlier.empty() && !update) return false;
  // A full registry turns away only new registrations. A renewal drops at least one entry before
  // it adds its own, so the size does not grow.
  if (earlier.empty() && registered_.size() >= RegistryCapacity) return false;
  for (uint64_t index : earlier) drop(index);
  // After the sweep each key left has at least one entry, so there are no more keys than
  // registrations.
  if (!namespaces_.contains(key) && namespaces_.size() >= NamespaceKeyCapacity) dropEmptyKeys();
  const uint64_t ttl = record.ttl.isOk() ? record.ttl.value() : minTTL;
  // A renewal takes a new index as well, which puts it behind the cookies already given out: a
  // client that pages on sees the renewed record.
  const uint64_t index = nextIndex_++;
  // The new index is higher than all those present, so the end is the exact place for it. The
  // expiration is fixed now, from the requested time or the minimum when none was given.
  auto entry = registered_.emplace_hint(
      registered_.end(), index,
      RegisteredData{ns, clock.now() + seconds(static_cast<int64_t>(ttl)), peer, record, source});
  namespaces_[key].push_back(entry);
  ++heldBy_[peer];
  if (!source.empty()) ++heldFrom_[source];
  // The share and the amount are kept in the entry for `drop` to give back.
  if (account && !source.empty()) {
    entry->second.charged = account->shareOf(source);
    entry->second.chargedBytes = registrationBytes(record);
    account->charge(*entry->second.charged, entry->second.chargedBytes);
  }
  setGauges();
  return true;
}

void RendezVous::unregister(const PeerId& peer, const std::string& ns) {
  RAVO_TRACE("Received Unregister", (peerId, shortLog(peer)), (ns, ns));
  auto list = namespaces_.find(keyOf(ns));
  // A namespace that is not known, or one where the peer holds nothing, is passed over in silence:
  // the protocol has no reply to an Unregister.
  if (list == namespaces_.end()) return;
  // Collected first, since `drop` changes the list under the loop.
  std::vector<uint64_t> ending;
  for (auto entry : list->second)
    if (entry->second.peerId == peer) ending.push_back(entry->first);
  for (uint64_t index : ending) drop(index);
  setGauges();
}

// An absent key means zero, as in the two counts that follow, because entries are erased when they
// reach it.
int64_t RendezVous::countRegister(const PeerId& peer) const {
  auto it = heldBy_.find(peer);
  return it == heldBy_.end() ? 0 : it->second;
}

int64_t RendezVous::countFrom(const std::string& source) const {
  auto it = heldFrom_.find(source);
  return it == heldFrom_.end() ? 0 : it->second;
}

size_t RendezVous::answerBytesHeldFrom(const std::string& source) const {
  auto it = answersHeldFrom_.find(source);
  return it == answersHeldFrom_.end() ? 0 : it->second;
}

Result<void, std::string> RendezVous::checkPeerRecord(ByteView record, const PeerId& peer) {
  if (record.empty()) return err(std::string("Empty peer record"));
  auto spr = SignedPeerRecord::decode(record);
  if (spr.isErr()) return err(enumName(spr.error()));
  // The record has to name the peer at the other end of the connection, so a peer can register
  // only itself. The error text goes back to it in the refusal.
  if (!(spr.value().data.peerId == peer)) return err(std::string("Bad Peer ID"));
  return ok();
}

void RendezVous::expire() {
  // One moment serves the whole sweep. An entry that expires exactly then is kept, in line with
  // the test in `discoverAnswer`.
  const Moment n = clock.now();
  std::vector<uint64_t> expired;
  for (const auto& [index, entry] : registered_)
    if (entry.expiration < n) expired.push_back(index);
  for (uint64_t index : expired) drop(index);
  // Empty keys are tolerated up to the capacity, so a namespace that has just emptied usually
  // stays known.
  if (namespaces_.size() > NamespaceKeyCapacity) dropEmptyKeys();
  setGauges();
}

std::vector<const RegisteredData*> RendezVous::entriesOf(const std::string& ns) const {
  // The pointers lead into the registry and hold only until the entry is dropped. Expired entries
  // that no sweep has reached yet are included.
  std::vector<const RegisteredData*> out;
  if (auto list = namespaces_.find(keyOf(ns)); list != namespaces_.end())
    for (auto entry : list->second) out.push_back(&entry->second);
  return out;
}

// ---- the point's answers ----

Bytes RendezVous::registerAnswer(const PeerId& peer, const Register& request,
                                 const std::string& source) {
  RAVO_TRACE("Received Register", (peerId, shortLog(peer)), (ns, request.ns));
  incCounter(registerCounter());
  // The checks run from the request's own fields to the limits, and the registry is touched only
  // by `save` at the end, so a refused request changes no registration.
  if (request.ns.empty() || request.ns.size() > MaxNamespaceBytes)
    return registerRefusal(ResponseStatus::InvalidNamespace);
  const uint64_t ttl = request.ttl.isOk() ? request.ttl.value() : minTTL;
  // Both bounds are allowed. With a minimum of 2 hours, 7199 seconds are refused and 7200
  // accepted; a request without a time gets the minimum.
  if (ttl < minTTL || ttl > maxTTL) return registerRefusal(ResponseStatus::InvalidTTL);
  if (auto checked = checkPeerRecord(request.signedPeerRecord, peer); checked.isErr())
    return registerRefusal(ResponseStatus::InvalidSignedPeerRecord, checked.error());
  if (countRegister(peer) >= RegistrationsPerPeer)
    return registerRefusal(ResponseStatus::NotAuthorized, "Registration limit reached");
  // Peers whose address is not known have an empty source and are held only to the limit per peer.
  if (!source.empty() && countFrom(source) >= RegistrationsPerAddress) {
    // A renewal from the same address replaces its entry and holds no more.
    bool renewal = false;
    if (auto list = namespaces_.find(keyOf(request.ns)); list != namespaces_.end())
      for (auto entry : list->second)
        renewal = renewal || (entry->second.peerId == peer && entry->second.source == source);
    if (!renewal) {
      refused("address_share", source);
      return registerRefusal(ResponseStatus::NotAuthorized,
                             "Registration limit of the address reached");
    }
  }
  if (account && !source.empty()) {
    // A renewal gives back what its entry held.
    int64_t bytes = registrationBytes(request);
    // Only entries charged to this same source are taken off, since bytes held from another
    // address free nothing in this share. A request of 600 bytes that replaces one of 500 has to
    // fit 100 more.
    if (auto list = namespaces_.find(keyOf(request.ns)); list != namespaces_.end())
      for (auto entry : list->second)
        if (entry->second.peerId == peer && entry->second.charged && entry->second.source == source)
          bytes -= entry->second.chargedBytes;
    auto share = account->shareOf(source);
    // A renewal of the same size or smaller needs no room and passes even when the share is full.
    if (bytes > 0 && !account->fits(*share, bytes)) {
      account->refused(*share, "rendezvous", bytes);
      return registerRefusal(ResponseStatus::NotAuthorized,
                             "Registration limit of the address reached");
    }
  }
  // With `update` true the only way for `save` to return false is a full registry, hence the
  // reason given.
  if (!save(request.ns, peer, request, true, source)) {
    refused("registry_full", source);
    return registerRefusal(ResponseStatus::Unavailable, "Registry full");
  }
  // Tells the peer the time it was granted, which it may not know when it asked without one.
  return registerResponse(RegisterResponse{ResponseStatus::Ok, none(), some(ttl)});
}

Bytes RendezVous::discoverAnswer(const PeerId& peer, const Discover& request) {
  RAVO_TRACE("Received Discover", (peerId, shortLog(peer)), (ns, request.ns));
  incCounter(discoverCounter());
  if (request.ns.isOk() && request.ns.value().size() > MaxNamespaceBytes)
    return discoverRefusal(ResponseStatus::InvalidNamespace);
  // A request may lower the page limit but not raise it; without one the full page applies.
  uint64_t limit = std::min(request.limit.get(DiscoverPageLimit), DiscoverPageLimit);
  // Without a cookie the walk starts at the oldest entry still held.
  Cookie cookie{low(), none()};
  if (request.cookie.isOk()) {
    auto decoded = rendezvous::decodeCookie(request.cookie.value());
    if (decoded.isErr()) return discoverRefusal(ResponseStatus::InvalidCookie);
    cookie = std::move(decoded.value());
  }
  // A cookie made for another namespace starts over. Any other offset is brought into the range
  // from `low()` to `end()`: with 40 and 100, an offset of 10 becomes 40 and one of 250 becomes
  // 100.
  if (request.ns.isOk() && cookie.ns.isOk() && request.ns.value() != cookie.ns.value())
    cookie = Cookie{low(), none()};
  else if (cookie.offset < low())
    cookie.offset = low();
  else if (cookie.offset > end())
    cookie.offset = end();

  // Walks the candidates in ascending order of index: one namespace's list, or
  // every index from the cookie's on, whether or not an entry still holds it.
  const std::vector<Registry::iterator>* list = nullptr;
  if (request.ns.isOk()) {
    auto found = namespaces_.find(keyOf(request.ns.value()));
    if (found == namespaces_.end()) return discoverRefusal(ResponseStatus::InvalidNamespace);
    list = &found->second;
  }
  // Offset 0 is raised to `low()` when it comes back, so a client that keeps this cookie begins
  // again from the oldest entry.
  if (list ? list->empty() : cookie.offset >= end()) return discoverPage({}, Cookie{0, none()});

  // Moves only when a record is selected. If none is, the client gets its own position back and
  // later sees what was added since.
  uint64_t next = cookie.offset;
  const Moment reference = clock.now();
  std::vector<rendezvous::HeldRegistration> selected;
  selected.reserve(list ? std::min<uint64_t>(limit, list->size()) : limit);
  // A page ends at its byte budget as at its record limit; one record always
  // fits, since every record came in a request far below the budget.
  size_t bytes = 0;
  // Returns false to end the walk and true to go on. With limit 2 and entries 5, 8 (expired), 9
  // and 12, it takes 5 and 9, sets `next` to 10 and stops at 12, which then opens the next page.
  auto visit = [&](uint64_t index, const RegisteredData& entry) {
    if (limit == 0) return false;
    if (entry.expiration < reference || index < cookie.offset) return true;
    const size_t cost =
        entry.data.ns.size() + entry.data.signedPeerRecord.size() + RegistrationOverhead;
    // The record that does not fit is left before `next` moves past it, so it is not lost to the
    // client. A 10-byte namespace with a 200-byte record costs 242.
    if (bytes + cost > DiscoverAnswerBudget && !selected.empty()) return false;
    bytes += cost;
    --limit;
    next = index + 1;
    // Points into the registry instead of copying. Nothing suspends before the page is encoded
    // below, so no entry can be dropped in between.
    selected.push_back({&entry.data, wholeSeconds(entry.expiration - reference)});
    return true;
  };
  if (list) {
    for (auto entry : *list)
      if (!visit(entry->first, entry->second)) break;
  } else {
    // Starts at the first index not below the cookie's, so gaps left by dropped entries do no
    // harm.
    for (auto it = registered_.lower_bound(cookie.offset); it != registered_.end(); ++it)
      if (!visit(it->first, it->second)) break;
  }
  // Changes only the order within the page: `next` was settled by the walk, so paging is not
  // affected.
  shuffle(*rng, selected);
  return discoverPage(selected, Cookie{next, request.ns});
}

std::pair<Bytes, size_t> RendezVous::discoverAnswerFor(const PeerId& peer, const Discover& request,
                                                       const std::string& source) {
  // The page is built first because the limits are on its real size. Nothing is charged here: the
  // second value tells `handleStream` what to count, and is 0 for a refusal.
  Bytes page = discoverAnswer(peer, request);
  const size_t bytes = page.size();
  if (answerBytesHeldFrom(source) + bytes > DiscoverAnswerBytesPerAddress) {
    refused("answer_share", source);
    return {discoverRefusal(ResponseStatus::Unavailable), 0};
  }
  // Small answers pass even when the total is reached, so large unread pages cannot shut out
  // everyone else. They still count against their address.
  if (bytes > DiscoverSmallAnswerBytes && answersHeld_ + bytes > discoverAnswerBytesTotal) {
    refused("answer_total", source);
    return {discoverRefusal(ResponseStatus::Unavailable), 0};
  }
  if (account && !source.empty()) {
    auto share = account->shareOf(source);
    if (!account->fits(*share, static_cast<int64_t>(bytes))) {
      account->refused(*share, "rendezvous", static_cast<int64_t>(bytes));
      return {discoverRefusal(ResponseStatus::Unavailable), 0};
    }
  }
  return {std::move(page), bytes};
}

// ---- the point's stream handler ----

Future<void, CancelOnly> RendezVous::handleStream(Rc<Connection> conn) {
  // Keeps the object alive until the stream is done, which the unowned pointer in the protocol
  // handler relies on.
  Rc<RendezVous> self(this);
  const PeerId peer = conn->peerId;
  const std::string source = sourceAddressOf(*conn);
  bool reset = false;
  bool cancelled = false;
  auto reading = wait(conn->readLp(RendezVousMaxRequestBytes), requestTimeout);
  // Waits for the end without raising the outcome, which is then looked at case by case:
  // cancellation, failure or a request.
  co_await awaitFinished(reading);
  if (reading.cancelled()) {
    cancelled = true;
  } else if (reading.failed()) {
    RAVO_TRACE("exception in rendezvous handler", (description, errorMsg(reading.error())));
    // Only a request that did not come in time leads to a reset; after another failure the stream
    // is closed.
    reset = isAsyncTimeout(reading.error());
  } else {
    auto message = rendezvous::decodeMessage(reading.value());
    Opt<Bytes> answer;
    // What of the answer counts against the source's share until it is taken.
    size_t held = 0;
    // Covers bytes that do not decode as well as a message whose type lacks its sub-record.
    // Neither gets an answer: the stream is just closed.
    bool malformed = message.isErr();
    if (!malformed) {
      const Message& m = message.value();
      switch (m.msgType) {
        case MessageType::Register:
          malformed = m.register_.isErr();
          if (!malformed) answer = some(registerAnswer(peer, m.register_.value(), source));
          break;
        case MessageType::Unregister:
          malformed = m.unregister.isErr();
          if (!malformed) unregister(peer, m.unregister.value().ns);
          break;
        case MessageType::Discover:
          malformed = m.discover.isErr();
          if (!malformed) {
            auto [page, counted] = discoverAnswerFor(peer, m.discover.value(), source);
            answer = some(std::move(page));
            held = counted;
          }
          break;
        case MessageType::RegisterResponse:
          RAVO_TRACE("Got an unexpected Register Response", (response, m.registerResponse));
          break;
        case MessageType::DiscoverResponse:
          RAVO_TRACE("Got an unexpected Discover Response", (response, m.discoverResponse));
          break;
      }
    }
    if (malformed) {
      RAVO_TRACE("exception in rendezvous handler",
                 (description, std::string("Trying to access value with err")));
    } else if (answer.isOk()) {
      // A requester that does not read would otherwise keep the answer, up to
      // a page of records, in the node for as long as it holds the stream.
      // However the write ends, the frame lets go of what it held.
      struct Holding {
        std::unordered_map<std::string, size_t>& from;
        size_t& total;
        const std::string& source;
        size_t bytes;
        Rc<SourceAccount> account;
        Rc<SourceAccount::Share> charged;
        ~Holding() {
          // Runs on each way out of this block, before the stream is closed or reset below, so the
          // time a close takes does not count against the share.
          if (bytes == 0) return;
          // The subtraction is held at zero because the type is unsigned. An address whose amount
          // reaches zero is erased, so the map keeps only those with unread answers.
          total -= std::min(total, bytes);
          auto it = from.find(source);
          if (it != from.end() && (it->second -= std::min(it->second, bytes)) == 0) from.erase(it);
          if (charged) account->charge(*charged, -static_cast<int64_t>(bytes));
        }
      } holding{answersHeldFrom_, answersHeld_, source, held, account, nullptr};
      // Nothing suspends between the checks in `discoverAnswerFor` and this point, so two streams
      // cannot both pass on the same free room.
      if (held > 0) {
        answersHeldFrom_[source] += held;
        answersHeld_ += held;
        if (account && !source.empty()) {
          holding.charged = account->shareOf(source);
          account->charge(*holding.charged, static_cast<int64_t>(held));
        }
      }
      auto writing = wait(conn->writeLp(std::move(answer.value())), answerTimeout);
      co_await awaitFinished(writing);
      if (writing.cancelled()) {
        cancelled = true;
      } else if (writing.failed()) {
        RAVO_TRACE("exception in rendezvous handler", (description, errorMsg(writing.error())));
        if (isAsyncTimeout(writing.error())) {
          reset = true;
          refused("answer_timeout", source);
        }
      }
    }
  }
  // The stream is reset before the cancellation is passed on, since whoever cancelled waits for
  // this handler to end.
  if (cancelled) {
    RAVO_TRACE("cancelled rendezvous handler");
    co_await resetStream(conn);
    throw CancelledError();
  }
  // A stream whose request did not come, or whose answer was not taken, in
  // time is reset: closing it would wait for the peer's end, which such a
  // peer never gives.
  if (reset)
    co_await resetStream(conn);
  else
    co_await conn->close();
}

// ---- the client: registrations ----

Future<void, Raises<CancelledError, AdvertiseError>> RendezVous::advertise(
    std::string ns, Duration ttl, std::vector<PeerId> targets) {
  Rc<RendezVous> self(this);
  // Invalid arguments throw before anything is saved or sent. Once the exchanges start, a target
  // that fails or refuses does not fail the call.
  if (ns.empty() || ns.size() > MaxNamespaceBytes) throw AdvertiseError("Invalid namespace");
  if (ttl < minDuration || ttl > maxDuration)
    throw AdvertiseError("Invalid time to live: " + toString(ttl));
  auto envelope = encode(sw->peerInfo->signedPeerRecord);
  if (envelope.isErr()) throw AdvertiseError("Wrong Signed Peer Record");
  Register record{ns, std::move(envelope.value()), some(wholeSeconds(ttl))};
  Message m = typed(MessageType::Register);
  m.register_ = some(record);
  const Bytes msg = rendezvous::encodeMessage(m);
  // Registers this node in its own registry too, without a source, so it counts against no
  // address. It is done whatever the targets answer.
  save(ns, sw->peerInfo->peerId, record, true);

  // One deadline for every exchange of the call, taken once: deadlines taken as
  // each exchange starts lie apart on a busy loop, and a permit handed back at
  // an earlier one would let a waiting exchange start just before its own.
  const Moment deadline = now() + AdvertiseTimeout;
  std::vector<FutureBaseRef> running;
  for (const auto& peer : targets) {
    RAVO_TRACE("Send Advertise", (peerId, shortLog(peer)), (ns, ns));
    auto one = exchange(peer, msg, deadline);
    // `exchanges_` lets `stop` cancel the exchange, while `running` is what this call waits for.
    exchanges_.add(one);
    running.push_back(one);
  }
  co_await allFutures(running);
}

Future<void, Raises<CancelledError, AdvertiseError>> RendezVous::advertise(std::string ns,
                                                                           Duration ttl) {
  // `peers` is copied into the argument, so peers that join or leave during the call do not change
  // its targets.
  return advertise(std::move(ns), ttl, peers);
}

Future<void, Raises<>> RendezVous::exchange(PeerId peer, Bytes msg, Moment deadline) {
  Rc<RendezVous> self(this);
  // The limit covers the wait for a permit as well as the exchange itself.
  co_await withTimeout(advertisePeer(std::move(peer), std::move(msg), deadline), deadline - now());
}

Future<void, CancelOnly> RendezVous::advertisePeer(PeerId peer, Bytes msg, Moment deadline) {
  Rc<RendezVous> self(this);
  // At most `AdvertisePermits` exchanges run at a time. If the wait is cancelled, no permit is
  // held yet and none is given back.
  co_await sema->acquire();
  // Exchanges that reach their deadline together give their permits back
  // before the timers of those still waiting have all fired: a permit that
  // comes after the deadline is passed on unused.
  if (now() >= deadline) {
    sema->release();
    throw CancelledError();
  }
  auto exchanged = advertiseWrap(std::move(peer), std::move(msg));
  // Waits without raising the outcome, so the permit is given back also when the exchange was
  // cancelled; only then is the cancellation passed on.
  co_await awaitFinished(exchanged);
  sema->release();
  if (exchanged.cancelled()) throw CancelledError();
}

Future<void, CancelOnly> RendezVous::advertiseWrap(PeerId peer, Bytes msg) {
  Rc<RendezVous> self(this);
  Rc<Connection> conn;
  try {
    conn = co_await sw->dial(peer, std::string(RendezVousCodec));
    co_await conn->writeLp(std::move(msg));
    Bytes bytes = co_await conn->readLp(RendezVousMaxRegisterAnswerBytes);
    auto answer = rendezvous::decodeMessage(bytes);
    // Thrown to the handler below, so an answer that does not decode is traced like a failed dial
    // or read.
    if (answer.isErr()) throw ResultError<void>("Trying to access value with err");
    const Message& m = answer.value();
    if (m.msgType != MessageType::RegisterResponse) {
      RAVO_TRACE("Unexpected register response", (peer, shortLog(peer)), (msgType, m.msgType));
    } else if (m.registerResponse.isErr()) {
      throw ResultError<void>("Trying to access value with err");
    } else if (m.registerResponse.value().status != ResponseStatus::Ok) {
      RAVO_TRACE("Refuse to register", (peer, shortLog(peer)),
                 (response, m.registerResponse.value()));
    } else {
      RAVO_TRACE("Successfully registered", (peer, shortLog(peer)),
                 (response, m.registerResponse.value()));
    }
  } catch (const CatchableError& e) {
    RAVO_TRACE("exception in the advertise", (description, messageOf(e)));
  }
  // Is null when the dial failed, and then there is nothing to close.
  if (conn) co_await closeOrReset(conn);
}

// ---- the client: discovery ----

namespace {

// One request written and its answer frame read.
Future<Bytes, LPStreamErrors> askOnce(Rc<Connection> conn, Bytes request) {
  // Write and read are one future so that `requestPeer` can put a single time limit on both.
  co_await conn->writeLp(std::move(request));
  co_return co_await conn->readLp(RendezVousMaxDiscoverAnswerBytes);
}

}  // namespace

// What one `request` call gathered: per peer id its latest record and the
// registration that carried it, in the order the ids were first seen.
struct RendezVous::Merged {
  std::vector<std::pair<PeerRecord, Register>> entries;
  // Maps a peer id to its position in `entries`. Positions stay right when the vector grows, where
  // pointers would not.
  std::unordered_map<PeerId, size_t> at;
  // How many more registrations may be taken, over all the points of one call.
  uint64_t remaining = 0;
};

Future<std::vector<PeerRecord>, Raises<CancelledError, DiscoveryError>> RendezVous::request(
    Opt<std::string> ns, int64_t limit, std::vector<PeerId> targets) {
  Rc<RendezVous> self(this);
  if (limit < 1 || limit > static_cast<int64_t>(DiscoverPageLimit))
    throw AdvertiseError("Invalid limit");
  if (ns.isOk() && ns.value().size() > MaxNamespaceBytes) throw AdvertiseError("Invalid namespace");
  Merged merged;
  merged.remaining = static_cast<uint64_t>(limit);
  auto& protoBook = sw->peerStore->book<ProtoBook>();
  for (const auto& peer : targets) {
    if (merged.remaining == 0) break;
    auto protocols = protoBook[peer];
    // Only peers known to speak the protocol are dialled.
    if (std::find(protocols.begin(), protocols.end(), RendezVousCodec) == protocols.end()) continue;
    RAVO_TRACE("Send Request", (peerId, shortLog(peer)), (ns, ns));
    // `ns` and `merged` go by reference; they live in this frame, which waits for the call to
    // finish before it goes on.
    auto asked = requestPeer(peer, ns, merged);
    co_await awaitFinished(asked);
    if (asked.cancelled()) throw CancelledError();
    // Points are asked one after the other. One that cannot be dialled or read is traced and the
    // next is tried, so what earlier points gave is kept; a cancellation ends the whole request.
    if (!asked.failed()) continue;
    try {
      std::rethrow_exception(asked.error());
    } catch (const CancelledError&) {
      throw;
    } catch (const DialFailedError& e) {
      RAVO_TRACE("failed to dial a peer", (description, messageOf(e)));
    } catch (const LPStreamError& e) {
      RAVO_TRACE("failed to communicate with a peer", (description, messageOf(e)));
    }
  }
  std::vector<PeerRecord> out;
  out.reserve(merged.entries.size());
  for (auto& entry : merged.entries) out.push_back(std::move(entry.first));
  co_return out;
}

Future<std::vector<PeerRecord>, Raises<CancelledError, DiscoveryError>> RendezVous::request(
    Opt<std::string> ns, int64_t limit) {
  return request(std::move(ns), limit, peers);
}

Future<void, Raises<CancelledError, DialFailedError, LPStreamError>> RendezVous::requestPeer(
    PeerId peer, const Opt<std::string>& ns, Merged& merged) {
  Rc<RendezVous> self(this);
  // A failed dial leaves straight away, as there is no stream to close yet.
  Rc<Connection> conn = co_await sw->dial(peer, std::string(RendezVousCodec));
  std::exception_ptr failure;
  try {
    // Asks only for what is still missing: with a limit of 50 and 20 taken from earlier points,
    // this one is asked for 30.
    Discover d{ns, some(merged.remaining), none()};
    if (ns.isOk()) {
      auto saved = cookiesSaved.find(peer);
      if (saved != cookiesSaved.end()) {
        auto cookie = saved->second.find(ns.value());
        // Continues where this point's last page for the namespace ended. A request without a
        // namespace has no saved cookie and starts from the beginning.
        if (cookie != saved->second.end()) d.cookie = some(cookie->second);
      }
    }
    Message m = typed(MessageType::Discover);
    m.discover = some(std::move(d));
    auto asking = wait(askOnce(conn, rendezvous::encodeMessage(m)), discoverTimeout);
    co_await awaitFinished(asking);
    if (asking.cancelled()) {
      co_await resetStream(conn);
      throw CancelledError();
    }
    // A point that is too slow is counted and its stream reset, but it is not an error: `request`
    // goes on to the next one.
    if (asking.failed() && isAsyncTimeout(asking.error())) {
      refused("discover_timeout", sourceAddressOf(*conn));
      co_await resetStream(conn);
      co_return;
    }
    if (asking.failed()) std::rethrow_exception(asking.error());
    auto answer = rendezvous::decodeMessage(asking.value());
    if (answer.isErr()) {
      RAVO_DEBUG("Message undecodable");
    } else if (answer.value().msgType != MessageType::DiscoverResponse) {
      RAVO_DEBUG("Unexpected discover response", (msgType, answer.value().msgType));
    } else if (answer.value().discoverResponse.isErr()) {
      RAVO_DEBUG("Discover response is empty");
    } else if (const DiscoverResponse& r = answer.value().discoverResponse.value();
               r.status != ResponseStatus::Ok) {
      RAVO_TRACE("Cannot discover", (ns, ns), (status, r.status), (text, r.text));
    } else {
      // A cookie is kept only below the size limit, which bounds what a point can make this node
      // store. It replaces the earlier one for the same point and namespace.
      if (r.cookie.isOk() && ns.isOk() && r.cookie.value().size() < SavedCookieLimit)
        cookiesSaved[peer][ns.value()] = r.cookie.value();
      bool ranOut = false;
      for (const auto& registration : r.registrations) {
        if (merged.remaining == 0) {
          ranOut = true;
          break;
        }
        // A registration without a time to live gets a value just above the maximum, so the next
        // line skips it like one that is too long.
        const uint64_t ttl = registration.ttl.get(maxTTL + 1);
        if (ttl > maxTTL) continue;
        auto spr = SignedPeerRecord::decode(registration.signedPeerRecord);
        if (spr.isErr()) continue;
        PeerRecord& record = spr.value().data;
        auto known = merged.at.find(record.peerId);
        if (known == merged.at.end()) {
          // The position is noted before the entry is appended, when the size is still the index
          // it will get. The id is also read before the record is moved away.
          merged.at.emplace(record.peerId, merged.entries.size());
          merged.entries.emplace_back(std::move(record), registration);
        } else {
          auto& [stored, storedRegistration] = merged.entries[known->second];
          const uint64_t storedTtl = storedRegistration.ttl.get(0);
          // The higher sequence number wins, and on a tie the longer time to live. With 7 and 100
          // seconds stored, 7 with 300 replaces it, while 6 with 9000 does not.
          if (record.seqNo > stored.seqNo || (record.seqNo == stored.seqNo && storedTtl < ttl)) {
            stored = std::move(record);
            storedRegistration = registration;
          }
        }
        // Each usable registration counts, also one for a peer already known, so a call may return
        // fewer records than its limit. Those skipped above do not count.
        --merged.remaining;
      }
      if (!ranOut && ns.isOk())
        for (const auto& entry : merged.entries) save(ns.value(), peer, entry.second, false);
    }
  } catch (const CatchableError&) {
    // Kept for later because a handler cannot contain `co_await`: the stream is closed first, then
    // the error goes on to `request`.
    failure = std::current_exception();
  }
  co_await closeOrReset(conn);
  if (failure) std::rethrow_exception(failure);
}

}  // namespace ravo
