/*
 * Runs a subclass's handshake over a raw connection and serves the decrypted messages that follow
 * as a byte stream. After the handshake, `handleConn` records the direction and spawns the
 * detached `closeTogether`, so that the end of either connection closes the other. Reads go
 * through `readSome`, which refills `buf` from the subclass's `readMessage` and passes failures to
 * `readFailed`; that closes the connection and raises the error in stream terms. Once the raw
 * stream has ended, `isEof` makes later reads fail at once.
 */
#include "libp2p/protocols/secure/secure.h"

#include <utility>

#include "dravent/log_forms.h"
#include "foundation/quillspire/log.h"

namespace ravo {

RAVO_LOG_TOPICS("libp2p secure");

namespace {

// Closes each of the pair once the other has closed. Started detached by
// `handleConn`; the references it holds keep both alive until then.
Future<void, Raises<>> closeTogether(Rc<Connection> raw, Rc<SecureConn> secured) {
  auto rawJoin = raw->join();
  auto securedJoin = secured->join();
  auto first = race(rawJoin, securedJoin);
  co_await awaitFinished(first);
  // Cancelling this task closes neither connection.
  if (first.cancelled()) co_return;
  // The race ends with the first join, so the other may still be pending; it is cancelled and
  // awaited so that no waiter is left behind before the closes.
  if (!rawJoin.finished()) co_await cancelAndWait(rawJoin);
  if (!securedJoin.finished()) co_await cancelAndWait(securedJoin);
  auto closeSecured = secured->close();
  auto closeRaw = raw->close();
  auto both = allFutures(closeSecured, closeRaw);
  co_await awaitFinished(both);
}

}  // namespace

std::string shortLog(const SecureConn* c) {
  if (c == nullptr) return "SecureConn(nil)";
  return shortLog(static_cast<const Connection*>(c));
}

void SecureConn::initStream() {
  if (objName.empty()) objName = "SecureConn";
  Connection::initStream();
}

Future<Bytes, LPStreamErrors> SecureConn::readMessage() {
  raiseAssert("[SecureConn.readMessage] abstract method not implemented!");
}

Future<void, LPStreamErrors> SecureConn::readFailed(std::exception_ptr cause) {
  // `self` keeps the object alive across the awaited close, after which members and locals are
  // still in use.
  Rc<SecureConn> self(this);
  bool eof = false;
  try {
    std::rethrow_exception(cause);
  } catch (const LPStreamEOFError&) {
    eof = true;
  } catch (const LPStreamError&) {
  }
  std::string message = errorMsg(cause);
  if (eof) {
    // Set before the close suspends, so a read that starts meanwhile already gets the end of
    // stream.
    isEof = true;
  } else {
    RAVO_DEBUG("Error while reading message from secure connection, closing.",
               (error, errorName(cause)), (message, message), (connection, shortLog(this)));
  }
  co_await close();
  if (eof) throw LPStreamEOFError("Secure connection EOF: " + message, cause);
  throw LPStreamError("Secure connection read error: " + message, cause);
}

Future<int64_t, LPStreamErrors> SecureConn::readOnce(uint8_t* pbytes, int64_t nbytes) {
  return readSome(pbytes, nullptr, nbytes);
}

Future<int64_t, LPStreamErrors> SecureConn::readInto(ZeroQueue& dest, int64_t nbytes) {
  return readSome(nullptr, &dest, nbytes);
}

Future<int64_t, LPStreamErrors> SecureConn::readSome(uint8_t* pbytes, ZeroQueue* dest,
                                                     int64_t nbytes) {
  Rc<SecureConn> self(this);
  RAVO_ASSERT(nbytes > 0, "nbytes must be positive integer");
  if (isEof) throw LPStreamEOFError();
  if (buf.isEmpty()) {
    auto next = readMessage();
    co_await awaitFinished(next);
    if (next.cancelled()) throw CancelledError();
    // `readFailed` throws on every path, so what follows runs only with a decrypted message.
    // Cancellation is handled before it, since `readFailed` would close the connection.
    if (next.failed()) co_await readFailed(next.error());
    activity = true;
    // A whole message goes on as it is when it is all that is asked for.
    int64_t size = static_cast<int64_t>(next.value().size());
    if (dest && size <= nbytes) {
      dest->push(std::move(next.value()));
      co_return size;
    }
    buf.push(std::move(next.value()));
  }
  // With a 10-byte message and `nbytes` of 4, this returns 4 and leaves 6 in `buf`; the next call
  // serves those 6 without waiting for another message.
  co_return dest ? buf.moveTo(*dest, nbytes) : buf.consumeTo(pbytes, nbytes);
}

Future<void, Raises<>> SecureConn::closeImpl() {
  Rc<SecureConn> self(this);
  RAVO_TRACE("Closing secure conn", (s, shortLog(this)), (dir, dir));
  // The raw connection is closed before the base class finishes this one's own close.
  if (stream) co_await stream->close();
  co_await Connection::closeImpl();
}

// ---- Secure ----

void Secure::init() {
  LPProtocol::init();
  setHandler([this](Rc<Connection> conn, std::string proto) {
    return handle(std::move(conn), std::move(proto));
  });
}

Future<Rc<SecureConn>, LPStreamErrors> Secure::handshake(Rc<Connection>, bool, Opt<PeerId>) {
  raiseAssert("[Secure.handshake] abstract method not implemented!");
}

Future<Rc<Connection>, LPStreamErrors> Secure::secure(Rc<Connection> conn, Opt<PeerId> peerId) {
  // Read before `conn` is moved into the call below.
  bool initiator = conn->dir == Direction::Out;
  return handleConn(std::move(conn), initiator, std::move(peerId));
}

Future<Rc<Connection>, LPStreamErrors> Secure::handleConn(Rc<Connection> conn, bool initiator,
                                                          Opt<PeerId> peerId) {
  Rc<Secure> self(this);
  // A failed handshake throws here, so no cleanup task is started for it.
  Rc<SecureConn> secured = co_await handshake(conn, initiator, std::move(peerId));
  secured->transportDir = initiator ? Direction::Out : Direction::In;
  asyncSpawn(closeTogether(conn, secured));
  co_return Rc<Connection>(secured);
}

Future<void> Secure::handle(Rc<Connection> conn, std::string proto) {
  Rc<Secure> self(this);
  RAVO_TRACE("handling connection upgrade", (proto, proto), (conn, shortLog(conn)));
  auto secured = handleConn(conn, false, none());
  co_await awaitFinished(secured);
  if (secured.completed()) {
    RAVO_TRACE("connection secured", (conn, shortLog(conn)));
  } else if (secured.cancelled()) {
    RAVO_WARN("securing connection canceled", (conn, shortLog(conn)));
  } else {
    RAVO_WARN("securing connection failed", (description, errorMsg(secured.error())),
              (conn, shortLog(conn)));
  }
  co_await conn->close();
  // Cancellation is passed on only after the close; other failures end in the log record above.
  if (secured.cancelled()) throw CancelledError();
}

}  // namespace ravo
