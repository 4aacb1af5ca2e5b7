#include "libp2p/peerstore.h"

#include <algorithm>

namespace ravo {

Rc<PeerStore> PeerStore::create(Rc<Identify> identify, int64_t capacity) {
  auto store = makeRc<PeerStore>();
  store->identifyProtocol = std::move(identify);
  store->capacity = capacity;
  return store;
}

void PeerStore::count(const PeerId& peerId, bool inBook) {
  if (inBook) {
    if (++held[peerId] > 1) return;
  } else {
    auto it = held.find(peerId);
    RAVO_ASSERT(it != held.end(), "a book let go of a peer the census does not hold");
    if (--it->second > 0) return;
    held.erase(it);
  }
  for (const auto& h : censusHandlers_) h(peerId, inBook);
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
  if (capacity == 0) {
    del(peerId);
    return;
  }
  if (capacity < 0) return;
  toClean.push_back(peerId);
  while (toClean.size() > static_cast<uint64_t>(capacity)) {
    PeerId oldest = std::move(toClean.front());
    toClean.pop_front();
    del(oldest);
  }
}

void PeerStore::updatePeerInfo(const IdentifyInfo& info, const Opt<MultiAddress>& observedAddr) {
  const PeerId& peer = info.peerId;
  if (!info.addrs.empty()) book<AddressBook>().set(peer, info.addrs);
  book<LastSeenBook>().set(peer, observedAddr);
  if (info.pubkey.isOk()) book<KeyBook>().set(peer, info.pubkey.value());
  if (info.agentVersion.isOk()) book<AgentBook>().set(peer, info.agentVersion.value());
  if (info.protoVersion.isOk()) book<ProtoVersionBook>().set(peer, info.protoVersion.value());
  if (!info.protos.empty()) book<ProtoBook>().set(peer, info.protos);
  if (info.signedPeerRecord.isOk()) book<SPRBook>().set(peer, info.signedPeerRecord.value());
  auto queued = std::find(toClean.begin(), toClean.end(), peer);
  if (queued != toClean.end()) toClean.erase(queued);
}

Future<void, PeerStoreIdentifyErrors> PeerStore::identify(Rc<Muxer> muxer) {
  Rc<PeerStore> self(this);
  Rc<Connection> stream = co_await muxer->newStream();
  if (!stream) co_return;
  auto run = identifyStream(stream);
  co_await awaitFinished(run);
  co_await stream->closeWithEOF();
  if (run.cancelled()) throw CancelledError();
  if (run.failed()) std::rethrow_exception(run.error());
}

Future<void, PeerStoreIdentifyErrors> PeerStore::identifyStream(Rc<Connection> stream) {
  Rc<PeerStore> self(this);
  bool agreed = co_await MultistreamSelect::select(stream, identifyProtocol->codec());
  if (!agreed) co_return;
  IdentifyInfo info = co_await identifyProtocol->identify(stream, stream->peerId);
  updatePeerInfo(info, stream->observedAddr);
}

MultiAddress PeerStore::guessDialableAddr(const MultiAddress& addr) const {
  return identifyProtocol->observedAddrManager->guessDialableAddr(addr);
}

std::vector<MultiAddress> PeerStore::getMostObservedProtosAndPorts() const {
  return identifyProtocol->observedAddrManager->getMostObservedProtosAndPorts();
}

}  // namespace ravo
