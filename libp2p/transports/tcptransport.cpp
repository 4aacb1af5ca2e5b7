#include "libp2p/transports/tcptransport.h"

#include <algorithm>

#include "foundation/quillspire/log.h"
#include "libp2p/wire.h"

namespace ravo {

RAVO_LOG_TOPICS("libp2p tcptransport");

namespace {

size_t slot(Direction dir) {
  return static_cast<size_t>(dir);
}

MultiAddress tcpAddress(const TransportAddress& ta, const char* what) {
  return MultiAddress::init(ta, IPPROTO_TCP).expect(what);
}

struct Endpoints {
  TransportAddress local, remote;
};
// The socket's own and peer addresses; the system's error when it cannot tell
// (the peer has already reset the connection).
Result<Endpoints, OSErrorCode> endpointsOf(StreamTransport& socket) {
  auto local = localAddress2(socket);
  if (local.isErr()) return err(local.error());
  auto remote = remoteAddress2(socket);
  if (remote.isErr()) return err(remote.error());
  return ok(Endpoints{local.value(), remote.value()});
}

// What a failed accept of the socket layer means for the caller: none (the
// socket was unusable, accept again) or the error to raise.
std::exception_ptr acceptFailure(const std::exception_ptr& cause) {
  try {
    std::rethrow_exception(cause);
  } catch (const TransportTooManyError& e) {
    RAVO_DEBUG("Too many files opened", (description, e.msg()));
  } catch (const TransportAbortedError& e) {
    RAVO_DEBUG("Connection aborted", (description, e.msg()));
  } catch (const TransportUseClosedError&) {
    return std::make_exception_ptr(newTransportClosedError(cause));
  } catch (const TransportOsError& e) {
    return std::make_exception_ptr(
        TcpTransportError("TransportOs error in accept:" + e.msg(), cause));
  } catch (const TransportError& e) {
    return std::make_exception_ptr(
        TcpTransportError("TransportError in accept: " + e.msg(), cause));
  }
  return nullptr;
}

}  // namespace

Rc<TcpConnection> TcpConnection::init(Rc<StreamTransport> client, Direction dir, Duration timeout,
                                      Opt<MultiAddress> observedAddr, Opt<MultiAddress> localAddr) {
  auto c = makeRc<TcpConnection>();
  c->client = std::move(client);
  c->dir = dir;
  c->timeout = timeout;
  c->observedAddr = std::move(observedAddr);
  c->localAddr = std::move(localAddr);
  c->initStream();
  return c;
}

Future<int64_t, LPStreamErrors> TcpConnection::readOnce(uint8_t* pbytes, int64_t nbytes) {
  auto read = DraventStream::readOnce(pbytes, nbytes);
  return upgradeGate ? upgradeGate->read(std::move(read)) : read;
}

Future<void, LPStreamErrors> TcpConnection::write(Bytes msg) {
  auto written = DraventStream::write(std::move(msg));
  return upgradeGate ? upgradeGate->write(std::move(written)) : written;
}

TcpTransport::TcpTransport(EnumSet<ServerFlags> serverFlags, Rc<Upgrade> upgrade, Duration timeout)
    : Transport(std::move(upgrade)), flags(serverFlags), connectionsTimeout(timeout) {
  if (flags.contains(ServerFlags::TcpNoDelay)) clientFlags.incl(SocketFlags::TcpNoDelay);
}

bool TcpTransport::handles(const MultiAddress& address) const {
  if (!Transport::handles(address)) return false;
  if (address.protocols().isErr()) return false;
  return match(TCP, address);
}

Future<void, TransportStartErrors> TcpTransport::start(std::vector<MultiAddress> listenAddrs) {
  Rc<TcpTransport> self(this);
  if (running) {
    RAVO_WARN("TCP transport already running");
    co_return;
  }
  RAVO_TRACE("Starting TCP transport");
  std::vector<MultiAddress> supported;
  std::exception_ptr failure;
  for (const auto& ma : listenAddrs) {
    if (!handles(ma)) {
      RAVO_TRACE("Invalid address detected, skipping!", (address, toString(ma)));
      continue;
    }
    auto ta = initTAddress(ma);
    if (ta.isErr()) {
      // A host name: listen addresses are numeric, names are never resolved here.
      failure = std::make_exception_ptr(
          TcpTransportError("transport error in TcpTransport start:" + ta.error()));
      break;
    }
    try {
      servers.push_back(createStreamServer(ta.value(), flags, -1, 2147483647, TcpReadBufferSize,
                                           nullptr, {}, nullptr, DualStackType::Auto));
    } catch (const TransportError& e) {
      failure = std::make_exception_ptr(TcpTransportError(
          "transport error in TcpTransport start:" + e.msg(), std::current_exception()));
      break;
    }
    RAVO_TRACE("Listening on", (address, toString(ma)));
    TransportAddress bound = getLocalAddress(servers.back()->sock);
    RAVO_ASSERT(bound.family != AddressFamily::None, "Can init from local address");
    supported.push_back(tcpAddress(bound, "Can init from local address"));
  }
  if (failure) {
    co_await closeAll({}, true);
    servers.clear();
    std::rethrow_exception(failure);
  }
  co_await Transport::start(std::move(supported));
  trackCounter(TcpTransportTrackerName);
}

void TcpTransport::cancelAcceptFuts() {
  for (const auto& f : acceptFuts)
    if (!f.completed()) cancelSoon(baseOf(f));
}

Future<Rc<Connection>, TransportConnErrors> TcpTransport::accept() {
  Rc<TcpTransport> self(this);
  if (!running) throw newTransportClosedError();
  if (servers.empty()) throw TcpTransportError("No listeners configured");
  if (acceptFuts.empty())
    for (const auto& s : servers) acceptFuts.push_back(ravo::accept(s));
  for (;;) {
    RAVO_ASSERT(!acceptFuts.empty(), "Accept futures should not be empty");
    auto first = one(acceptFuts);
    co_await awaitFinished(first);
    if (first.cancelled()) {
      cancelAcceptFuts();
      throw CancelledError();
    }
    AcceptFuture done = first.value();
    auto it = std::find(acceptFuts.begin(), acceptFuts.end(), done);
    // Not in the list: another accept took it, or `stop` dropped it (and
    // closed its socket). Each outcome is handed out once.
    if (it == acceptFuts.end()) {
      if (!running) throw newTransportClosedError();
      continue;
    }
    // Re-armed before the outcome is even looked at, so every server always
    // has one accept outstanding.
    if (running) *it = ravo::accept(servers[static_cast<size_t>(it - acceptFuts.begin())]);
    // An accept that an earlier, cancelled call stopped: not this caller's
    // cancellation. Its server is accepting again.
    if (done.cancelled()) {
      if (!running) throw newTransportClosedError();
      continue;
    }
    if (done.failed()) {
      if (auto e = acceptFailure(done.error())) std::rethrow_exception(e);
      co_return Rc<Connection>{};
    }
    Rc<StreamTransport> socket = done.value();
    if (!running) {
      co_await closeWait(socket);
      throw newTransportClosedError();
    }
    auto ends = endpointsOf(*socket);
    if (ends.isErr()) {
      co_await closeWait(socket);
      RAVO_DEBUG("Cannot read address", (description, osErrorMsg(ends.error())));
      co_return Rc<Connection>{};
    }
    co_return connHandler(
        socket, tcpAddress(ends.value().remote, "Can initialize from remote address"),
        tcpAddress(ends.value().local, "Can initialize from local address"), Direction::In);
  }
}

Future<Rc<Connection>, TransportConnErrors> TcpTransport::dial(std::string, MultiAddress address,
                                                               Opt<PeerId>) {
  Rc<TcpTransport> self(this);
  if (stopping) throw newTransportClosedError();
  auto ta = initTAddress(address);
  if (ta.isErr()) throw TcpTransportError("Unsupported address: " + toString(address));
  RAVO_TRACE("Dialing remote peer", (address, toString(address)));
  TransportAddress local;
  if (networkReachability == NetworkReachability::NotReachable && !addrs.empty() &&
      flags.contains(ServerFlags::ReusePort)) {
    // From the listening port, so that the peer's reply can punch through.
    local = initTAddress(addrs.front()).expect("self address is valid");
    clientFlags.incl(SocketFlags::ReusePort);
  }
  auto connecting =
      connect(ta.value(), TcpReadBufferSize, nullptr, local, clientFlags, DualStackType::Auto);
  co_await awaitFinished(connecting);
  if (connecting.cancelled()) throw CancelledError();
  if (connecting.failed())
    throw TcpTransportError("TcpTransport dial error: " + errorMsg(connecting.error()),
                            connecting.error());
  Rc<StreamTransport> socket = connecting.value();
  if (stopping) {
    co_await closeWait(socket);
    throw newTransportClosedError();
  }
  auto ends = endpointsOf(*socket);
  if (ends.isErr()) {
    co_await closeWait(socket);
    throw TcpTransportError("MultiAddress.init error in dial: " + osErrorMsg(ends.error()));
  }
  co_return connHandler(socket, tcpAddress(ends.value().remote, "remote address is valid"),
                        tcpAddress(ends.value().local, "local address is valid"), Direction::Out);
}

Rc<Connection> TcpTransport::connHandler(Rc<StreamTransport> client, MultiAddress observedAddr,
                                         MultiAddress localAddr, Direction dir) {
  RAVO_TRACE("Handling tcp connection", (address, toString(observedAddr)), (dir, toString(dir)),
             (clients, clients[0].size() + clients[1].size()));
  Rc<Connection> conn = TcpConnection::init(
      client, dir, connectionsTimeout, some(std::move(observedAddr)), some(std::move(localAddr)));
  conn->transportDir = dir;
  clients[slot(dir)].push_back(client);
  std::erase_if(watchers_, [](const auto& w) { return w.finished(); });
  watchers_.push_back(onClose(client, conn, dir));
  return conn;
}

Future<void, Raises<>> TcpTransport::onClose(Rc<StreamTransport> client, Rc<Connection> conn,
                                             Direction dir) {
  Rc<TcpTransport> self(this);
  co_await noCancel(join(client));
  auto remote = remoteAddress2(*client);
  std::string peer = remote.isOk() ? toString(remote.value()) : "";
  RAVO_TRACE("Cleaning up client", (addrs, peer), (conn, shortLog(conn.get())));
  std::erase(clients[slot(dir)], client);
  co_await conn->close();
  RAVO_TRACE("Cleaned up client", (addrs, peer), (conn, shortLog(conn.get())));
}

Future<void, Raises<>> TcpTransport::closeAll(std::vector<Rc<StreamTransport>> sockets,
                                              bool withServers) {
  Rc<TcpTransport> self(this);
  std::vector<Future<void, Raises<>>> closing;
  if (withServers)
    for (const auto& s : servers) closing.push_back(closeWait(s));
  for (const auto& s : sockets) closing.push_back(closeWait(s));
  for (const auto& f : closing) co_await f;
}

Future<void, Raises<>> TcpTransport::stop() {
  Rc<TcpTransport> self(this);
  RAVO_TRACE("Stopping TCP transport");
  stopping = true;
  bool wasRunning = running;
  if (wasRunning) {
    co_await Transport::stop();
  } else {
    RAVO_WARN("TCP transport already stopped");
  }
  std::vector<Rc<StreamTransport>> sockets = clients[slot(Direction::In)];
  sockets.insert(sockets.end(), clients[slot(Direction::Out)].begin(),
                 clients[slot(Direction::Out)].end());
  co_await closeAll(sockets, wasRunning);
  if (wasRunning) {
    servers.clear();
    std::vector<AcceptFuture> unclaimed = std::move(acceptFuts);
    acceptFuts.clear();
    for (const auto& f : unclaimed)
      if (f.completed()) co_await closeWait(f.value());
  }
  // Every socket is closed now, so each watcher is about to end: waiting for
  // them is what makes the connections closed when `stop` returns.
  std::vector<Future<void, Raises<>>> watchers = std::move(watchers_);
  watchers_.clear();
  for (const auto& w : watchers) co_await w;
  if (wasRunning) {
    size_t left = clients[0].size() + clients[1].size();
    if (left > 0) RAVO_WARN("Couldn't clean up clients", (len, left));
    RAVO_TRACE("Transport stopped");
    untrackCounter(TcpTransportTrackerName);
  }
  stopping = false;
}

}  // namespace ravo
