// `Dialer`: the implementation of `Dial` that every outgoing connection of a
// switch goes through, in three layers:
// - dialling and upgrading addresses: DNS names expanded (dnsaddr records,
//   trailing peer ids) and resolved, the first transport that handles an
//   address dials it (within `connectTimeout`) and upgrades the connection;
//   addresses are tried one after another, and a failed dial or upgrade only
//   gives up that address;
// - establishing a connection to a peer (`connect`): dials to one peer are
//   serialised by a per-peer lock, an open connection is reused when allowed,
//   an outgoing slot is taken from the connection manager (a hole punch's
//   from the share the manager grants hole punches), and the new muxer
//   is stored, identified through the peer store and announced (`Identified`,
//   initiator true); when the peer dialled us at the same moment and its
//   connection won (see `ConnManager`), the dial returns that one as reused;
// - protocol streams (`dial`): a new stream on the peer's connection with one
//   of the caller's protocols agreed by multistream-select (once more on the
//   connection kept when the first one lost to a crossing connection and
//   ended), and `tryDial`, which only learns whether an address works.
//
// A reused connection is never closed because a stream dial on it failed:
// only the stream is. A stream whose negotiation failed is closed.
//
// Owned by the switch, which adds its transports before the first dial. Runs
// on the loop of the thread that made it; nothing locks besides the dial
// locks, which are asynchronous. Every operation holds a reference to the
// dialer while it runs.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "dravent/asyncsync.h"
#include "dravent/timer.h"
#include "foundation/metrics.h"
#include "libp2p/connmanager.h"
#include "libp2p/dial.h"
#include "libp2p/nameresolving/nameresolver.h"

namespace ravo {

class PeerStore;

// How long one transport dial of one address may take.
inline constexpr Duration DefaultConnectTimeout = seconds(10);

// "libp2p_total_dial_attempts", "libp2p_successful_dials", "libp2p_failed_dials".
Counter& totalDialAttempts();
Counter& successfulDials();
Counter& failedDials();

class Dialer : public Dial {
 public:
  Dialer(PeerId localPeerId, Rc<ConnManager> connManager, Rc<PeerStore> peerStore,
         std::vector<Rc<Transport>> transports, Rc<NameResolver> nameResolver = nullptr);
  ~Dialer() override;

  // A dial to this peer is refused.
  PeerId localPeerId;
  Rc<ConnManager> connManager;
  // Tried in this order.
  std::vector<Rc<Transport>> transports;
  Rc<PeerStore> peerStore;
  // Without one, DNS addresses are skipped.
  Rc<NameResolver> nameResolver;
  Duration connectTimeout = DefaultConnectTimeout;

  Future<void, DialErrors> connect(PeerId peerId, std::vector<MultiAddress> addrs, bool forceDial,
                                   bool reuseConnection = true,
                                   Direction dir = Direction::Out) override;
  Future<void, DialErrors> connectForHolePunch(PeerId peerId, std::vector<MultiAddress> addrs,
                                               Direction dir) override;
  Future<PeerId, DialErrors> connect(MultiAddress address, bool allowUnknownPeerId) override;
  Future<Rc<Connection>, DialErrors> dial(PeerId peerId, std::vector<std::string> protos) override;
  Future<Rc<Muxer>, CancelOnly> dialAndUpgrade(Opt<PeerId> peerId, std::string hostname,
                                               MultiAddress address,
                                               Direction dir = Direction::Out) override;
  Future<Rc<Muxer>, DialAddrsErrors> dialAndUpgrade(Opt<PeerId> peerId,
                                                    std::vector<MultiAddress> addrs,
                                                    Direction dir = Direction::Out) override;
  Future<Rc<Connection>, DialErrors> dial(PeerId peerId, std::vector<MultiAddress> addrs,
                                          std::vector<std::string> protos, bool forceDial) override;
  // No duplicate check: a transport added twice is tried twice.
  void addTransport(Rc<Transport> transport) override;
  // The stream is closed when the negotiation fails; a refusal of every
  // protocol is `DialFailedError` "Unable to select sub-protocol: @[...]".
  Future<Rc<Connection>> negotiateStream(Rc<Connection> conn,
                                         std::vector<std::string> protos) override;
  Future<Opt<MultiAddress>, DialErrors> tryDial(PeerId peerId,
                                                std::vector<MultiAddress> addrs) override;

  // The address with each dnsaddr record or trailing peer id taken apart:
  // pairs of an address and the peer expected there.
  struct Target {
    MultiAddress address;
    Opt<PeerId> peerId;
  };
  Future<std::vector<Target>, DialAddrsErrors> expandDnsAddr(Opt<PeerId> peerId,
                                                             MultiAddress address);

  // Peers (the empty id standing for dials without one) with a dial in
  // progress or waiting.
  size_t dialsInProgress() const { return dialLock_.size(); }

 private:
  struct Connected {
    Rc<Muxer> muxer;
    bool reused = false;
  };
  struct DialLock {
    Rc<AsyncLock> lock;
    int64_t users = 0;  // holders and waiters
  };

  // The outgoing slot a dial takes: a free one, one even beyond the limit
  // (`forceDial`), or one of the hole-punch share.
  enum class SlotKind : uint8_t { Free, Forced, HolePunch };
  static SlotKind slotKind(bool forceDial) { return forceDial ? SlotKind::Forced : SlotKind::Free; }

  Future<Connected, DialErrors> internalConnect(Opt<PeerId> peerId, std::vector<MultiAddress> addrs,
                                                SlotKind slotKind, bool reuseConnection = true,
                                                Direction dir = Direction::Out);
  // The steps of `internalConnect` under the peer's lock.
  Future<Connected, DialErrors> connectLocked(Opt<PeerId> peerId, std::vector<MultiAddress> addrs,
                                              SlotKind slotKind, bool reuseConnection,
                                              Direction dir);
  // Stores the new muxer, identifies the peer and raises `Identified`; the
  // muxer the dial goes on, which is the peer's crossing connection when ours
  // lost to it (see `ConnManager`).
  Future<Rc<Muxer>> registerMuxer(Rc<Muxer> muxer);
  // A new stream on `muxer` with one of `protos` agreed; once more on the
  // crossing connection kept when `muxer` lost to it (its streams end with
  // it). `noStreamText` and the short peer id: the error without a stream.
  Future<Rc<Connection>> openStream(Rc<Muxer> muxer, PeerId peerId,
                                    std::vector<std::string> protos, std::string noStreamText);
  Rc<Muxer> tryReusingConnection(const PeerId& peerId);
  void leaveLock(const PeerId& key);

  std::unordered_map<PeerId, DialLock> dialLock_;
};

}  // namespace ravo
