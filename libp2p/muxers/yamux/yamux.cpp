#include "libp2p/muxers/yamux/yamux.h"

#include <algorithm>
#include <limits>

#include "foundation/quillspire/log.h"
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

Future<void, LPStreamErrors> failedWrite(const LPStreamError& e) {
  auto fut = Future<void, LPStreamErrors>::init("YamuxChannel.write");
  fut.fail(std::make_exception_ptr(e));
  return fut;
}

}  // namespace

std::string toString(const YamuxChannel& channel) {
  std::string out = channel.conn && channel.conn->dir == Direction::Out ? "=> " : "<= ";
  out += std::to_string(channel.id);
  std::vector<const char*> marks;
  if (channel.closedRemotely->isSet()) marks.push_back("ClosedRemotely");
  if (channel.closedLocally) marks.push_back("ClosedLocally");
  if (channel.isReset) marks.push_back("Reset");
  if (marks.empty()) return out;
  out += " {";
  for (size_t i = 0; i < marks.size(); ++i) out += (i ? ", " : "") + std::string(marks[i]);
  return out + "}";
}

Future<void, LPStreamErrors> YamuxChannel::write(Bytes msg) {
  if (remoteReset) {
    RAVO_TRACE("stream is reset when write", (channel, *this));
    return failedWrite(LPStreamResetError());
  }
  if (closedLocally || isReset) return failedWrite(LPStreamClosedError());
  if (msg.empty()) return Future<void, LPStreamErrors>::completedVoid();
  auto fut = Future<void, LPStreamErrors>::init("YamuxChannel.write");
  sendQueue.push_back(ToSend{std::move(msg), 0, fut});
  startSendLoop();
  return fut;
}

int64_t YamuxChannel::lengthSendQueue() const {
  int64_t n = 0;
  for (const auto& e : sendQueue) n += static_cast<int64_t>(e.data.size()) - e.sent;
  return n;
}

int64_t YamuxChannel::lengthSendQueueWithLimit() const {
  int64_t n = 0;
  for (const auto& e : sendQueue)
    n += std::min(static_cast<int64_t>(e.data.size()) - e.sent, maxSendQueueSize / 3);
  return n;
}

void YamuxChannel::startSendLoop() {
  if (isSending) return;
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
  if (isSending) co_return;
  isSending = true;
  while (!sendQueue.empty()) {
    // Writers that gave up (their futures were cancelled) leave the queue. One
    // that was already partly framed has left the peer with half a message, so
    // the stream can no longer be trusted.
    bool partial = false;
    std::erase_if(sendQueue, [&](const ToSend& e) {
      if (!e.fut.finished()) return false;
      partial |= e.sent > 0;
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
      if (closedLocally && !isReset) {
        auto fin = ravo::write(conn, YamuxHeader::data(id, 0, {MsgFlags::Fin}));
        co_await awaitFinished(fin);
      }
      break;
    }
    if (sendWindow <= 0) {
      RAVO_TRACE("trying to send while the sendWindow is empty", (channel, *this));
      if (lengthSendQueueWithLimit() > maxSendQueueSize) {
        RAVO_TRACE("channel send queue too big, resetting", (maxSendQueueSize, maxSendQueueSize),
                   (currentQueueSize, lengthSendQueueWithLimit()));
        co_await reset(true);
      }
      break;
    }

    int64_t bytesAvailable = lengthSendQueue();
    int64_t numBytesToSend = std::min({sendWindow, bytesAvailable, kMaxFrameLength});
    EnumSet<MsgFlags> flags;
    if (bytesAvailable <= numBytesToSend && closedLocally) {
      flags.incl(MsgFlags::Fin);
      RAVO_TRACE("last buffer we will send on this channel", (numBytesToSend, numBytesToSend),
                 (bytesAvailable, bytesAvailable));
    }
    auto header = YamuxHeader::data(id, static_cast<uint32_t>(numBytesToSend), flags);
    Bytes frame(YamuxHeaderSize + static_cast<size_t>(numBytesToSend));
    auto wire = encode(header);
    std::copy(wire.begin(), wire.end(), frame.begin());
    // One frame may carry the tail of one write, several whole writes and the
    // head of another; the writers whose last byte it carries complete with it.
    std::vector<Future<void, LPStreamErrors>> finished;
    int64_t inBuffer = 0;
    while (inBuffer < numBytesToSend) {
      ToSend& e = sendQueue.front();
      int64_t k = std::min(numBytesToSend - inBuffer, static_cast<int64_t>(e.data.size()) - e.sent);
      std::copy_n(e.data.begin() + e.sent, k, frame.begin() + YamuxHeaderSize + inBuffer);
      e.sent += k;
      inBuffer += k;
      if (e.sent == static_cast<int64_t>(e.data.size())) {
        finished.push_back(e.fut);
        sendQueue.pop_front();
      }
    }
    RAVO_TRACE("try to send the buffer", (h, header));
    auto sent = conn->write(std::move(frame));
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
    if (!isReset) sendWindow -= numBytesToSend;
    for (auto& f : finished)
      if (!f.finished()) f.complete();
    activity = true;
  }
  isSending = false;
  co_await actuallyClose();
}

void YamuxChannel::clearQueues() {
  auto pending = std::move(sendQueue);
  sendQueue.clear();
  for (auto& e : pending)
    if (!e.fut.finished()) e.fut.fail(LPStreamEOFError());
  recvQueue.clear();
}

Future<void, LPStreamErrors> YamuxChannel::updateRecvWindow() {
  Rc<YamuxChannel> self(this);
  int64_t credit = recvWindow + recvQueue.len();
  if (credit > maxRecvWindow / 2) co_return;
  int64_t delta = std::min(maxRecvWindow - credit, kMaxFrameLength);
  if (delta <= 0) co_return;
  recvWindow += delta;
  co_await ravo::write(conn, YamuxHeader::windowUpdate(id, static_cast<uint32_t>(delta)));
  RAVO_TRACE("increasing the recvWindow", (delta, delta), (channel, *this));
}

Future<void, LPStreamErrors> YamuxChannel::gotDataFromRemote(Bytes data) {
  Rc<YamuxChannel> self(this);
  recvWindow -= static_cast<int64_t>(data.size());
  // A reset stream is read by nobody; its bytes only count against the credit.
  if (isReset) co_return;
  recvQueue.push(std::move(data));
  receivedData->fire();
  co_await updateRecvWindow();
}

Future<int64_t, LPStreamErrors> YamuxChannel::readOnce(uint8_t* pbytes, int64_t nbytes) {
  Rc<YamuxChannel> self(this);
  if (isReset) {
    if (remoteReset) {
      RAVO_TRACE("stream is remote reset when readOnce", (channel, *this));
      throw LPStreamResetError();
    }
    if (closedLocally) {
      RAVO_TRACE("stream is closed locally when readOnce", (channel, *this));
      throw LPStreamClosedError();
    }
    RAVO_TRACE("stream is down when readOnce", (channel, *this));
    throw LPStreamConnDownError();
  }
  // The peer's end of the stream ends reading only: what this side still has
  // queued for sending keeps going out (its half is open until it closes).
  if (isEof) throw LPStreamRemoteClosedError();
  // An empty Data frame wakes the reader without bytes; only the peer's end of
  // the stream may end a read with 0.
  while (recvQueue.isEmpty()) {
    if (closedRemotely->isSet()) {
      isEof = true;
      co_return 0;
    }
    receivedData->clear();
    auto remoteEnd = closedRemotely->wait();
    auto arrived = receivedData->wait();
    auto either = race(remoteEnd, arrived);
    co_await awaitFinished(either);
    if (!remoteEnd.finished()) co_await cancelAndWait(remoteEnd);
    if (!arrived.finished()) co_await cancelAndWait(arrived);
    if (either.cancelled()) throw CancelledError();
  }
  int64_t n = recvQueue.consumeTo(pbytes, nbytes);
  // The bytes are the caller's now: a window update that cannot be sent (the
  // connection is going down) must not take them away.
  auto update = updateRecvWindow();
  co_await awaitFinished(update);
  if (!update.completed())
    RAVO_TRACE("failed to send the window update", (channel, *this),
               (description, errorMsg(update.error())));
  activity = true;
  co_return n;
}

Future<void, LPStreamErrors> YamuxChannel::open() {
  Rc<YamuxChannel> self(this);
  if (opened) {
    RAVO_TRACE("Try to open channel twice", (channel, *this));
    co_return;
  }
  opened = true;
  isReset = false;
  int64_t extra =
      std::min(std::max<int64_t>(maxRecvWindow - YamuxDefaultWindow, 0), kMaxFrameLength);
  EnumSet<MsgFlags> flags{isSrc ? MsgFlags::Syn : MsgFlags::Ack};
  auto header = YamuxHeader::windowUpdate(id, static_cast<uint32_t>(extra), flags);
  co_await ravo::write(conn, header);
}

Future<void, Raises<>> YamuxChannel::closeImpl() {
  Rc<YamuxChannel> self(this);
  if (closedLocally) co_return;
  RAVO_TRACE("Closing yamux channel locally", (streamId, id), (conn, shortLog(conn)));
  closedLocally = true;
  // With data queued, the send loop puts Fin on the frame with the last byte.
  if (!isReset && sendQueue.empty()) {
    auto fin = ravo::write(conn, YamuxHeader::data(id, 0, {MsgFlags::Fin}));
    co_await awaitFinished(fin);
  }
  co_await actuallyClose();
}

Future<void, Raises<>> YamuxChannel::actuallyClose() {
  if (closeWorkStarted_ || !closedLocally || !sendQueue.empty() || !closedRemotely->isSet() ||
      isSending)
    return Future<void, Raises<>>::completedVoid();
  closeWorkStarted_ = true;
  return Connection::closeImpl();
}

Future<void, Raises<>> YamuxChannel::remoteClosed() {
  Rc<YamuxChannel> self(this);
  if (!closedRemotely->isSet()) {
    closedRemotely->fire();
    co_await actuallyClose();
  }
  isClosedRemotely = true;
}

Future<void, Raises<>> YamuxChannel::reset(bool isLocal) {
  Rc<YamuxChannel> self(this);
  if (isReset) co_return;
  RAVO_TRACE("Reset channel", (channel, *this), (isLocal, isLocal));
  isReset = true;
  remoteReset = !isLocal;
  peerMaySend_ = isLocal && !closedRemotely->isSet();
  clearQueues();
  sendWindow = 0;
  // The peer learns of every local reset of a stream it knows of, also one
  // made after our Fin or while a frame is being written: otherwise its end of
  // the stream would stay open.
  if (isLocal && opened && !closeWorkStarted_) {
    auto rst = ravo::write(conn, YamuxHeader::data(id, 0, {MsgFlags::Rst}));
    co_await awaitFinished(rst);
  }
  if (!closedLocally) co_await close();
  if (!closedRemotely->isSet()) co_await remoteClosed();
  receivedData->fire();
  if (!isLocal) recvWindow = 0;
}

// ---- session ----

Yamux::Yamux(Rc<Connection> conn, int64_t maxChannCount, int64_t windowSize,
             int64_t maxSendQueueSize, Duration inTimeout, Duration outTimeout)
    : currentId(conn->dir == Direction::Out ? 1 : 2),
      maxChannCount(maxChannCount),
      windowSize(windowSize),
      maxSendQueueSize(maxSendQueueSize),
      inTimeout(inTimeout),
      outTimeout(outTimeout) {
  connection = std::move(conn);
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
  int64_t credit = channel->recvWindow + YamuxPeerWindowSlack;
  if (channel->isReset && channel->peerMaySend_ && credit > 0) flushed[channel->id] = credit;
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

Future<void, LPStreamErrors> Yamux::discard(uint32_t n) {
  Rc<Yamux> self(this);
  Bytes scratch(std::min<size_t>(n, 64 * 1024));
  while (n > 0) {
    uint32_t k = std::min<uint32_t>(n, static_cast<uint32_t>(scratch.size()));
    co_await connection->readExactly(scratch.data(), k);
    n -= k;
  }
}

Future<void, Raises<CancelledError, LPStreamError, MuxerError>> Yamux::streamFrame(
    YamuxHeader header) {
  Rc<Yamux> self(this);
  uint32_t id = header.streamId;
  bool isData = header.msgType == MsgType::Data;
  uint32_t payload = isData ? header.length : 0;
  if (header.flags.contains(MsgFlags::Syn)) {
    if (channels.contains(id)) {
      RAVO_DEBUG("Trying to create an existing channel, skipping", (id, id));
    } else {
      flushed.erase(id);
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
        co_return;
      }
      auto ch = createStream(id, false, windowSize, maxSendQueueSize);
      co_await ch->open();
      if (streamHandler) handlers_.add(handleStream(ch));
    }
  } else if (!channels.contains(id)) {
    auto f = flushed.find(id);
    if (f != flushed.end() && isData) {
      f->second -= payload;
      if (f->second < 0) throw YamuxError("Peer exhausted the recvWindow after reset");
      if (f->second == 0) flushed.erase(f);
    }
    if (payload > 0) co_await discard(payload);
    RAVO_TRACE("unknown stream id", (id, id));
    co_return;
  }

  auto it = channels.find(id);
  if (it == channels.end()) {
    // Closed and cleaned up while the read loop was opening it.
    RAVO_DEBUG("Stream was cleaned up before handling data, dropping the frame", (id, id));
    if (payload > 0) co_await discard(payload);
    co_return;
  }
  Rc<YamuxChannel> ch = it->second;
  if (header.msgType == MsgType::WindowUpdate) {
    ch->increaseSendWindow(header.length);
  } else {
    if (static_cast<int64_t>(payload) > ch->recvWindow + YamuxPeerWindowSlack)
      throw YamuxError("Peer exhausted the recvWindow");
    if (payload > 0) {
      Bytes data(payload);
      co_await connection->readExactly(data.data(), payload);
      RAVO_TRACE("Msg Rcv", (description, shortLog(ByteView(data))));
      co_await ch->gotDataFromRemote(std::move(data));
    }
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

Future<void, Raises<CancelledError, LPStreamError, MuxerError>> Yamux::readFrames() {
  Rc<Yamux> self(this);
  while (!connection->atEof()) {
    RAVO_TRACE("waiting for header");
    YamuxHeader header = co_await readHeader(connection);
    RAVO_TRACE("got message", (h, header));
    if (header.msgType == MsgType::Ping) {
      // Answers only; this side never pings.
      if (header.flags.contains(MsgFlags::Syn))
        co_await ravo::write(connection, YamuxHeader::ping(MsgFlags::Ack, header.length));
    } else if (header.msgType == MsgType::GoAway) {
      GoAwayStatus status;
      if (checkedEnumAssign(status, header.length))
        RAVO_TRACE("Received go away", (status, status));
      else
        RAVO_TRACE("Received unexpected error go away", (status, header.length));
      co_return;
    } else {
      co_await streamFrame(header);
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
    co_await awaitFinished(goAway);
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
  if (!closing_) closing_ = closeWork();
  return closing_;
}

Future<void, Raises<>> Yamux::closeWork() {
  Rc<Yamux> self(this);
  RAVO_TRACE("Closing yamux");
  std::vector<Rc<YamuxChannel>> snapshot;
  snapshot.reserve(channels.size());
  for (const auto& [id, ch] : channels) snapshot.push_back(ch);
  for (const auto& ch : snapshot) {
    ch->clearQueues();
    ch->isClosed = true;
    ch->recvWindow = 0;
    ch->sendWindow = 0;
    ch->closedLocally = true;
    ch->isReset = true;
    ch->opened = false;
    co_await ch->remoteClosed();
    // A stream whose peer had already sent Fin is finished here too.
    co_await ch->actuallyClose();
    ch->receivedData->fire();
  }
  auto goAway = ravo::write(connection, YamuxHeader::goAway(GoAwayStatus::NormalTermination));
  co_await awaitFinished(goAway);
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
