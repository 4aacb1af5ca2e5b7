// Stream transports: a connected, non-blocking TCP (IPv4 or IPv6) or Unix
// stream socket, or one end of a pipe, driven by the event loop of the thread
// that made it; and `StreamServer`, the listening socket that accepts them.
//
// A transport owns its descriptor, a read buffer of fixed size that the read
// loop fills whenever the descriptor is readable, and a queue of writes that the
// write loop drains whenever it is writable. The read loop pauses itself when
// the buffer is full, so a slow reader becomes back-pressure on the peer. The
// buffer's storage is taken when bytes arrive and given back once readers have
// taken them all, so an idle transport holds none. At most one read
// waits at a time; writes complete strictly in issue order, and a queued write
// sends from bytes it owns, so the caller's memory is free once the call returns.
//
// Lifetime: a transport or server holds a strong reference to itself from
// creation until the clean-up step after its descriptor is closed, and every
// suspended operation holds one too, so nothing is freed under a pending
// operation. A thread that ends first closes the descriptor in its loop's
// teardown (`LoopResident`). Closing is two-phase: `close` marks it and returns (pending
// operations wake and fail), `closeWait` also waits for the descriptor to be
// closed. Opened and closed transports and servers are counted in the thread's
// tracker counters "stream.transport" and "stream.server".
//
// Everything belongs to the loop of the thread that made it; nothing here may be
// touched from another thread.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "dravent/asyncfutures.h"
#include "dravent/bipbuffer.h"
#include "dravent/deques.h"
#include "dravent/futures.h"
#include "dravent/transports/common.h"

namespace ravo {

inline constexpr int DefaultStreamBufferSize = 16384;
inline constexpr const char* StreamTransportTrackerName = "stream.transport";
inline constexpr const char* StreamServerTrackerName = "stream.server";

enum class TransportFlags : uint8_t { None, WinServerPipe, WinNoPipeFlash, TcpNoDelay, V4Mapped };
RAVO_ENUM_NAMES(TransportFlags, None, WinServerPipe, WinNoPipeFlash, TcpNoDelay, V4Mapped)

enum class TransportKind : uint8_t { Socket, Pipe, File };
RAVO_ENUM_NAMES(TransportKind, Socket, Pipe, File)

// Options of `connect`.
enum class SocketFlags : uint8_t { TcpNoDelay, ReuseAddr, ReusePort };
RAVO_ENUM_NAMES(SocketFlags, TcpNoDelay, ReuseAddr, ReusePort)

enum class VectorKind : uint8_t { DataBuffer, DataFile };
RAVO_ENUM_NAMES(VectorKind, DataBuffer, DataFile)

using TransportErrors = Raises<TransportError, CancelledError>;

// One queued write. It owns the bytes still to send, so a writer that gives up
// (is cancelled) never leaves the loop reading memory it no longer holds.
struct StreamVector {
  VectorKind kind = VectorKind::DataBuffer;
  std::vector<uint8_t> buf;
  size_t sent = 0;      // bytes of `buf` already sent
  uint64_t offset = 0;  // file position of a DataFile vector
  int64_t size = 0;     // what the writer completes with
  Future<int64_t, TransportErrors> writer;

  size_t buflen() const { return buf.size() - sent; }
};

class StreamTransport : public RcObject, public LoopResident {
 public:
  AsyncFD fd = -1;
  EnumSet<TransportState> state;
  // The wake-up future of the one read that waits for data.
  Future<void, CancelOnly> reader;
  BipBuffer buffer;
  // The read error stored with ReadError; raised once the buffer is empty.
  std::exception_ptr error;
  RingDeque<StreamVector> queue;
  // Completed once, when the descriptor has been closed.
  Future<void, Raises<>> future;
  EnumSet<TransportFlags> flags;
  TransportKind kind = TransportKind::Socket;
  TransportAddress local;   // cached on first query
  TransportAddress remote;  // cached on first query

  // The thread ends before the transport was closed: closes the descriptor.
  void teardown() override;

 private:
  friend struct StreamAccess;
  Rc<RcObject> keepAlive_;
  // Completed when the write queue runs empty; a half-close waits for it.
  Future<void, CancelOnly> drained_;
};

// ---- creation ----

// Opens a connection to `address`, bound first to `localAddress` unless its
// family is None. Fails with `TransportTooManyError` "Too many open transports"
// when descriptors are exhausted and `TransportOsError` for other failures
// (ECONNREFUSED once the attempt ends); cancelling it closes the socket.
Future<Rc<StreamTransport>, TransportErrors> connect(TransportAddress address,
                                                     int bufferSize = DefaultStreamBufferSize,
                                                     Rc<StreamTransport> child = nullptr,
                                                     TransportAddress localAddress = {},
                                                     EnumSet<SocketFlags> flags = {},
                                                     DualStackType dualstack = DualStackType::Auto);

// A transport for a connected descriptor already registered with the loop; the
// read buffer has room for max(bufferSize, 16384) bytes. The caller counts it.
Rc<StreamTransport> newStreamSocketTransport(AsyncFD fd, int bufferSize, Rc<StreamTransport> child,
                                             EnumSet<TransportFlags> flags);
Rc<StreamTransport> newStreamPipeTransport(AsyncFD fd, int bufferSize, Rc<StreamTransport> child);
// Registers a non-blocking pipe end and wraps it; the registration's code on
// failure (nothing is created).
Result<Rc<StreamTransport>, OSErrorCode> fromPipe2(AsyncFD fd, Rc<StreamTransport> child = nullptr,
                                                   int bufferSize = DefaultStreamBufferSize);
// `fromPipe2`, raising `TransportOsError`.
Rc<StreamTransport> fromPipe(AsyncFD fd, Rc<StreamTransport> child = nullptr,
                             int bufferSize = DefaultStreamBufferSize);

// ---- writing ----

// Each completes with the number of bytes written, or with 0 when the peer has
// reset the connection (the write side is then dropped). "Transport is already
// closed!" after `close`, "Transport connection is already dropped!" after a
// reset or a half-close. The bytes are copied only when the socket would block.
Future<int64_t, TransportErrors> write(const Rc<StreamTransport>& transp, const void* pbytes,
                                       int64_t nbytes);
// The first `msglen` bytes, or all of them when `msglen` <= 0.
Future<int64_t, TransportErrors> write(const Rc<StreamTransport>& transp, std::string msg,
                                       int64_t msglen = -1);
Future<int64_t, TransportErrors> write(const Rc<StreamTransport>& transp, std::vector<uint8_t> msg,
                                       int64_t msglen = -1);

// Closes the sending direction of a socket once the queued writes have gone out;
// reading goes on. A defect for a pipe.
Future<void, TransportErrors> shutdownWait(Rc<StreamTransport> transp);

// ---- reading ----

// Receives a view of the buffered bytes (valid during the call only) and returns
// how many it consumed and whether the message is complete. At end of stream it
// receives an empty view and must return done.
using ReadMessagePredicate = std::function<std::pair<int64_t, bool>(std::span<const uint8_t>)>;

// 1 to `nbytes` buffered bytes, waiting when there are none; 0 at end of stream.
Future<int64_t, TransportErrors> readOnce(Rc<StreamTransport> transp, void* pbytes, int64_t nbytes);
// Exactly `nbytes` bytes, or "Data incomplete!" when the stream ends first.
Future<void, TransportErrors> readExactly(Rc<StreamTransport> transp, void* pbytes, int64_t nbytes);
// Bytes up to and including the first occurrence of `sep`, at most `nbytes` of
// them ("Limit reached!"); the count stored.
Future<int64_t, TransportErrors> readUntil(Rc<StreamTransport> transp, void* pbytes, int64_t nbytes,
                                           std::vector<uint8_t> sep);
Future<void, TransportErrors> readMessage(Rc<StreamTransport> transp,
                                          ReadMessagePredicate predicate);
// Every byte up to the end of the stream.
Future<std::vector<uint8_t>, TransportErrors> read(Rc<StreamTransport> transp);
// `readOnce` in steps, for a layer over the transport that runs them in its own
// procedure. Each level of procedures between the read loop and the reader
// that wants the bytes costs one loop step on every wake-up; a layer that only
// passes the bytes on saves its step by waiting on the transport's wake-up
// itself:
//   beginReadOnce(t);
//   while ((n = readOncePass(t, p, nbytes)) < 0) {
//     auto w = beginReadWait(t);
//     co_await awaitFinished(w);
//     endReadWait(t, w);
//   }
// with the same checks, errors (raised from the steps) and cancellation as
// `readOnce`. The caller keeps the transport alive until it is done.
//
// The checks made once, when the read starts.
void beginReadOnce(const StreamTransport& t);
// One pass over the buffer: the count copied (1 to `nbytes`), 0 at end of
// stream, or -1 when the read must wait.
int64_t readOncePass(StreamTransport& t, void* pbytes, int64_t nbytes);
// Registers the one wait for the read loop and returns its future, named
// after the operation.
Future<void, CancelOnly> beginReadWait(StreamTransport& t,
                                       const char* name = "stream.transport.readOnce");
// After the wait has finished: gives the slot back; raises `CancelledError`
// when the wait was cancelled.
void endReadWait(StreamTransport& t, const Future<void, CancelOnly>& w);
// `readMessage` in the same steps: `beginReadOnce`, then passes of
// `readMessagePass` until one returns `Done`, waiting (with the name
// "stream.transport.readMessage") after each that returns `Wait`.
enum class ReadPass : uint8_t { Done, Again, Wait };
ReadPass readMessagePass(StreamTransport& t, const ReadMessagePredicate& predicate);
inline constexpr const char* ReadMessageWaitName = "stream.transport.readMessage";

// `n` bytes, fewer only when the stream ends first; `n` <= 0 reads to the end.
Future<std::vector<uint8_t>, TransportErrors> read(Rc<StreamTransport> transp, int64_t n);

// ---- state, addresses, closing ----

bool closed(const StreamTransport& transp);
// The buffer is empty and the read loop has met the end of the stream.
bool atEof(const StreamTransport& transp);
// Registers the read loop when reading is paused.
OsResult resumeRead(StreamTransport& transp);
// Registers the write loop when writing is paused.
OsResult resumeWrite(StreamTransport& transp);
// ECONNRESET and EPIPE.
bool isConnResetError(OSErrorCode code);

// Socket transports only (a defect otherwise); computed once, then cached. With
// V4Mapped an IPv4-mapped peer is reported as plain IPv4.
Result<TransportAddress, OSErrorCode> localAddress2(StreamTransport& transp);
Result<TransportAddress, OSErrorCode> remoteAddress2(StreamTransport& transp);
TransportAddress localAddress(StreamTransport& transp);
TransportAddress remoteAddress(StreamTransport& transp);

// Marks both directions closed, fails the queued writes with "Transport is
// already closed!", wakes a waiting read and hands the descriptor to the loop to
// close; a second call does nothing.
void close(const Rc<StreamTransport>& transp);
// Closes and waits until the descriptor is closed; completes at once when
// closing had already started. Never fails, cannot be cancelled.
Future<void, Raises<>> closeWait(Rc<StreamTransport> transp);
// Completes when the descriptor has been closed; cancelling it only detaches it.
Future<void, CancelOnly> join(const Rc<StreamTransport>& transp);

// ---- the server ----

class StreamServer;
// Stored by the callback form of `createStreamServer` for its owner.
using StreamCallback2 = std::function<Future<void>(Rc<StreamServer>, Rc<StreamTransport>)>;
// Supplies the (possibly derived) transport object for an accepted descriptor.
using TransportInitCallback = std::function<Rc<StreamTransport>(Rc<StreamServer>, AsyncFD)>;

class StreamServer : public SocketServer, public LoopResident {
 public:
  StreamCallback2 function;
  TransportInitCallback init;

  // The thread ends before the server was closed: closes the listening socket.
  void teardown() override;

 private:
  friend struct StreamAccess;
  Rc<RcObject> keepAlive_;
};

// Binds and listens on `host` (port 0 picks one: `localAddress` tells which).
// A Unix server first removes a stale socket file at its path (never a file of
// another kind). Raises `TransportOsError`; a socket made here is closed again,
// a caller's `sock` is left open.
Rc<StreamServer> createStreamServer(const TransportAddress& host, StreamCallback2 cbproc,
                                    EnumSet<ServerFlags> flags = {}, AsyncFD sock = -1,
                                    int64_t backlog = 2147483647,
                                    int bufferSize = DefaultStreamBufferSize,
                                    Rc<StreamServer> child = nullptr,
                                    TransportInitCallback init = {}, void* udata = nullptr,
                                    DualStackType dualstack = DualStackType::Auto);
Rc<StreamServer> createStreamServer(const TransportAddress& host, EnumSet<ServerFlags> flags = {},
                                    AsyncFD sock = -1, int64_t backlog = 2147483647,
                                    int bufferSize = DefaultStreamBufferSize,
                                    Rc<StreamServer> child = nullptr,
                                    TransportInitCallback init = {}, void* udata = nullptr,
                                    DualStackType dualstack = DualStackType::Auto);

// The backlog for listen(2); outside 0 .. 2147483647 a defect.
int32_t getBacklogSize(int64_t backlog);

// One connection. Fails with "Server is already closed!" on a stopped or closed
// server, `TransportTooManyError` when descriptors or memory run out and
// `TransportAbortedError` when a connection died before it was taken; both leave
// the server usable. A connection that was reset before it could be taken is
// skipped and the accept goes on waiting. One accept at a time per server.
Future<Rc<StreamTransport>, TransportErrors> accept(Rc<StreamServer> server);

TransportAddress localAddress(const StreamServer& server);
OsResult pauseAccept(StreamServer& server);
OsResult stop2(StreamServer& server);
void stop(StreamServer& server);
bool closed(const StreamServer& server);
void close(const Rc<StreamServer>& server);
Future<void, CancelOnly> join(const Rc<StreamServer>& server);
Future<void, Raises<>> closeWait(Rc<StreamServer> server);

}  // namespace ravo
