#include "libp2p/switch.h"

#include <algorithm>

#include "foundation/quillspire/log.h"
#include "libp2p/dialer.h"
#include "libp2p/muxers/muxer_room.h"
#include "libp2p/peerstore.h"
#include "libp2p/source_address.h"
#include "libp2p/transports/tcptransport.h"
#include "libp2p/upgrademngrs/upgrade.h"

namespace ravo {

RAVO_LOG_TOPICS("libp2p switch");

namespace {

bool isTcp(const Rc<Transport>& t) {
  return dynamic_cast<const TcpTransport*>(t.get()) != nullptr;
}

void appendAll(std::vector<MultiAddress>& to, const std::vector<MultiAddress>& from) {
  to.insert(to.end(), from.begin(), from.end());
}

// The address whose pending upgrades are bounded together: the peer's IP
// source, its relay's for a relayed connection; "" for a connection without
// one (in-process).
std::string sourceOf(const Connection& conn) {
  std::string source = sourceAddressOf(conn);
  return source == NoIpSource ? "" : source;
}

}  // namespace

Counter& incomingConnectionsRefused() {
  static std::shared_ptr<Counter> counter =
      newCounter("libp2p_incoming_connections_refused",
                 "incoming connections closed before their upgrade: too many pending from their "
                 "address or in all, a place taken by a newcomer, or a handshake out of time",
                 {"reason"});
  return *counter;
}

// ---- services ----

Future<bool, Raises<CancelledError, LPError>> Service::setup(Rc<Switch>) {
  if (inUse) {
    RAVO_WARN("service setup has already been called");
    return Future<bool, Raises<CancelledError, LPError>>::completedWith(false);
  }
  inUse = true;
  return Future<bool, Raises<CancelledError, LPError>>::completedWith(true);
}

Future<void, Raises<CancelledError, LPError>> Service::run(Rc<Switch>) {
  raiseAssert("[Service.run] abstract method not implemented!");
}

Future<bool, CancelOnly> Service::stop(Rc<Switch>) {
  if (!inUse) {
    RAVO_WARN("service is already stopped");
    return Future<bool, CancelOnly>::completedWith(false);
  }
  inUse = false;
  return Future<bool, CancelOnly>::completedWith(true);
}

// ---- construction and mounting ----

Rc<Switch> newSwitch(Rc<PeerInfo> peerInfo, std::vector<Rc<Transport>> transports,
                     std::vector<Rc<Secure>> secureManagers, Rc<ConnManager> connManager,
                     Rc<MultistreamSelect> ms, Rc<PeerStore> peerStore,
                     Rc<NameResolver> nameResolver, std::vector<Rc<Service>> services) {
  if (secureManagers.empty()) throw LPError("Provide at least one secure manager");
  Rc<Switch> sw(new Switch());
  sw->peerInfo = std::move(peerInfo);
  sw->ms = std::move(ms);
  sw->connManager = std::move(connManager);
  sw->peerStore = std::move(peerStore);
  sw->nameResolver = std::move(nameResolver);
  sw->transports = std::move(transports);
  sw->services = std::move(services);
  sw->dialer = makeRc<Dialer>(sw->peerInfo->peerId, sw->connManager, sw->peerStore, sw->transports,
                              sw->nameResolver);
  sw->connManager->peerStore = sw->peerStore;
  sw->connManager->localPeerId = sw->peerInfo->peerId;
  return sw;
}

Switch::~Switch() = default;

void Switch::mount(Rc<LPProtocol> protocol, Matcher matcher) {
  if (!protocol->handlerImpl) throw LPError("Protocol has to define a handle method or proc");
  if (protocol->codec().empty()) throw LPError("Protocol has to define a codec string");
  if (started && !protocol->started) throw LPError("Protocol not started");
  ms->addHandler(protocol->codecs, protocol, std::move(matcher));
  peerInfo->protocols.push_back(protocol->codec());
}

// ---- starting and stopping ----

Future<void, Raises<CancelledError, LPError>> Switch::start() {
  Rc<Switch> self(this);
  if (started) {
    RAVO_WARN("Switch has already been started");
    co_return;
  }
  RAVO_DEBUG("starting switch for peer", (peerInfo, shortLog(*peerInfo).peerId));
  std::vector<Future<void, TransportStartErrors>> startFuts;
  auto ordered = transports;
  for (const auto& t : ordered) {
    std::vector<MultiAddress> addrs;
    for (const auto& a : peerInfo->listenAddrs)
      if (t->handles(a)) addrs.push_back(a);
    std::erase_if(peerInfo->listenAddrs, [&](const MultiAddress& a) {
      return std::find(addrs.begin(), addrs.end(), a) != addrs.end();
    });
    if (addrs.empty() && !t->running) continue;
    auto starting = t->start(addrs);
    startFuts.push_back(starting);
    if (isTcp(t)) {
      co_await starting;
      acceptFuts.push_back(accept(t));
      appendAll(peerInfo->listenAddrs, t->addrs);
    }
  }

  // Before the other transports are waited for: one of them may need a service.
  auto services = this->services;
  for (const auto& s : services) co_await s->setup(self);

  std::vector<FutureBaseRef> all(startFuts.begin(), startFuts.end());
  co_await allFutures(all);
  for (const auto& f : startFuts) {
    if (!f.failed()) continue;
    co_await stop();
    throw LPError("starting transports failed: " + errorMsg(f.error()), f.error());
  }
  for (const auto& t : ordered) {
    if ((t->addrs.empty() && !t->running) || isTcp(t)) continue;
    acceptFuts.push_back(accept(t));
    appendAll(peerInfo->listenAddrs, t->addrs);
  }

  co_await update(peerInfo);
  co_await ms->start();
  started = true;
  RAVO_DEBUG("Started libp2p node", (peer, shortLog(*peerInfo).peerId));
}

Future<void, CancelOnly> Switch::stop() {
  Rc<Switch> self(this);
  RAVO_TRACE("Stopping switch");
  started = false;

  std::vector<FutureBaseRef> loops;
  for (const auto& f : acceptFuts)
    if (!f.finished()) {
      cancelSoon(baseOf(f));
      loops.push_back(f);
    }
  auto ended = wait(allFutures(loops), AcceptCancelTimeout);
  co_await awaitFinished(ended);
  if (ended.failed()) RAVO_DEBUG("Cannot cancel accepts", (description, errorMsg(ended.error())));
  if (ended.cancelled()) throw CancelledError();

  // Upgrades in progress close their connections as they end.
  co_await upgrades_.cancelAndWaitAll();

  auto services = this->services;
  for (const auto& s : services) co_await s->stop(self);
  co_await connManager->close();
  auto ordered = transports;
  for (const auto& t : ordered) co_await t->stop();
  co_await ms->stop();
  RAVO_TRACE("Switch stopped");
}

// ---- accepting ----

Switch::PendingUpgrade::PendingUpgrade(Rc<Switch> sw, std::string from, Rc<Connection> conn)
    : source(std::move(from)), sw_(std::move(sw)), conn_(std::move(conn)) {
  ++sw_->pendingCount_;
  if (!source.empty()) sw_->pendingFrom_[source].push_back(this);
}

void Switch::PendingUpgrade::release() {
  if (!sw_) return;
  if (!source.empty()) {
    auto it = sw_->pendingFrom_.find(source);
    if (it != sw_->pendingFrom_.end()) {
      std::erase(it->second, this);
      if (it->second.empty()) sw_->pendingFrom_.erase(it);
    }
  }
  --sw_->pendingCount_;
  sw_ = nullptr;
  conn_ = nullptr;
}

int64_t Switch::heldFrom(const std::string& source) const {
  auto it = pendingFrom_.find(source);
  return it == pendingFrom_.end() ? 0 : static_cast<int64_t>(it->second.size());
}

Switch::Claim Switch::claimPending(Rc<Connection> conn) {
  std::string source = sourceOf(*conn);
  const int64_t held = source.empty() ? 0 : heldFrom(source);
  if (!source.empty() && held >= maxPendingUpgradesPerAddress) {
    refused(source, "pending_per_address");
    return {};
  }
  Rc<Connection> displaced;
  if (pendingCount_ >= maxPendingUpgrades) {
    auto most = pendingFrom_.end();
    for (auto it = pendingFrom_.begin(); it != pendingFrom_.end(); ++it)
      if (most == pendingFrom_.end() || it->second.size() > most->second.size()) most = it;
    // Only a move that leaves the two nearer even: one between two addresses
    // a place apart would hand the place back and forth as each reconnects.
    if (most == pendingFrom_.end() || held + 1 >= static_cast<int64_t>(most->second.size())) {
      refused(source.empty() ? std::string(NoIpSource) : source, "pending_full");
      return {};
    }
    Rc<PendingUpgrade> oldest(most->second.front());
    displaced = oldest->conn_;
    refused(oldest->source, "pending_displaced");
    oldest->displaced = true;
    oldest->release();
  }
  return {makeRc<PendingUpgrade>(Rc<Switch>(this), std::move(source), std::move(conn)),
          std::move(displaced)};
}

void Switch::refused(const std::string& source, const char* reason) {
  incCounter(incomingConnectionsRefused(), {reason});
  if (!refusalsLogged_.first(std::string(reason) + " " + source)) return;
  const std::string_view why(reason);
  if (why == "pending_per_address")
    RAVO_INFO("Refusing incoming connections from an address with too many pending handshakes",
              (address, source), (max, maxPendingUpgradesPerAddress));
  else if (why == "pending_full")
    RAVO_INFO("Refusing incoming connections while every pending handshake place is held",
              (address, source), (max, maxPendingUpgrades));
  else if (why == "pending_displaced")
    RAVO_INFO("Closing pending handshakes of an address holding the most for newcomers",
              (address, source), (max, maxPendingUpgrades));
  else
    RAVO_INFO("Closing incoming connections whose handshake does not finish in time",
              (address, source), (timeout, toString(handshakeTimeout)));
}

Future<void, Raises<>> Switch::accept(Rc<Transport> transport) {
  Rc<Switch> self(this);
  auto upgrades = newAsyncSemaphore(UpgradesPerTransport);
  Duration pause = AcceptRetryDelay;
  bool cancelled = false;
  while (transport->running && !cancelled) {
    RAVO_DEBUG("About to accept incoming connection");
    // Accepted before any place is looked at, and a slot is taken only after
    // the handshake: a peer that connects and says nothing must neither keep
    // others waiting in the backlog nor take what outgoing dials and
    // authenticated peers use.
    auto accepted = transport->accept();
    co_await awaitFinished(accepted);
    if (!accepted.completed()) {
      if (accepted.cancelled()) {
        cancelled = true;
        break;
      }
      // A transport that fails to accept may recover (descriptors run out and
      // come back): the loop pauses, then tries again.
      RAVO_ERROR("Exception in accept loop, retrying",
                 (description, "failed to accept connection: " + errorMsg(accepted.error())),
                 (pause, toString(pause)));
      if (!transport->running) break;
      auto slept = sleepAsync(pause);
      co_await awaitFinished(slept);
      cancelled = slept.cancelled();
      pause = std::min(pause + pause, AcceptRetryMaxDelay);
      continue;
    }
    pause = AcceptRetryDelay;
    Rc<Connection> conn = accepted.value();
    if (!conn) {
      RAVO_DEBUG("Unable to get a connection");
      continue;
    }
    conn->transportDir = Direction::In;
    auto claim = claimPending(conn);
    // Dropped, not closed: a close may wait on the peer (a WebSocket's
    // closing handshake waits up to 10 s for a silent one), and this loop
    // accepts nobody else meanwhile.
    if (claim.displaced) co_await claim.displaced->abort();
    if (!claim.place) {
      co_await conn->abort();
      continue;
    }
    RAVO_DEBUG("Accepted an incoming connection", (conn, shortLog(conn)));
    upgrades_.add(
        upgradeMonitor(transport, conn, makeRc<UpgradeGate>(upgrades), std::move(claim.place)));
  }
}

Future<void, Raises<>> Switch::upgradeMonitor(Rc<Transport> transport, Rc<Connection> conn,
                                              Rc<UpgradeGate> gate, Rc<PendingUpgrade> pending) {
  Rc<Switch> self(this);
  auto* gated = dynamic_cast<UpgradeGated*>(conn.get());
  if (gated) gated->upgradeGate = gate;
  auto upgraded = upgrader(transport, conn, gated ? nullptr : gate, pending);
  // The handshake's limit while the upgrade is still pending, then the whole
  // upgrade's. When one passes the upgrade is cancelled, but a cancelled
  // upgrade still closes what it opened, and such a close may wait on the
  // peer: for the end of the identify stream, or for room for our own end of
  // it when the peer reads nothing. So the connection is dropped at once as
  // well (`abort`: its own close may wait on the peer too), which ends every
  // such wait.
  auto handshakeLimit = sleepAsync(std::min(handshakeTimeout, upgradeTimeout));
  auto limit = sleepAsync(upgradeTimeout);
  auto first = race(upgraded, handshakeLimit, limit);
  co_await awaitFinished(first);
  if (!first.cancelled() && !upgraded.finished() && !limit.finished() && pending->released() &&
      !pending->displaced) {
    first = race(upgraded, limit);
    co_await awaitFinished(first);
  }
  const bool expired = !first.cancelled() && !upgraded.finished();
  const bool inHandshake = expired && !pending->released();
  if (!handshakeLimit.finished()) cancelSoon(baseOf(handshakeLimit));
  if (!limit.finished()) cancelSoon(baseOf(limit));
  if (!upgraded.finished()) {
    cancelSoon(baseOf(upgraded));
    co_await conn->abort();
    co_await awaitFinished(upgraded);
  }
  pending->release();
  if (gated) gated->upgradeGate = nullptr;
  gate->close();
  if (upgraded.completed()) {
    RAVO_TRACE("Connection upgrade succeeded");
  } else if (expired) {
    RAVO_TRACE("Connection upgrade timeout", (conn, shortLog(conn)));
    incCounter(failedUpgradesIncoming());
    if (inHandshake) refused(pending->source, "handshake_timeout");
  } else if (upgraded.cancelled()) {
    RAVO_TRACE("Connection upgrade cancelled", (conn, shortLog(conn)));
  } else {
    try {
      std::rethrow_exception(upgraded.error());
    } catch (const CatchableError& e) {
      RAVO_TRACE("Connection upgrade failed", (description, e.msg()), (conn, shortLog(conn)));
    }
    incCounter(failedUpgradesIncoming());
  }
  // A muxer already stored goes away through the connection manager once its
  // connection has closed. A failed upgrade has given back its pending place,
  // so a close that waited on its peer here would let one address keep ever
  // more silent connections open: it is dropped as well.
  if (!upgraded.completed()) co_await conn->abort();
}

Future<void, Raises<CancelledError, UpgradeError>> Switch::upgrader(Rc<Transport> transport,
                                                                    Rc<Connection> conn,
                                                                    Rc<UpgradeGate> holdThroughout,
                                                                    Rc<PendingUpgrade> pending) {
  Rc<Switch> self(this);
  if (holdThroughout) co_await holdThroughout->enter();
  try {
    // An address that holds its share of the slots already would be refused
    // them after the handshake: it is refused before it costs one.
    connManager->checkIncomingShare(*conn);
    auto muxer = co_await transport->upgrade(conn, none());
    // Waits while the pool is full, within the handshake's limit.
    ConnectionSlot slot = co_await connManager->getIncomingSlot(*conn);
    slot.trackConnection(conn);
    pending->release();
    connManager->storeMuxer(muxer);
    co_await peerStore->identify(muxer);
    co_await connManager->triggerPeerEvents(muxer->connection->peerId,
                                            PeerEvent{PeerEventKind::Identified, false});
  } catch (const CancelledError&) {
    throw;
  } catch (const CatchableError& e) {
    throw UpgradeError(std::string("catchable error upgrader: ") + e.what(),
                       std::current_exception());
  }
}

// ---- dialing and queries ----

Future<void, DialErrors> Switch::connect(PeerId peerId, std::vector<MultiAddress> addrs,
                                         bool forceDial, bool reuseConnection, Direction dir) {
  return dialer->connect(std::move(peerId), std::move(addrs), forceDial, reuseConnection, dir);
}

Future<void, DialErrors> Switch::connectForHolePunch(PeerId peerId, std::vector<MultiAddress> addrs,
                                                     Direction dir) {
  return dialer->connectForHolePunch(std::move(peerId), std::move(addrs), dir);
}

Future<PeerId, DialErrors> Switch::connect(MultiAddress address, bool allowUnknownPeerId) {
  return dialer->connect(std::move(address), allowUnknownPeerId);
}

Future<Rc<Connection>, DialErrors> Switch::dial(PeerId peerId, std::vector<std::string> protos) {
  return dialer->dial(std::move(peerId), std::move(protos));
}

Future<Rc<Connection>, DialErrors> Switch::dial(PeerId peerId, std::vector<MultiAddress> addrs,
                                                std::vector<std::string> protos, bool forceDial) {
  return dialer->dial(std::move(peerId), std::move(addrs), std::move(protos), forceDial);
}

Future<Rc<Connection>, DialErrors> Switch::dial(PeerId peerId, std::string proto) {
  return dial(std::move(peerId), std::vector<std::string>{std::move(proto)});
}

Future<Rc<Connection>, DialErrors> Switch::dial(PeerId peerId, std::vector<MultiAddress> addrs,
                                                std::string proto) {
  return dial(std::move(peerId), std::move(addrs), std::vector<std::string>{std::move(proto)},
              false);
}

void Switch::addTransport(Rc<Transport> transport) {
  transports.push_back(transport);
  dialer->addTransport(std::move(transport));
}

Future<void, CancelOnly> Switch::disconnect(PeerId peerId) {
  return connManager->dropPeer(std::move(peerId));
}

bool Switch::isConnected(const PeerId& peerId) const {
  return connManager->contains(peerId);
}

std::vector<PeerId> Switch::connectedPeers(Direction dir) const {
  return connManager->connectedPeers(dir);
}

void Switch::addPeerEventHandler(PeerEventHandler handler, PeerEventKind kind) {
  connManager->addPeerEventHandler(std::move(handler), kind);
}

const DeclareAtLoad declared{[] { incomingConnectionsRefused(); }};

}  // namespace ravo
