/*
 * Turns a request to reach a peer into a registered, multiplexed connection or an agreed protocol
 * stream. A `connect` or address-taking `dial` passes through `internalConnect`, which takes the
 * peer's lock, then `connectLocked`, which takes a slot, dials, upgrades and registers the muxer.
 * Streams are opened afterwards, outside that lock. `tryDial` goes straight to the address layer,
 * so it uses neither lock nor slot and registers nothing. Most steps await a future without
 * letting it throw and then inspect its state, so that slots, locks and connections are given back
 * before the error travels on.
 */
#include "libp2p/dialer.h"

#include <algorithm>

#include "foundation/quillspire/log.h"
#include "libp2p/multistream.h"
#include "libp2p/peerinfo.h"
#include "libp2p/peerstore.h"
#include "libp2p/upgrademngrs/upgrade.h"

namespace ravo {

RAVO_LOG_TOPICS("libp2p dialer");

// The counter is created on the first call and shared by later ones; the declaration at the end of
// the file makes that first call at load.
Counter& totalDialAttempts() {
  static std::shared_ptr<Counter> c =
      newCounter("libp2p_total_dial_attempts", "total attempted dials");
  return *c;
}

Counter& successfulDials() {
  static std::shared_ptr<Counter> c =
      newCounter("libp2p_successful_dials", "dialed successful peers");
  return *c;
}

Counter& failedDials() {
  static std::shared_ptr<Counter> c = newCounter("libp2p_failed_dials", "failed dials");
  return *c;
}

namespace {

std::string peerText(const Opt<PeerId>& peerId) {
  return peerId.isOk() ? shortLog(peerId.value()) : shortLog(PeerId{});
}

std::vector<std::string> texts(const std::vector<MultiAddress>& addrs) {
  std::vector<std::string> out;
  out.reserve(addrs.size());
  for (const auto& a : addrs) out.push_back(toString(a));
  return out;
}

// @["/a/1", "/b/2"]
std::string protocolList(const std::vector<std::string>& protos) {
  std::string out = "@[";
  for (size_t i = 0; i < protos.size(); ++i) {
    if (i > 0) out += ", ";
    out += "\"" + protos[i] + "\"";
  }
  return out + "]";
}

const MultiCodec kP2p = codec("p2p");

}  // namespace

Dialer::Dialer(PeerId localPeerId, Rc<ConnManager> connManager, Rc<PeerStore> peerStore,
               std::vector<Rc<Transport>> transports, Rc<NameResolver> nameResolver)
    : localPeerId(std::move(localPeerId)),
      connManager(std::move(connManager)),
      transports(std::move(transports)),
      peerStore(std::move(peerStore)),
      nameResolver(std::move(nameResolver)) {}

// Defaulted here, where `PeerStore` is a complete type; the header only forward-declares it.
Dialer::~Dialer() = default;

// Appended last, so an earlier transport that handles the same address wins. A dial already
// running works on its own copy of the list and does not see the addition.
void Dialer::addTransport(Rc<Transport> transport) {
  transports.push_back(std::move(transport));
}

// ---- dialling and upgrading addresses ----

Future<Rc<Muxer>, CancelOnly> Dialer::dialAndUpgrade(Opt<PeerId> peerId, std::string hostname,
                                                     MultiAddress address, Direction dir) {
  Rc<Dialer> self(this);
  // The copy keeps `transport` valid across the awaits below, since `addTransport` may grow the
  // member vector while this coroutine is suspended.
  auto candidates = transports;
  for (const auto& transport : candidates) {
    // Only the first transport that handles the address is used: every path past this line returns
    // or throws, so a failed dial does not fall through to the next transport.
    if (!transport->handles(address)) continue;
    RAVO_TRACE("Dialing address", (addrs, toString(address)), (peerId, peerText(peerId)),
               (hostname, hostname));
    incCounter(totalDialAttempts());
    auto dialed = wait(transport->dial(hostname, address, peerId), connectTimeout);
    // Waits for the end without rethrowing, so cancellation can be told from failure: the former
    // is thrown on, the latter becomes a null result that lets the caller try its next address.
    co_await awaitFinished(dialed);
    if (dialed.cancelled()) {
      RAVO_TRACE("Dialing canceled", (description, "cancelled"), (peerId, peerText(peerId)));
      throw CancelledError();
    }
    if (dialed.failed()) {
      RAVO_DEBUG("Dialing failed", (description, errorMsg(dialed.error())),
                 (peerId, peerText(peerId)));
      incCounter(failedDials());
      co_return nullptr;
    }
    Rc<Connection> conn = dialed.value();
    incCounter(successfulDials());
    // Set before the upgrade, so the upgrade sees the direction the caller asked for and a failure
    // is counted under it: a dial recorded as `In` counts as a failed incoming upgrade although
    // this side dialled.
    if (conn->dir != dir) conn->dir = dir;

    auto upgraded = transport->upgrade(conn, peerId);
    co_await awaitFinished(upgraded);
    if (upgraded.cancelled()) {
      // Until the upgrade succeeds the raw connection has no muxer to close it, so both failure
      // paths close it here.
      co_await conn->close();
      throw CancelledError();
    }
    if (upgraded.failed()) {
      co_await conn->close();
      RAVO_DEBUG("Connection upgrade failed", (description, errorMsg(upgraded.error())),
                 (peerId, peerText(peerId)));
      incCounter(conn->dir == Direction::Out ? failedUpgradesOutgoing() : failedUpgradesIncoming());
      co_return nullptr;
    }
    Rc<Muxer> muxer = upgraded.value();
    if (!muxer) raiseAssert("connection died after upgrade " + toString(conn->dir));
    RAVO_DEBUG("Dial successful", (peerId, shortLog(muxer->connection->peerId)));
    co_return muxer;
  }
  // No transport handles the address; no counter has moved, as no dial was attempted.
  co_return nullptr;
}

Future<std::vector<Dialer::Target>, DialAddrsErrors> Dialer::expandDnsAddr(Opt<PeerId> peerId,
                                                                           MultiAddress address) {
  Rc<Dialer> self(this);
  // An address that is not a DNS one passes through unchanged, paired with the peer the caller
  // expects.
  if (!matchPartial(DNS, address)) co_return std::vector<Target>{{address, peerId}};
  if (!nameResolver) {
    RAVO_INFO("Can't resolve DNSADDR without NameResolver", (ma, toString(address)));
    // An empty list makes the caller's loop skip this address and go on with the next, whereas the
    // `LPError`s thrown below end the dial of the whole address list.
    co_return std::vector<Target>{};
  }
  RAVO_TRACE("Start trying to resolve addresses");
  MultiAddress toResolve = address;
  // With a known peer the lookup is made for address/p2p/ID rather than for the bare address.
  if (peerId.isOk()) {
    auto p2p = MultiAddress::init(kP2p, ByteView(peerId.value().data));
    if (p2p.isErr()) throw LPError(p2p.error());
    auto joined = concat(address, p2p.value());
    if (joined.isErr()) throw LPError(joined.error());
    toResolve = joined.value();
  }
  auto resolved = co_await nameResolver->resolveDnsAddr(toResolve, 0);
  RAVO_DEBUG("resolved addresses", (originalAddresses, toString(toResolve)),
             (resolvedAddresses, texts(resolved)));
  std::vector<Target> out;
  for (const auto& r : resolved) {
    auto last = r[fromEnd(1)];
    if (last.isErr()) throw LPError(last.error());
    auto code = last.value().protoCode();
    if (code.isErr()) throw LPError(code.error());
    // The last component decides: a result ending in /tcp/4001 keeps the caller's peer, while one
    // ending in /tcp/4001/p2p/ID is split into the address before /p2p and ID, which then replaces
    // the caller's peer for that target.
    if (code.value() != kP2p) {
      out.push_back({r, peerId});
      continue;
    }
    auto split = parseFullAddress(r);
    if (split.isErr()) throw LPError(split.error());
    out.push_back({split.value().second, some(split.value().first)});
  }
  co_return out;
}

Future<Rc<Muxer>, DialAddrsErrors> Dialer::dialAndUpgrade(Opt<PeerId> peerId,
                                                          std::vector<MultiAddress> addrs,
                                                          Direction dir) {
  Rc<Dialer> self(this);
  RAVO_DEBUG("Dialing peer", (peerId, peerText(peerId)), (addrs, texts(addrs)));
  for (const auto& address : addrs) {
    auto targets = co_await expandDnsAddr(peerId, address);
    for (const auto& target : targets) {
      // Taken before resolution, because the resolved address may no longer carry the name, and
      // the transport is given both.
      std::string hostname = getHostname(target.address);
      std::vector<MultiAddress> resolved{target.address};
      if (nameResolver) resolved = co_await nameResolver->resolveMAddress(target.address);
      RAVO_DEBUG("Expanded address and hostname", (expandedAddress, toString(target.address)),
                 (hostname, hostname), (resolvedAddresses, texts(resolved)));
      for (const auto& r : resolved) {
        // Uses the target's own peer, which may come from a DNS record. Null means this address
        // gave nothing and the loop goes on; the first muxer ends it, leaving later addresses
        // untried.
        auto muxer = co_await dialAndUpgrade(target.peerId, hostname, r, dir);
        if (muxer) co_return muxer;
      }
    }
  }
  co_return nullptr;
}

// ---- establishing a connection ----

Rc<Muxer> Dialer::tryReusingConnection(const PeerId& peerId) {
  auto muxer = connManager->selectMuxer(peerId);
  if (!muxer) return nullptr;
  RAVO_TRACE("Reusing existing connection", (muxer, shortLog(muxer)),
             (direction, muxer->connection->dir));
  return muxer;
}

// Drops one user and erases the entry with the last, so the map holds just peers with dials under
// way. With one holder and one waiter `users` is 2: the holder's leave makes it 1 and keeps the
// entry, the waiter's makes it 0 and removes it.
void Dialer::leaveLock(const PeerId& key) {
  auto it = dialLock_.find(key);
  if (it != dialLock_.end() && --it->second.users == 0) dialLock_.erase(it);
}

// Serialises dials to one peer. Whoever gets past the `users` increment must call `leaveLock`
// exactly once, on every way out.
Future<Dialer::Connected, DialErrors> Dialer::internalConnect(Opt<PeerId> peerId,
                                                              std::vector<MultiAddress> addrs,
                                                              SlotKind slotKind,
                                                              bool reuseConnection, Direction dir) {
  Rc<Dialer> self(this);
  if (peerId.isOk() && peerId.value() == localPeerId)
    throw DialFailedError("internalConnect can't dial self!");
  // Copied because `peerId` is moved into `connectLocked` below. Dials without a peer id share the
  // empty key and so wait for one another, whatever their addresses.
  const PeerId key = peerId.isOk() ? peerId.value() : PeerId{};
  auto& entry = dialLock_[key];
  if (!entry.lock) entry.lock = newAsyncLock();
  // Counted before the first suspension, so that another dial finishing meanwhile cannot erase the
  // entry this one is waiting on.
  ++entry.users;
  Rc<AsyncLock> lock = entry.lock;

  auto acquired = lock->acquire();
  co_await awaitFinished(acquired);
  // The lock was not obtained, so there is nothing to release, just the user count to take back.
  if (!acquired.completed()) {
    leaveLock(key);
    throw CancelledError();
  }
  auto work = connectLocked(std::move(peerId), std::move(addrs), slotKind, reuseConnection, dir);
  // Awaited without throwing, so the lock is released and the user count dropped whether the work
  // succeeded, failed or was cancelled; the outcome is passed on after that.
  co_await awaitFinished(work);
  try {
    lock->release();
  } catch (const CatchableError& e) {
    raiseAssert(std::string("lock must have been acquired in line above: ") + e.what());
  }
  leaveLock(key);
  if (work.cancelled()) throw CancelledError();
  if (work.failed()) std::rethrow_exception(work.error());
  co_return work.value();
}

// The muxer is stored first so the connection manager can weigh it against a crossing connection.
// If it has already lost, identification and the event are skipped. An exception from any step
// reaches `connectLocked`, which decides whether to close the muxer.
Future<Rc<Muxer>> Dialer::registerMuxer(Rc<Muxer> muxer) {
  Rc<Dialer> self(this);
  connManager->storeMuxer(muxer);
  if (auto kept = connManager->keptOver(muxer)) co_return kept;
  // Must precede the event: `Identified` is raised only once the peer store has finished
  // identifying the peer.
  co_await peerStore->identify(muxer);
  co_await connManager->triggerPeerEvents(muxer->connection->peerId,
                                          PeerEvent{PeerEventKind::Identified, true});
  // The peer's own dial of us may have won meanwhile.
  if (auto kept = connManager->keptOver(muxer)) co_return kept;
  co_return muxer;
}

Future<Dialer::Connected, DialErrors> Dialer::connectLocked(Opt<PeerId> peerId,
                                                            std::vector<MultiAddress> addrs,
                                                            SlotKind slotKind, bool reuseConnection,
                                                            Direction dir) {
  Rc<Dialer> self(this);
  // Asked again under the lock, although `connect` has asked before: if two dials to one peer
  // start together, the second waits here for the first and then finds its connection instead of
  // dialling. Without a peer id there is nothing to look up, so `reuseConnection` has no effect.
  if (reuseConnection && peerId.isOk()) {
    if (auto muxer = tryReusingConnection(peerId.value())) co_return Connected{muxer, true};
  }
  ConnectionSlot slot;
  try {
    // The hole-punch share is accounted per peer, so it needs a peer id; `getOutgoingSlot` gets
    // true just for a forced dial.
    slot = slotKind == SlotKind::HolePunch && peerId.isOk()
               ? connManager->getHolePunchSlot(peerId.value())
               : connManager->getOutgoingSlot(slotKind == SlotKind::Forced);
  } catch (const TooManyConnectionsError& e) {
    throw DialFailedError(std::string("failed getOutgoingSlot in internalConnect: ") + e.what(),
                          std::current_exception());
  }

  auto dialed = dialAndUpgrade(peerId, std::move(addrs), dir);
  co_await awaitFinished(dialed);
  if (dialed.cancelled()) {
    // No muxer exists yet to tie the slot to, so the cancelled and failed paths hand it back
    // themselves.
    slot.release();
    throw CancelledError();
  }
  if (dialed.failed()) {
    slot.release();
    throw DialFailedError("failed dialAndUpgrade in internalConnect: " + errorMsg(dialed.error()),
                          dialed.error());
  }
  Rc<Muxer> muxer = dialed.value();
  // From here the slot is tied to the muxer, which is why the later error paths close the muxer
  // and do not release the slot.
  slot.trackMuxer(muxer);
  if (!muxer) {
    // The peer refuses our connection once its own dial of us has won.
    if (peerId.isOk())
      if (auto kept = connManager->keptOver(peerId.value(), dir)) co_return Connected{kept, true};
    throw DialFailedError("Unable to establish outgoing link in internalConnect");
  }

  auto registered = registerMuxer(muxer);
  co_await awaitFinished(registered);
  if (registered.cancelled()) {
    // Registration may have stored the muxer already; closing it keeps a cancelled dial from
    // leaving a connection behind.
    co_await muxer->close();
    throw CancelledError();
  }
  if (registered.failed()) {
    RAVO_TRACE("Failed to finish outgoing upgrade", (description, errorMsg(registered.error())));
    // Lost to the peer's own dial of us, which the peer may have closed ours
    // for: the dial goes on over that one. A loser still stored is the
    // connection manager's to close.
    auto kept = connManager->keptOver(muxer);
    if (!kept || !connManager->losing(muxer)) co_await muxer->close();
    if (kept) co_return Connected{kept, true};
    throw DialFailedError(
        "Failed to finish outgoing upgrade in internalConnect: " + errorMsg(registered.error()),
        registered.error());
  }
  Rc<Muxer> kept = registered.value();
  // A different muxer than the one dialled means the peer's crossing connection won. Marking it
  // reused stops `dial` from closing it when a stream on it fails.
  co_return Connected{kept, kept != muxer};
}

Future<void, DialErrors> Dialer::connect(PeerId peerId, std::vector<MultiAddress> addrs,
                                         bool forceDial, bool reuseConnection, Direction dir) {
  Rc<Dialer> self(this);
  // Only a connection that is not on its way out counts as one.
  if (reuseConnection && connManager->selectMuxer(peerId)) co_return;
  co_await internalConnect(some(peerId), std::move(addrs), slotKind(forceDial), reuseConnection,
                           dir);
}

Future<void, DialErrors> Dialer::connectForHolePunch(PeerId peerId, std::vector<MultiAddress> addrs,
                                                     Direction dir) {
  Rc<Dialer> self(this);
  // Reuse is off, since the new connection is wanted beside the existing one; `connectLocked`
  // would otherwise return that one without dialling.
  co_await internalConnect(some(peerId), std::move(addrs), SlotKind::HolePunch, false, dir);
}

Future<PeerId, DialErrors> Dialer::connect(MultiAddress address, bool allowUnknownPeerId) {
  Rc<Dialer> self(this);
  auto split = parseFullAddress(address);
  Connected connected;
  // Any address that does not parse as a full one takes the other branch, where it is dialled
  // whole and only if the caller accepts an unknown peer.
  if (split.isOk()) {
    std::vector<MultiAddress> addrs{split.value().second};
    connected = co_await internalConnect(some(split.value().first), addrs, SlotKind::Free, true,
                                         Direction::Out);
  } else {
    if (!allowUnknownPeerId)
      throw DialFailedError("Address without PeerID and unknown peer id disabled in connect");
    std::vector<MultiAddress> addrs{address};
    connected = co_await internalConnect(none(), addrs, SlotKind::Free, true, Direction::Out);
  }
  // Read from the connection rather than the address, so one line serves both branches, including
  // the one where no id was known beforehand.
  co_return connected.muxer->connection->peerId;
}

// ---- protocol streams ----

Future<Rc<Connection>> Dialer::negotiateStream(Rc<Connection> conn,
                                               std::vector<std::string> protos) {
  Rc<Dialer> self(this);
  RAVO_TRACE("Negotiating stream", (conn, shortLog(conn)), (protos, protos));
  auto selected = MultistreamSelect::select(conn, protos);
  co_await awaitFinished(selected);
  if (!selected.completed()) {
    // A half-negotiated stream is of no use to anyone. One whose dial was
    // cancelled is reset: the peer may be silent, and a half-close stays with
    // the muxer until the peer ends the stream.
    if (selected.cancelled()) {
      co_await resetStream(conn);
      throw CancelledError();
    }
    co_await conn->close();
    std::rethrow_exception(selected.error());
  }
  // Negotiation can complete without an error and still name none of the requested protocols; that
  // counts as a refusal.
  if (std::find(protos.begin(), protos.end(), selected.value()) == protos.end()) {
    co_await conn->closeWithEOF();
    throw DialFailedError("Unable to select sub-protocol: " + protocolList(protos));
  }
  co_return conn;
}

Future<Rc<Connection>> Dialer::openStream(Rc<Muxer> muxer, PeerId peerId,
                                          std::vector<std::string> protos,
                                          std::string noStreamText) {
  Rc<Dialer> self(this);
  // At most two passes: `again` is true on the first and false on the second. Cancellation leaves
  // at once, while any other failure, a missing stream or a refused protocol included, is retried
  // if a crossing connection was kept.
  for (bool again = true;; again = false) {
    std::exception_ptr failure;
    try {
      auto stream = co_await connManager->getStream(muxer);
      if (!stream) throw DialFailedError(noStreamText + shortLog(peerId));
      auto negotiated = co_await negotiateStream(stream, protos);
      co_return negotiated;
    } catch (const CancelledError&) {
      throw;
    } catch (const CatchableError&) {
      failure = std::current_exception();
    }
    // The connection lost to the peer's crossing one, and its streams end
    // with it: the stream goes on the connection kept.
    Rc<Muxer> kept = again && muxer ? connManager->keptOver(muxer) : nullptr;
    // Reached with null on the second pass, when no connection was kept, or when `muxer` itself
    // was null because `dial` found no connection to the peer; the original failure is then passed
    // on.
    if (!kept) std::rethrow_exception(failure);
    RAVO_DEBUG("Opening the stream again on the crossing connection kept",
               (peerId, shortLog(peerId)), (description, errorMsg(failure)));
    muxer = kept;
  }
}

Future<Rc<Connection>, DialErrors> Dialer::dial(PeerId peerId, std::vector<std::string> protos) {
  Rc<Dialer> self(this);
  RAVO_TRACE("Dialing (existing)", (peerId, shortLog(peerId)), (protos, protos));
  try {
    // Never connects: without a usable connection the dial fails with this text and the short peer
    // id, wrapped below in "failed dial existing: ".
    auto stream = co_await openStream(connManager->selectMuxer(peerId), peerId, protos,
                                      "Couldn't get muxed stream in dial for peer_id: ");
    co_return stream;
  } catch (const CancelledError& e) {
    RAVO_TRACE("Dial canceled", (description, e.msg()));
    throw;
  } catch (const CatchableError& e) {
    RAVO_TRACE("Error dialing", (description, e.msg()));
    throw DialFailedError(std::string("failed dial existing: ") + e.what());
  }
}

Future<Rc<Connection>, DialErrors> Dialer::dial(PeerId peerId, std::vector<MultiAddress> addrs,
                                                std::vector<std::string> protos, bool forceDial) {
  Rc<Dialer> self(this);
  // Declared outside the `try` so the cleanup can see it. It stays empty when connecting failed,
  // and then there is nothing to close.
  Connected connected;
  std::exception_ptr error;
  RAVO_TRACE("Dialing (new)", (peerId, shortLog(peerId)), (protos, protos));
  try {
    connected = co_await internalConnect(some(peerId), std::move(addrs), slotKind(forceDial), true,
                                         Direction::Out);
    RAVO_TRACE("Opening stream", (conn, shortLog(connected.muxer)));
    auto stream = co_await openStream(connected.muxer, peerId, protos,
                                      "Couldn't get muxed stream in new dial for remote_peer_id: ");
    co_return stream;
  } catch (const CancelledError& e) {
    // The handlers only take note of the outcome, because C++ forbids `co_await` inside a catch
    // block and closing the muxer needs one. A null `error` after them therefore means
    // cancellation.
    RAVO_TRACE("Dial canceled", (conn, shortLog(connected.muxer)), (description, e.msg()));
  } catch (const CatchableError& e) {
    RAVO_DEBUG("Error dialing", (conn, shortLog(connected.muxer)), (description, e.msg()));
    error = std::current_exception();
  }
  // A connection this dial made goes with it; one it found open stays, and so
  // does one that lost to a crossing connection, which the connection manager
  // closes.
  if (connected.muxer && !connected.reused && !connManager->losing(connected.muxer))
    co_await connected.muxer->close();
  if (!error) throw CancelledError();
  throw DialFailedError("failed new dial: " + errorMsg(error), error);
}

Future<Opt<MultiAddress>, DialErrors> Dialer::tryDial(PeerId peerId,
                                                      std::vector<MultiAddress> addrs) {
  Rc<Dialer> self(this);
  RAVO_TRACE("Check if it can dial", (peerId, shortLog(peerId)), (addrs, texts(addrs)));
  try {
    // The muxer is never handed to the connection manager, so the probe does not show up as a
    // connection to the peer and closing it here is this method's duty.
    auto muxer = co_await dialAndUpgrade(some(peerId), std::move(addrs), Direction::Out);
    if (!muxer) throw DialFailedError("No valid multiaddress in tryDial");
    co_await muxer->close();
    // Still readable after the close, as `muxer` holds its reference until the coroutine returns.
    co_return muxer->connection->observedAddr;
  } catch (const CancelledError&) {
    throw;
  } catch (const CatchableError& e) {
    throw DialFailedError(std::string("tryDial failed: ") + e.what(), std::current_exception());
  }
}

namespace {
// Calls each accessor once at load so the three counters exist before the first dial.
const DeclareAtLoad declared{[] {
  totalDialAttempts();
  successfulDials();
  failedDials();
}};
}  // namespace

}  // namespace ravo
