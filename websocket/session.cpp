/*
 * Carries WebSocket messages over one byte stream: it splits outgoing messages into frames, joins
 * incoming ones and runs the closing handshake from either side. Data messages pass through
 * `queue_` and a single `sendLoop`, so their frames do not mix, while control frames have write
 * tasks of their own and may go between two fragments. Receiving rests on `recvImpl`, which keeps
 * a partly read frame in `frame` between calls, and on `readFrame`, which answers control frames
 * on the way; pings and closes are therefore handled only while something reads. Senders, readers
 * and closers coordinate through `readyState`, `reading` and `readerDone_`.
 */
#include "websocket/session.h"

#include <algorithm>
#include <cstring>

#include "dravent/asyncfutures.h"
#include "foundation/quillspire/log.h"
#include "websocket/frame.h"
#include "websocket/http/httpcommon.h"
#include "websocket/utf8.h"

namespace ravo {

RAVO_LOG_TOPICS("websock ws-session");

namespace {

// Bounds the sending of our answer to the peer's Close; `CloseHandshakeTimeout` bounds the whole
// exchange when our side starts it.
constexpr Duration CloseReplyTimeout = seconds(5);
constexpr Duration CloseHandshakeTimeout = seconds(10);
constexpr Duration CloseLinger = milliseconds(10);
// From this payload size on, a message of one frame is written from its own
// storage rather than copied into a frame image; below it the copy is cheaper
// than a second write.
constexpr size_t InPlaceMin = 65536;

[[noreturn]] void raiseClosed() {
  throw WSClosedError("WebSocket is closed!");
}

const char* truth(bool b) {
  return b ? "true" : "false";
}

// Clears `reading` however a receive ends, and tells a waiting `close`.
struct ReadingGuard {
  bool* flag;
  AsyncEvent* done;
  ~ReadingGuard() {
    *flag = false;
    // Fired after the flag is cleared, so that a closer woken by it finds `reading` false.
    done->fire();
  }
};

}  // namespace

WSSession::WSSession() : readerDone_(newAsyncEvent()) {}
WSSession::~WSSession() = default;

WSSessionRef newWSSession(Rc<AsyncStream> stream, bool masked, int64_t frameSize,
                          Rc<RandomSource> rng, std::vector<ExtRef> extensions) {
  // With a frame size of zero `writeMessage` would send empty frames without ever advancing.
  if (frameSize <= 0) raiseAssert("A WebSocket session needs a positive frame size");
  if (masked && !rng) raiseAssert("A masking WebSocket session needs a random source");
  auto s = makeRc<WSSession>();
  s->stream = std::move(stream);
  s->masked = masked;
  s->frameSize = frameSize;
  s->rng = std::move(rng);
  s->extensions = std::move(extensions);
  // The pointer names one session, so an extension object must not be shared: a second session
  // would redirect it.
  for (auto& e : s->extensions) e->session = s.get();
  s->readyState = ReadyState::Open;
  return s;
}

// The code goes first, high byte first: 1000 becomes 0x03 0xE8. For a code below 1000 no code is
// written and the body is the reason alone.
std::vector<uint8_t> prepareCloseBody(StatusCode code, std::string_view reason) {
  const size_t head = code.value >= 1000 ? 2 : 0;
  std::vector<uint8_t> body(head + reason.size());
  if (head) {
    body[0] = static_cast<uint8_t>(code.value >> 8);
    body[1] = static_cast<uint8_t>(code.value);
  }
  std::copy(reason.begin(), reason.end(), body.begin() + static_cast<ptrdiff_t>(head));
  return body;
}

// Cuts at a character boundary, so that the reason stays valid UTF-8. If the limit falls before
// the last byte of a three-byte character, the loop steps back over its two continuation bytes to
// the lead byte, and the whole character is dropped.
std::string cutCloseReason(std::string_view reason) {
  if (reason.size() <= MaxCloseReason) return std::string(reason);
  size_t n = MaxCloseReason;
  // Back off while the first byte left out continues a sequence.
  while (n > 0 && (static_cast<uint8_t>(reason[n]) & 0xC0) == 0x80) --n;
  return std::string(reason.substr(0, n));
}

// ---- sending ----

Future<void> WSSession::send(std::string_view text) {
  return send(std::vector<uint8_t>(text.begin(), text.end()), Opcode::Text);
}

// Hands the message to a task of the session and returns a future for its result. Cancelling that
// future does not stop a write under way, so a frame is not cut in the middle.
Future<void> WSSession::send(std::vector<uint8_t> data, Opcode opcode) {
  auto fut = Future<void>::init("ws.send");
  if (isControl(opcode)) {
    // Control frames bypass the queue; a Pong or a Close need not wait for a long message to
    // finish.
    writes_.add(writeTask(Rc<WSSession>(this), std::move(data), opcode, fut));
    return fut;
  }
  queue_.push_back(SendItem{std::move(data), opcode, fut});
  // One loop serves all data messages. The item is queued first, so a newly started loop finds it.
  if (!drain_ || drain_.finished()) drain_ = sendLoop(Rc<WSSession>(this));
  return fut;
}

Future<void, Raises<>> WSSession::writeTask(Rc<WSSession> self, std::vector<uint8_t> data,
                                            Opcode opcode, Future<void> result) {
  std::exception_ptr err;
  try {
    co_await self->nonCancellableSend(std::move(data), opcode);
  } catch (const CancelledError&) {
    // Only stopping the session cancels a write.
    err = std::make_exception_ptr(WSClosedError("WebSocket is closed!"));
  } catch (const CatchableError&) {
    err = std::current_exception();
  }
  // The sender may have cancelled its future meanwhile; a finished future must not be completed
  // again.
  if (result.finished()) co_return;
  if (err)
    result.fail(err);
  else
    result.complete();
}

Future<void, Raises<>> WSSession::sendLoop(Rc<WSSession> self) {
  while (!self->queue_.empty()) {
    // Moved out before the write, because `send` may append to the queue while the write waits.
    SendItem item = std::move(self->queue_.front());
    self->queue_.pop_front();
    if (item.fut.finished()) continue;  // cancelled while queued: never written
    std::exception_ptr err;
    bool stopped = false;
    try {
      co_await self->nonCancellableSend(std::move(item.data), item.opcode);
    } catch (const CancelledError&) {
      stopped = true;
      err = std::make_exception_ptr(WSClosedError("WebSocket is closed!"));
    } catch (const CatchableError&) {
      // A failed message fails its own sender only; the loop goes on with the next one.
      err = std::current_exception();
    }
    if (!item.fut.finished()) {
      if (err)
        item.fut.fail(err);
      else
        item.fut.complete();
    }
    // The session is being stopped; `stopTasks` fails whatever is still queued.
    if (stopped) break;
  }
}

// A Close still passes in the `Closing` state, since both closing paths set that state before they
// send theirs. A Ping or Pong is dropped there and its sender sees success.
Future<void> WSSession::nonCancellableSend(std::vector<uint8_t> data, Opcode opcode) {
  if (readyState == ReadyState::Closed) raiseClosed();
  if (readyState == ReadyState::Closing && opcode != Opcode::Close) {
    // Data would be lost: its sender must learn it was not sent.
    if (!isControl(opcode)) raiseClosed();
    RAVO_TRACE("Can only respond with Close opcode to a closing connection");
    co_return;
  }
  RAVO_TRACE("Sending data to remote", (opcode, opcode), (dataSize, data.size()),
             (masked, masked));
  MaskKey key{};
  if (masked) rng->generate(key.data(), key.size());
  if (isControl(opcode))
    co_await writeControl(std::move(data), opcode, key);
  else
    co_await writeMessage(std::move(data), opcode, key);
}

// With a frame size of 1000, a message of 2500 bytes goes out as 1000 bytes under its own opcode
// and then as `Cont` frames of 1000 and 500, the last with `fin`.
Future<void> WSSession::writeMessage(std::vector<uint8_t> data, Opcode opcode, MaskKey key) {
  if (isControl(opcode)) {
    RAVO_WARN("Attempting to send a data frame with an invalid opcode!", (opcode, opcode));
    throw WSInvalidOpcodeError("Attempting to send a data frame with an invalid opcode " +
                               enumName(opcode) + "!");
  }
  const auto limit = static_cast<size_t>(frameSize);
  size_t offset = 0;
  // Runs at least once, so that an empty message still sends one final frame.
  do {
    // Asked before every frame: a close can begin while the previous write waits, and no data may
    // follow the Close frame.
    if (readyState == ReadyState::Closing || readyState == ReadyState::Closed) raiseClosed();
    const size_t len = std::min(data.size() - offset, limit);
    auto f = makeRc<Frame>();
    f->fin = offset + len >= data.size();
    f->opcode = offset == 0 ? opcode : Opcode::Cont;
    f->mask = masked;
    f->maskKey = key;
    if (!extensions.empty()) {
      f->data.assign(data.begin() + static_cast<ptrdiff_t>(offset),
                     data.begin() + static_cast<ptrdiff_t>(offset + len));
      auto wire = co_await encode(f, extensions);
      co_await write(stream->writer, std::move(wire));
    } else if (len < InPlaceMin || len != data.size()) {
      // Straight from the message into the frame's wire image: one pass.
      co_await write(stream->writer, wireImage(*f, data.data() + offset, len));
    } else {
      // A large message of one frame goes out from its own storage, masked in
      // place, behind its header: no copy of its own and no allocation as
      // large. Both writes are queued before either is awaited, so nothing
      // gets between them.
      uint8_t h[MaxFrameHeader];
      const size_t k = frameHeader(*f, len, h);
      // The message belongs to this call and is sent once, so masking may overwrite it.
      if (masked) mask(data.data(), len, key, 0);
      auto headWritten = write(stream->writer, std::vector<uint8_t>(h, h + k));
      auto bodyWritten = write(stream->writer, std::move(data));
      // Waits for both writes to end before looking at either, so that a failed header write does
      // not leave the body write unattended; the two awaits below then raise the error.
      co_await allFutures(headWritten, bodyWritten);
      co_await headWritten;
      co_await bodyWritten;
      // This frame was the whole message, and `data` has been moved away, so the loop condition
      // must not look at it.
      co_return;
    }
    offset += len;
  } while (offset < data.size());
}

Future<void> WSSession::writeControl(std::vector<uint8_t> data, Opcode opcode, MaskKey key) {
  if (!isControl(opcode)) {
    RAVO_WARN("Attempting to send a control frame with an invalid opcode!", (opcode, opcode),
              (dataSize, data.size()), (masked, masked));
    throw WSInvalidOpcodeError("Attempting to send a control frame with an invalid opcode " +
                               enumName(opcode) + "!");
  }
  // Every peer must refuse a longer control frame.
  if (data.size() > MaxControlPayload)
    throw WSPayloadTooLarge("Control message payload is greater than 125 bytes!");
  auto f = makeRc<Frame>();
  f->fin = true;
  f->opcode = opcode;
  f->mask = masked;
  f->data = std::move(data);
  f->maskKey = key;
  const size_t size = f->data.size();
  // Control frames are encoded without the session's extensions, which apply to data only.
  auto wire = co_await encode(f, {});
  co_await write(stream->writer, std::move(wire));
  RAVO_TRACE("Wrote control frame", (opcode, opcode), (dataSize, size), (masked, masked));
}

// ---- receiving ----

Future<FrameRef> WSSession::readFrame(std::vector<ExtRef> exts) {
  // Yields the next data frame, or null once the session is closed. Only its header has been read,
  // unless an extension consumed the payload; the rest waits in the stream and must be read or
  // skipped before the next call.
  while (readyState != ReadyState::Closed && !peerClosed_) {
    // The codec's `decode`, spelt out: a coroutine fewer on every frame.
    FrameHeader h(masked);
    co_await readHeader(stream->reader, h);
    FrameRef f = headerFrame(h);
    // Extensions are undone from the last to the first, as layers come off.
    for (auto it = exts.rbegin(); it != exts.rend(); ++it) f = co_await (*it)->decode(f);
    // Checked after the extensions, because one of them may give a reserved bit its meaning.
    checkReserved(*f);
    RAVO_TRACE("Decoded new frame", (opcode, f->opcode), (len, f->length), (mask, f->mask),
               (fin, f->fin));
    if (isControl(f->opcode)) {
      co_await handleControl(f);
      // Control frames may arrive between the fragments of a message, so the search for the data
      // frame goes on.
      continue;
    }
    co_return f;
  }
  co_return FrameRef();
}

// After a failed read the place in the stream is no longer known, so the session cannot continue.
// The state changes first, so that senders are refused while the stream closes; no Close frame is
// sent.
Future<void> WSSession::failReception() {
  readyState = ReadyState::Closed;
  co_await closeWait(stream);
}

// Reads up to `size` bytes of one message and stops at its end. A message in frames of 6 and 4
// bytes read with size 8 gives 8 bytes, 6 and 2, and leaves `frame` set with 2 to go; the next
// call gives those 2 and clears `frame`.
Future<int64_t> WSSession::recvImpl(Dest dst, int64_t size) {
  int64_t consumed = 0;
  std::exception_ptr err;
  try {
    if (!frame) {
      frame = co_await readFrame(extensions);
      first = true;
    }
    while (consumed < size) {
      if (!frame) {
        RAVO_TRACE("Closed connection, breaking");
        break;
      }
      // One comparison catches both errors: a message that starts with a continuation, and a new
      // message that starts before the last one has ended.
      if (first == (frame->opcode == Opcode::Cont)) {
        RAVO_ERROR("Opcode mismatch!", (first, first), (opcode, frame->opcode));
        throw WSOpcodeMismatchError(std::string("Opcode mismatch: first: ") + truth(first) +
                                    ", opcode: " + enumName(frame->opcode));
      }
      // The first frame alone carries the type of the message; continuations must leave it as it
      // is.
      if (first) binary = frame->opcode == Opcode::Binary;
      const int64_t len = std::min(size - consumed, frame->remainder());
      if (len > 0) {
        Frame& f = *frame;
        if (!dst.seq) {
          co_await readFull(frame, stream->reader, dst.raw + consumed, len);
        } else if (consumed == 0 && f.offset == 0 && f.consumed == 0 && !f.mask &&
                   f.data.size() == f.length && static_cast<uint64_t>(len) == f.length) {
          // A frame an extension has already made whole (an inflated one) is
          // handed over as it is.
          *dst.seq = std::move(f.data);
          f.data.clear();
          // Marks the frame as read to its end, so that the test of the remainder below moves on
          // from it.
          f.consumed = f.length;
        } else {
          // `readAppend` adds at the end of the buffer, so its size must equal the bytes counted
          // so far.
          dst.seq->resize(static_cast<size_t>(consumed));
          co_await readAppend(frame, stream->reader, *dst.seq, len);
        }
        consumed += len;
      }
      if (frame->remainder() == 0) {
        first = false;
        if (frame->fin) {
          frame = nullptr;
          break;
        }
        // Fetched even when `size` has been reached: a `frame` still set on return tells `recvMsg`
        // that the message goes on.
        frame = co_await readFrame(extensions);
      }
    }
  } catch (const CatchableError&) {
    err = std::current_exception();
  }
  // The caller sees just the bytes received, also when the read failed.
  if (dst.seq) dst.seq->resize(static_cast<size_t>(consumed));
  if (err) {
    RAVO_TRACE("Exception reading frames", (exc, errorMsg(err)));
    co_await failReception();
    std::rethrow_exception(err);
  }
  co_return consumed;
}

void WSSession::claimReading() {
  // The session is closing and its own read takes what the peer still sends.
  if (closerReads_) raiseClosed();
  if (reading) raiseAssert("Only one concurrent read allowed");
  reading = true;
  // Makes a closer that waits for this reader sleep until the guard fires the event.
  readerDone_->clear();
}

Future<int64_t> WSSession::recv(uint8_t* dst, int64_t size) {
  claimReading();
  // Made after the claim has succeeded; a guard standing during a refused claim would clear the
  // flag of the reader already running.
  ReadingGuard guard{&reading, readerDone_.get()};
  co_return co_await recvImpl(Dest{dst, nullptr}, size);
}

Future<int64_t> WSSession::recv(std::vector<uint8_t>* dst, int64_t size) {
  claimReading();
  ReadingGuard guard{&reading, readerDone_.get()};
  co_return co_await recvImpl(Dest{nullptr, dst}, size);
}

// The whole receive in one coroutine: each coroutine level a message passes
// through costs a turn of the loop.
Future<std::vector<uint8_t>> WSSession::recvMsg(int64_t size) {
  claimReading();
  ReadingGuard guard{&reading, readerDone_.get()};
  std::vector<uint8_t> result;
  std::exception_ptr err;
  try {
    while (readyState != ReadyState::Closed) {
      std::vector<uint8_t> chunk;
      const int64_t n = co_await recvImpl(Dest{nullptr, &chunk}, std::min(size, frameSize));
      // Counts over all chunks. With size 10 and frame size 8, a message of 12 bytes arrives as 8,
      // which fits, and then 4, which makes 12 and fails.
      if (static_cast<int64_t>(result.size() + chunk.size()) > size)
        throw WSMaxMessageSizeError("Max message size exceeded");
      RAVO_TRACE("Read message", (size, n));
      // A message of one frame, the usual case, is not copied again.
      if (result.empty())
        result = std::move(chunk);
      else
        result.insert(result.end(), chunk.begin(), chunk.end());
      // No frame left over means that the message has ended or the connection has closed; the next
      // check tells which.
      if (!frame) break;
    }
    // A close in the middle of a message raises an error, so the caller does not take a part for
    // the whole.
    if (readyState == ReadyState::Closed || peerClosed_) raiseClosed();
    // Text is validated once it is complete, because a character may be split between two frames.
    if (!binary && !validateUTF8(result.data(), result.size()))
      throw WSInvalidUTF8("Invalid UTF8 sequence detected");
  } catch (const CatchableError&) {
    err = std::current_exception();
  }
  if (err) {
    RAVO_TRACE("Exception reading message", (exc, errorMsg(err)));
    // Also ends the session for errors found after reading, such as a message that is too large or
    // invalid text.
    co_await failReception();
    std::rethrow_exception(err);
  }
  co_return result;
}

// ---- control frames and closing ----

Future<void> WSSession::handleControl(FrameRef f) {
  RAVO_TRACE("Handling control frame", (fin, f->fin), (masked, f->mask), (opcode, f->opcode),
             (readyState, readyState), (len, f->length));
  // Length and `fin` are checked before any payload is read, so that a bad frame causes no large
  // allocation.
  if (!f->fin) throw WSFragmentedControlFrameError("Control frame cannot be fragmented!");
  if (f->length > MaxControlPayload)
    throw WSPayloadTooLarge("Control message payload is greater than 125 bytes!");
  std::vector<uint8_t> payload(static_cast<size_t>(f->length));
  if (!payload.empty()) {
    // The whole payload is taken before anything acts on the frame, which leaves the stream at the
    // next frame header.
    co_await readExactly(stream->reader, payload.data(), static_cast<int64_t>(payload.size()));
    if (f->mask) mask(payload.data(), payload.size(), f->maskKey, 0);
  }
  switch (f->opcode) {
    case Opcode::Ping:
      if (onPing) {
        // An error in the application's callback is logged and dropped; it must not end the
        // receive in which it happens to run.
        try {
          onPing(payload);
        } catch (const CatchableError& e) {
          RAVO_TRACE("Exception in Ping callback, this is most likely a bug", (exc, e.msg()));
        }
      }
      // Answers with the same bytes. The reader waits for the write, so it takes no further frame
      // until the Pong is out or was dropped because the session is closing.
      co_await send(std::move(payload), Opcode::Pong);
      break;
    case Opcode::Pong:
      if (onPong) {
        try {
          onPong(payload);
        } catch (const CatchableError& e) {
          RAVO_TRACE("Exception in Pong callback, this is most likely a bug", (exc, e.msg()));
        }
      }
      break;
    case Opcode::Close:
      co_await handleClose(f, std::move(payload));
      break;
    default:
      throw WSInvalidOpcodeError("Invalid control opcode!");
  }
}

Future<void> WSSession::handleClose(FrameRef f, std::vector<uint8_t> payload) {
  RAVO_TRACE("Handling close", (fin, f->fin), (masked, f->mask), (opcode, f->opcode),
             (readyState, readyState));
  if (readyState != ReadyState::Open && readyState != ReadyState::Closing) {
    RAVO_TRACE("Connection isn't open, aborting close sequence!");
    co_return;
  }
  // Passed to `onClose` when the peer's frame has an empty body.
  StatusCode code = 1005;
  std::string reason;
  if (payload.size() == 1) {
    // A body holds a two-byte code or nothing at all, so a single byte is half a code.
    throw WSPayloadLengthError("Invalid close frame with payload length 1!");
  } else if (payload.size() >= 2) {
    // The high byte comes first: 0x03 0xE8 gives 1000.
    code = StatusCode(static_cast<uint16_t>((payload[0] << 8) | payload[1]));
    reason.assign(payload.begin() + 2, payload.end());
    if (code.value > 4999) throw WSInvalidCloseCodeError("Status code out of range!");
    if (StatusNotUsed.contains(code) || StatusReservedProtocol.contains(code) ||
        StatusRange{1004, 1006}.contains(code))
      throw WSInvalidCloseCodeError("Can't use reserved status code: " + toString(code));
    if (!binary && !validateUTF8(payload.data() + 2, payload.size() - 2))
      throw WSInvalidUTF8("Invalid UTF8 sequence detected in close reason");
  }
  RAVO_TRACE("Handling close message", (code, code.value), (reason, reason));

  // Sent when there is no `onClose`; otherwise the callback's return value decides.
  std::pair<StatusCode, std::string> reply{1000, ""};
  if (onClose) {
    try {
      reply = onClose(code, reason);
    } catch (const CatchableError& e) {
      RAVO_TRACE("Exception in Close callback, this is most likely a bug", (exc, e.msg()));
      reply = {code, reason};
    }
  }
  // In the `Closing` state our own Close has gone out or is on its way, so the peer's frame
  // completes the handshake and needs no answer.
  if (readyState != ReadyState::Closing) {
    // Set before sending: data senders are refused from here on, while `nonCancellableSend` still
    // lets the Close through.
    readyState = ReadyState::Closing;
    RAVO_TRACE("Sending close", (code, reply.first.value), (reason, reply.second));
    try {
      co_await wait(send(prepareCloseBody(reply.first, cutCloseReason(reply.second)), Opcode::Close),
                    CloseReplyTimeout);
    } catch (const CancelledError&) {
      throw;
    } catch (const CatchableError& e) {
      // A reply that fails or takes longer than five seconds does not hold up the closing of the
      // stream.
      RAVO_TRACE("Failed to send Close opcode", (err, e.msg()));
    }
    readyState = ReadyState::Closed;
  }
  co_await sleepAsync(CloseLinger);
  co_await closeWait(stream);
  // When `close` began the handshake, `readyState` is still `Closing` here; this flag is what ends
  // the loops in `readFrame` and `gentleCloser`.
  peerClosed_ = true;
  // Wakes a closer that waits for the running receive, without waiting for that receive to return.
  readerDone_->fire();
}

// Reads the rest of a frame in pieces of up to 4096 bytes and drops it, so the next read starts at
// a header. A stream that ends early raises `WSClosedError`.
Future<void> WSSession::skipPayload(FrameRef f) {
  uint8_t scratch[4096];
  while (f->remainder() > 0) {
    const int64_t n = co_await read(
        f, stream->reader, scratch, std::min<int64_t>(f->remainder(), sizeof scratch));
    if (n <= 0) raiseClosed();
  }
}

// Sends our Close, then waits for the peer's. It reads itself only when no receive is running;
// `close` bounds the time it may take.
Future<void> WSSession::gentleCloser(std::vector<uint8_t> payload) {
  co_await send(std::move(payload), Opcode::Close);
  if (reading) {
    // The running receive takes the peer's answer; two readers would split
    // frames between them.
    while (reading && !peerClosed_ && readyState != ReadyState::Closed)
      co_await readerDone_->wait();
    co_return;
  }
  claimReading();
  ReadingGuard guard{&reading, readerDone_.get()};
  // Set after `claimReading`, which would refuse this very call if the flag were already up.
  closerReads_ = true;
  struct CloserDone {
    bool* flag;
    ~CloserDone() { *flag = false; }
  } closerDone{&closerReads_};
  try {
    while (readyState != ReadyState::Closed && !peerClosed_) {
      // An earlier receive may have left a frame half read. The same step drops data frames that
      // arrive before the peer's Close.
      if (frame) {
        co_await skipPayload(frame);
        frame = nullptr;
      }
      frame = co_await readFrame({});
    }
  } catch (const CancelledError&) {
    throw;
  } catch (const CatchableError&) {
    // The usual end once the stream is closed.
  }
  // Leaves no partly read frame behind, however the loop ended.
  frame = nullptr;
}

Future<void, Raises<>> WSSession::stopTasks() {
  // The loop stops before the queue is emptied, so that the two do not both take items from it.
  if (drain_ && !drain_.finished()) co_await cancelAndWait(drain_);
  co_await writes_.cancelAndWaitAll();
  while (!queue_.empty()) {
    SendItem item = std::move(queue_.front());
    queue_.pop_front();
    // Every sender still waiting gets an error; otherwise its future would stay open for ever.
    if (!item.fut.finished()) item.fut.fail(WSClosedError("WebSocket is closed!"));
  }
}

Future<void> WSSession::close(StatusCode code, std::string reason) {
  Rc<WSSession> keep(this);
  // Another close is under way; this call returns at once and does not wait for it.
  if (readyState == ReadyState::Closing) co_return;
  if (readyState != ReadyState::Open) {
    // The peer or a failed read has closed the session already, but queued sends may remain and
    // have to be failed.
    co_await stopTasks();
    co_return;
  }
  // Set before the first wait, so that a second `close` or a data send made meanwhile sees it.
  readyState = ReadyState::Closing;
  std::exception_ptr cancelled;
  try {
    co_await wait(gentleCloser(prepareCloseBody(code, cutCloseReason(reason))),
                  CloseHandshakeTimeout);
  } catch (const CancelledError& e) {
    RAVO_TRACE("Cancellation when closing!", (exc, e.msg()));
    // Kept until the end: a cancelled `close` still closes the stream and stops the tasks before
    // it passes the cancellation on.
    cancelled = std::current_exception();
  } catch (const CatchableError& e) {
    RAVO_TRACE("Exception closing", (exc, e.msg()));
  }
  co_await noCancel(closeWait(stream));
  readyState = ReadyState::Closed;
  // Follows the closing of the stream, so that a write stuck on a silent peer has already lost
  // what it waits for.
  co_await stopTasks();
  if (cancelled) std::rethrow_exception(cancelled);
}

Future<void, Raises<>> WSSession::abort() {
  Rc<WSSession> keep(this);
  // Goes straight to `Closed` without a Close frame, so new sends and receives are refused while
  // the stream is still closing.
  readyState = ReadyState::Closed;
  // The stream first: a write or a read waiting on the peer then fails at
  // once, and the tasks stop without waiting for it.
  co_await noCancel(closeWait(stream));
  co_await stopTasks();
}

}  // namespace ravo
