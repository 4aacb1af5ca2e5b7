#include "libp2p/protocols/pubsub/pubsubpeer.h"

#include <algorithm>

#include "dravent/errors.h"
#include "foundation/quillspire/log.h"
#include "libp2p/protocols/pubsub/frame_decoder.h"
#include "libp2p/protocols/pubsub/rpc/protobuf.h"
#include "libp2p/source_address.h"
#include "libp2p/utility.h"

namespace ravo {

RAVO_LOG_TOPICS("libp2p pubsubpeer");

namespace {

// What ended a read loop.
enum class LoopEnd { Eof, RateLimit, StreamError, FrameTimeout, Cancelled, Failed };

LoopEnd classify(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const CancelledError&) {
    return LoopEnd::Cancelled;
  } catch (const PeerRateLimitError&) {
    return LoopEnd::RateLimit;
  } catch (const LPStreamError&) {
    return LoopEnd::StreamError;
  } catch (...) {
    return LoopEnd::Failed;
  }
}

}  // namespace

Counter& disconnectsOverNonPriorityQueueLimit() {
  static std::shared_ptr<Counter> c =
      newCounter("libp2p_pubsub_disconnects_over_non_priority_queue_limit",
                 "number of peers disconnected due to over non-prio queue capacity");
  return *c;
}

int64_t splitLimit(int64_t maxMessageSize) {
  return static_cast<int64_t>(static_cast<__int128>(maxMessageSize) * 90 / 100);
}

std::string shortLog(const PubSubPeer* p) {
  return p == nullptr ? "PubSubPeer(nil)" : shortLog(p->peerId);
}

Rc<PubSubPeer> PubSubPeer::create(PeerId peerId, GetConn getConn, OnEvent onEvent,
                                  std::string codec, int64_t maxMessageSize,
                                  int64_t maxNumElementsInNonPriorityQueue,
                                  Rc<TokenBucket> overheadRateLimitOpt,
                                  std::optional<CustomConnectionCallbacks> customConnCallbacks) {
  Rc<PubSubPeer> p(new PubSubPeer());
  p->getConn = std::move(getConn);
  p->onEvent = std::move(onEvent);
  p->codec = std::move(codec);
  p->peerId = std::move(peerId);
  p->maxMessageSize = maxMessageSize;
  p->overheadRateLimitOpt = std::move(overheadRateLimitOpt);
  p->maxNumElementsInNonPriorityQueue = maxNumElementsInNonPriorityQueue;
  p->customConnCallbacks = std::move(customConnCallbacks);
  p->connectedFut = Future<void, Raises<>>::init("PubSubPeer.connectedFut");
  p->rpcmessagequeue = makeRc<RpcMessageQueue>();
  p->sentIHaves.emplace_front();
  p->iDontWants.emplace_front();
  p->startSendNonPriorityTask();
  return p;
}

PubSubPeer::~PubSubPeer() {
  leaveRooms();
}

void PubSubPeer::addTask(Future<void, Raises<>> task) {
  if (!task.finished()) tasks_.add(std::move(task));
}

// ---- send stream ----

bool PubSubPeer::connected() const {
  return sendConn && !sendConn->closed() && !sendConn->atEof();
}

bool PubSubPeer::outbound() const {
  return sendConn && sendConn->transportDir == Direction::Out;
}

void PubSubPeer::setSource(const Connection& conn) {
  std::string from = sourceAddressOf(conn);
  if (from == source) return;
  source = std::move(from);
  validatingShare = nullptr;
  deliveringShare = nullptr;
  readingShare = nullptr;
  if (!sendMember_) {
    sendingShare = nullptr;
    return;
  }
  // What the peer holds goes with it: its frames are given back under the
  // share they are taken from.
  Rc<HeldShare> next = rooms->sending.shareOf(source);
  rooms->sending.give(*sendingShare, sendHeld_.bytes, sendHeld_.entries);
  rooms->sending.take(*next, sendHeld_.bytes, sendHeld_.entries);
  sendingShare = std::move(next);
}

void PubSubPeer::connect() {
  if (stopped_ || connected()) return;
  if (connecting_ && !connecting_.finished()) return;
  connecting_ = connectImpl();
  addTask(connecting_);
}

Future<void, Raises<>> PubSubPeer::connectImpl() {
  Rc<PubSubPeer> self(this);
  for (;;) {
    if (disconnected || stopped_) {
      if (!connectedFut.finished()) connectedFut.complete();
      co_return;
    }
    auto once = connectOnce();
    co_await awaitFinished(once);
    if (!once.completed()) {
      RAVO_DEBUG("Could not establish send connection", (description, errorMsg(once.error())));
      co_return;
    }
    if (once.value() >= StableStreamLifetime) {
      reconnectDelay_ = ZeroDuration;
      continue;
    }
    reconnectDelay_ = reconnectDelay_.isZero()
                          ? ReconnectDelay
                          : std::min(reconnectDelay_ + reconnectDelay_, ReconnectMaxDelay);
    // Frames sent meanwhile wait for the next stream rather than being dropped.
    if (connectedFut.finished())
      connectedFut = Future<void, Raises<>>::init("PubSubPeer.connectedFut");
    co_await sleepAsync(reconnectDelay_);
  }
}

Future<Duration, Raises<CancelledError, GetConnDialError, LPError>> PubSubPeer::connectOnce() {
  Rc<PubSubPeer> self(this);
  if (connectedFut.finished())
    connectedFut = Future<void, Raises<>>::init("PubSubPeer.connectedFut");
  std::exception_ptr failure;
  Duration lived;
  auto got = wait(getConn(), getConnTimeout);
  co_await awaitFinished(got);
  if (got.completed()) {
    Rc<Connection> conn = got.value();
    RAVO_TRACE("Get new send connection", (p, shortLog(this)), (newConn, shortLog(conn)));
    if (!connectedFut.finished()) connectedFut.complete();
    sendConn = conn;
    address = conn->observedAddr;
    // Before the stream is announced: what is sent on it counts under its
    // address.
    setSource(*conn);
    Moment opened = clock();
    try {
      if (onEvent) onEvent(self, {PubSubPeerEventKind::StreamOpened, conn});
    } catch (const CancelledError&) {
      failure = std::current_exception();
    }
    if (!failure) {
      // Its failure is only the end of the stream here.
      auto loop = handle(conn);
      co_await awaitFinished(loop);
    }
    lived = clock() - opened;
  } else if (got.cancelled()) {
    failure = got.error();
  } else {
    try {
      std::rethrow_exception(got.error());
    } catch (const AsyncTimeoutError& e) {
      RAVO_TRACE("getConn timed out", (description, e.msg()));
      failure = std::make_exception_ptr(
          LPError(std::string("Cannot establish send connection: ") + e.what()));
    } catch (...) {
      failure = std::current_exception();
    }
  }
  auto closed = closeSendConn(PubSubPeerEventKind::StreamClosed);
  co_await awaitFinished(closed);
  if (!failure && closed.cancelled()) failure = closed.error();
  if (failure) std::rethrow_exception(failure);
  co_return lived;
}

Future<void, CancelOnly> PubSubPeer::closeSendConn(PubSubPeerEventKind event) {
  Rc<PubSubPeer> self(this);
  Rc<Connection> conn = sendConn;
  if (conn) {
    RAVO_TRACE("Removing send connection", (p, shortLog(this)), (conn, shortLog(conn)));
    co_await conn->close();
    // A new stream may have been set while this one closed.
    if (sendConn == conn) sendConn = nullptr;
  }
  if (!connectedFut.finished()) connectedFut.complete();
  if (onEvent) onEvent(self, {event, conn});
}

// ---- receiving ----

Future<void> PubSubPeer::handle(Rc<Connection> conn) {
  Rc<PubSubPeer> self(this);
  RAVO_DEBUG("starting pubsub read loop", (conn, shortLog(conn)), (peer, shortLog(this)),
             (closed, conn->closed()));
  LoopEnd end = LoopEnd::Eof;
  std::exception_ptr error;
  setSource(*conn);
  // The stream's own, in whose turn its large frames are decoded.
  const std::string from = source;
  while (!conn->atEof()) {
    RAVO_TRACE("waiting for data", (conn, shortLog(conn)), (peer, shortLog(this)),
               (closed, conn->closed()));
    auto announced = conn->readLpLength(maxMessageSize);
    co_await awaitFinished(announced);
    if (!announced.completed()) {
      error = announced.error();
      end = classify(error);
      break;
    }
    const auto length = static_cast<int64_t>(announced.value());
    // Kept by the loop: the frame's room outlives the peer's place in the
    // rooms, which it leaves when it stops.
    Rc<PeerRooms> held = rooms;
    HeldClaim inHand;
    if (held) {
      if (!readingShare) readingShare = held->reading.shareOf(source);
      Rc<HeldShare> share = readingShare;
      // Its bytes: what they decode into is counted once they are decoded.
      const int64_t bytes = length + FrameHandlingOverhead;
      // Asked again when a wait ends: this loop resumes a turn after the
      // wait saw room, and another loop woken with it may have taken that
      // room meanwhile.
      while (!held->reading.fits(*share, bytes)) {
        auto found = roomToRead(held, share, bytes);
        co_await awaitFinished(found);
        if (!found.completed()) {
          error = found.error();
          end = classify(error);
          break;
        }
      }
      if (error) break;
      inHand = HeldClaim(held->reading, std::move(share), bytes, held->readingFreed.get());
    }
    auto read = conn->readLpPayload(static_cast<uint64_t>(length));
    // A frame whose bytes are here costs no timer.
    if (!read.finished()) {
      auto limited = wait(read, frameReadTimeout);
      co_await awaitFinished(limited);
      // Cut short at the limit, the read itself ends cancelled.
      if (limited.failed() && isAsyncTimeout(limited.error())) {
        end = LoopEnd::FrameTimeout;
        break;
      }
    }
    if (!read.completed()) {
      error = read.error();
      end = classify(error);
      break;
    }
    Bytes data = std::move(read.value());
    RAVO_TRACE("read data from peer", (conn, shortLog(conn)), (peer, shortLog(this)),
               (closed, conn->closed()), (data, shortLog(ByteView(data))));
    // The router installs its handler when it creates the peer; a frame that
    // finds none has nobody to go to.
    if (!handler) continue;
    // The handler decodes the frame (`decodeFrame`) before it first waits.
    // One short of room hands the frame back, with what its records need:
    // it waits here, counted among the frames short of room, until the room
    // has that much for it, and is handed over again. A large frame is
    // measured and decoded aside (frame_decoder.h) before the handler has it,
    // and counted at what its records need before they are made.
    FrameInHand frame;
    frame.claim = held ? &inHand : nullptr;
    Future<void> handled;
    std::optional<ShortOfRoom> waiting;
    std::shared_ptr<FrameAside> aside;
    if (held && length > InlineDecodeBytes) {
      aside = std::make_shared<FrameAside>();
      aside->bytes = std::move(data);
      auto measured = held->decoder->measure(from, aside, decodeBudget(length));
      co_await awaitFinished(measured);
      if (!measured.completed()) {
        error = measured.error();
        end = classify(error);
        break;
      }
      if (aside->needs.isOk())
        frame.needs = aside->needs.value();
      else
        frame.decoded = ProtoResult<RPCMsg>(err(aside->needs.error()));
    }
    int64_t want = std::max<int64_t>(frame.needs, 0);
    for (;;) {
      if (held && !frame.decoded) {
        frame.budget = decodeRoom(*held, *inHand.share(), inHand.bytes(), length);
        if (frame.budget < want && !waiting) {
          // Asked again counted among the frames short of room, which may
          // be all the room holds.
          waiting.emplace(held, inHand.bytes());
          continue;
        }
        if (frame.budget < want) {
          auto found = roomToDecode(held, inHand.share(), inHand.bytes(), length, want);
          co_await awaitFinished(found);
          if (!found.completed()) {
            error = found.error();
            end = classify(error);
            break;
          }
          continue;
        }
      }
      if (aside) {
        if (!frame.decoded) {
          waiting.reset();
          inHand.resize(inHand.bytes() + frame.needs);
          auto decoding = held->decoder->decode(from, aside, frame.needs);
          co_await awaitFinished(decoding);
          if (!decoding.completed()) {
            error = decoding.error();
            end = classify(error);
            break;
          }
          frame.decoded = std::move(aside->rpc);
        }
        data = std::move(aside->bytes);
      }
      frameInHand_ = &frame;
      handled = handler(self, std::move(data));
      frameInHand_ = nullptr;
      if (!frame.handedBack) break;
      data = std::move(frame.bytes);
      frame.handedBack = false;
      want = frame.needs;
    }
    // Decoded or refused, it waits for room no more.
    waiting.reset();
    if (error) break;
    co_await awaitFinished(handled);
    if (!handled.completed()) {
      error = handled.error();
      end = classify(error);
      break;
    }
    // A stop that reached the handler ended it, not this loop.
    if (stopped_) {
      end = LoopEnd::Cancelled;
      break;
    }
  }
  if (end == LoopEnd::RateLimit)
    RAVO_DEBUG("Peer rate limit exceeded, exiting read while", (conn, shortLog(conn)),
               (peer, shortLog(this)), (description, errorMsg(error)));
  else if (end == LoopEnd::StreamError)
    RAVO_DEBUG("Exception occurred in PubSubPeer.handle", (conn, shortLog(conn)),
               (peer, shortLog(this)), (closed, conn->closed()), (description, errorMsg(error)));
  else if (end == LoopEnd::FrameTimeout) {
    incCounter(peerRoomMetrics().frameReadTimeouts);
    if (!rooms || rooms->timeoutsLogged.first(source))
      RAVO_DEBUG("The rest of a frame did not come in time, closing the stream",
                 (conn, shortLog(conn)), (peer, shortLog(this)), (source, source));
  }
  co_await conn->close();
  if (end == LoopEnd::Cancelled)
    RAVO_TRACE("Unexpected cancellation in PubSubPeer.handle", (description, errorMsg(error)));
  RAVO_DEBUG("exiting pubsub read loop", (conn, shortLog(conn)), (peer, shortLog(this)),
             (closed, conn->closed()));
  if (end == LoopEnd::Failed) std::rethrow_exception(error);
}

Future<void, CancelOnly> PubSubPeer::roomToRead(Rc<PeerRooms> held, Rc<HeldShare> share,
                                                int64_t bytes) {
  Rc<PubSubPeer> self(this);
  incCounter(peerRoomMetrics().frameRoomWaits);
  if (held->waitsLogged.first(source))
    RAVO_DEBUG("Reading the peer's next frame once its address has room", (peer, shortLog(this)),
               (source, source), (held, share->bytes), (total, held->reading.total().bytes),
               (frame, bytes));
  while (!held->reading.fits(*share, bytes)) {
    held->readingFreed->clear();
    co_await held->readingFreed->wait();
  }
}

PubSubPeer::ShortOfRoom::ShortOfRoom(Rc<PeerRooms> held, int64_t counted)
    : rooms(std::move(held)), bytes(counted) {
  rooms->shortOfRoom += bytes;
}

PubSubPeer::ShortOfRoom::~ShortOfRoom() {
  rooms->shortOfRoom -= bytes;
}

int64_t PubSubPeer::decodeRoom(const PeerRooms& held, const HeldShare& share, int64_t counted,
                               int64_t length) {
  const int64_t whole = decodeBudget(length);
  // Nothing in hand would be given back before one of these is decoded.
  if (held.shortOfRoom > 0 && held.reading.total().bytes == held.shortOfRoom) return whole;
  return held.reading.roomToGrow(share, counted, whole);
}

Future<void, CancelOnly> PubSubPeer::roomToDecode(Rc<PeerRooms> held, Rc<HeldShare> share,
                                                  int64_t counted, int64_t length, int64_t want) {
  Rc<PubSubPeer> self(this);
  incCounter(peerRoomMetrics().frameRoomWaits);
  if (held->waitsLogged.first(source))
    RAVO_DEBUG("Decoding the peer's frame once the room has more for it", (peer, shortLog(this)),
               (source, source), (held, share->bytes), (total, held->reading.total().bytes),
               (frame, length), (wants, want));
  while (decodeRoom(*held, *share, counted, length) < want) {
    held->readingFreed->clear();
    co_await held->readingFreed->wait();
  }
}

std::optional<ProtoResult<RPCMsg>> PubSubPeer::decodeFrame(Bytes& data) {
  const auto length = static_cast<int64_t>(data.size());
  FrameInHand* frame = frameInHand_;
  if (frame != nullptr && frame->decoded) {
    ProtoResult<RPCMsg> aside = std::move(*frame->decoded);
    frame->decoded.reset();
    if (aside.isOk()) {
      Bytes().swap(data);
      frame->claim->resize(frame->needs + FrameHandlingOverhead);
    }
    return aside;
  }
  const int64_t whole = decodeBudget(length);
  // Outside a read loop, or without rooms: its whole budget.
  int64_t budget = frame != nullptr && frame->claim != nullptr ? frame->budget : whole;
  if (budget < whole) {
    // What its records need is found once, without making them: a frame
    // the room has too little for then waits for that much, and is decoded
    // once, when it has it.
    if (frame->needs < 0) {
      auto needs = measureRpcMsg(data, whole);
      if (needs.isErr()) return ProtoResult<RPCMsg>(err(needs.error()));
      frame->needs = needs.value();
    }
    if (frame->needs > budget) {
      frame->bytes = std::move(data);
      frame->handedBack = true;
      return std::nullopt;
    }
    budget = frame->needs;
  }
  int64_t decodedBytes = 0;
  auto decoded = decodeRpcMsg(data, budget, &decodedBytes);
  if (decoded.isErr()) return decoded;
  // Everything the handling reads was copied out: the frame's bytes would
  // only be counted twice while its messages wait for their rooms.
  Bytes().swap(data);
  if (frame != nullptr && frame->claim != nullptr)
    frame->claim->resize(decodedBytes + FrameHandlingOverhead);
  return decoded;
}

HeldClaim PubSubPeer::takeFrameClaim() {
  if (frameInHand_ == nullptr || frameInHand_->claim == nullptr) return {};
  return std::move(*frameInHand_->claim);
}

// ---- observers ----

bool PubSubPeer::hasObservers() const {
  return observers && std::any_of(observers->items.begin(), observers->items.end(),
                                  [](const Rc<PubSubObserver>& o) { return bool(o); });
}

void PubSubPeer::recvObservers(RPCMsg& msg) {
  if (!observers) return;
  for (size_t i = 0; i < observers->items.size(); ++i)
    if (auto o = observers->items[i]; o && o->onRecv) o->onRecv(*this, msg);
}

bool PubSubPeer::hasChangingObservers() const {
  return observers && std::any_of(observers->items.begin(), observers->items.end(),
                                  [](const Rc<PubSubObserver>& o) { return o && o->onSend; });
}

void PubSubPeer::sendObservers(RPCMsg& msg) {
  if (!observers) return;
  for (size_t i = 0; i < observers->items.size(); ++i) {
    auto o = observers->items[i];
    if (o && o->onSend) o->onSend(*this, msg);
    if (o && o->onSendView) o->onSendView(*this, msg);
  }
}

void PubSubPeer::viewObservers(const RPCMsg& msg) {
  if (!observers) return;
  for (size_t i = 0; i < observers->items.size(); ++i)
    if (auto o = observers->items[i]; o && o->onSendView) o->onSendView(*this, msg);
}

void PubSubPeer::validatedObservers(const Message& msg, const MessageId& msgId) {
  if (!observers) return;
  for (size_t i = 0; i < observers->items.size(); ++i)
    if (auto o = observers->items[i]; o && o->onValidated) o->onValidated(*this, msg, msgId);
}

// ---- gossip ----

bool AnnouncedIds::contains(const MessageId& id) const {
  // A short record is cheaper to walk than to hash.
  constexpr size_t kWalked = 16;
  if (ids.size() <= kWalked) return std::find(ids.begin(), ids.end(), id) != ids.end();
  if (index_.empty()) index_.insert(ids.begin(), ids.end());
  return index_.contains(id);
}

bool OfferedIds::inRecords(const MessageId& id) const {
  for (const auto& r : records_)
    if (r->contains(id)) return true;
  return false;
}

size_t OfferedIds::count(const MessageId& id) const {
  if (own_.contains(id)) return 1;
  return !taken_.contains(id) && inRecords(id) ? 1 : 0;
}

bool OfferedIds::take(const MessageId& id) {
  bool own = own_.erase(id) > 0;
  bool taken = taken_.contains(id);
  if (!taken && inRecords(id)) {
    taken_.insert(id);
    return true;
  }
  return own;
}

bool OfferedIds::empty() const {
  if (!own_.empty()) return false;
  for (const auto& r : records_)
    for (const auto& id : r->ids)
      if (!taken_.contains(id)) return false;
  return true;
}

bool PubSubPeer::canAskIWant(const MessageId& msgId) {
  for (auto& window : sentIHaves)
    if (window.take(msgId)) return true;
  return false;
}

// ---- sending ----

void PubSubPeer::sendChunk(const RPCMsg& chunk, bool anonymize, bool isHighPriority,
                           bool useCustomConn) {
  RAVO_TRACE("sending msg to peer", (peer, shortLog(this)), (rpcMsg, chunk));
  (void)sendEncoded(encodeRpcFrame(chunk, anonymize), isHighPriority, useCustomConn);
}

void PubSubPeer::send(const RPCMsg& msg, bool anonymize, bool isHighPriority, bool useCustomConn) {
  std::optional<RPCMsg> observed;
  if (hasChangingObservers()) {
    observed = msg;
    sendObservers(*observed);
  } else {
    viewObservers(msg);
  }
  const RPCMsg& rpc = observed ? *observed : msg;
  const int64_t limit = splitLimit(maxMessageSize);
  if (rpc.messages.size() <= 1 || static_cast<int64_t>(encodedSize(rpc, anonymize)) <= limit) {
    RAVO_TRACE("sending msg to peer", (peer, shortLog(this)), (rpcMsg, rpc));
    (void)sendEncoded(encodeRpcFrame(rpc, anonymize), isHighPriority, useCustomConn);
    return;
  }
  // What the RPC carries besides its messages travels in a frame of its own.
  RPCMsg rest = rpc;
  rest.messages.clear();
  if (encodedSize(rest, anonymize) > 0) {
    RAVO_TRACE("sending msg to peer", (peer, shortLog(this)), (rpcMsg, rest));
    (void)sendEncoded(encodeRpcFrame(rest, anonymize), isHighPriority, useCustomConn);
  }
  RPCMsg chunk;
  int64_t size = 0;
  for (const auto& m : rpc.messages) {
    int64_t s = byteSize(m);
    if (size + s > limit) {
      if (s > limit) {
        RAVO_WARN("message too big to sent", (peer, shortLog(this)), (rpcMsg, m));
        continue;
      }
      sendChunk(chunk, anonymize, isHighPriority, useCustomConn);
      chunk.messages.clear();
      size = 0;
    }
    chunk.messages.push_back(m);
    size += s;
  }
  if (!chunk.messages.empty()) sendChunk(chunk, anonymize, isHighPriority, useCustomConn);
}

void PubSubPeer::clearSendPriorityQueue() {
  auto& q = rpcmessagequeue->sendPriorityQueue;
  while (!q.empty() && q.front().finished()) q.pop_front();
  while (!q.empty() && q.back().finished()) q.pop_back();
}

Future<void, Raises<>> PubSubPeer::sendEncoded(const Rc<LpFrame>& frame, bool isHighPriority,
                                               bool useCustomConn) {
  auto f = sendFrame(frame, isHighPriority, useCustomConn);
  return f ? f : Future<void, Raises<>>::completedVoid();
}

Future<void, Raises<>> PubSubPeer::sendFrame(const Rc<LpFrame>& frame, bool isHighPriority,
                                             bool useCustomConn) {
  auto& q = *rpcmessagequeue;
  clearSendPriorityQueue();
  size_t pending = q.sendPriorityQueue.size() + q.nonPriorityQueue->len() + q.heldPriority.size();
  const size_t size = frame->payloadSize();
  if (size == 0) {
    RAVO_DEBUG("empty message, skipping", (p, shortLog(this)), (payload, shortLog(frame->payload())));
    return {};
  }
  if (static_cast<int64_t>(size) > maxMessageSize) {
    RAVO_INFO("trying to send a msg too big for pubsub", (maxSize, maxMessageSize),
              (msgSize, size));
    return {};
  }
  // A stopped peer has departed: nothing would carry the frame.
  if (stopped_) return {};
  const auto bytes = static_cast<int64_t>(size);
  const char* bound = nullptr;
  // Behind the frames held already, so that high-priority frames keep their
  // order.
  const bool room = q.heldPriority.empty() && roomOnStream();
  if ((isHighPriority || pending == 0) && room) {
    if (!makeSendRoom(bound)) return overflow(bound);
    return writeDirect(frame, useCustomConn);
  }
  // Cut off: what would wait for it is only dropped later.
  if (disconnected) return {};
  const auto most = static_cast<size_t>(std::max<int64_t>(maxNumElementsInNonPriorityQueue, 0));
  // Below its bound the peer takes a frame of any size, so that a large
  // message queued behind others is not what cuts off a peer that reads.
  if (q.queuedBytes >= maxQueuedBytes) return overflow();
  if ((isHighPriority ? q.heldPriority.size() : q.nonPriorityQueue->len()) >= most)
    return overflow();
  if (!makeSendRoom(bound)) return overflow(bound);
  if (isHighPriority)
    q.heldPriority.push_back({frame, useCustomConn});
  else
    q.nonPriorityQueue->addLastNoWait({frame, useCustomConn});
  q.queuedBytes += bytes;
  chargeSend(1, bytes);
  return {};
}

void PubSubPeer::chargeSend(int64_t frames, int64_t bytes) {
  sendHeld_.entries += frames;
  sendHeld_.bytes += bytes;
  if (!rooms || leftSendRoom_) return;
  if (!sendMember_) {
    if (!sendingShare) sendingShare = rooms->sending.shareOf(source);
    rooms->join(this);
    sendMember_ = true;
    rooms->sending.take(*sendingShare, sendHeld_.bytes, sendHeld_.entries);
    return;
  }
  if (frames >= 0 && bytes >= 0)
    rooms->sending.take(*sendingShare, bytes, frames);
  else
    rooms->sending.give(*sendingShare, -bytes, -frames);
}

bool PubSubPeer::makeSendRoom(const char*& bound) {
  if (!rooms || leftSendRoom_) return true;
  if (!sendingShare) sendingShare = rooms->sending.shareOf(source);
  for (;;) {
    PeerRooms::Cutoff cut = rooms->cutoffFor(*this, *sendingShare);
    if (cut.peer == nullptr) return true;
    if (cut.peer == this) {
      bound = cut.bound;
      return false;
    }
    // Keeps the peer while it is cut off: its stop may drop the last
    // reference elsewhere.
    Rc<PubSubPeer> victim(cut.peer);
    victim->cutOff(cut.bound);
  }
}

void PubSubPeer::cutOff(const char* bound) {
  (void)overflow(bound);
}

void PubSubPeer::leaveSendRoom() {
  if (rooms && sendMember_) {
    rooms->sending.give(*sendingShare, sendHeld_.bytes, sendHeld_.entries);
    rooms->leave(this);
  }
  sendMember_ = false;
  sendingShare = nullptr;
  leftSendRoom_ = true;
}

void PubSubPeer::leaveRooms() {
  leaveSendRoom();
  readingShare = nullptr;
  rooms = nullptr;
}

void PubSubPeer::useRooms(Rc<PeerRooms> next) {
  leaveRooms();
  if (stopped_) return;
  rooms = std::move(next);
  leftSendRoom_ = false;
}

bool PubSubPeer::roomOnStream() const {
  const auto& q = *rpcmessagequeue;
  return q.unwrittenBytes < MaxUnwrittenBytes && q.unwrittenFrames < MaxUnwrittenFrames;
}

Future<void, Raises<>> PubSubPeer::writeDirect(const Rc<LpFrame>& frame, bool useCustomConn) {
  auto f = writeCounted(frame, useCustomConn);
  if (f && !f.finished()) rpcmessagequeue->sendPriorityQueue.push_back(f);
  return f;
}

Future<void, Raises<>> PubSubPeer::writeCounted(const Rc<LpFrame>& frame, bool useCustomConn) {
  const auto size = static_cast<int64_t>(frame->payloadSize());
  auto f = startWrite(frame, useCustomConn);
  if (!f || f.finished()) return f;
  auto& q = *rpcmessagequeue;
  ++q.unwrittenFrames;
  q.unwrittenBytes += size;
  chargeSend(1, size);
  auto counted = untilWritten(std::move(f), size);
  addTask(counted);
  return counted;
}

Future<void, Raises<>> PubSubPeer::untilWritten(Future<void, Raises<>> write, int64_t size) {
  Rc<PubSubPeer> self(this);
  Rc<RpcMessageQueue> q = rpcmessagequeue;
  co_await awaitFinished(write);
  --q->unwrittenFrames;
  q->unwrittenBytes -= size;
  chargeSend(-1, -size);
  releaseHeld();
}

void PubSubPeer::releaseHeld() {
  auto& q = *rpcmessagequeue;
  while (!stopped_ && !q.heldPriority.empty() && roomOnStream()) {
    QueuedMessage frame = std::move(q.heldPriority.front());
    q.heldPriority.pop_front();
    const auto size = static_cast<int64_t>(frame.frame->payloadSize());
    q.queuedBytes -= size;
    chargeSend(-1, -size);
    (void)writeDirect(frame.frame, frame.useCustomConn);
  }
}

Future<void, Raises<>> PubSubPeer::overflow(const char* bound) {
  if (disconnected) return Future<void, Raises<>>::completedVoid();
  disconnected = true;
  incCounter(disconnectsOverNonPriorityQueueLimit());
  const auto& q = *rpcmessagequeue;
  if (bound == nullptr) {
    // Once per peer: it is cut off now.
    RAVO_DEBUG("Send queues of the peer are full, disconnecting it", (peer, shortLog(this)),
               (frames, q.nonPriorityQueue->len() + q.heldPriority.size()),
               (bytes, q.queuedBytes));
  } else {
    incCounter(peerRoomMetrics().sendCutoffs, {bound});
    if (rooms && rooms->cutoffsLogged.first(source))
      RAVO_DEBUG("Send queues of the peer's address are full, disconnecting the peer that holds "
                 "the most",
                 (peer, shortLog(this)), (source, source), (bound, bound),
                 (held, sendHeld_.bytes),
                 (address, sendingShare ? sendingShare->bytes : 0),
                 (total, rooms->sending.total().bytes));
  }
  // Nothing would carry them now. What its stream still holds goes with its
  // connection, which the router closes: the room is free of the peer at once,
  // so that one cut-off makes room for what asked for it.
  dropQueued();
  leaveSendRoom();
  auto f = requestDisconnection();
  addTask(f);
  return f;
}

void PubSubPeer::dropQueued() {
  auto& q = *rpcmessagequeue;
  const auto frames = static_cast<int64_t>(q.heldPriority.size() + q.nonPriorityQueue->len());
  q.heldPriority.clear();
  while (!q.nonPriorityQueue->empty()) (void)q.nonPriorityQueue->popFirstNoWait();
  if (frames > 0 || q.queuedBytes > 0) chargeSend(-frames, -q.queuedBytes);
  q.queuedBytes = 0;
}

Future<void, Raises<>> PubSubPeer::requestDisconnection() {
  auto closed = closeSendConn(PubSubPeerEventKind::DisconnectionRequested);
  co_await awaitFinished(closed);
}

namespace {

// `sendMsg` through the custom connection, or by the slow path that waits for a
// send stream.
Future<void, Raises<>> sendOther(Rc<PubSubPeer> peer, Rc<LpFrame> frame, bool useCustomConn) {
  const auto& custom = peer->customConnCallbacks;
  if (!useCustomConn || !custom || !custom->customConnCreationCB) {
    RAVO_TRACE("sending encoded msg to peer via slow path", (p, shortLog(peer)));
    auto slow = peer->sendMsgSlow(std::move(frame));
    co_await awaitFinished(slow);
    co_return;
  }
  Rc<Connection> conn = custom->customConnCreationCB(peer->address, peer->peerId, peer->codec);
  if (!conn || conn->closed()) {
    RAVO_DEBUG("No send connection", (p, shortLog(peer)), (payload, shortLog(frame->payload())));
    co_return;
  }
  RAVO_TRACE("sending encoded msg to peer", (conntype, ConnectionType::ctCustom),
             (conn, shortLog(conn)), (encoded, shortLog(frame->payload())));
  auto written = conn->writeFrame(frame);
  if (written.completed()) co_return;
  auto rest = peer->sendMsgContinue(conn, written);
  co_await awaitFinished(rest);
}

}  // namespace

// A frame that the send stream takes at once costs no coroutine: a relay would
// otherwise pay for one with every frame to every peer.
Future<void, Raises<>> PubSubPeer::sendMsg(const Rc<LpFrame>& frame, bool useCustomConn) {
  auto f = startWrite(frame, useCustomConn);
  return f ? f : Future<void, Raises<>>::completedVoid();
}

Future<void, Raises<>> PubSubPeer::startWrite(const Rc<LpFrame>& frame, bool useCustomConn) {
  const bool custom =
      useCustomConn && customConnCallbacks && customConnCallbacks->customConnCreationCB;
  if (custom || !sendConn || sendConn->closed())
    return sendOther(Rc<PubSubPeer>(this), frame, useCustomConn);
  Rc<Connection> conn = sendConn;
  RAVO_TRACE("sending encoded msg to peer", (conntype, ConnectionType::ctSend),
             (conn, shortLog(conn)), (encoded, shortLog(frame->payload())));
  auto written = conn->writeFrame(frame);
  if (written.completed()) return {};
  return sendMsgContinue(std::move(conn), std::move(written));
}

Future<void, CancelOnly> PubSubPeer::sendMsgSlow(Rc<LpFrame> frame) {
  Rc<PubSubPeer> self(this);
  if (!sendConn) co_await join(connectedFut);
  Rc<Connection> conn = sendConn;
  if (!conn || conn->closed()) {
    RAVO_DEBUG("No send connection", (p, shortLog(this)), (payload, shortLog(frame->payload())));
    co_return;
  }
  RAVO_TRACE("sending encoded msg to peer", (conn, shortLog(conn)),
             (encoded, shortLog(frame->payload())));
  auto written = conn->writeFrame(frame);
  auto rest = sendMsgContinue(conn, written);
  co_await awaitFinished(rest);
}

Future<void, Raises<>> PubSubPeer::sendMsgContinue(Rc<Connection> conn,
                                                   Future<void, LPStreamErrors> msgFut) {
  co_await awaitFinished(msgFut);
  if (msgFut.completed()) {
    RAVO_TRACE("sent pubsub message to remote", (conn, shortLog(conn)));
    co_return;
  }
  RAVO_TRACE("Unexpected exception in sendMsgContinue", (conn, shortLog(conn)),
             (description, errorMsg(msgFut.error())));
  co_await conn->close();
}

void PubSubPeer::startSendNonPriorityTask() {
  RAVO_DEBUG("starting sendNonPriorityTask", (p, shortLog(this)));
  auto& q = *rpcmessagequeue;
  if (q.sendNonPriorityTask) return;
  q.sendNonPriorityTask = sendNonPriorityTask();
  addTask(q.sendNonPriorityTask);
}

void PubSubPeer::stopSendNonPriorityTask() {
  auto& q = *rpcmessagequeue;
  if (!q.sendNonPriorityTask) return;
  RAVO_DEBUG("stopping sendNonPriorityTask", (p, shortLog(this)));
  if (!q.sendNonPriorityTask.finished()) cancelSoon(baseOf(q.sendNonPriorityTask));
  q.sendNonPriorityTask = {};
  q.sendPriorityQueue.clear();
  dropQueued();
}

Future<void, Raises<>> PubSubPeer::sendNonPriorityTask() {
  Rc<PubSubPeer> self(this);
  Rc<RpcMessageQueue> q = rpcmessagequeue;
  Rc<AsyncQueue<QueuedMessage>> queue = q->nonPriorityQueue;
  for (;;) {
    QueuedMessage next = co_await queue->popFirst();
    const auto size = static_cast<int64_t>(next.frame->payloadSize());
    q->queuedBytes -= size;
    chargeSend(-1, -size);
    // Every frame written directly or held back goes first. With nothing
    // being written the stream has room for the held ones.
    for (;;) {
      clearSendPriorityQueue();
      if (!q->sendPriorityQueue.empty()) {
        auto newest = q->sendPriorityQueue.back();
        co_await join(newest);
      } else if (!q->heldPriority.empty() && roomOnStream()) {
        releaseHeld();
      } else {
        break;
      }
    }
    auto sent = writeCounted(next.frame, next.useCustomConn);
    if (sent) co_await awaitFinished(sent);
    // A request to stop that reached the write ended it, not this task,
    // which would otherwise wait for the next frame for ever, and a stop
    // that waits for it with it.
    if (!q->sendNonPriorityTask) co_return;
  }
}

void PubSubPeer::cancelTasks() {
  stopped_ = true;
  stopSendNonPriorityTask();
  tasks_.cancelAll();
  leaveRooms();
}

Future<void, Raises<>> PubSubPeer::stop() {
  Rc<PubSubPeer> self(this);
  stopped_ = true;
  stopSendNonPriorityTask();
  // Ending a task may start another (the end of the send stream is reported,
  // and the router may answer it); go on until none is left.
  while (tasks_.running() > 0) {
    auto ended = tasks_.cancelAndWaitAll();
    co_await awaitFinished(ended);
  }
  leaveRooms();
  if (!connectedFut.finished()) connectedFut.complete();
}

namespace {
const DeclareAtLoad declared{[] { disconnectsOverNonPriorityQueueLimit(); }};
}  // namespace

}  // namespace ravo
