// `PeerStore`: the switch's memory of other peers. What is known of a peer is
// kept in typed per-peer maps, the books (addresses, protocols, public key,
// agent version, protocol version, signed peer record, the address it was last
// seen at), which other parts read and extend with books of their own. The
// books are filled by identify on every new multiplexed connection, and a
// disconnected peer is forgotten some time later, bounded by `capacity`.
//
// Who calls what: the switch and the dialer run `identify` on each newly
// upgraded multiplexed connection; the connection manager runs `cleanup` once
// the last connection of a peer has closed and its disconnect events have run.
// The peer manager, gossipsub peer exchange, rendezvous and the connectivity
// services read the books and register change handlers.
//
// A book type is a class deriving `PeerBook<T>` (or `SeqPeerBook<E>`) with a
// `static constexpr std::string_view key`, by convention the declaring
// module's name, a dot and the type name; each key names exactly one type.
// `book<B>()` creates and registers the book on first use.
//
// Every book counts toward what the store holds: the store keeps, per peer,
// how many of its books hold an entry of it, so that a peer that only some
// book holds (its protocols, say, and no address) is still a peer held, and
// those who size or prune the store (the node's peer manager) see it. Census
// handlers hear of a peer that a first book takes in and of one that the last
// book lets go.
//
// Books are written through `set`, `insertIfAbsent` and `del` only, which keep
// the census; `book` itself is for reading.
//
// The disconnected peers of one source address (that of the connection a peer
// was last identified on, by `sourceAddressOf`) hold at most a share of the
// capacity: past it, that address's own longest disconnected peer is forgotten
// first, counted in "libp2p_peerstore_forgotten_for_address" and logged once
// per address. Fresh keys from a few hosts then make the store forget their
// own keys, not every other peer it remembers. Peers of no IP address (and
// those never identified, unless another peer told of them) have no share.
//
// A peer the store first hears of from another peer (a peer exchange,
// rendezvous or discovery answer) and has never been connected to is a
// disconnected peer too: `cleanupHeardOf` queues it as `cleanup` does,
// charged to the address of the peer that told of it. Without that, such
// peers would sit outside the queue, and one host sending fresh signed
// records would grow the store until the next prune.
//
// Belongs to the node's event loop; nothing locks. Everything but `identify`
// runs to completion without suspending, so the stores of one identify result
// are seen by other tasks all at once, and change handlers run synchronously
// inside the store or delete that triggers them. A change handler must not add
// or remove handlers of the book whose handlers are running.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "dravent/futures.h"
#include "foundation/once_per_peer.h"
#include "foundation/rc.h"
#include "foundation/results.h"
#include "libp2p/crypto/crypto.h"
#include "libp2p/multiaddress.h"
#include "libp2p/multistream.h"
#include "libp2p/muxers/muxer.h"
#include "libp2p/peerid.h"
#include "libp2p/protocols/identify.h"
#include "libp2p/signed_envelope.h"

namespace ravo {

// Told the id of a peer whose entry was stored or deleted; raises nothing.
using PeerBookChangeHandler = std::function<void(const PeerId&)>;
// Told of a peer that a first book of the store now holds (`held` true), or
// that no book holds any more (false); raises nothing and writes no book.
using PeerCensusHandler = std::function<void(const PeerId&, bool held)>;

class BasePeerBook : public RcObject {
 public:
  // Run in registration order after every store and every successful delete.
  std::vector<PeerBookChangeHandler> changeHandlers;
  // Set by the peer store: deletes the given peer from this book.
  PeerBookChangeHandler deletor;
  // Set by the peer store: told when this book takes in a peer or lets it go.
  PeerCensusHandler census;

  void addHandler(PeerBookChangeHandler handler) { changeHandlers.push_back(std::move(handler)); }

 protected:
  void changed(const PeerId& peerId) const {
    for (const auto& h : changeHandlers) h(peerId);
  }
  void counted(const PeerId& peerId, bool held) const {
    if (census) census(peerId, held);
  }
};

// One entry of type T per peer; a peer without one reads as T's empty value.
template <class T>
class PeerBook : public BasePeerBook {
 public:
  using Entry = T;
  std::unordered_map<PeerId, T> book;

  // The peer's entry, or T's empty value; stores nothing. A copy: readers
  // that only look use `find`.
  T operator[](const PeerId& peerId) const {
    auto it = book.find(peerId);
    return it == book.end() ? T{} : it->second;
  }
  // The peer's entry where it lies, or null; valid until the book changes.
  const T* find(const PeerId& peerId) const {
    auto it = book.find(peerId);
    return it == book.end() ? nullptr : &it->second;
  }
  // Stores the entry, replacing any earlier one, then runs the change handlers.
  void set(const PeerId& peerId, T entry) {
    if (book.insert_or_assign(peerId, std::move(entry)).second) counted(peerId, true);
    changed(peerId);
  }
  // Stores the entry only when the peer has none; runs no change handler either
  // way. True when it stored.
  bool insertIfAbsent(const PeerId& peerId, T entry) {
    if (!book.try_emplace(peerId, std::move(entry)).second) return false;
    counted(peerId, true);
    return true;
  }
  // Removes the peer's entry and runs the change handlers; false, running
  // nothing, when it had none.
  bool del(const PeerId& peerId) {
    if (book.erase(peerId) == 0) return false;
    counted(peerId, false);
    changed(peerId);
    return true;
  }
  bool contains(const PeerId& peerId) const { return book.contains(peerId); }
};

template <class E>
class SeqPeerBook : public PeerBook<std::vector<E>> {};

// The peer's announced addresses.
class AddressBook : public SeqPeerBook<MultiAddress> {
 public:
  static constexpr std::string_view key = "peerstore.AddressBook";
};
// The protocol ids the peer serves.
class ProtoBook : public SeqPeerBook<std::string> {
 public:
  static constexpr std::string_view key = "peerstore.ProtoBook";
};
class KeyBook : public PeerBook<PublicKey> {
 public:
  static constexpr std::string_view key = "peerstore.KeyBook";
};
class AgentBook : public PeerBook<std::string> {
 public:
  static constexpr std::string_view key = "peerstore.AgentBook";
};
class ProtoVersionBook : public PeerBook<std::string> {
 public:
  static constexpr std::string_view key = "peerstore.ProtoVersionBook";
};
// The envelope of the peer's signed peer record.
class SPRBook : public PeerBook<Envelope> {
 public:
  static constexpr std::string_view key = "peerstore.SPRBook";
};
// The remote address of the connection the peer was last identified on.
class LastSeenBook : public PeerBook<Opt<MultiAddress>> {
 public:
  static constexpr std::string_view key = "peerstore.LastSeenBook";
};

// The disconnected peers of one source address hold at most a capacity over
// this of the store (at least one).
inline constexpr int64_t PeerStoreAddressShare = 8;

// What identifying a new multiplexed connection may fail with.
using PeerStoreIdentifyErrors =
    Raises<CancelledError, IdentityNoMatchError, IdentityInvalidMsgError, MultiStreamError,
           LPStreamError, MuxerError>;

class PeerStore : public RcObject {
 public:
  // Book key -> book; a book stays from its first use on.
  std::unordered_map<std::string, Rc<BasePeerBook>> books;
  // Negotiated by `identify`; its observed-address manager answers the
  // address guesses.
  Rc<Identify> identifyProtocol;
  // 0: a disconnected peer is forgotten at once; above 0: at most this many
  // disconnected peers are remembered; below 0: they never are forgotten.
  int64_t capacity = 1000;
  // Disconnected peers waiting to be forgotten, oldest disconnection first; a
  // peer may be queued more than once.
  std::deque<PeerId> toClean;
  // Every peer some book holds, with the number of books that hold it.
  std::unordered_map<PeerId, uint32_t> held;

  static Rc<PeerStore> create(Rc<Identify> identify, int64_t capacity = 1000);

  // The peers some book holds.
  size_t peerCount() const { return held.size(); }
  // How many disconnected peers of one source address are remembered.
  int64_t rememberedPerAddress() const {
    return std::max<int64_t>(1, capacity / PeerStoreAddressShare);
  }
  // Run in registration order when a peer enters its first book or leaves its
  // last one.
  void addCensusHandler(PeerCensusHandler handler) {
    censusHandlers_.push_back(std::move(handler));
  }

  // The book of type B, registered under `B::key` on first use.
  template <class B>
  B& book() {
    auto it = books.find(std::string(B::key));
    if (it != books.end()) {
      auto* found = dynamic_cast<B*>(it->second.get());
      RAVO_ASSERT(found != nullptr, "peer book key used by two book types");
      return *found;
    }
    auto created = makeRc<B>();
    // Looked up again by key, so the deletor holds no reference to its own book.
    created->deletor = [this](const PeerId& peerId) {
      auto again = books.find(std::string(B::key));
      if (again != books.end()) static_cast<B&>(*again->second).del(peerId);
    };
    created->census = [this](const PeerId& peerId, bool inBook) { count(peerId, inBook); };
    B& ref = *created;
    books.emplace(std::string(B::key), std::move(created));
    return ref;
  }

  // Deletes the peer from every registered book.
  void del(const PeerId& peerId);
  // The peer has disconnected: forgets it now, later or never, by `capacity`.
  void cleanup(const PeerId& peerId);
  // The same for a peer some book took in on another peer's word and that is
  // not connected, charged to `teller`, that peer's source address
  // (`sourceAddressOf`; `NoIpSource` or empty: no share). The peer's own
  // source address, should identify have learnt one, is left as it is.
  void cleanupHeardOf(const PeerId& peerId, std::string teller);
  // Stores what identify learnt; `observedAddr` is the remote address of the
  // identified connection (the last-seen address, also when none, and the
  // peer's source address). Empty address and protocol lists keep the earlier
  // entries. A peer queued in `toClean` leaves the queue (its first
  // occurrence).
  void updatePeerInfo(const IdentifyInfo& info, const Opt<MultiAddress>& observedAddr = none());
  // The same for the connection identify ran on, whose source address is
  // `sourceAddressOf(conn)`: its relay's for a relayed one, which has no
  // observed address.
  void updatePeerInfo(const IdentifyInfo& info, const Connection& conn);

  // Identifies the peer behind a new multiplexed connection on a fresh stream
  // and stores the result. A peer that declines identify leaves every book
  // untouched and is no error. The stream is closed in every case; errors reach
  // the caller unchanged and store nothing.
  Future<void, PeerStoreIdentifyErrors> identify(Rc<Muxer> muxer);

  // The public-address guesses of the identify protocol's observed-address
  // manager.
  MultiAddress guessDialableAddr(const MultiAddress& addr) const;
  std::vector<MultiAddress> getMostObservedProtosAndPorts() const;

 private:
  Future<void, PeerStoreIdentifyErrors> identifyStream(Rc<Connection> stream);
  // A book took the peer in (`inBook`) or let it go.
  void count(const PeerId& peerId, bool inBook);
  // Takes entry `index` out of `toClean`.
  void unqueue(size_t index);
  void storePeerInfo(const IdentifyInfo& info, const Opt<MultiAddress>& observedAddr,
                     std::string source);
  // Forgets the peer of entry `index` of `toClean`.
  void forgetQueued(size_t index);
  // Queues the disconnected peer charged to `source` ("" for none), then
  // forgets what goes past the address's share and the capacity.
  void queueDisconnected(const PeerId& peerId, std::string source);

  std::vector<PeerCensusHandler> censusHandlers_;
  // The source address of each held peer that was identified with an IP
  // address.
  std::unordered_map<PeerId, std::string> sources_;
  // The source address of each entry of `toClean` ("" for none), in step.
  std::deque<std::string> queuedFrom_;
  // The entries of `toClean` per source address.
  std::unordered_map<std::string, int64_t> queuedPerSource_;
  // Addresses whose share was logged.
  OncePerPeer shareLogged_;
};

}  // namespace ravo
