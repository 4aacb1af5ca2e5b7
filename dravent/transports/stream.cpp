/*
 * Runs stream transports and servers on non-blocking descriptors through the event loop's
 * readiness callbacks. readStreamLoop fills a transport's buffer; the read operations make passes
 * over it and, once it is empty, park a single wait future in `reader` for the loop to complete.
 * Writes go straight to the descriptor while the queue is empty, and what does not fit waits for
 * writeStreamLoop. connect and accept both end in newStreamSocketTransport, whose self-reference
 * keeps the object alive until the close callback or a teardown releases it. The flags in `state`
 * tie the loops, the operations and closing together.
 */
#include "dravent/transports/stream.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "dravent/handles.h"
#include "dravent/osutils.h"
#include "dravent/readexactly.h"
#include "dravent/transports/ipnet.h"
#include "foundation/bytes.h"

namespace ravo {

// The private parts the loops and operations of this file share.
struct StreamAccess {
  static Rc<RcObject>& keepAlive(StreamTransport& t) { return t.keepAlive_; }
  static Future<void, CancelOnly>& drained(StreamTransport& t) { return t.drained_; }
  static Rc<RcObject>& keepAlive(StreamServer& s) { return s.keepAlive_; }
  template <class T>
  static void enterLoop(T& t) {
    t.enterLoop();
  }
  // Lets go of the self-reference; the object may be freed on return.
  template <class T>
  static void release(T& t) {
    // leaveLoop still uses the object, so it runs before the self-reference moves into a local
    // whose destruction may free it.
    t.leaveLoop();
    Rc<RcObject> self = std::move(t.keepAlive_);
  }
};

namespace {

constexpr char kClosed[] = "Transport is already closed!";
constexpr char kDropped[] = "Transport connection is already dropped!";
constexpr char kReadClosed[] = "Attempt to read data from closed stream";
constexpr char kPending[] = "Read operation already pending!";
constexpr char kIncomplete[] = "Data incomplete!";
constexpr char kLimit[] = "Limit reached!";
constexpr char kServerClosed[] = "Server is already closed!";

using TS = TransportState;

std::exception_ptr osError(OSErrorCode code) {
  return std::make_exception_ptr(transportOsError(code));
}
std::exception_ptr osError(int code) {
  return osError(OSErrorCode{code});
}

// ---- the read loop ----

RAVO_ENV_CALLBACK void readStreamLoop(RcObject* env, void*);

// Takes the read loop off the descriptor; a failure is kept as the read error.
void pauseReading(StreamTransport& t) {
  // The flag is set even when removal fails, so the next resumeRead registers the reader again.
  t.state.incl(TS::ReadPaused);
  auto r = removeReader2(t.fd);
  if (r.isErr()) {
    t.state.incl(TS::ReadError);
    t.error = osError(r.error());
  }
}

void wakeReader(StreamTransport& t) {
  if (t.reader && !t.reader.finished()) {
    // The slot is emptied before the future completes, so the resumed read finds it free and can
    // register its next wait.
    auto w = std::exchange(t.reader, {});
    w.complete();
  }
}

// Drops `n` bytes that a read has taken. Storage that no longer holds any goes
// back to the allocator: a transport keeps its read buffer only while bytes
// wait in it, so an idle connection costs none, and the next receive takes
// one again.
void take(StreamTransport& t, size_t n) {
  t.buffer.consume(n);
  if (t.buffer.len() == 0) t.buffer.release();
}

// A receive that brought nothing gives back the storage it may have taken.
void receivedNothing(StreamTransport& t) {
  // Ends the reservation made by reserve() without adding bytes. The length check keeps storage
  // that still holds unread data from earlier receives.
  t.buffer.commit(0);
  if (t.buffer.len() == 0) t.buffer.release();
}

// One receive per readiness event, straight into the largest free region. A
// full buffer stops reading at the next readiness event rather than at once:
// a reader that empties the buffer in the meantime (the usual case) then costs
// no pair of epoll_ctl calls, and a reader that does not still leaves the
// socket unwatched, so the peer is held back by the kernel's flow control.
RAVO_ENV_CALLBACK void readStreamLoop(RcObject* env, void*) {
  auto& t = *static_cast<StreamTransport*>(env);
  // After close() nothing more is received; the loop only wakes the waiting read, whose next
  // checkPass then throws the closed error.
  if (t.state.contains(TS::ReadClosed)) {
    t.state.incl(TS::ReadPaused);
  } else if (t.kind == TransportKind::File) {
    return;
  } else if (t.buffer.availSpace() == 0) {
    pauseReading(t);
  } else {
    // The full-buffer test has to come first: a receive into an empty region would return 0 and
    // pass for the end of the stream.
    std::span<uint8_t> room = t.buffer.reserve();
    ssize_t n;
    do {
      n = t.kind == TransportKind::Socket ? ::recv(t.fd, room.data(), room.size(), 0)
                                          : ::read(t.fd, room.data(), room.size());
    } while (n < 0 && errno == EINTR);
    // errno is saved at once, before the buffer and event loop calls below can overwrite it.
    int code = n < 0 ? errno : 0;
    if (n > 0) {
      t.buffer.commit(static_cast<size_t>(n));
    } else if (n == 0 || (code == ECONNRESET && t.kind == TransportKind::Socket)) {
      // A reset is an ordinary end of stream for readers.
      receivedNothing(t);
      t.state.incl(TS::ReadEof);
      pauseReading(t);
    } else if (code == EAGAIN) {
      // A spurious wake-up: nothing to report, stay registered.
      receivedNothing(t);
      return;
    } else {
      receivedNothing(t);
      // pauseReading is not used here because a failed removal would replace the receive error in
      // `t.error`. The reader is taken off with its result ignored, so the first error is the one
      // reported.
      t.state.incl(TS::ReadPaused);
      t.state.incl(TS::ReadError);
      t.error = osError(code);
      (void)removeReader2(t.fd);
    }
  }
  // Reached after data, end of stream, an error, a full buffer or a close; the woken read finds
  // out which by making another pass.
  wakeReader(t);
}

// ---- the write side ----

enum class SendOutcome { Done, Blocked, Reset, Failed };

// Sends bytes from `sent` on until all `n` are gone or the descriptor stops
// taking them; `code` is the errno of a reset or a failure.
SendOutcome sendBytes(StreamTransport& t, const uint8_t* p, size_t n, size_t& sent, int& code) {
  RAVO_ASSERT(t.kind != TransportKind::File, "Unsupported transport kind: " + toString(t.kind));
  // `sent` is the caller's variable and moves with each partial send, so a blocked write later
  // goes on where it stopped. With n = 1000 and a first send of 300, the next attempt starts at p
  // + 300.
  while (sent < n) {
    // MSG_NOSIGNAL turns a write to a closed peer into EPIPE instead of a SIGPIPE, which would end
    // the process by default.
    ssize_t r = t.kind == TransportKind::Socket ? ::send(t.fd, p + sent, n - sent, MSG_NOSIGNAL)
                                                : ::write(t.fd, p + sent, n - sent);
    if (r >= 0) {
      sent += static_cast<size_t>(r);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return SendOutcome::Blocked;
    code = errno;
    // A peer that went away is told apart from other errors because callers report it as a count
    // of 0, not as a failure.
    return isConnResetError(OSErrorCode{code}) ? SendOutcome::Reset : SendOutcome::Failed;
  }
  return SendOutcome::Done;
}

void finishWriter(StreamVector& v, int64_t count) {
  // The caller may have cancelled the write while it was queued. Its bytes are still sent, since
  // dropping part of them would corrupt the stream, but its future must not be completed twice.
  if (!v.writer.finished()) v.writer.complete(count);
}

void failWriter(StreamVector& v, const std::exception_ptr& e) {
  if (!v.writer.finished()) v.writer.fail(e);
}

// The queue is empty: a half-close waiting for it goes on, and the room a
// backlog took is given back (a write that has to wait takes it again).
void queueDrained(StreamTransport& t) {
  auto& d = StreamAccess::drained(t);
  // shutdownWait may be waiting on this future. It is dropped after completion, so a later
  // half-close starts with a fresh one.
  if (d && !d.finished()) d.complete();
  d = {};
  t.queue.shrinkWhenEmpty();
}

// Ends every queued write: `e` fails them, no error completes them with 0.
void flushQueue(StreamTransport& t, const std::exception_ptr& e) {
  while (!t.queue.empty()) {
    // The entry leaves the queue before its future is settled, so the queue never shows a write
    // that is already finished.
    StreamVector v = t.queue.popFront();
    if (e)
      failWriter(v, e);
    else
      finishWriter(v, 0);
  }
  queueDrained(t);
}

void pauseWriting(StreamTransport& t) {
  // resumeWrite asserts this flag when the first new entry arrives, so it must be set whenever the
  // loop stops with an empty queue.
  t.state.incl(TS::WritePaused);
  (void)removeWriter2(t.fd);
}

RAVO_ENV_CALLBACK void writeStreamLoop(RcObject* env, void*) {
  auto& t = *static_cast<StreamTransport*>(env);
  if (t.state.contains(TS::WriteClosed)) {
    // close() has normally flushed the queue already; this covers entries still present when the
    // callback runs on a closed transport.
    if (!t.queue.empty()) {
      (void)removeWriter2(t.fd);
      flushQueue(t, std::make_exception_ptr(TransportUseClosedError(kClosed)));
    }
    return;
  }
  while (!t.queue.empty()) {
    // `v` refers into the queue, so it must not be used after popFront or flushQueue.
    StreamVector& v = t.queue.front();
    int code = 0;
    switch (sendBytes(t, v.buf.data(), v.buf.size(), v.sent, code)) {
      case SendOutcome::Done:
        // Reports the full size the caller asked to write, not `v.buf.size()`, which leaves out
        // bytes sent before the write was queued.
        finishWriter(v, v.size);
        (void)t.queue.popFront();
        break;
      case SendOutcome::Blocked:
        // The writer stays registered and `v.sent` keeps the progress, so the next readiness event
        // continues inside the same entry.
        return;
      case SendOutcome::Reset:
        t.state.incl(TS::WriteEof);
        // Queued writes complete with 0, the front one too, even if part of it had been sent. The
        // flush empties the queue, which ends the loop.
        flushQueue(t, nullptr);
        break;
      case SendOutcome::Failed:
        t.state.incl(TS::WriteError);
        flushQueue(t, osError(code));
        break;
    }
  }
  queueDrained(t);
  // An idle socket is nearly always writable, so leaving the writer registered would wake the loop
  // again and again for nothing.
  pauseWriting(t);
}

// The shared body of the three write forms. `owned`, when given, holds exactly
// the `n` bytes at `p` and is moved into the queue; otherwise what is left is
// copied, and only when the write has to wait.
Future<int64_t, TransportErrors> writeImpl(const Rc<StreamTransport>& tp, const uint8_t* p,
                                           size_t n, std::vector<uint8_t>* owned) {
  auto ret = Future<int64_t, TransportErrors>::init("stream.transport.write");
  StreamTransport& t = *tp;
  if (closed(t)) {
    ret.fail(TransportUseClosedError(kClosed));
    return ret;
  }
  // Set by an earlier reset or by shutdownWait. The write that hits the reset itself completes
  // with 0; the ones after it fail here.
  if (t.state.contains(TS::WriteEof)) {
    ret.fail(TransportUseEofError(kDropped));
    return ret;
  }
  size_t sent = 0;
  // Only a write with nothing queued before it may go straight to the descriptor.
  if (t.queue.empty()) {
    int code = 0;
    switch (sendBytes(t, p, n, sent, code)) {
      case SendOutcome::Done:
        // An empty write with nothing queued also ends here: sendBytes has nothing to do and
        // returns Done, giving 0.
        ret.complete(static_cast<int64_t>(n));
        return ret;
      case SendOutcome::Reset:
        t.state.incl(TS::WriteEof);
        ret.complete(int64_t{0});
        return ret;
      case SendOutcome::Failed:
        t.state.incl(TS::WriteError);
        ret.fail(osError(code));
        return ret;
      case SendOutcome::Blocked:
        break;
    }
  }
  StreamVector v;
  v.size = static_cast<int64_t>(n);
  v.writer = ret;
  // Both forms complete with v.size but store the rest differently. For 1000 bytes with 300 sent,
  // an owned vector moves in whole with sent = 300, while the copying form stores only the
  // remaining 700 with sent = 0.
  if (owned) {
    v.buf = std::move(*owned);
    v.sent = sent;
  } else {
    v.buf.assign(p + sent, p + n);
  }
  t.queue.pushBack(std::move(v));
  // Registration is tried only when this entry is alone in the queue, so on failure popBack
  // removes exactly this write and leaves the queue empty.
  if (auto r = resumeWrite(t); r.isErr()) {
    // Nothing would ever send it: take it back out rather than leave it stuck.
    (void)t.queue.popBack();
    queueDrained(t);
    ret.fail(osError(r.error()));
  }
  return ret;
}

// ---- reading ----

// A wait future that has finished (cancelled, its read not resumed yet) no
// longer holds the slot.
bool readerWaits(const StreamTransport& t) {
  return t.reader && !t.reader.finished();
}

// The checks made when a read starts.
void checkCanRead(const StreamTransport& t) {
  // A transport has one reader slot, so a second read started while another waits is refused
  // rather than queued.
  if (closed(t)) throw TransportUseClosedError(kClosed);
  if (readerWaits(t)) throw TransportError(kPending);
}

// The checks at the start of every pass over the buffer.
void checkPass(StreamTransport& t) {
  if (t.state.contains(TS::ReadClosed)) throw TransportUseClosedError(kReadClosed);
  // Bytes received before the error are delivered first. The error is then thrown once and
  // cleared, so a later read tries the descriptor again.
  if (t.buffer.len() == 0 && t.state.contains(TS::ReadError)) {
    t.state.excl(TS::ReadError);
    std::exception_ptr e = std::exchange(t.error, nullptr);
    std::rethrow_exception(e);
  }
}

// Whether another pass can make progress without waiting.
bool canPassAgain(const StreamTransport& t) {
  // End of stream counts as progress: the next pass turns it into a result or an error, whereas a
  // wait would have nothing to wake it.
  return t.buffer.len() > 0 || atEof(t);
}

// Registers the one wait for the read loop and returns its future. The
// operations await it themselves (no coroutine of its own), so a read that
// waited resumes on the step after the data arrived.
Future<void, CancelOnly> beginWait(StreamTransport& t, const char* name) {
  // Checked again besides checkCanRead, because another read may have taken the slot since this
  // one started.
  if (readerWaits(t)) throw TransportError(kPending);
  auto w = Future<void, CancelOnly>::init(name);
  // The slot is filled before the reader is registered, so a readiness event finds the future to
  // complete.
  t.reader = w;
  if (auto r = resumeRead(t); r.isErr()) {
    // On failure no event will come, so the future is finished and the slot freed before the error
    // is raised.
    if (!w.finished()) w.complete();
    t.reader = {};
    raiseTransportOsError(r.error());
  }
  return w;
}

// A cancelled wait gives the slot back, so the transport stays readable after
// a timed-out read; then the cancellation goes on up.
void endWait(StreamTransport& t, const Future<void, CancelOnly>& w) {
  // The slot is cleared only if it still holds this wait: wakeReader may have emptied it, and
  // another read may have taken it since.
  if (t.reader == w) t.reader = {};
  if (w.cancelled()) throw CancelledError();
}

}  // namespace

// ---- creation ----

Rc<StreamTransport> newStreamSocketTransport(AsyncFD fd, int bufferSize, Rc<StreamTransport> child,
                                             EnumSet<TransportFlags> flags) {
  // A given child, possibly of a derived class, is filled in place of a new object. The tracker
  // counter is left to the callers, so each creation path has to count its transport itself.
  Rc<StreamTransport> t = child ? std::move(child) : makeRc<StreamTransport>();
  t->fd = fd;
  t->kind = TransportKind::Socket;
  t->flags = flags;
  // A requested size below DefaultStreamBufferSize, such as 0, is raised to that default.
  t->buffer = BipBuffer::init(static_cast<size_t>(std::max(bufferSize, DefaultStreamBufferSize)));
  // Neither loop is registered yet: the first read that has to wait and the first write that
  // blocks do that.
  t->state = {TS::ReadPaused, TS::WritePaused};
  t->future = Future<void, Raises<>>::init("stream.transport", OwnCancelSchedule);
  // A deliberate reference cycle: the transport stays alive without outside references until
  // StreamAccess::release breaks it.
  StreamAccess::keepAlive(*t) = t;
  StreamAccess::enterLoop(*t);
  return t;
}

Rc<StreamTransport> newStreamPipeTransport(AsyncFD fd, int bufferSize, Rc<StreamTransport> child) {
  // Built as a socket transport and then switched, which works because no descriptor call depends
  // on `kind` until the loops run.
  Rc<StreamTransport> t = newStreamSocketTransport(fd, bufferSize, std::move(child), {});
  t->kind = TransportKind::Pipe;
  return t;
}

Result<Rc<StreamTransport>, OSErrorCode> fromPipe2(AsyncFD fd, Rc<StreamTransport> child,
                                                   int bufferSize) {
  // Registered with the event loop first, so a failure returns before any transport exists; the
  // descriptor then stays with the caller.
  auto r = register2(fd);
  if (r.isErr()) return err(r.error());
  auto t = newStreamPipeTransport(fd, bufferSize, std::move(child));
  trackCounter(StreamTransportTrackerName);
  return ok(std::move(t));
}

Rc<StreamTransport> fromPipe(AsyncFD fd, Rc<StreamTransport> child, int bufferSize) {
  auto r = fromPipe2(fd, std::move(child), bufferSize);
  if (r.isErr()) raiseTransportOsError(r.error());
  return std::move(r).value();
}

namespace {

using ConnectFuture = Future<Rc<StreamTransport>, TransportErrors>;

// State of one connection attempt, shared by the writable and the cancel callback. While `fd` is
// not -1 this object owns the socket, and whoever takes it over sets it to -1, so it is closed
// once.
class ConnectEnv : public RcObject {
 public:
  AsyncFD fd = -1;
  ConnectFuture ret;
  int bufferSize = 0;
  Rc<StreamTransport> child;
  EnumSet<TransportFlags> flags;

  // Dropped with the socket still its own: only when the thread's loop is torn
  // down while the connection is being made.
  ~ConnectEnv() override {
    if (fd >= 0) discardFd(fd);
  }

  void succeed() {
    // Ownership of the descriptor passes to the transport before the future completes, so the
    // destructor has nothing left to discard.
    auto t = newStreamSocketTransport(std::exchange(fd, -1), bufferSize, std::move(child), flags);
    trackCounter(StreamTransportTrackerName);
    ret.complete(std::move(t));
  }
  void abandon(int code) {
    (void)unregisterAndCloseFd(std::exchange(fd, -1));
    ret.fail(osError(code));
  }
};

// Runs when the connecting socket turns writable, which happens on success and on failure alike.
RAVO_ENV_CALLBACK void onConnectWritable(RcObject* env, void*) {
  auto* e = static_cast<ConnectEnv*>(env);
  if (e->ret.finished()) return;
  // Removing the writer may drop the registered callback and its reference to this object, so a
  // local one keeps it alive to the end.
  Rc<RcObject> keep(e);
  if (auto r = removeWriter2(e->fd); r.isErr()) return e->abandon(r.error().value);
  auto so = getSocketError2(e->fd);
  if (so.isErr()) return e->abandon(so.error().value);
  // The outcome of the attempt is the socket's pending error: 0 means connected, while
  // ECONNREFUSED, for example, fails the future.
  if (so.value() != 0) return e->abandon(so.value());
  e->succeed();
}

// Stops watching the socket before closing it. The exchange leaves -1 behind, so the destructor
// does not close it a second time.
RAVO_ENV_CALLBACK void onConnectCancel(RcObject* env, void*) {
  auto* e = static_cast<ConnectEnv*>(env);
  if (e->ret.finished()) return;
  (void)removeWriter2(e->fd);
  (void)unregisterAndCloseFd(std::exchange(e->fd, -1));
}

}  // namespace

// Failures after the socket is created go through `fail`, or through ConnectEnv once the wait has
// started, so the descriptor is closed on each path. Errors arrive in the returned future.
Future<Rc<StreamTransport>, TransportErrors> connect(TransportAddress address, int bufferSize,
                                                     Rc<StreamTransport> child,
                                                     TransportAddress localAddress,
                                                     EnumSet<SocketFlags> flags,
                                                     DualStackType dualstack) {
  auto ret = ConnectFuture::init("stream.transport.connect");
  sockaddr_storage sa{};
  socklen_t salen = 0;
  toSAddr(address, sa, salen);
  auto sock = createAsyncSocket2(socketDomain(address), SockType::Stream,
                                 socketProtocol(address, SockType::Stream));
  if (sock.isErr()) {
    if (sock.error().value == EMFILE)
      ret.fail(TransportTooManyError("Too many open transports"));
    else
      ret.fail(osError(sock.error()));
    return ret;
  }
  AsyncFD fd = sock.value();
  auto fail = [&](OSErrorCode code) {
    (void)unregisterAndCloseFd(fd);
    ret.fail(osError(code));
    return ret;
  };
  // The socket options come before bind and connect, because address and port reuse affect only a
  // bind that follows them.
  if (isIpFamily(address) && flags.contains(SocketFlags::TcpNoDelay))
    if (auto r = setSockOpt2(fd, IPPROTO_TCP, TCP_NODELAY, 1); r.isErr()) return fail(r.error());
  if (flags.contains(SocketFlags::ReuseAddr))
    if (auto r = setSockOpt2(fd, SOL_SOCKET, SO_REUSEADDR, 1); r.isErr()) return fail(r.error());
  if (flags.contains(SocketFlags::ReusePort))
    if (auto r = setSockOpt2(fd, SOL_SOCKET, SO_REUSEPORT, 1); r.isErr()) return fail(r.error());
  if (auto r = setDualstack(fd, address.family, dualstack); r.isErr()) return fail(r.error());

  EnumSet<TransportFlags> tflags;
  // Such a socket can carry IPv4 peers as ::ffff:a.b.c.d; the flag lets remoteAddress2 turn them
  // back into plain IPv4.
  if (localAddress.family == AddressFamily::IPv6 && isAnyLocal(localAddress) &&
      dualstack != DualStackType::Disabled)
    tflags.incl(TransportFlags::V4Mapped);
  if (localAddress.family != AddressFamily::None) {
    sockaddr_storage la{};
    socklen_t lalen = 0;
    toSAddr(localAddress, la, lalen);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&la), lalen) != 0) return fail(OSErrorCode{errno});
  }

  auto env = makeRc<ConnectEnv>();
  env->fd = fd;
  env->ret = ret;
  env->bufferSize = bufferSize;
  env->child = std::move(child);
  env->flags = tflags;
  // A non-blocking connect may finish at once, as Unix sockets usually do; then no writer is
  // registered.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), salen) == 0) {
    env->succeed();
    return ret;
  }
  // An interrupted connect goes on in the background just like EINPROGRESS, so both wait for
  // writability. Calling connect again would only yield EALREADY.
  if (errno != EINTR && errno != EINPROGRESS) {
    OSErrorCode code{errno};
    // `fail` closes the socket, so the environment has to give up its claim first or its
    // destructor would close the descriptor again.
    env->fd = -1;
    return fail(code);
  }
  if (auto r = addWriter2(fd, CallbackFunc(&onConnectWritable, env)); r.isErr()) {
    env->fd = -1;
    return fail(r.error());
  }
  // Set only once the writer is registered, since the cancel callback removes that writer.
  ret.setCancelCallback(CallbackFunc(&onConnectCancel, env));
  return ret;
}

// ---- writing ----

Future<int64_t, TransportErrors> write(const Rc<StreamTransport>& transp, const void* pbytes,
                                       int64_t nbytes) {
  RAVO_ASSERT(nbytes >= 0, "nbytes must be non-negative integer");
  // The caller's memory is needed only during this call: bytes that cannot be sent now are copied
  // into the queue.
  return writeImpl(transp, static_cast<const uint8_t*>(pbytes), static_cast<size_t>(nbytes),
                   nullptr);
}

Future<int64_t, TransportErrors> write(const Rc<StreamTransport>& transp, std::string msg,
                                       int64_t msglen) {
  // A msglen of 0 or less means the whole message, so 0 does not ask for an empty write.
  size_t n = msglen > 0 ? static_cast<size_t>(msglen) : msg.size();
  RAVO_ASSERT(n <= msg.size(), "msglen must not exceed the message length");
  return writeImpl(transp, reinterpret_cast<const uint8_t*>(msg.data()), n, nullptr);
}

Future<int64_t, TransportErrors> write(const Rc<StreamTransport>& transp, std::vector<uint8_t> msg,
                                       int64_t msglen) {
  size_t n = msglen > 0 ? static_cast<size_t>(msglen) : msg.size();
  RAVO_ASSERT(n <= msg.size(), "msglen must not exceed the message length");
  // writeImpl moves the vector whole into the queue, so it must hold exactly the n bytes to send.
  msg.resize(n);
  return writeImpl(transp, msg.data(), n, &msg);
}

Future<void, TransportErrors> shutdownWait(Rc<StreamTransport> transp) {
  RAVO_ASSERT(transp->kind == TransportKind::Socket, "shutdownWait needs a socket transport");
  if (closed(*transp)) throw TransportUseClosedError(kClosed);
  // Shutting the sending side with writes still queued would drop them.
  if (!transp->queue.empty()) {
    // Several half-closes may wait at the same time; they share this one future, which
    // queueDrained completes.
    auto& d = StreamAccess::drained(*transp);
    if (!d) d = Future<void, CancelOnly>::init("stream.transport.drained");
    co_await join(FutureBaseRef(d));
    // close() also empties the queue, by failing its writes, so waking up here does not prove that
    // the data was sent.
    if (closed(*transp)) throw TransportUseClosedError(kClosed);
  }
  // ENOTCONN means that the connection is already gone, which leaves nothing to shut down and
  // counts as success.
  if (::shutdown(transp->fd, SHUT_WR) != 0 && errno != ENOTCONN)
    raiseTransportOsError(OSErrorCode{errno});
  // From here on writeImpl refuses new writes, while reading goes on until the peer closes its
  // side.
  transp->state.incl(TS::WriteEof);
}

// ---- reading ----

Future<int64_t, TransportErrors> readOnce(Rc<StreamTransport> transp, void* pbytes,
                                          int64_t nbytes) {
  RAVO_ASSERT(pbytes != nullptr, "pbytes must not be nil");
  RAVO_ASSERT(nbytes > 0, "nbytes must be positive integer");
  StreamTransport& t = *transp;
  beginReadOnce(t);
  for (;;) {
    int64_t n = readOncePass(t, pbytes, nbytes);
    // 0 means end of stream, a positive value the bytes copied; -1 stays inside and leads to a
    // wait.
    if (n >= 0) co_return n;
    auto w = beginReadWait(t);
    co_await awaitFinished(w);
    endReadWait(t, w);
  }
}

void beginReadOnce(const StreamTransport& t) {
  checkCanRead(t);
}

// One attempt without waiting: returns the bytes copied, 0 at end of stream or -1 when the caller
// has to wait. It may copy less than nbytes, as it takes only what is buffered.
int64_t readOncePass(StreamTransport& t, void* pbytes, int64_t nbytes) {
  RAVO_ASSERT(pbytes != nullptr, "pbytes must not be nil");
  RAVO_ASSERT(nbytes > 0, "nbytes must be positive integer");
  checkPass(t);
  if (t.buffer.len() > 0) {
    size_t n = t.buffer.copyOut(static_cast<uint8_t*>(pbytes), static_cast<size_t>(nbytes));
    take(t, n);
    return static_cast<int64_t>(n);
  }
  if (atEof(t)) return 0;
  return -1;
}

Future<void, CancelOnly> beginReadWait(StreamTransport& t, const char* name) {
  return beginWait(t, name);
}

void endReadWait(StreamTransport& t, const Future<void, CancelOnly>& w) {
  endWait(t, w);
}

namespace {

// A transport as `readExactlyWith` reads it.
struct TransportBytes {
  Rc<StreamTransport> transp;
  Future<int64_t, TransportErrors> readOnce(uint8_t* dst, int64_t n) const {
    return ravo::readOnce(transp, dst, n);
  }
  [[noreturn]] static void ended(uint8_t*, int64_t, int64_t) {
    // An early end is an error here, unlike in readOnce, where it gives 0.
    throw TransportIncompleteError(kIncomplete);
  }
};

}  // namespace

Future<void, TransportErrors> readExactly(Rc<StreamTransport> transp, void* pbytes,
                                          int64_t nbytes) {
  RAVO_ASSERT(pbytes != nullptr, "pbytes must not be nil");
  RAVO_ASSERT(nbytes >= 0, "nbytes must be non-negative integer");
  // Answered before the transport is looked at, so a zero-length read succeeds even on a closed
  // one.
  if (nbytes == 0) return Future<void, TransportErrors>::completedVoid();
  return readExactlyWith(TransportBytes{std::move(transp)}, static_cast<uint8_t*>(pbytes), nbytes);
}

Future<int64_t, TransportErrors> readUntil(Rc<StreamTransport> transp, void* pbytes, int64_t nbytes,
                                           std::vector<uint8_t> sep) {
  RAVO_ASSERT(pbytes != nullptr, "pbytes must not be nil");
  RAVO_ASSERT(!sep.empty(), "separator must not be empty");
  RAVO_ASSERT(nbytes >= 0, "nbytes must be non-negative integer");
  if (nbytes == 0) throw TransportLimitError(kLimit);
  StreamTransport& t = *transp;
  checkCanRead(t);
  // For each prefix of the separator, the table gives the length of its longest proper prefix that
  // is also a suffix. A mismatch falls back to that length instead of starting over, so no byte is
  // read twice.
  const std::vector<size_t> fallback = partialMatchTable(sep);
  auto* dst = static_cast<uint8_t*>(pbytes);
  // All three counters live across waits, so a separator split over several receives is still
  // found.
  size_t limit = static_cast<size_t>(nbytes), stored = 0, matched = 0;
  for (;;) {
    checkPass(t);
    if (atEof(t)) throw TransportIncompleteError(kIncomplete);
    size_t taken = 0;
    bool found = false;
    for (std::span<uint8_t> region : t.buffer.regions()) {
      for (uint8_t byte : region) {
        // Checked before storing, so nothing goes past the caller's buffer. The separator counts
        // too: with nbytes = 4, "abc" plus a two-byte separator exceeds the limit.
        if (stored >= limit) throw TransportLimitError(kLimit);
        dst[stored++] = byte;
        ++taken;
        while (matched > 0 && byte != sep[matched]) matched = fallback[matched - 1];
        // For the separator "aab" and input "aaab", the third 'a' mismatches at matched = 2, falls
        // back to 1 and matches again to 2; 'b' then completes it with stored = 4.
        if (byte == sep[matched]) ++matched;
        if (matched == sep.size()) {
          found = true;
          break;
        }
      }
      if (found) break;
    }
    // Only the bytes up to the end of the separator leave the buffer; what follows stays for the
    // next read.
    take(t, taken);
    if (found) co_return static_cast<int64_t>(stored);
    if (!canPassAgain(t)) {
      auto w = beginWait(t, "stream.transport.readUntil");
      co_await awaitFinished(w);
      endWait(t, w);
    }
  }
}

Future<void, TransportErrors> readMessage(Rc<StreamTransport> transp,
                                          ReadMessagePredicate predicate) {
  StreamTransport& t = *transp;
  checkCanRead(t);
  for (;;) {
    ReadPass pass = readMessagePass(t, predicate);
    if (pass == ReadPass::Done) co_return;
    if (pass == ReadPass::Wait) {
      auto w = beginWait(t, ReadMessageWaitName);
      co_await awaitFinished(w);
      endWait(t, w);
    }
  }
}

ReadPass readMessagePass(StreamTransport& t, const ReadMessagePredicate& predicate) {
  checkPass(t);
  if (t.buffer.len() > 0) {
    // The predicate gets one contiguous region. When the data wraps into a second one, that
    // follows on a later pass, so a message may reach the predicate in pieces.
    std::span<uint8_t> view = *t.buffer.regions().begin();
    auto [consumed, done] = predicate(view);
    RAVO_ASSERT(consumed >= 0 && static_cast<size_t>(consumed) <= view.size(),
                "readMessage predicate consumed outside the view");
    // Without this rule a predicate that neither consumes nor finishes would see the same bytes
    // forever.
    RAVO_ASSERT(done || consumed > 0, "readMessage predicate neither consumed nor finished");
    take(t, static_cast<size_t>(consumed));
    if (done) return ReadPass::Done;
  } else if (atEof(t)) {
    // An empty view tells the predicate that the stream has ended; it cannot ask for more, since
    // no more will come.
    auto [consumed, done] = predicate({});
    RAVO_ASSERT(consumed == 0 && done, "readMessage predicate must finish at end of stream");
    return ReadPass::Done;
  }
  // Bytes may remain after a partial consume or in the second region, and then the next pass needs
  // no wait.
  return canPassAgain(t) ? ReadPass::Again : ReadPass::Wait;
}

Future<std::vector<uint8_t>, TransportErrors> read(Rc<StreamTransport> transp, int64_t n) {
  if (n <= 0) {
    auto all = co_await read(transp);
    co_return all;
  }
  StreamTransport& t = *transp;
  checkCanRead(t);
  std::vector<uint8_t> out;
  size_t want = static_cast<size_t>(n);
  for (;;) {
    checkPass(t);
    // End of stream before n bytes is not an error here: the shorter result is returned.
    if (atEof(t)) co_return out;
    size_t have = out.size();
    // Never takes more than asked: with want = 10, 4 bytes held and 9 buffered, `out` grows to 10,
    // 6 bytes are copied and 3 stay in the buffer.
    out.resize(std::min(want, have + t.buffer.len()));
    size_t k = t.buffer.copyOut(out.data() + have, out.size() - have);
    take(t, k);
    if (out.size() == want) co_return out;
    if (!canPassAgain(t)) {
      auto w = beginWait(t, "stream.transport.read");
      co_await awaitFinished(w);
      endWait(t, w);
    }
  }
}

Future<std::vector<uint8_t>, TransportErrors> read(Rc<StreamTransport> transp) {
  StreamTransport& t = *transp;
  checkCanRead(t);
  std::vector<uint8_t> out;
  for (;;) {
    checkPass(t);
    // The only normal way out: the result is complete when the peer closes its side, and empty if
    // nothing was sent.
    if (atEof(t)) co_return out;
    size_t have = out.size();
    out.resize(have + t.buffer.len());
    take(t, t.buffer.copyOut(out.data() + have, out.size() - have));
    if (!canPassAgain(t)) {
      auto w = beginWait(t, "stream.transport.read");
      co_await awaitFinished(w);
      endWait(t, w);
    }
  }
}

// ---- state, addresses, closing ----

bool closed(const StreamTransport& t) {
  // close() and teardown set both flags together, so either one marks the transport as closed.
  return t.state.contains(TS::ReadClosed) || t.state.contains(TS::WriteClosed);
}

bool atEof(const StreamTransport& t) {
  // Buffered bytes hide the end of the stream until they are read, so a final block that arrives
  // along with the close is not lost.
  return t.buffer.len() == 0 && t.state.contains(TS::ReadEof) && t.state.contains(TS::ReadPaused);
}

OsResult resumeRead(StreamTransport& t) {
  if (t.state.contains(TS::ReadPaused)) {
    // The callback holds a counted reference, so the transport outlives its registration. The flag
    // is cleared only on success, which lets a later read try again.
    auto r = addReader2(t.fd, CallbackFunc(&readStreamLoop, Rc<RcObject>(&t)));
    if (r.isErr()) return r;
    t.state.excl(TS::ReadPaused);
  }
  return ok();
}

OsResult resumeWrite(StreamTransport& t) {
  // Meant to be called right after a push: a size of 1 means the queue was empty and the loop is
  // off, while a larger one means it is already registered.
  if (t.queue.size() == 1) {
    RAVO_ASSERT(t.state.contains(TS::WritePaused), "the write loop runs with an empty queue");
    auto r = addWriter2(t.fd, CallbackFunc(&writeStreamLoop, Rc<RcObject>(&t)));
    if (r.isErr()) return r;
    t.state.excl(TS::WritePaused);
  }
  return ok();
}

bool isConnResetError(OSErrorCode code) {
  // EPIPE is what a send reports once the connection is known to be gone, so it counts as a reset.
  return code.value == ECONNRESET || code.value == EPIPE;
}

namespace {

using NameQuery = int (*)(int, sockaddr*, socklen_t*);

// Asks the kernel once and keeps the answer in `cache`, whose None family means not asked yet. A
// failed query leaves the cache alone, so the next call asks again.
Result<TransportAddress, OSErrorCode> queryAddress(StreamTransport& t, TransportAddress& cache,
                                                   NameQuery query, bool unmap) {
  RAVO_ASSERT(t.kind == TransportKind::Socket, "address queries need a socket transport");
  if (cache.family == AddressFamily::None) {
    sockaddr_storage sa{};
    socklen_t len = sizeof sa;
    if (query(t.fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return err(OSErrorCode{errno});
    TransportAddress a;
    fromSAddr(sa, len, a);
    if (unmap && t.flags.contains(TransportFlags::V4Mapped) && isV4Mapped(a)) a = toIPv4(a);
    cache = a;
  }
  return ok(cache);
}

}  // namespace

Result<TransportAddress, OSErrorCode> localAddress2(StreamTransport& t) {
  return queryAddress(t, t.local, &::getsockname, false);
}

Result<TransportAddress, OSErrorCode> remoteAddress2(StreamTransport& t) {
  return queryAddress(t, t.remote, &::getpeername, true);
}

TransportAddress localAddress(StreamTransport& t) {
  auto r = localAddress2(t);
  if (r.isErr()) raiseTransportOsError(r.error());
  return r.value();
}

TransportAddress remoteAddress(StreamTransport& t) {
  auto r = remoteAddress2(t);
  if (r.isErr()) raiseTransportOsError(r.error());
  return r.value();
}

namespace {

RAVO_ENV_CALLBACK void transportCleanup(RcObject* env, void*) {
  auto& t = *static_cast<StreamTransport*>(env);
  // The future doubles as a mark that cleanup has run, so the counter and the self-reference are
  // released once.
  if (t.future.finished()) return;
  untrackCounter(StreamTransportTrackerName);
  t.future.complete();
  // Has to be last, because the transport may be freed by it.
  StreamAccess::release(t);
}

}  // namespace

void close(const Rc<StreamTransport>& transp) {
  StreamTransport& t = *transp;
  if (closed(t)) return;
  // The flags are set before anything else, so code that runs because of the flush already sees a
  // closed transport and cannot queue another write.
  t.state.incl(TS::ReadClosed);
  t.state.incl(TS::WriteClosed);
  flushQueue(t, std::make_exception_ptr(TransportUseClosedError(kClosed)));
  if (t.kind == TransportKind::File) return;
  // The callback's reference keeps the transport alive until the descriptor is closed, even if the
  // caller drops its own.
  CallbackFunc cleanup(&transportCleanup, Rc<RcObject>(transp));
  if (t.kind == TransportKind::Pipe)
    closeHandle(t.fd, std::move(cleanup));
  else
    closeSocket(t.fd, std::move(cleanup));
}

Future<void, Raises<>> closeWait(Rc<StreamTransport> transp) {
  if (closed(*transp)) co_return;
  close(transp);
  // noCancel lets the close run to its end even if the waiting caller is cancelled.
  co_await noCancel(join(transp));
}

Future<void, CancelOnly> join(const Rc<StreamTransport>& transp) {
  return join(FutureBaseRef(transp->future));
}

// ---- the server ----

int32_t getBacklogSize(int64_t backlog) {
  RAVO_ASSERT(backlog >= 0 && backlog <= 2147483647, "backlog must be in 0 .. 2147483647");
  return static_cast<int32_t>(backlog);
}

namespace {

// Removes a stale socket file; a regular file at the path is never deleted.
void removeStaleSocket(const TransportAddress& host) {
  const auto& path = host.address_un();
  // An empty path, or a Linux abstract name, which begins with a zero byte, has no file to remove.
  if (path[0] == 0) return;
  const char* p = reinterpret_cast<const char*>(path.data());
  struct stat st {};
  // lstat looks at the path itself, so a symbolic link that points to a socket is left in place.
  if (::lstat(p, &st) == 0 && S_ISSOCK(st.st_mode)) (void)::unlink(p);
}

}  // namespace

Rc<StreamServer> createStreamServer(const TransportAddress& host, StreamCallback2 cbproc,
                                    EnumSet<ServerFlags> flags, AsyncFD sock, int64_t backlog,
                                    int bufferSize, Rc<StreamServer> child,
                                    TransportInitCallback init, void* udata,
                                    DualStackType dualstack) {
  int32_t backlogSize = getBacklogSize(backlog);
  // A socket passed in by the caller is not closed on failure; only one created here is.
  bool own = sock == -1;
  AsyncFD fd = createOrAdoptSocket(host, SockType::Stream, sock);
  auto fail = [&](OSErrorCode code) {
    if (own) (void)unregisterAndCloseFd(fd);
    raiseTransportOsError(code);
  };
  if (isIpFamily(host)) {
    if (flags.contains(ServerFlags::ReuseAddr))
      if (auto r = setSockOpt2(fd, SOL_SOCKET, SO_REUSEADDR, 1); r.isErr()) fail(r.error());
    if (flags.contains(ServerFlags::ReusePort))
      if (auto r = setSockOpt2(fd, SOL_SOCKET, SO_REUSEPORT, 1); r.isErr()) fail(r.error());
    if (flags.contains(ServerFlags::TcpNoDelay))
      if (auto r = setSockOpt2(fd, IPPROTO_TCP, TCP_NODELAY, 1); r.isErr()) fail(r.error());
    auto r = own ? setDualstack(fd, host.family, dualstack) : setDualstack(fd, dualstack);
    if (r.isErr()) fail(r.error());
  } else if (host.family == AddressFamily::Unix) {
    // bind on a Unix path fails with EADDRINUSE while a socket file from an earlier run exists.
    removeStaleSocket(host);
  }
  // Accepted connections inherit this flag as V4Mapped, so IPv4 clients show up with plain IPv4
  // addresses.
  if (host.family == AddressFamily::IPv6 && isAnyLocal(host) &&
      dualstack != DualStackType::Disabled)
    flags.incl(ServerFlags::V4Mapped);

  sockaddr_storage sa{};
  socklen_t salen = 0;
  toSAddr(host, sa, salen);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), salen) != 0) fail(OSErrorCode{errno});
  // Read back after bind because a host with port 0 gets its port from the kernel; `server->local`
  // then holds the real one.
  sockaddr_storage bound{};
  socklen_t boundLen = sizeof bound;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &boundLen) != 0)
    fail(OSErrorCode{errno});
  if (::listen(fd, backlogSize) != 0) fail(OSErrorCode{errno});

  // The server object is filled only after the socket calls have succeeded, so a failure above
  // leaves the child untouched.
  Rc<StreamServer> server = child ? std::move(child) : makeRc<StreamServer>();
  server->sock = fd;
  server->flags = flags;
  server->function = std::move(cbproc);
  server->init = std::move(init);
  server->status = ServerStatus::Starting;
  server->bufferSize = bufferSize;
  server->loopFuture = Future<void>::init("stream.server", OwnCancelSchedule);
  server->udata = udata;
  server->dualstack = dualstack;
  fromSAddr(bound, boundLen, server->local);
  trackCounter(StreamServerTrackerName);
  // As with transports, the server holds itself until serverCleanup or teardown releases it.
  StreamAccess::keepAlive(*server) = server;
  StreamAccess::enterLoop(*server);
  return server;
}

Rc<StreamServer> createStreamServer(const TransportAddress& host, EnumSet<ServerFlags> flags,
                                    AsyncFD sock, int64_t backlog, int bufferSize,
                                    Rc<StreamServer> child, TransportInitCallback init, void* udata,
                                    DualStackType dualstack) {
  // An empty callback makes a server whose connections are taken with accept().
  return createStreamServer(host, StreamCallback2{}, flags, sock, backlog, bufferSize,
                            std::move(child), std::move(init), udata, dualstack);
}

namespace {

using AcceptFuture = Future<Rc<StreamTransport>, TransportErrors>;

// State of one accept call. Its server reference keeps the listening socket's owner alive while
// the call waits.
class AcceptEnv : public RcObject {
 public:
  Rc<StreamServer> server;
  AcceptFuture ret;
};

// Sorts accept errors by what the caller can do: exhausted descriptors or memory become
// TransportTooManyError, a single lost connection TransportAbortedError, and the rest stay plain
// system errors.
std::exception_ptr acceptError(int code) {
  switch (code) {
    case EMFILE:
      return std::make_exception_ptr(
          TransportTooManyError("[EMFILE] Too many open files in the process"));
    case ENFILE:
      return std::make_exception_ptr(
          TransportTooManyError("[ENFILE] Too many open files in system"));
    case ENOBUFS:
      return std::make_exception_ptr(TransportTooManyError("[ENOBUFS] No buffer space available"));
    case ENOMEM:
      return std::make_exception_ptr(TransportTooManyError("[ENOMEM] Not enough memory availble"));
    case EPERM:
      return std::make_exception_ptr(
          TransportAbortedError("[EPERM] Firewall rules forbid connection"));
    case ETIMEDOUT:
      return std::make_exception_ptr(
          TransportAbortedError("[ETIMEDOUT] Operation has been timed out"));
    default:
      return osError(code);
  }
}

std::exception_ptr abortedError(OSErrorCode code) {
  std::string text = osErrorMsg(code);
  return std::make_exception_ptr(TransportAbortedError(
      "[ECONNABORTED] " +
      (text.empty() ? "Connection has been aborted before being accepted" : text)));
}

RAVO_ENV_CALLBACK void onAcceptReadable(RcObject* env, void*) {
  auto* e = static_cast<AcceptEnv*>(env);
  if (e->ret.finished()) return;
  // The reader holds a reference to this object and is removed below, so a local one keeps it
  // valid until the return.
  Rc<RcObject> keep(e);
  StreamServer& s = *e->server;
  if (s.status == ServerStatus::Stopped || s.status == ServerStatus::Closed) {
    (void)removeReader2(s.sock);
    e->ret.fail(TransportUseClosedError(kServerClosed));
    return;
  }
  auto conn =
      acceptConn(s.sock, nullptr, nullptr, {DescriptorFlag::CloseOnExec, DescriptorFlag::NonBlock});
  if (conn.isErr()) {
    int code = conn.error().value;
    // Another taker was first, or the peer gave up before we got to it: neither
    // says anything about the server, so keep waiting for the next one.
    if (code == EAGAIN || code == ECONNABORTED) return;
    (void)removeReader2(s.sock);
    e->ret.fail(acceptError(code));
    return;
  }
  AsyncFD fd = conn.value();
  // On this failure the new descriptor is closed with closeFd, because it was never registered;
  // the next failure path has to unregister it as well.
  if (auto r = register2(fd); r.isErr()) {
    (void)removeReader2(s.sock);
    (void)closeFd(fd);
    e->ret.fail(abortedError(r.error()));
    return;
  }
  // One accept call takes one connection, so watching stops before the future completes; further
  // clients wait in the kernel's backlog.
  if (auto r = removeReader2(s.sock); r.isErr()) {
    (void)unregisterAndCloseFd(fd);
    e->ret.fail(abortedError(r.error()));
    return;
  }
  // The init hook may supply the transport object to fill, for instance one of a derived class; a
  // null result makes newStreamSocketTransport create a plain one.
  Rc<StreamTransport> child = s.init ? s.init(e->server, fd) : nullptr;
  EnumSet<TransportFlags> tflags;
  if (s.flags.contains(ServerFlags::V4Mapped)) tflags.incl(TransportFlags::V4Mapped);
  auto t = newStreamSocketTransport(fd, s.bufferSize, std::move(child), tflags);
  trackCounter(StreamTransportTrackerName);
  e->ret.complete(std::move(t));
}

RAVO_ENV_CALLBACK void onAcceptCancel(RcObject* env, void*) {
  auto* e = static_cast<AcceptEnv*>(env);
  if (!e->ret.finished()) (void)removeReader2(e->server->sock);
}

RAVO_ENV_CALLBACK void serverCleanup(RcObject* env, void*) {
  auto& s = *static_cast<StreamServer*>(env);
  if (s.loopFuture.finished()) return;
  untrackCounter(StreamServerTrackerName);
  s.loopFuture.complete();
  StreamAccess::release(s);
}

}  // namespace

Future<Rc<StreamTransport>, TransportErrors> accept(Rc<StreamServer> server) {
  // Both ways of accepting use the single reader of the listening socket, so they cannot be mixed.
  RAVO_ASSERT(server->status != ServerStatus::Running, "accept on a server that runs its own loop");
  auto ret = AcceptFuture::init("stream.server.accept");
  if (server->status == ServerStatus::Closed) {
    ret.fail(TransportUseClosedError(kServerClosed));
    return ret;
  }
  auto env = makeRc<AcceptEnv>();
  env->server = server;
  env->ret = ret;
  if (auto r = addReader2(server->sock, CallbackFunc(&onAcceptReadable, env)); r.isErr()) {
    ret.fail(osError(r.error()));
    return ret;
  }
  // Cancelling only stops watching the socket; the server stays open and can accept again.
  ret.setCancelCallback(CallbackFunc(&onAcceptCancel, env));
  return ret;
}

TransportAddress localAddress(const StreamServer& server) {
  return server.local;
}

OsResult pauseAccept(StreamServer& server) {
  return removeReader2(server.sock);
}

OsResult stop2(StreamServer& server) {
  if (server.status == ServerStatus::Running) {
    // Without a callback the server has no accept loop of its own, so there is no reader to
    // remove.
    if (server.function)
      if (auto r = pauseAccept(server); r.isErr()) return r;
    server.status = ServerStatus::Stopped;
  } else if (server.status == ServerStatus::Starting) {
    server.status = ServerStatus::Stopped;
  }
  return ok();
}

void stop(StreamServer& server) {
  if (auto r = stop2(server); r.isErr()) raiseTransportOsError(r.error());
}

bool closed(const StreamServer& server) {
  return server.status == ServerStatus::Closed;
}

void close(const Rc<StreamServer>& server) {
  // A running server has to be stopped first; in that state, and once closed, the call does
  // nothing.
  if (server->status != ServerStatus::Starting && server->status != ServerStatus::Stopped) return;
  server->status = ServerStatus::Closed;
  // The loop future completes in serverCleanup, after the socket is closed, so join() returns only
  // then.
  closeSocket(server->sock, CallbackFunc(&serverCleanup, Rc<RcObject>(server)));
}

Future<void, CancelOnly> join(const Rc<StreamServer>& server) {
  return join(FutureBaseRef(server->loopFuture));
}

// Ends a transport at once, with no close callback to wait for: both flags are set, the descriptor
// is discarded and the self-reference dropped.
void StreamTransport::teardown() {
  state.incl(TS::ReadClosed);
  state.incl(TS::WriteClosed);
  if (kind != TransportKind::File && fd >= 0) discardFd(fd);
  // Nothing may touch the object after this line, since the self-reference can be the last one.
  StreamAccess::release(*this);
}

void StreamServer::teardown() {
  status = ServerStatus::Closed;
  if (sock >= 0) discardFd(sock);
  StreamAccess::release(*this);
}

Future<void, Raises<>> closeWait(Rc<StreamServer> server) {
  // A server that is already closed returns at once, without waiting for a cleanup that may still
  // be pending.
  if (closed(*server)) co_return;
  close(server);
  co_await noCancel(join(server));
}

}  // namespace ravo
