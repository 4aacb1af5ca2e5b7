/*
 * Spreads what identify learns about a peer over several books and decides when disconnected peers
 * are forgotten. A disconnected peer joins a queue, and leaves it either by being deleted from the
 * books, when its address or the whole queue holds too many, or by being identified again.
 * `toClean` and `queuedFrom_` are parallel lists, and `queuedPerSource_` counts the non-empty
 * entries of the second, so the three must change together.
 */
#include "libp2p/peerstore.h"

#include <algorithm>

#include "foundation/metrics.h"
#include "foundation/quillspire/log.h"
#include "libp2p/source_address.h"

namespace ravo {

RAVO_LOG_TOPICS("libp2p");

namespace {

Counter& forgottenForAddress() {
  static std::shared_ptr<Counter> counter =
      newCounter("libp2p_peerstore_forgotten_for_address",
                 "disconnected peers forgotten early because the disconnected peers of their "
                 "address held its share of the peer store");
  return *counter;
}

const DeclareAtLoad declared{[] { forgottenForAddress(); }};

}  // namespace

Rc<PeerStore> PeerStore::create(Rc<Identify> identify, int64_t capacity) {
  auto store = makeRc<PeerStore>();
  store->identifyProtocol = std::move(identify);
  store->capacity = capacity;
  return store;
}

// Counts how many books hold a peer and tells the handlers only of the first entry and the last
// exit. For a peer entering three books, the count going to 1 is announced and 2 and 3 are not; on
// the way out only the drop to 0 is.
void PeerStore::count(const PeerId& peerId, bool inBook) {
  if (inBook) {
    if (++held[peerId] > 1) return;
  } else {
    auto it = held.find(peerId);
    RAVO_ASSERT(it != held.end(), "a book let go of a peer the census does not hold");
    if (--it->second > 0) return;
    held.erase(it);
    // The remembered address goes with the last book, so none is kept for a peer the store no
    // longer holds.
    sources_.erase(peerId);
  }
  // Runs after the maps have changed, so a handler that looks at them sees the new state.
  for (const auto& h : censusHandlers_) h(peerId, inBook);
}

void PeerStore::unqueue(size_t index) {
  // Taken out before the erase, because the count for this address is lowered afterwards.
  const std::string source = std::move(queuedFrom_[index]);
  toClean.erase(toClean.begin() + static_cast<std::ptrdiff_t>(index));
  queuedFrom_.erase(queuedFrom_.begin() + static_cast<std::ptrdiff_t>(index));
  if (source.empty()) return;
  auto it = queuedPerSource_.find(source);
  // An address whose count reaches 0 is removed, which keeps the map to addresses that have queued
  // peers.
  if (it != queuedPerSource_.end() && --it->second <= 0) queuedPerSource_.erase(it);
}

void PeerStore::forgetQueued(size_t index) {
  // A copy, since `unqueue` erases the element and a reference to it would dangle. The queue is
  // put right before `del` starts change handlers.
  PeerId peerId = toClean[index];
  unqueue(index);
  del(peerId);
}

void PeerStore::del(const PeerId& peerId) {
  // A change handler that reads a book for the first time registers it; the
  // walk goes over a copy so that this cannot invalidate it.
  std::vector<Rc<BasePeerBook>> registered;
  registered.reserve(books.size());
  for (const auto& [key, book] : books) registered.push_back(book);
  for (const auto& book : registered) book->deletor(peerId);
}

void PeerStore::cleanup(const PeerId& peerId) {
  auto known = sources_.find(peerId);
  // A peer without a remembered address gets an empty source: it is held to the total capacity but
  // to no address's share.
  queueDisconnected(peerId, known == sources_.end() ? std::string() : known->second);
}

void PeerStore::cleanupHeardOf(const PeerId& peerId, std::string teller) {
  queueDisconnected(peerId, teller == NoIpSource ? std::string() : std::move(teller));
}

void PeerStore::queueDisconnected(const PeerId& peerId, std::string source) {
  // Capacity 0 forgets a peer at once, a negative one queues nothing and so never forgets here,
  // and a positive one bounds the queue.
  if (capacity == 0) {
    del(peerId);
    return;
  }
  if (capacity < 0) return;
  toClean.push_back(peerId);
  queuedFrom_.push_back(source);
  // The share is checked before the total, so that an address over its share loses its own oldest
  // peer and not another's. With a capacity of 5 and a share of 2, take the queue A, A, B, B, C:
  // one more peer from A makes its count 3, the first A is forgotten, and the size is back to 5
  // with B and C untouched.
  if (!source.empty() && ++queuedPerSource_[source] > rememberedPerAddress()) {
    incCounter(forgottenForAddress());
    if (shareLogged_.first(source))
      RAVO_INFO("Forgetting the longest disconnected peers of an address that holds its share",
                (address, source), (share, rememberedPerAddress()), (capacity, capacity));
    // Searching from the front finds the longest queued peer of this address. The search cannot
    // fail, as the entry just added has the same source.
    auto oldest = std::find(queuedFrom_.begin(), queuedFrom_.end(), source);
    forgetQueued(static_cast<size_t>(oldest - queuedFrom_.begin()));
  }
  while (toClean.size() > static_cast<uint64_t>(capacity)) forgetQueued(0);
}

void PeerStore::updatePeerInfo(const IdentifyInfo& info, const Opt<MultiAddress>& observedAddr) {
  storePeerInfo(info, observedAddr, sourceAddressOf(observedAddr));
}

// Differs from the other overload in taking the source from the connection itself instead of from
// the observed address.
void PeerStore::updatePeerInfo(const IdentifyInfo& info, const Connection& conn) {
  storePeerInfo(info, conn.observedAddr, sourceAddressOf(conn));
}

void PeerStore::storePeerInfo(const IdentifyInfo& info, const Opt<MultiAddress>& observedAddr,
                              std::string source) {
  const PeerId& peer = info.peerId;
  // Empty or missing fields leave the earlier entry of their book in place, so a partial answer
  // erases nothing. The last seen address is the exception: it is set each time, even to none.
  if (!info.addrs.empty()) book<AddressBook>().set(peer, info.addrs);
  book<LastSeenBook>().set(peer, observedAddr);
  if (info.pubkey.isOk()) book<KeyBook>().set(peer, info.pubkey.value());
  if (info.agentVersion.isOk()) book<AgentBook>().set(peer, info.agentVersion.value());
  if (info.protoVersion.isOk()) book<ProtoVersionBook>().set(peer, info.protoVersion.value());
  if (!info.protos.empty()) book<ProtoBook>().set(peer, info.protos);
  if (info.signedPeerRecord.isOk()) book<SPRBook>().set(peer, info.signedPeerRecord.value());
  // The latest identify decides which address a later `cleanup` charges; without an IP source the
  // old one is dropped, so that it is not charged for this peer.
  if (source != NoIpSource)
    sources_.insert_or_assign(peer, std::move(source));
  else
    sources_.erase(peer);
  // Takes a peer that is identified again off the queue; otherwise a later overflow could delete
  // what was just stored.
  auto queued = std::find(toClean.begin(), toClean.end(), peer);
  if (queued != toClean.end()) unqueue(static_cast<size_t>(queued - toClean.begin()));
}

Future<void, PeerStoreIdentifyErrors> PeerStore::identify(Rc<Muxer> muxer) {
  // Keeps the store alive while the coroutine is suspended.
  Rc<PeerStore> self(this);
  Rc<Connection> stream = co_await muxer->newStream();
  if (!stream) co_return;
  auto run = identifyStream(stream);
  // The outcome is looked at only after the stream has been closed, so the stream is closed on
  // failure and cancellation too.
  co_await awaitFinished(run);
  co_await stream->closeWithEOF();
  if (run.cancelled()) throw CancelledError();
  if (run.failed()) std::rethrow_exception(run.error());
}

Future<void, PeerStoreIdentifyErrors> PeerStore::identifyStream(Rc<Connection> stream) {
  Rc<PeerStore> self(this);
  bool agreed = co_await MultistreamSelect::select(stream, identifyProtocol->codec());
  // A peer that does not speak the protocol is no error: the books stay as they are.
  if (!agreed) co_return;
  IdentifyInfo info = co_await identifyProtocol->identify(stream, stream->peerId);
  updatePeerInfo(info, *stream);
}

MultiAddress PeerStore::guessDialableAddr(const MultiAddress& addr) const {
  // Needs an identify protocol with an observed address manager, as does the query below.
  return identifyProtocol->observedAddrManager->guessDialableAddr(addr);
}

std::vector<MultiAddress> PeerStore::getMostObservedProtosAndPorts() const {
  return identifyProtocol->observedAddrManager->getMostObservedProtosAndPorts();
}

}  // namespace ravo
