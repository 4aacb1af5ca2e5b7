#include "libp2p/muxers/yamux/yamux.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "foundation/quillspire/log.h"
#include "libp2p/source_address.h"
#include "libp2p/utility.h"

namespace ravo {

RAVO_LOG_TOPICS("libp2p yamux");

namespace {

void putBE32(uint8_t* out, uint32_t v) {
  out[0] = static_cast<uint8_t>(v >> 24);
  out[1] = static_cast<uint8_t>(v >> 16);
  out[2] = static_cast<uint8_t>(v >> 8);
  out[3] = static_cast<uint8_t>(v);
}

uint32_t getBE32(const uint8_t* in) {
  return (uint32_t{in[0]} << 24) | (uint32_t{in[1]} << 16) | (uint32_t{in[2]} << 8) | in[3];
}

}  // namespace

YamuxHeader YamuxHeader::data(uint32_t streamId, uint32_t length, EnumSet<MsgFlags> flags) {
  return YamuxHeader{0, MsgType::Data, flags, streamId, length};
}

YamuxHeader YamuxHeader::windowUpdate(uint32_t streamId, uint32_t delta, EnumSet<MsgFlags> flags) {
  return YamuxHeader{0, MsgType::WindowUpdate, flags, streamId, delta};
}

YamuxHeader YamuxHeader::ping(MsgFlags flag, uint32_t value) {
  return YamuxHeader{0, MsgType::Ping, {flag}, 0, value};
}

YamuxHeader YamuxHeader::goAway(GoAwayStatus status) {
  return YamuxHeader{0, MsgType::GoAway, {}, 0, static_cast<uint32_t>(status)};
}

std::array<uint8_t, YamuxHeaderSize> encode(const YamuxHeader& header) {
  std::array<uint8_t, YamuxHeaderSize> out{};
  out[0] = header.version;
  out[1] = static_cast<uint8_t>(header.msgType);
  out[2] = 0;
  out[3] = static_cast<uint8_t>(header.flags.bits);
  putBE32(&out[4], header.streamId);
  putBE32(&out[8], header.length);
  return out;
}

YamuxHeader decodeHeader(ByteView bytes) {
  RAVO_ASSERT(bytes.size() == YamuxHeaderSize, "a yamux header is 12 bytes");
  uint16_t flags = static_cast<uint16_t>((bytes[2] << 8) | bytes[3]);
  if (bytes[1] > static_cast<uint8_t>(MsgType::GoAway) || flags > 0xf)
    throw YamuxError("Wrong header");
  YamuxHeader h;
  h.version = bytes[0];
  h.msgType = static_cast<MsgType>(bytes[1]);
  h.flags.bits = flags;
  h.streamId = getBE32(&bytes[4]);
  h.length = getBE32(&bytes[8]);
  return h;
}

std::string toString(const YamuxHeader& header) {
  std::string out = "{" + toString(header.msgType) + ", {";
  bool first = true;
  for (MsgFlags f : {MsgFlags::Syn, MsgFlags::Ack, MsgFlags::Fin, MsgFlags::Rst}) {
    if (!header.flags.contains(f)) continue;
    if (!first) out += ", ";
    out += toString(f);
    first = false;
  }
  out += "}, streamId: " + std::to_string(header.streamId) +
         ", length: " + std::to_string(header.length) + "}";
  return out;
}

// ---- header I/O ----

Future<YamuxHeader, Raises<CancelledError, LPStreamError, YamuxError>> readHeader(
    Rc<Connection> conn) {
  std::array<uint8_t, YamuxHeaderSize> buf{};
  co_await conn->readExactly(buf.data(), YamuxHeaderSize);
  co_return decodeHeader(buf);
}

Future<void, LPStreamErrors> write(Rc<Connection> conn, YamuxHeader header) {
  RAVO_TRACE("write directly on stream", (h, header));
  auto wire = encode(header);
  return conn->write(Bytes(wire.begin(), wire.end()));
}

// ---- channel ----

namespace {

constexpr int64_t kMaxFrameLength = std::numeric_limits<uint32_t>::max();
// How much the read loop asks of the connection when it needs a header: a
// secured connection then hands over the rest of its current message whole.
constexpr int64_t kReadAhead = 64 * 1024;
// The most frame parts whose room a stream keeps between its frames.
constexpr size_t kKeptParts = 64;

// Decodes the header at the front of `input` (at least 12 bytes) and drops it.
YamuxHeader takeHeader(ZeroQueue& input) {
  std::array<uint8_t, YamuxHeaderSize> raw{};
  input.consumeTo(raw.data(), YamuxHeaderSize);
  return decodeHeader(raw);
}

Future<void, LPStreamErrors> failedWrite(const LPStreamError& e) {
  auto fut = Future<void, LPStreamErrors>::init("YamuxChannel.write");
  fut.fail(std::make_exception_ptr(e));
  return fut;
}

}  // namespace

YamuxStreamState next(YamuxStreamState state, YamuxStreamEvent event) {
  using S = YamuxStreamState;
  switch (event) {
    case YamuxStreamEvent::LocalEnd:
      return state == S::Open ? S::LocalEndSent : state == S::RemoteEndSeen ? S::Closed : state;
    case YamuxStreamEvent::RemoteEnd:
      return state == S::Open ? S::RemoteEndSeen : state == S::LocalEndSent ? S::Closed : state;
    case YamuxStreamEvent::Reset:
      return S::Reset;
  }
  return state;
}

bool YamuxChannel::closedLocally() const {
  return state_ != YamuxStreamState::Open && state_ != YamuxStreamState::RemoteEndSeen;
}

bool YamuxChannel::closedRemotely() const {
  return state_ != YamuxStreamState::Open && state_ != YamuxStreamState::LocalEndSent;
}

void YamuxChannel::advance(YamuxStreamEvent event) {
  state_ = next(state_, event);
  if (closedRemotely()) {
    isClosedRemotely = true;
    // The reader learns of the end, or of the reset.
    wakeReader();
  }
}

void YamuxChannel::wakeReader() {
  for (auto& r : readable_)
    if (!r.finished()) r.complete();
  readable_.clear();
}

Future<void, CancelOnly> YamuxChannel::readable() {
  std::erase_if(readable_, [](const Future<void, CancelOnly>& r) { return r.finished(); });
  readable_.push_back(Future<void, CancelOnly>::init("YamuxChannel.readOnce"));
  return readable_.back();
}

std::string toString(const YamuxChannel& channel) {
  std::string out = channel.conn && channel.conn->dir == Direction::Out ? "=> " : "<= ";
  out += std::to_string(channel.id);
  std::vector<const char*> marks;
  if (channel.closedRemotely()) marks.push_back("ClosedRemotely");
  if (channel.closedLocally()) marks.push_back("ClosedLocally");
  if (channel.isReset()) marks.push_back("Reset");
  if (marks.empty()) return out;
  out += " {";
  for (size_t i = 0; i < marks.size(); ++i) out += (i ? ", " : "") + std::string(marks[i]);
  return out + "}";
}

YamuxChannel::~YamuxChannel() {
  if (room) room->release(recvQueue.len());
}

void YamuxChannel::queued(const ToSend& e, int64_t sign) {
  queuedBytes_ += sign * unsent(e);
  queuedLimited_ += sign * limited(e);
}

Future<void, LPStreamErrors> YamuxChannel::write(Bytes msg) {
  return enqueue(ToSend{std::move(msg), 0, {}, nullptr});
}

Future<void, LPStreamErrors> YamuxChannel::writeFrame(const Rc<LpFrame>& frame) {
  return enqueue(ToSend{{}, 0, {}, frame});
}

Future<void, LPStreamErrors> YamuxChannel::enqueue(ToSend entry) {
  if (remoteReset()) {
    RAVO_TRACE("stream is reset when write", (channel, *this));
    return failedWrite(LPStreamResetError());
  }
  if (closedLocally()) return failedWrite(LPStreamClosedError());
  if (entry.bytes().empty()) return Future<void, LPStreamErrors>::completedVoid();
  entry.fut = Future<void, LPStreamErrors>::init("YamuxChannel.write");
  auto fut = entry.fut;
  sendQueue.push_back(std::move(entry));
  queued(sendQueue.back(), 1);
  startSendLoop();
  return fut;
}

void YamuxChannel::startSendLoop() {
  if (sending_) return;
  sendLoopFut_ = sendLoop();
}

void YamuxChannel::increaseSendWindow(uint32_t delta) {
  sendWindow = sendWindow > std::numeric_limits<int64_t>::max() - delta
                   ? std::numeric_limits<int64_t>::max()
                   : sendWindow + delta;
  startSendLoop();
}

Future<void, Raises<>> YamuxChannel::sendLoop() {
  Rc<YamuxChannel> self(this);
  if (sending_) co_return;
  sending_ = true;
  bool cancelled = false;
  std::vector<ByteView>& parts = frameParts_;
  std::vector<Future<void, LPStreamErrors>>& finished = frameWriters_;
  while (!sendQueue.empty()) {
    // Writers that gave up (their futures were cancelled) leave the queue. One
    // that was already partly framed has left the peer with half a message, so
    // the stream can no longer be trusted.
    bool partial = false;
    std::erase_if(sendQueue, [&](const ToSend& e) {
      if (!e.fut.finished()) return false;
      partial |= e.sent > 0;
      queued(e, -1);
      return true;
    });
    if (partial) {
      RAVO_TRACE("write abandoned after part of it was sent, resetting", (channel, *this));
      co_await reset(true);
      break;
    }
    if (sendQueue.empty()) {
      // The close found data queued and left the Fin to the last data frame,
      // which will not come now.
      if (closedLocally() && !isReset()) {
        auto fin = ravo::write(conn, YamuxHeader::data(id, 0, {MsgFlags::Fin}));
        co_await closingWrite(conn, fin, closeWriteTimeout);
      }
      break;
    }
    if (sendWindow <= 0) {
      RAVO_TRACE("trying to send while the sendWindow is empty", (channel, *this));
      if (queuedLimited_ > maxSendQueueSize) {
        RAVO_TRACE("channel send queue too big, resetting", (maxSendQueueSize, maxSendQueueSize),
                   (currentQueueSize, queuedLimited_));
        co_await reset(true);
      }
      break;
    }

    int64_t bytesAvailable = queuedBytes_;
    int64_t numBytesToSend = std::min({sendWindow, bytesAvailable, kMaxFrameLength});
    EnumSet<MsgFlags> flags;
    if (bytesAvailable <= numBytesToSend && closedLocally()) {
      flags.incl(MsgFlags::Fin);
      RAVO_TRACE("last buffer we will send on this channel", (numBytesToSend, numBytesToSend),
                 (bytesAvailable, bytesAvailable));
    }
    auto header = YamuxHeader::data(id, static_cast<uint32_t>(numBytesToSend), flags);
    auto wire = encode(header);
    // One frame may carry the tail of one write, several whole writes and the
    // head of another; the writers whose last byte it carries complete with it.
    parts.assign(1, ByteView(wire));
    int64_t inFrame = 0;
    size_t whole = 0;  // entries whose last byte the frame carries
    for (size_t i = 0; inFrame < numBytesToSend; ++i) {
      ToSend& e = sendQueue[i];
      int64_t k = std::min(numBytesToSend - inFrame, unsent(e));
      parts.push_back(
          e.bytes().subspan(static_cast<size_t>(e.sent), static_cast<size_t>(k)));
      inFrame += k;
      if (k == unsent(e)) whole = i + 1;
    }
    RAVO_TRACE("try to send the buffer", (h, header));
    auto sent = conn->writeParts(parts);
    // The bytes are the connection's now: account for them in the queue.
    finished.clear();
    for (size_t i = 0; i < whole; ++i) {
      queued(sendQueue.front(), -1);
      finished.push_back(sendQueue.front().fut);
      sendQueue.pop_front();
    }
    if (whole < parts.size() - 1) {
      ToSend& e = sendQueue.front();
      queued(e, -1);
      e.sent += static_cast<int64_t>(parts.back().size());
      queued(e, 1);
    }
    co_await awaitFinished(sent);
    if (sent.failed()) {
      RAVO_ERROR("failed to send the buffer", (description, errorMsg(sent.error())));
      for (auto& f : finished)
        if (!f.finished())
          f.fail(LPStreamConnDownError("Stream Underlying Connection Closed!", sent.error()));
      co_await reset(false);
      break;
    }
    // A cancelled write may already have handed the frame over; charging the
    // window anyway keeps this side from sending more than the peer granted.
    if (!isReset()) sendWindow -= numBytesToSend;
    if (sent.cancelled()) {
      // Whether the frame went out is not known, so its writers are not told
      // it did, and the stream, which may now miss bytes, is reset.
      RAVO_TRACE("frame write cancelled, resetting", (channel, *this));
      for (auto& f : finished)
        if (!f.finished()) f.fail(LPStreamEOFError());
      co_await reset(true);
      cancelled = true;
      break;
    }
    for (auto& f : finished)
      if (!f.finished()) f.complete();
    activity = true;
  }
  finished.clear();
  // Room for a burst of many small writes is not kept.
  if (parts.capacity() > kKeptParts) {
    parts = {};
    finished = {};
  }
  sending_ = false;
  co_await actuallyClose();
  if (cancelled) throw CancelledError();
}

void YamuxChannel::clearQueues() {
  auto pending = std::move(sendQueue);
  sendQueue.clear();
  queuedBytes_ = 0;
  queuedLimited_ = 0;
  for (auto& e : pending)
    if (!e.fut.finished()) e.fut.fail(LPStreamEOFError());
  if (room) room->release(recvQueue.len());
  recvQueue.clear();
}

int64_t YamuxChannel::windowUpdateDue() const {
  int64_t credit = recvWindow + recvQueue.len();
  if (credit > maxRecvWindow / 2) return 0;
  return std::max<int64_t>(std::min(maxRecvWindow - credit, kMaxFrameLength), 0);
}

Future<void, LPStreamErrors> YamuxChannel::updateRecvWindow() {
  int64_t delta = windowUpdateDue();
  if (delta == 0) return Future<void, LPStreamErrors>::completedVoid();
  recvWindow += delta;
  RAVO_TRACE("increasing the recvWindow", (delta, delta), (channel, *this));
  return ravo::write(conn, YamuxHeader::windowUpdate(id, static_cast<uint32_t>(delta)));
}

void YamuxChannel::takePayload(ZeroQueue& from, int64_t n) {
  recvWindow -= n;
  // A reset stream is read by nobody; its bytes only count against the credit.
  if (isReset()) {
    from.skip(n);
    return;
  }
  from.moveTo(recvQueue, n);
  wakeReader();
  // May reset this very stream, which then drops what it had received.
  if (room) room->hold(n);
}

Future<void, LPStreamErrors> YamuxChannel::gotDataFromRemote(Bytes data) {
  ZeroQueue payload;
  int64_t n = static_cast<int64_t>(data.size());
  payload.push(std::move(data));
  takePayload(payload, n);
  return updateRecvWindow();
}

void YamuxChannel::checkReadable() const {
  if (isReset()) {
    if (resetByPeer_) {
      RAVO_TRACE("stream is remote reset when readOnce", (channel, *this));
      throw LPStreamResetError();
    }
    RAVO_TRACE("stream is closed locally when readOnce", (channel, *this));
    throw LPStreamClosedError();
  }
  // The peer's end of the stream ends reading only: what this side still has
  // queued for sending keeps going out (its half is open until it closes).
  if (isEof) throw LPStreamRemoteClosedError();
}

Future<void, LPStreamErrors> YamuxChannel::readExactlyLoop(uint8_t* pbytes, int64_t nbytes,
                                                           bool partway) {
  Rc<YamuxChannel> self(this);
  int64_t got = 0;
  while (!atEof()) {
    // One `readOnce`, as below.
    checkReadable();
    bool ended = false;
    while (recvQueue.isEmpty()) {
      if (closedRemotely()) {
        isEof = true;
        ended = true;
        break;
      }
      co_await readable();
    }
    if (ended) break;
    int64_t n = recvQueue.consumeTo(pbytes + got, nbytes - got);
    if (room) room->release(n);
    if (windowUpdateDue() > 0) {
      auto update = updateRecvWindow();
      co_await closingWrite(conn, update, closeWriteTimeout);
      if (update.failed())
        RAVO_TRACE("failed to send the window update", (channel, *this),
                   (description, errorMsg(update.error())));
    }
    activity = true;
    got += n;
    if (got == nbytes) co_return;
  }
  co_await readEnded(self, partway, pbytes, nbytes, got);
  raiseAssert("readExactly: the end of the stream raised nothing");
}

Future<int64_t, LPStreamErrors> YamuxChannel::readOnce(uint8_t* pbytes, int64_t nbytes) {
  Rc<YamuxChannel> self(this);
  checkReadable();
  // An empty Data frame brings no bytes; only the peer's end of the stream
  // (or a reset) may end a read with 0.
  while (recvQueue.isEmpty()) {
    if (closedRemotely()) {
      isEof = true;
      co_return 0;
    }
    co_await readable();
  }
  int64_t n = recvQueue.consumeTo(pbytes, nbytes);
  if (room) room->release(n);
  // The bytes are the caller's now: a window update that cannot be sent (the
  // connection is going down) must not take them away. Once granted, the
  // update goes out even when this read is cancelled (a dropped one would
  // leave the peer waiting for window that this side counts as given), so a
  // cancel only ends the wait. A peer that takes none of our frames would
  // otherwise hold the reader for as long as it likes: past the limit the
  // connection is closed, as for the frames that end a stream.
  if (windowUpdateDue() > 0) {
    auto update = updateRecvWindow();
    co_await closingWrite(conn, update, closeWriteTimeout);
    if (update.failed())
      RAVO_TRACE("failed to send the window update", (channel, *this),
                 (description, errorMsg(update.error())));
  }
  activity = true;
  co_return n;
}

Future<void, LPStreamErrors> YamuxChannel::open() {
  if (opened_) {
    RAVO_TRACE("Try to open channel twice", (channel, *this));
    return Future<void, LPStreamErrors>::completedVoid();
  }
  opened_ = true;
  int64_t extra =
      std::min(std::max<int64_t>(maxRecvWindow - YamuxDefaultWindow, 0), kMaxFrameLength);
  EnumSet<MsgFlags> flags{isSrc ? MsgFlags::Syn : MsgFlags::Ack};
  return ravo::write(conn, YamuxHeader::windowUpdate(id, static_cast<uint32_t>(extra), flags));
}

Future<void, Raises<>> YamuxChannel::closeImpl() {
  Rc<YamuxChannel> self(this);
  if (!closedLocally()) {
    RAVO_TRACE("Closing yamux channel locally", (streamId, id), (conn, shortLog(conn)));
    advance(YamuxStreamEvent::LocalEnd);
    // With data queued, the send loop puts Fin on the frame with the last byte.
    if (sendQueue.empty()) {
      auto fin = ravo::write(conn, YamuxHeader::data(id, 0, {MsgFlags::Fin}));
      co_await closingWrite(conn, fin, closeWriteTimeout);
    }
  }
  co_await actuallyClose();
}

Future<void, Raises<>> YamuxChannel::actuallyClose() {
  bool bothEnded = state_ == YamuxStreamState::Closed || state_ == YamuxStreamState::Reset;
  if (closeWorkStarted_ || !bothEnded || !sendQueue.empty() || sending_)
    return Future<void, Raises<>>::completedVoid();
  closeWorkStarted_ = true;
  isClosed = true;
  return Connection::closeImpl();
}

Future<void, Raises<>> YamuxChannel::remoteClosed() {
  isClosedRemotely = true;
  if (closedRemotely()) return Future<void, Raises<>>::completedVoid();
  advance(YamuxStreamEvent::RemoteEnd);
  return actuallyClose();
}

Future<void, Raises<>> YamuxChannel::reset(bool isLocal) {
  Rc<YamuxChannel> self(this);
  if (isReset()) co_return;
  RAVO_TRACE("Reset channel", (channel, *this), (isLocal, isLocal));
  peerMaySend_ = isLocal && !closedRemotely();
  // The peer learns of every local reset of a stream it knows of, also one
  // made after our Fin or while a frame is being written: otherwise its end of
  // the stream would stay open.
  bool tellPeer = isLocal && opened_ && !closeWorkStarted_;
  resetByPeer_ = !isLocal;
  advance(YamuxStreamEvent::Reset);
  clearQueues();
  sendWindow = 0;
  if (!isLocal) recvWindow = 0;
  if (tellPeer) {
    auto rst = ravo::write(conn, YamuxHeader::data(id, 0, {MsgFlags::Rst}));
    co_await closingWrite(conn, rst, closeWriteTimeout);
  }
  // Marks the stream closed; a reset stream sends no Fin.
  if (!isClosed) co_await close();
  co_await actuallyClose();
}

Future<void, Raises<>> YamuxChannel::sessionClosed() {
  clearQueues();
  recvWindow = 0;
  sendWindow = 0;
  opened_ = false;
  peerMaySend_ = false;
  isClosed = true;
  advance(YamuxStreamEvent::Reset);
  // A stream whose peer had already sent Fin is finished here too.
  return actuallyClose();
}

// ---- session ----

Yamux::Yamux(Rc<Connection> conn, int64_t maxChannCount, int64_t windowSize,
             int64_t maxSendQueueSize, Duration inTimeout, Duration outTimeout,
             Rc<MuxerRoom> room)
    : flushed(static_cast<size_t>(std::clamp<int64_t>(maxChannCount, 1, 1 << 16))),
      currentId(conn->dir == Direction::Out ? 1 : 2),
      maxChannCount(maxChannCount),
      windowSize(windowSize),
      maxSendQueueSize(maxSendQueueSize),
      inTimeout(inTimeout),
      outTimeout(outTimeout) {
  connection = std::move(conn);
  if (!room) room = makeRc<MuxerRoom>();
  account_ = room->open(sourceAddressOf(*connection), this);
}

Yamux::~Yamux() {
  account_->close();
}

bool Yamux::shedLargest() {
  Rc<YamuxChannel> largest;
  for (const auto& [id, ch] : channels)
    if (ch->recvQueue.len() > 0 && (!largest || ch->recvQueue.len() > largest->recvQueue.len()))
      largest = ch;
  if (!largest) return false;
  RAVO_DEBUG("Resetting the stream holding the most unread bytes", (channel, *largest),
             (unread, largest->recvQueue.len()));
  cleanups_.add(largest->reset(true));
  return true;
}

Rc<YamuxChannel> Yamux::createStream(uint32_t id, bool isSrc, int64_t recvWindow,
                                     int64_t maxSendQueueSize) {
  auto ch = makeRc<YamuxChannel>();
  ch->id = id;
  ch->maxRecvWindow = recvWindow;
  ch->recvWindow = std::max(recvWindow, YamuxDefaultWindow);
  ch->sendWindow = YamuxDefaultWindow;
  ch->maxSendQueueSize = maxSendQueueSize;
  ch->isSrc = isSrc;
  ch->conn = connection;
  ch->closeWriteTimeout = closeWriteTimeout;
  ch->room = account_;
  ch->objName = "YamuxStream";
  ch->dir = isSrc ? Direction::Out : Direction::In;
  ch->timeout = isSrc ? outTimeout : inTimeout;
  YamuxChannel* raw = ch.get();
  ch->timeoutHandler = [raw]() {
    RAVO_TRACE("Idle timeout expired, resetting YamuxChannel", (channel, *raw));
    return raw->reset(true);
  };
  ch->initStream();
  ch->peerId = connection->peerId;
  ch->observedAddr = connection->observedAddr;
  ch->viaRelay = connection->viaRelay;
  ch->localAddr = connection->localAddr;
  ch->transportDir = connection->transportDir;
  channels[id] = ch;
  cleanups_.add(cleanupChannel(ch));
  RAVO_TRACE("created channel", (id, id), (pid, shortLog(connection->peerId)));
  return ch;
}

Future<void, Raises<>> Yamux::cleanupChannel(Rc<YamuxChannel> channel) {
  Rc<Yamux> self(this);
  auto closed = channel->join();
  co_await awaitFinished(closed);
  // A newer stream may have taken the id meanwhile.
  auto it = channels.find(channel->id);
  if (it != channels.end() && it->second == channel) channels.erase(it);
  if (channel->admitted > 0) account_->dropStream(std::exchange(channel->admitted, 0));
  int64_t credit = channel->recvWindow + YamuxPeerWindowSlack;
  if (channel->isReset() && channel->peerMaySend_ && credit > 0) flushed.put(channel->id, credit);
}

Future<void, Raises<>> Yamux::handleStream(Rc<YamuxChannel> channel) {
  Rc<Yamux> self(this);
  auto handled = streamHandler(channel);
  co_await awaitFinished(handled);
  // Cancelled by the session's close: the stream is reset by then.
  if (handled.cancelled()) co_return;
  RAVO_TRACE("finished handling stream", (channel, *channel));
  RAVO_ASSERT(channel->isClosed, "connection not closed by handler!");
}

Future<Rc<Connection>, NewStreamErrors> Yamux::newStream(std::string, bool lazy) {
  Rc<Yamux> self(this);
  if (closing()) throw LPStreamClosedError();
  if (static_cast<int64_t>(channels.size()) >= maxChannCount) throw TooManyChannels();
  auto ch = createStream(currentId, true, windowSize, maxSendQueueSize);
  currentId += 2;
  if (!lazy) co_await ch->open();
  co_return Rc<Connection>(ch);
}

std::vector<Rc<Connection>> Yamux::getStreams() {
  std::vector<Rc<Connection>> out;
  out.reserve(channels.size());
  for (const auto& [id, ch] : channels) out.emplace_back(ch);
  return out;
}

namespace {

// The end of the connection where the read loop needed more bytes: inside a
// frame, or between two.
[[noreturn]] void endOfInput(bool midFrame) {
  if (midFrame) throw LPStreamIncompleteError();
  throw LPStreamEOFError();
}

}  // namespace

Future<void, LPStreamErrors> Yamux::discard(uint32_t n) {
  Rc<Yamux> self(this);
  int64_t left = n;
  for (;;) {
    left -= input_.skip(left);
    if (left == 0) co_return;
    int64_t got = co_await connection->readInto(input_, left);
    if (got == 0) endOfInput(true);
  }
}

Future<Rc<YamuxChannel>, Yamux::ReadErrors> Yamux::peerOpens(YamuxHeader header) {
  Rc<Yamux> self(this);
  uint32_t id = header.streamId;
  uint32_t payload = header.msgType == MsgType::Data ? header.length : 0;
  if (auto it = channels.find(id); it != channels.end()) {
    RAVO_DEBUG("Trying to create an existing channel, skipping", (id, id));
    co_return it->second;
  }
  flushed.del(id);
  if (closing()) {
    // The go-away on its way tells the peer that no stream opens any more.
    RAVO_TRACE("Session closing, dropping the peer's new stream", (id, id));
    if (payload > 0) co_await discard(payload);
    co_return nullptr;
  }
  if (id % 2 == currentId % 2) {
    RAVO_DEBUG("Peer used our reserved stream id, skipping", (id, id), (currentId, currentId),
               (peerId, shortLog(connection->peerId)));
    throw YamuxError("Peer used our reserved stream id");
  }
  if (static_cast<int64_t>(channels.size()) + 1 >= maxChannCount) {
    // Refused, and the peer is told so: its stream would otherwise stay open.
    RAVO_DEBUG("Too many streams, refusing the peer's new stream", (id, id),
               (maxChannCount, maxChannCount));
    auto refusal = YamuxHeader::data(id, 0, {MsgFlags::Rst});
    co_await ravo::write(connection, refusal);
    if (payload > 0) co_await discard(payload);
    co_return nullptr;
  }
  if (!account_->admitStream(MuxerStreamOverhead)) {
    RAVO_DEBUG("Refusing the peer's new stream: its address holds its share of streams", (id, id));
    auto refusal = YamuxHeader::data(id, 0, {MsgFlags::Rst});
    co_await ravo::write(connection, refusal);
    if (payload > 0) co_await discard(payload);
    co_return nullptr;
  }
  auto ch = createStream(id, false, windowSize, maxSendQueueSize);
  ch->admitted = MuxerStreamOverhead;
  co_await ch->open();
  if (streamHandler) handlers_.add(handleStream(ch));
  // Closed and cleaned up while the read loop was opening it.
  if (!channels.contains(id)) {
    RAVO_DEBUG("Stream was cleaned up before handling data, dropping the frame", (id, id));
    if (payload > 0) co_await discard(payload);
    co_return nullptr;
  }
  co_return ch;
}

Future<void, Yamux::ReadErrors> Yamux::unknownStream(YamuxHeader header) {
  Rc<Yamux> self(this);
  uint32_t id = header.streamId;
  bool isData = header.msgType == MsgType::Data;
  uint32_t payload = isData ? header.length : 0;
  if (auto credit = flushed.peek(id); credit.isOk()) {
    int64_t left = credit.value() - payload;
    if (isData && left < 0) throw YamuxError("Peer exhausted the recvWindow after reset");
    // The peer sends nothing more on a stream it ended.
    if (left == 0 || header.flags.contains(MsgFlags::Fin) || header.flags.contains(MsgFlags::Rst))
      flushed.del(id);
    else if (isData)
      flushed.put(id, left);
  }
  if (payload > 0) co_await discard(payload);
  RAVO_TRACE("unknown stream id", (id, id));
}

Future<void, Yamux::ReadErrors> Yamux::readFrames() {
  Rc<Yamux> self(this);
  while (!(input_.isEmpty() && connection->atEof())) {
    RAVO_TRACE("waiting for header");
    while (input_.len() < static_cast<int64_t>(YamuxHeaderSize)) {
      int64_t got = co_await connection->readInto(input_, kReadAhead);
      if (got == 0) endOfInput(!input_.isEmpty());
    }
    YamuxHeader header = takeHeader(input_);
    RAVO_TRACE("got message", (h, header));
    if (header.msgType == MsgType::Ping) {
      // Answers only; this side never pings.
      if (header.flags.contains(MsgFlags::Syn))
        co_await ravo::write(connection, YamuxHeader::ping(MsgFlags::Ack, header.length));
      continue;
    }
    if (header.msgType == MsgType::GoAway) {
      GoAwayStatus status;
      if (checkedEnumAssign(status, header.length))
        RAVO_TRACE("Received go away", (status, status));
      else
        RAVO_TRACE("Received unexpected error go away", (status, header.length));
      co_return;
    }

    Rc<YamuxChannel> ch;
    if (header.flags.contains(MsgFlags::Syn)) {
      ch = co_await peerOpens(header);
      if (!ch) continue;
    } else if (auto it = channels.find(header.streamId); it != channels.end()) {
      ch = it->second;
    } else {
      co_await unknownStream(header);
      continue;
    }

    if (header.msgType == MsgType::WindowUpdate) {
      ch->increaseSendWindow(header.length);
    } else if (header.length > 0) {
      if (static_cast<int64_t>(header.length) > ch->recvWindow + YamuxPeerWindowSlack)
        throw YamuxError("Peer exhausted the recvWindow");
      // The payload goes to the stream as it arrives, so its reader need not
      // wait for the whole of a large frame.
      int64_t left = header.length;
      for (;;) {
        int64_t piece = std::min(left, input_.len());
        if (piece > 0) ch->takePayload(input_, piece);
        left -= piece;
        if (left == 0) break;
        int64_t got = co_await connection->readInto(input_, left);
        if (got == 0) endOfInput(true);
      }
      RAVO_TRACE("Msg Rcv", (channel, *ch), (length, header.length));
      // A stream the room reset for these bytes is given no more window.
      if (!ch->isReset() && ch->windowUpdateDue() > 0) co_await ch->updateRecvWindow();
    }
    if (header.flags.contains(MsgFlags::Fin)) {
      RAVO_TRACE("remote closed channel", (channel, *ch));
      co_await ch->remoteClosed();
    }
    if (header.flags.contains(MsgFlags::Rst)) {
      RAVO_TRACE("remote reset channel", (channel, *ch));
      co_await ch->reset(false);
    }
  }
}

Future<void, Raises<>> Yamux::readLoop() {
  Rc<Yamux> self(this);
  RAVO_TRACE("Starting yamux handler", (pid, shortLog(connection->peerId)));
  auto frames = readFrames();
  co_await awaitFinished(frames);
  bool protocolError = false;
  if (frames.cancelled()) {
    RAVO_DEBUG("Unexpected cancellation in yamux handler", (description, errorMsg(frames.error())));
  } else if (frames.failed()) {
    try {
      std::rethrow_exception(frames.error());
    } catch (const LPStreamEOFError& e) {
      RAVO_TRACE("Stream EOF", (description, e.msg()));
    } catch (const LPStreamError& e) {
      RAVO_DEBUG("Unexpected stream exception in yamux read loop", (description, e.msg()));
    } catch (const YamuxError& e) {
      RAVO_TRACE("Closing yamux connection", (description, e.msg()));
      protocolError = true;
    } catch (const MuxerError& e) {
      RAVO_DEBUG("Unexpected muxer exception in yamux read loop", (description, e.msg()));
      protocolError = true;
    }
  }
  if (protocolError) {
    auto goAway = ravo::write(connection, YamuxHeader::goAway(GoAwayStatus::ProtocolError));
    co_await closingWrite(connection, goAway, closeWriteTimeout);
  }
  auto closed = noCancel(closeSession());
  co_await closed;
  RAVO_TRACE("Stopped yamux handler");
}

Future<void, Raises<>> Yamux::handle() {
  RAVO_ASSERT(!loop_, "Yamux.handle started twice");
  loop_ = readLoop();
  return loop_;
}

Future<void, Raises<>> Yamux::closeSession() {
  if (isClosed) {
    RAVO_TRACE("Already closed");
    return Future<void, Raises<>>::completedVoid();
  }
  closeBegun_ = true;
  if (!closing_) closing_ = closeWork();
  return closing_;
}

Future<void, Raises<>> Yamux::closeWork() {
  Rc<Yamux> self(this);
  RAVO_TRACE("Closing yamux");
  std::vector<Rc<YamuxChannel>> snapshot;
  snapshot.reserve(channels.size());
  for (const auto& [id, ch] : channels) snapshot.push_back(ch);
  for (const auto& ch : snapshot) co_await ch->sessionClosed();
  // A peer that takes no more of our frames would hold the close for good.
  auto goAway = ravo::write(connection, YamuxHeader::goAway(GoAwayStatus::NormalTermination));
  co_await closingWrite(connection, goAway, closeWriteTimeout);
  if (goAway.cancelled())
    RAVO_TRACE("cancelled sending goAway", (description, errorMsg(goAway.error())));
  else if (goAway.failed())
    RAVO_TRACE("failed to send goAway", (description, errorMsg(goAway.error())));
  co_await connection->close();
  // The streams finish their close work once their send loops have ended.
  for (const auto& ch : snapshot)
    if (ch->sendLoopFut_ && !ch->sendLoopFut_.finished()) co_await cancelAndWait(ch->sendLoopFut_);
  co_await cleanups_.cancelAndWaitAll();
  handlers_.cancelAll();
  input_.clear();
  account_->close();
  isClosed = true;
  RAVO_TRACE("Closed yamux");
}

Future<void, Raises<>> Yamux::close() {
  Rc<Yamux> self(this);
  auto closed = noCancel(closeSession());
  co_await closed;
  if (loop_ && !loop_.finished()) co_await cancelAndWait(loop_);
}

}  // namespace ravo
