#include "dravent/transports/datagram.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "dravent/handles.h"
#include "dravent/osutils.h"
#include "dravent/transports/ipnet.h"
#include "foundation/quillspire/log.h"

namespace ravo {

RAVO_LOG_TOPICS("transport");

struct DatagramAccess {
  static Rc<RcObject>& keepAlive(DatagramTransport& t) { return t.keepAlive_; }
  static Rc<RcObject>& owner(DatagramTransport& t) { return t.owner_; }
  static auto& tasks(DatagramTransport& t) { return t.tasks_; }
  static void enterLoop(DatagramTransport& t) { t.enterLoop(); }
  // Lets go of the owner and the self-reference; `t` may be freed on return.
  static void release(DatagramTransport& t) {
    t.leaveLoop();
    Rc<RcObject> owner = std::move(t.owner_);
    Rc<RcObject> self = std::move(t.keepAlive_);
  }
};

namespace {

using TS = TransportState;
using SendFuture = Future<void, Raises<TransportError, CancelledError>>;

constexpr char kClosed[] = "Transport is already closed!";

std::exception_ptr osError(int code) {
  return std::make_exception_ptr(transportOsError(OSErrorCode{code}));
}

// ---- receive callbacks ----

// A callback that failed, or was cancelled while the transport was open, is a
// fault of its owner; the transport reports it and goes on receiving.
void reportCallbackEnd(const DatagramTransport& t, const FutureBase& f,
                       const TransportAddress& sender) {
  if (f.failed()) {
    RAVO_ERROR("Datagram receive callback failed", (error, std::string(errorName(f.error()))),
               (msg, errorMsg(f.error())), (sender, toString(sender)));
  } else if (f.cancelled() && !closed(t)) {
    RAVO_WARN("Datagram receive callback was cancelled", (sender, toString(sender)));
  }
}

RAVO_ENV_CALLBACK void callbackEnded(RcObject* env, void* udata) {
  auto& t = *static_cast<DatagramTransport*>(env);
  auto& tasks = DatagramAccess::tasks(t);
  auto it = std::find_if(tasks.begin(), tasks.end(),
                         [udata](const auto& e) { return e.first.base() == udata; });
  if (it == tasks.end()) return;
  auto [f, sender] = std::move(*it);
  tasks.erase(it);
  reportCallbackEnd(t, *f.base(), sender);
}

void runCallback(DatagramTransport& t, const TransportAddress& sender) {
  Future<void> f;
  try {
    f = t.function(Rc<DatagramTransport>(&t), sender);
  } catch (const CatchableError&) {
    f = Future<void>::init("datagram.transport.callback");
    f.fail(std::current_exception());
  }
  RAVO_ASSERT(bool(f), "the receive callback returned no future");
  if (f.finished()) return reportCallbackEnd(t, *f.base(), sender);
  f.addCallback(CallbackFunc(&callbackEnded, Rc<RcObject>(&t)), f.base());
  DatagramAccess::tasks(t).emplace_back(std::move(f), sender);
}

// ---- the loops ----

RAVO_ENV_CALLBACK void readDatagramLoop(RcObject* env, void*) {
  auto& t = *static_cast<DatagramTransport*>(env);
  if (t.state.contains(TS::ReadClosed)) {
    t.state.incl(TS::ReadPaused);
    return;
  }
  ssize_t n;
  do {
    t.ralen = 128;
    n = ::recvfrom(t.fd, t.buffer.data(), t.buffer.size(), 0, reinterpret_cast<sockaddr*>(&t.raddr),
                   &t.ralen);
  } while (n < 0 && errno == EINTR);
  if (n >= 0) {
    t.buflen = n;
  } else if (errno == EAGAIN) {
    return;  // a readiness report that another receive already used up
  } else {
    t.state.incl(TS::ReadError);
    t.buflen = 0;
    t.error = osError(errno);
  }
  TransportAddress sender;
  fromSAddr(t.raddr, t.ralen, sender);
  if (t.flags.contains(ServerFlags::V4Mapped) && isV4Mapped(sender)) sender = toIPv4(sender);
  runCallback(t, sender);
}

// The destination as the socket wants it: an IPv4 address in its mapped form
// on a dual-stack IPv6 socket.
void destination(const DatagramTransport& t, const TransportAddress& a, sockaddr_storage& sa,
                 socklen_t& len) {
  sa = {};
  len = 0;
  TransportAddress to =
      t.flags.contains(ServerFlags::V4Mapped) && a.family == AddressFamily::IPv4 ? toIPv6(a) : a;
  toSAddr(to, sa, len);
}

void pauseWriting(DatagramTransport& t) {
  t.state.incl(TS::WritePaused);
  (void)removeWriter2(t.fd);
}

RAVO_ENV_CALLBACK void writeDatagramLoop(RcObject* env, void*) {
  auto& t = *static_cast<DatagramTransport*>(env);
  if (t.state.contains(TS::WriteClosed)) {
    t.state.incl(TS::WritePaused);
    return;
  }
  if (t.queue.empty()) return pauseWriting(t);
  GramVector v = t.queue.popFront();
  ssize_t n;
  do {
    if (v.kind == GramVector::Kind::WithAddress) {
      destination(t, v.address, t.waddr, t.walen);
      n = ::sendto(t.fd, v.buf.data(), v.buf.size(), MSG_NOSIGNAL,
                   reinterpret_cast<sockaddr*>(&t.waddr), t.walen);
    } else {
      n = ::send(t.fd, v.buf.data(), v.buf.size(), MSG_NOSIGNAL);
    }
  } while (n < 0 && errno == EINTR);
  if (!v.writer.finished()) {
    if (n >= 0)
      v.writer.complete();
    else
      v.writer.fail(osError(errno));
  }
  if (t.queue.empty()) pauseWriting(t);
}

RAVO_ENV_CALLBACK void datagramCleanup(RcObject* env, void*) {
  auto& t = *static_cast<DatagramTransport*>(env);
  if (t.future.finished()) return;
  untrackCounter(DatagramTransportTrackerName);
  t.future.complete();
  DatagramAccess::release(t);
}

SendFuture queueSend(const Rc<DatagramTransport>& tp, const TransportAddress& remote,
                     const uint8_t* p, size_t n, const char* name) {
  auto ret = SendFuture::init(name);
  DatagramTransport& t = *tp;
  if (closed(t)) {
    ret.fail(TransportUseClosedError(kClosed));
    return ret;
  }
  GramVector v;
  v.kind = GramVector::Kind::WithAddress;
  v.address = remote;
  v.buf.assign(p, p + n);
  v.writer = ret;
  t.queue.pushBack(std::move(v));
  if (t.state.contains(TS::WritePaused)) {
    if (auto r = addWriter2(t.fd, CallbackFunc(&writeDatagramLoop, Rc<RcObject>(tp))); r.isErr()) {
      (void)t.queue.popBack();
      ret.fail(osError(r.error().value));
      return ret;
    }
    t.state.excl(TS::WritePaused);
  }
  return ret;
}

}  // namespace

Rc<DatagramTransport> newDatagramTransport(DatagramCallback cbproc, TransportAddress remote,
                                           TransportAddress local, AsyncFD sock,
                                           EnumSet<ServerFlags> flags, void* udata,
                                           Rc<DatagramTransport> child, int bufferSize, int ttl,
                                           DualStackType dualstack) {
  RAVO_ASSERT(bool(cbproc), "the receive callback must be present");
  RAVO_ASSERT(bufferSize >= 0, "bufferSize must not be negative");
  Rc<DatagramTransport> t = child ? std::move(child) : makeRc<DatagramTransport>();
  bool own = sock == -1;
  AsyncFD fd = createOrAdoptSocket(local, SockType::Datagram, sock);
  auto check = [&](OsResult r) {
    if (r.isOk()) return;
    if (own) (void)unregisterAndCloseFd(fd);
    raiseTransportOsError(r.error());
  };
  if (flags.contains(ServerFlags::ReuseAddr)) check(setSockOpt2(fd, SOL_SOCKET, SO_REUSEADDR, 1));
  if (flags.contains(ServerFlags::ReusePort)) check(setSockOpt2(fd, SOL_SOCKET, SO_REUSEPORT, 1));
  if (flags.contains(ServerFlags::Broadcast)) {
    check(setSockOpt2(fd, SOL_SOCKET, SO_BROADCAST, 1));
    if (ttl > 0) {
      if (local.family == AddressFamily::IPv4)
        check(setSockOpt2(fd, IPPROTO_IP, IP_MULTICAST_TTL, ttl));
      else if (local.family == AddressFamily::IPv6)
        check(setSockOpt2(fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, ttl));
      else
        raiseAssert("Unsupported address bound to local socket");
    }
  }
  check(own ? setDualstack(fd, local.family, dualstack) : setDualstack(fd, dualstack));
  if (local.family != AddressFamily::None) {
    sockaddr_storage sa{};
    socklen_t len = 0;
    toSAddr(local, sa, len);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0) check(err(OSErrorCode{errno}));
  }
  if (local.family == AddressFamily::IPv6 && isAnyLocal(local) &&
      dualstack != DualStackType::Disabled)
    flags.incl(ServerFlags::V4Mapped);
  t->flags = flags;
  if (remote.port != 0) {
    destination(*t, remote, t->waddr, t->walen);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&t->waddr), t->walen) != 0)
      check(err(OSErrorCode{errno}));
    fromSAddr(t->waddr, t->walen, t->remote);
  }

  t->fd = fd;
  t->function = std::move(cbproc);
  t->buffer.assign(static_cast<size_t>(bufferSize), 0);
  t->queue = RingDeque<GramVector>(4);
  t->udata = udata;
  t->state = {TS::ReadPaused, TS::WritePaused};
  t->future = Future<void, Raises<>>::init("datagram.transport", OwnCancelSchedule);
  DatagramAccess::keepAlive(*t) = t;
  DatagramAccess::enterLoop(*t);
  trackCounter(DatagramTransportTrackerName);
  if (!flags.contains(ServerFlags::NoAutoRead)) {
    if (auto r = addReader2(fd, CallbackFunc(&readDatagramLoop, Rc<RcObject>(t))); r.isErr()) {
      close(t);
      raiseTransportOsError(r.error());
    }
    t->state.excl(TS::ReadPaused);
  }
  return t;
}

Rc<DatagramTransport> newDatagramTransport6(DatagramCallback cbproc, TransportAddress remote,
                                            TransportAddress local, AsyncFD sock,
                                            EnumSet<ServerFlags> flags, void* udata,
                                            Rc<DatagramTransport> child, int bufferSize, int ttl,
                                            DualStackType dualstack) {
  return newDatagramTransport(std::move(cbproc), remote, local, sock, flags, udata,
                              std::move(child), bufferSize, ttl, dualstack);
}

std::pair<TransportAddress, TransportAddress> getTransportAddresses(uint16_t localPort,
                                                                    uint16_t remotePort,
                                                                    Opt<IpAddress> local,
                                                                    Opt<IpAddress> remote) {
  auto addresses = getAutoAddresses(localPort, remotePort);
  if (local.isOk()) addresses.first = initTAddress(local.value(), localPort);
  if (remote.isOk()) addresses.second = initTAddress(remote.value(), remotePort);
  return addresses;
}

Rc<DatagramTransport> newDatagramTransport(DatagramCallback cbproc, Rc<RcObject> owner,
                                           uint16_t localPort, uint16_t remotePort,
                                           Opt<IpAddress> local, Opt<IpAddress> remote,
                                           EnumSet<ServerFlags> flags, Rc<DatagramTransport> child,
                                           int bufferSize, int ttl, DualStackType dualstack) {
  auto [la, ra] = getTransportAddresses(localPort, remotePort, local, remote);
  flags.incl(ServerFlags::GCUserData);
  auto t = newDatagramTransport(std::move(cbproc), ra, la, -1, flags, owner.get(), std::move(child),
                                bufferSize, ttl, dualstack);
  DatagramAccess::owner(*t) = std::move(owner);
  return t;
}

SendFuture sendTo(const Rc<DatagramTransport>& transp, const TransportAddress& remote,
                  const void* pbytes, int64_t nbytes) {
  RAVO_ASSERT(nbytes >= 0, "nbytes must be non-negative integer");
  return queueSend(transp, remote, static_cast<const uint8_t*>(pbytes), static_cast<size_t>(nbytes),
                   "datagram.transport.sendTo(pointer)");
}

SendFuture sendTo(const Rc<DatagramTransport>& transp, const TransportAddress& remote,
                  std::vector<uint8_t> msg, int64_t msglen) {
  size_t n = msglen > 0 ? static_cast<size_t>(msglen) : msg.size();
  RAVO_ASSERT(n <= msg.size(), "msglen must not exceed the message length");
  return queueSend(transp, remote, msg.data(), n, "datagram.transport.sendTo(seq)");
}

std::vector<uint8_t> getMessage(DatagramTransport& t) {
  if (t.state.contains(TS::ReadError)) {
    t.state.excl(TS::ReadError);
    std::rethrow_exception(std::exchange(t.error, nullptr));
  }
  return std::vector<uint8_t>(t.buffer.begin(), t.buffer.begin() + t.buflen);
}

bool closed(const DatagramTransport& t) {
  return t.state.contains(TS::ReadClosed) || t.state.contains(TS::WriteClosed);
}

void close(const Rc<DatagramTransport>& transp) {
  DatagramTransport& t = *transp;
  if (closed(t)) return;
  t.state.incl(TS::ReadClosed);
  t.state.incl(TS::WriteClosed);
  auto e = std::make_exception_ptr(TransportUseClosedError(kClosed));
  while (!t.queue.empty()) {
    GramVector v = t.queue.popFront();
    if (!v.writer.finished()) v.writer.fail(e);
  }
  for (const auto& task : DatagramAccess::tasks(t)) cancelSoon(*task.first.base());
  closeSocket(t.fd, CallbackFunc(&datagramCleanup, Rc<RcObject>(transp)));
}

void DatagramTransport::teardown() {
  state.incl(TS::ReadClosed);
  state.incl(TS::WriteClosed);
  if (fd >= 0) discardFd(fd);
  DatagramAccess::release(*this);
}

Future<void, Raises<>> closeWait(Rc<DatagramTransport> transp) {
  if (closed(*transp)) co_return;
  close(transp);
  co_await noCancel(join(transp));
}

Future<void, CancelOnly> join(const Rc<DatagramTransport>& transp) {
  return join(FutureBaseRef(transp->future));
}

}  // namespace ravo
