/*
 * Presents a socket transport as a connection. Reads and writes go straight to `client`, transport
 * errors are turned into stream errors, and each successful transfer sets `activity` for the idle
 * monitor and adds to the byte counter. Whether the stream is closed or at its end is asked of the
 * transport, so `client` must be set before anything else is called. Closing shuts the transport
 * first and then runs the base close, which ends the monitor.
 */
#include "libp2p/stream/draventstream.h"

#include "foundation/quillspire/log.h"

namespace ravo {

RAVO_LOG_TOPICS("libp2p draventstream");

namespace {

// Used for trace lines only, so an address that cannot be had becomes empty text and not an error.
std::string addressOf(StreamTransport& t) {
  auto r = remoteAddress2(t);
  return r.isOk() ? toString(r.value()) : "";
}

// The stream error that stands for a transport failure.
[[noreturn]] void raiseStreamError(const TransportError& e) {
  if (dynamic_cast<const TransportIncompleteError*>(&e)) throw LPStreamIncompleteError();
  if (dynamic_cast<const TransportLimitError*>(&e)) throw LPStreamLimitError();
  // Every other transport failure reads as the end of the stream, so callers cannot tell a broken
  // connection from one that ended.
  throw LPStreamEOFError();
}

}  // namespace

std::string shortLog(const DraventStream* s) {
  if (s == nullptr) return "DraventStream(nil)";
  return shortLog(s->peerId) + ":" + toString(s->oid);
}

Rc<DraventStream> DraventStream::init(Rc<StreamTransport> client, Direction dir, Duration timeout,
                                      Opt<MultiAddress> observedAddr, Opt<MultiAddress> localAddr) {
  auto s = makeRc<DraventStream>();
  s->client = std::move(client);
  s->dir = dir;
  s->timeout = timeout;
  s->observedAddr = std::move(observedAddr);
  s->localAddr = std::move(localAddr);
  // Comes last because it reads `timeout` and may start the monitor, whose checks and close
  // handler use `client`.
  s->initStream();
  return s;
}

void DraventStream::initStream() {
  if (objName.empty()) objName = "DraventStream";
  // Set without looking at the old value, so a handler installed before `initStream` is replaced
  // and the default in `Connection::initStream` is not used.
  timeoutHandler = [this]() {
    RAVO_TRACE("Idle timeout expired, closing DraventStream", (s, shortLog(this)));
    return close();
  };
  Connection::initStream();
}

bool DraventStream::closed() const {
  // The `ravo::` is needed: inside the class the plain name finds this member, which takes no
  // transport.
  return ravo::closed(*client);
}

bool DraventStream::atEof() const {
  return ravo::atEof(*client);
}

// The socket's `readOnce`, run in the caller's procedure: its wake-up resumes
// the caller directly instead of passing through a procedure of the
// transport's. Transport failures become stream errors.
#define RAVO_READ_SOCKET_ONCE(n, t, pbytes, nbytes)          \
  try {                                                     \
    beginReadOnce(t);                                       \
    while ((n = readOncePass(t, pbytes, nbytes)) < 0) {     \
      auto w = beginReadWait(t);                            \
      co_await awaitFinished(w);                            \
      endReadWait(t, w);                                    \
    }                                                       \
  } catch (const TransportError& e) {                       \
    raiseStreamError(e);                                    \
  }

Future<int64_t, LPStreamErrors> DraventStream::readOnce(uint8_t* pbytes, int64_t nbytes) {
  Rc<DraventStream> self(this);
  if (atEof()) throw LPStreamEOFError();
  RAVO_ASSERT(pbytes != nullptr, "pbytes must not be nil");
  RAVO_ASSERT(nbytes > 0, "nbytes must be positive integer");
  int64_t n = 0;
  // A negative pass means that no result is ready yet, so the macro waits and tries again; 0 or
  // more ends its loop.
  RAVO_READ_SOCKET_ONCE(n, *client, pbytes, nbytes)
  activity = true;
  incCounter(networkBytesCounter(), {"in"}, static_cast<double>(n));
  co_return n;
}

Future<void, LPStreamErrors> DraventStream::readExactlyLoop(uint8_t* pbytes, int64_t nbytes,
                                                            bool partway) {
  Rc<DraventStream> self(this);
  int64_t got = 0;
  // Each pass asks only for what is missing. For 10 bytes, a first pass that gives 4 is followed
  // by one for 6 at `pbytes + 4`. If the stream ends there, the loop stops with `got` at 4.
  while (!atEof()) {
    int64_t n = 0;
    RAVO_READ_SOCKET_ONCE(n, *client, pbytes + got, nbytes - got)
    activity = true;
    incCounter(networkBytesCounter(), {"in"}, static_cast<double>(n));
    // Only the end of the stream gives 0.
    if (n == 0) break;
    got += n;
    if (got == nbytes) co_return;
  }
  // Must raise, as the caller's buffer is not full; a normal return would pass for a complete
  // read.
  co_await readEnded(self, partway, pbytes, nbytes, got);
  raiseAssert("readExactly: the end of the socket's stream raised nothing");
}

#undef RAVO_READ_SOCKET_ONCE

Future<void, LPStreamErrors> DraventStream::readVia(int64_t nbytes, uint8_t*, ByteSink sink) {
  Rc<DraventStream> self(this);
  if (atEof()) throw LPStreamEOFError();
  struct Progress {
    int64_t left;
    ByteSink* sink;
  } progress{nbytes, &sink};
  if (nbytes > 0) {
    try {
      // The callback reports how many bytes it used and whether it is done. For 10 bytes arriving
      // as views of 6 and 8, it passes on 6, then 4, and reports only those 4 of the second view
      // as used. An empty view means the end and stops the read early.
      co_await ravo::readMessage(client, [p = &progress](std::span<const uint8_t> view) {
        if (view.empty()) return std::pair<int64_t, bool>{0, true};
        int64_t k = std::min(p->left, static_cast<int64_t>(view.size()));
        (*p->sink)(ByteView(view).first(static_cast<size_t>(k)));
        p->left -= k;
        return std::pair<int64_t, bool>{k, p->left == 0};
      });
    } catch (const TransportError& e) {
      raiseStreamError(e);
    }
  }
  int64_t got = nbytes - progress.left;
  activity = true;
  incCounter(networkBytesCounter(), {"in"}, static_cast<double>(got));
  // Ending before the first byte is a plain end of stream; ending after some is an incomplete
  // read, and the sink has already been given those bytes.
  if (progress.left > 0) {
    if (got == 0) throw LPStreamEOFError();
    throw LPStreamIncompleteError();
  }
}

Future<void, LPStreamErrors> DraventStream::write(Bytes msg) {
  if (msg.empty()) {
    RAVO_TRACE("Empty byte seq, nothing to write");
    return Future<void, LPStreamErrors>::completedVoid();
  }
  if (closed()) {
    // This is a plain function, not a coroutine, so the error is put into a future; a throw would
    // reach the caller at the call and not at the await.
    auto failed = Future<void, LPStreamErrors>::init("DraventStream.write");
    failed.fail(LPStreamClosedError());
    return failed;
  }
  // Taken before `msg` is moved away, because `completeWrite` needs the full length to detect a
  // short write.
  auto msgLen = static_cast<int64_t>(msg.size());
  return completeWrite(ravo::write(client, std::move(msg)), msgLen);
}

Future<void, LPStreamErrors> DraventStream::completeWrite(Future<int64_t, TransportErrors> fut,
                                                          int64_t msgLen) {
  // Keeps the stream alive until the transport has finished, even if the caller drops its
  // reference.
  Rc<DraventStream> self(this);
  int64_t written = 0;
  try {
    written = co_await fut;
  } catch (const TransportError& e) {
    raiseStreamError(e);
  }
  // A short write counts as failed as a whole: if 60 of 100 bytes went out, neither `activity` nor
  // the counter changes.
  if (written < msgLen) throw LPStreamClosedError("Write couldn't finish writing");
  activity = true;
  incCounter(networkBytesCounter(), {"out"}, static_cast<double>(msgLen));
}

Future<void, Raises<>> DraventStream::closeWrite() {
  Rc<DraventStream> self(this);
  if (ravo::closed(*client)) co_return;
  auto shutdown = shutdownWait(client);
  co_await awaitFinished(shutdown);
  // A failed shutdown is not raised; it only leaves out the trace line.
  if (shutdown.completed())
    RAVO_TRACE("Write side closed", (address, addressOf(*client)), (s, shortLog(this)));
}

Future<void, Raises<>> DraventStream::closeImpl() {
  Rc<DraventStream> self(this);
  RAVO_TRACE("Shutting down dravent stream", (address, addressOf(*client)), (s, shortLog(this)));
  // Skipped when the transport is already closed, but the base close below still has to run to
  // stop the idle monitor.
  if (!ravo::closed(*client)) co_await closeWait(client);
  RAVO_TRACE("Shutdown dravent stream", (address, addressOf(*client)), (s, shortLog(this)));
  co_await Connection::closeImpl();
}

}  // namespace ravo
