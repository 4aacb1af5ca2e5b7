#include "libp2p/muxers/mplex/lpchannel.h"

#include <algorithm>

#include "foundation/quillspire/log.h"

namespace ravo {

RAVO_LOG_TOPICS("libp2p mplexchannel");

std::string shortLog(const LPChannel* c) {
  if (c == nullptr) return "LPChannel(nil)";
  std::string oid = toString(c->oid);
  std::string out = shortLog(c->conn ? c->conn->peerId : PeerId()) + ":" + oid;
  if (!c->name.empty() && c->name != oid) out += ":" + c->name;
  return out;
}

LPChannel::~LPChannel() {
  if (room) room->release(unread_);
}

Rc<LPChannel> LPChannel::init(uint64_t id, Rc<Connection> conn, bool initiator, std::string name,
                              Duration timeout, Rc<TaskSet> tasks) {
  auto ch = makeRc<LPChannel>();
  ch->id = id;
  ch->conn = std::move(conn);
  ch->initiator = initiator;
  ch->timeout = timeout;
  ch->isOpen = !initiator;
  ch->msgCode = initiator ? MessageType::MsgOut : MessageType::MsgIn;
  ch->closeCode = initiator ? MessageType::CloseOut : MessageType::CloseIn;
  ch->resetCode = initiator ? MessageType::ResetOut : MessageType::ResetIn;
  ch->dir = initiator ? Direction::Out : Direction::In;
  ch->tasks_ = std::move(tasks);
  ch->initStream();
  ch->name = name.empty() ? toString(ch->oid) : std::move(name);
  RAVO_TRACE("Created new lpchannel", (s, shortLog(ch.get())), (id, id), (initiator, initiator));
  return ch;
}

void LPChannel::initStream() {
  if (objName.empty()) objName = "LPChannel";
  // Only the idle monitor calls the handler, and it holds the channel meanwhile.
  LPChannel* raw = this;
  timeoutHandler = [raw]() {
    RAVO_TRACE("Idle timeout expired, resetting LPChannel", (s, shortLog(raw)));
    return raw->reset();
  };
  BufferStream::initStream();
}

// ---- opening ----

Future<void, LPStreamErrors> LPChannel::open() {
  // Two writes on a lazily created channel must not send two New frames: the
  // peer would close the whole connection on the second.
  if (!opening_ || opening_.cancelled()) opening_ = openOnce();
  return opening_;
}

Future<void, LPStreamErrors> LPChannel::openOnce() {
  Rc<LPChannel> self(this);
  RAVO_TRACE("Opening channel", (s, shortLog(this)), (conn, shortLog(conn)));
  if (conn->closed()) co_return;
  auto sent = writeMsg(conn, id, MessageType::New, name);
  co_await awaitFinished(sent);
  if (sent.completed()) {
    isOpen = true;
    co_return;
  }
  if (sent.cancelled()) throw CancelledError();
  co_await conn->close();
  throw LPStreamError("Opening LPChannel failed: " + errorMsg(sent.error()), sent.error());
}

// ---- writing ----

Future<void, LPStreamErrors> LPChannel::write(Bytes msg) {
  if (!closedLocal && !conn->closed() && !msg.empty() && writes < MaxInFlightWrites && isOpen)
    return completeWrite(writeMsg(conn, id, msgCode, msg));
  return completeWrite(prepareWrite(std::move(msg)));
}

Future<void, LPStreamErrors> LPChannel::prepareWrite(Bytes msg) {
  Rc<LPChannel> self(this);
  if (remoteReset) {
    RAVO_TRACE("stream is reset when prepareWrite", (s, shortLog(this)));
    throw LPStreamResetError();
  }
  if (closedLocal) throw LPStreamClosedError();
  if (conn->closed()) throw LPStreamConnDownError();
  if (msg.empty()) co_return;
  if (writes >= MaxInFlightWrites) {
    RAVO_DEBUG("Closing connection, too many in-flight writes on channel", (s, shortLog(this)),
               (conn, shortLog(conn)), (writes, writes));
    co_await reset();
    co_await conn->close();
    // The message was not sent; the writer must know.
    throw LPStreamLimitError();
  }
  if (!isOpen) co_await open();
  co_await writeMsg(conn, id, msgCode, msg);
}

Future<void, LPStreamErrors> LPChannel::completeWrite(Future<void, LPStreamErrors> fut) {
  Rc<LPChannel> self(this);
  ++writes;
  co_await awaitFinished(fut);
  --writes;
  if (fut.completed()) {
    activity = true;
    co_return;
  }
  // The bytes of a cancelled write may still go out.
  if (fut.cancelled()) throw CancelledError();
  enum { ConnDown, EndOfStream, Other } kind = Other;
  try {
    std::rethrow_exception(fut.error());
  } catch (const LPStreamConnDownError&) {
    kind = ConnDown;
  } catch (const LPStreamEOFError&) {
    kind = EndOfStream;
  } catch (const LPStreamError& e) {
    RAVO_TRACE("exception in lpchannel write handler", (s, shortLog(this)), (description, e.msg()));
  }
  if (kind == EndOfStream) std::rethrow_exception(fut.error());
  co_await reset();
  co_await conn->close();
  if (kind == ConnDown) std::rethrow_exception(fut.error());
  throw LPStreamConnDownError("Stream Underlying Connection Closed!", fut.error());
}

// ---- reading ----

Future<int64_t, LPStreamErrors> LPChannel::readOnce(uint8_t* pbytes, int64_t nbytes) {
  Rc<LPChannel> self(this);
  if (remoteReset) {
    RAVO_TRACE("reset stream in readOnce", (s, shortLog(this)));
    throw LPStreamResetError();
  }
  if (localReset) throw LPStreamClosedError();
  if (atEof()) {
    // The end came with the last bytes (the read that took them saw it): it is
    // still reported as one 0, and it may finish the channel.
    if (!returnedEof) {
      returnedEof = true;
      co_await closeUnderlying();
      co_return 0;
    }
    throw LPStreamRemoteClosedError();
  }
  if (conn->closed()) throw LPStreamConnDownError();
  auto read = BufferStream::readOnce(pbytes, nbytes);
  co_await awaitFinished(read);
  if (read.cancelled()) {
    co_await reset();
    throw CancelledError();
  }
  if (read.failed()) {
    co_await reset();
    throw LPStreamConnDownError("Stream Underlying Connection Closed!", read.error());
  }
  int64_t n = read.value();
  // Reset while the read waited: the reset dropped the bytes this side held,
  // and what the read took came after them. Handed over, they would follow a
  // gap; the read ends as one the reset woke.
  if (localReset || remoteReset) n = 0;
  RAVO_TRACE("readOnce", (s, shortLog(this)), (bytes, n));
  const int64_t taken = std::min(n, unread_);
  unread_ -= taken;
  if (room) room->release(taken);
  if (n == 0) co_await closeUnderlying();
  co_return n;
}

Future<void, LPStreamErrors> LPChannel::pushData(Bytes data) {
  if (isClosed || pushedEof || eofQueued_) {
    auto refused = Future<void, LPStreamErrors>::init("LPChannel.pushData");
    refused.fail(LPStreamClosedError());
    return refused;
  }
  if (backlogBytes_ + static_cast<int64_t>(data.size()) > MaxChannelBacklog) {
    RAVO_DEBUG("Channel not read, resetting it", (s, shortLog(this)), (backlog, backlogBytes_),
               (len, data.size()));
    return resetForBacklog();
  }
  if (!data.empty()) {
    const auto n = static_cast<int64_t>(data.size());
    unread_ += n;
    if (room) room->hold(n);
    // The room may have reset this very channel to make up for the bytes.
    if (isClosed) {
      auto refused = Future<void, LPStreamErrors>::init("LPChannel.pushData");
      refused.fail(LPStreamClosedError());
      return refused;
    }
    backlogBytes_ += n;
    backlog_.push_back(Input{std::move(data), false});
    if (!feeding_) tasks_->add(feed());
  }
  return Future<void, LPStreamErrors>::completedVoid();
}

void LPChannel::dropInput() {
  backlog_.clear();
  backlogBytes_ = 0;
  readBuf.clear();
  // An empty chunk is the end of input a waiting reader is to wake up to.
  while (!readQueue->empty() && !(*readQueue)[0].empty()) readQueue->popFirstNoWait();
  // A chunk taken away here may be the one that woke the reader, or the one a
  // push under way was to wake it with: it would wait on for good.
  if (reading && readQueue->empty()) readQueue->addLastNoWait(Bytes{});
  if (room) room->release(unread_);
  unread_ = 0;
}

Future<void, LPStreamErrors> LPChannel::resetForBacklog() {
  Rc<LPChannel> self(this);
  co_await reset();
  throw LPStreamClosedError();
}

Future<void, CancelOnly> LPChannel::pushEof() {
  if (!pushedEof && !eofQueued_ && !isClosed) {
    eofQueued_ = true;
    backlog_.push_back(Input{{}, true});
    if (!feeding_) tasks_->add(feed());
  }
  return Future<void, CancelOnly>::completedVoid();
}

Future<void, Raises<>> LPChannel::feed() {
  Rc<LPChannel> self(this);
  feeding_ = true;
  while (!backlog_.empty()) {
    Input next = std::move(backlog_.front());
    backlog_.pop_front();
    backlogBytes_ -= static_cast<int64_t>(next.data.size());
    if (next.eof) {
      auto pushed = BufferStream::pushEof();
      co_await awaitFinished(pushed);
      continue;
    }
    auto pushed = BufferStream::pushData(std::move(next.data));
    co_await awaitFinished(pushed);
    // Reset meanwhile, or closed: nothing more is read. A push that was
    // waiting when the channel was reset lands after the reset dropped the
    // input, so it is dropped here.
    if (!pushed.completed() || localReset || remoteReset) dropInput();
  }
  feeding_ = false;
}

// ---- closing ----

Future<void, Raises<>> LPChannel::close() {
  return noCancel(closeBody());
}

Future<void, Raises<>> LPChannel::closeWrite() {
  return close();
}

Future<void, Raises<>> LPChannel::closeBody() {
  Rc<LPChannel> self(this);
  if (closedLocal) {
    RAVO_TRACE("Already closed", (s, shortLog(this)));
    co_return;
  }
  closedLocal = true;
  RAVO_TRACE("Closing channel", (s, shortLog(this)), (conn, shortLog(conn)), (len, len()));
  if (isOpen && !conn->closed()) {
    // A peer that takes no more of our frames would hold the close for good.
    auto sent = writeMsg(conn, id, closeCode);
    bool written = co_await closingWrite(conn, sent, closeWriteTimeout);
    if (!written) {
      co_await conn->close();
      if (sent.failed())
        RAVO_TRACE("Cannot send close message", (s, shortLog(this)), (id, id),
                   (description, errorMsg(sent.error())));
    }
  }
  co_await closeUnderlying();
  RAVO_TRACE("Closed channel", (s, shortLog(this)), (len, len()));
}

Future<void, Raises<>> LPChannel::closeUnderlying() {
  if (closedLocal && atEof()) return LPStream::close();
  return Future<void, Raises<>>::completedVoid();
}

Future<void, Raises<>> LPChannel::reset() {
  Rc<LPChannel> self(this);
  if (isClosed) {
    RAVO_TRACE("Already closed", (s, shortLog(this)));
    co_return;
  }
  isClosed = true;
  closedLocal = true;
  localReset = !remoteReset;
  RAVO_TRACE("Resetting channel", (s, shortLog(this)), (len, len()));
  dropInput();
  if (isOpen && !conn->closed()) tasks_->add(resetMessage());
  co_await closeImpl();
  // What the close moved into the buffer for a reader that will never come.
  dropInput();
  RAVO_TRACE("Channel reset", (s, shortLog(this)));
}

Future<void, Raises<>> LPChannel::resetMessage() {
  Rc<LPChannel> self(this);
  RAVO_TRACE("sending reset message", (s, shortLog(this)), (conn, shortLog(conn)));
  // Once started, the reset frame goes out even if its task is cancelled.
  auto sent = noCancel(writeMsg(conn, id, resetCode));
  co_await awaitFinished(sent);
  if (sent.failed()) {
    RAVO_TRACE("Can't send reset message", (s, shortLog(this)), (conn, shortLog(conn)),
               (description, errorMsg(sent.error())));
    co_await conn->close();
  }
}

}  // namespace ravo
