/*
 * Builds message-level reading, writing and closing on a few primitive operations that subclasses
 * supply. Exact reads check for the end of the stream, then loop over `readOnce`; lines, varints
 * and length-prefixed payloads are in turn built on exact reads. On the sending side, parts and
 * prefixed messages are joined into one buffer and passed to `write`. A stream's life runs from
 * `initStream`, which makes the close event and counts the stream, to the base `closeImpl`, which
 * undoes the count and fires that event, so `initStream` must come before `join` or `close`.
 */
#include "libp2p/stream/lpstream.h"

#include <algorithm>
#include <atomic>
#include <ctime>
#include <limits>

#include "dravent/readexactly.h"
#include "foundation/quillspire/log.h"
#include "libp2p/varint.h"

namespace ravo {

RAVO_LOG_TOPICS("libp2p lpstream");

namespace {

// The first allocation of a payload whose length a peer announced; the buffer
// grows, doubling, only as bytes arrive.
constexpr uint64_t kInitialPayloadChunk = 64 * 1024;
// The most one default `readInto` asks of `readOnce`.
constexpr int64_t kReadIntoChunk = 16 * 1024;

}  // namespace

// Set while the library loads, before any thread can ask for an id: a
// function-local static would be set by the first of several node threads.
const uint32_t kOidStartTime = static_cast<uint32_t>(std::time(nullptr));

Oid genOid() {
  static std::atomic<uint64_t> counter{0};
  // Relaxed ordering is enough because only the uniqueness of the number matters, not its order
  // against other memory. The first id gets counter 1.
  uint64_t n = counter.fetch_add(1, std::memory_order_relaxed) + 1;
  Oid oid;
  for (int i = 0; i < 4; ++i) oid.bytes[i] = static_cast<uint8_t>(kOidStartTime >> (24 - 8 * i));
  // Most significant byte first, so the hexadecimal text of ids with the same start time sorts in
  // creation order. Counter 258 ends in the bytes 01 02.
  for (int i = 0; i < 8; ++i) oid.bytes[4 + i] = static_cast<uint8_t>(n >> (56 - 8 * i));
  return oid;
}

std::string toString(const Oid& oid) {
  return toHex(oid.bytes);
}

Gauge& openStreamsGauge() {
  static std::shared_ptr<Gauge> gauge =
      newGauge("libp2p_open_streams", "open stream instances", {"type", "dir"});
  return *gauge;
}

std::string shortLog(const LPStream* s) {
  if (s == nullptr) return "LPStream(nil)";
  return toString(s->oid);
}

void LPStream::initStream() {
  if (objName.empty()) objName = "LPStream";
  closeEvent = newAsyncEvent();
  oid = genOid();
  // `closeImpl` must decrement the label set that is incremented here, so later changes to
  // `objName` or `dir` must not reach these copies.
  trackedName_ = objName;
  trackedDir_ = dir;
  incGauge(openStreamsGauge(), {trackedName_, toString(trackedDir_)}, 1);
  trackCounter(trackedName_);
  RAVO_TRACE("Stream created", (s, shortLog(this)), (objName, objName), (dir, dir));
}

Future<void, CancelOnly> LPStream::join() const {
  return closeEvent->wait();
}

Future<int64_t, LPStreamErrors> LPStream::readOnce(uint8_t*, int64_t) {
  raiseAssert("[LPStream.readOnce] abstract method not implemented!");
}

Future<void, LPStreamErrors> LPStream::write(Bytes) {
  raiseAssert("[LPStream.write] abstract method not implemented!");
}

Future<int64_t, LPStreamErrors> LPStream::readInto(ZeroQueue& dest, int64_t nbytes) {
  Rc<LPStream> self(this);
  RAVO_ASSERT(nbytes > 0, "nbytes must be positive integer");
  Bytes buf(static_cast<size_t>(std::min<int64_t>(nbytes, kReadIntoChunk)));
  int64_t n = co_await readOnce(buf.data(), static_cast<int64_t>(buf.size()));
  // The buffer was sized for the request, so it is cut to what arrived before `dest` gets it. If
  // `readOnce` fails, `dest` is left untouched; if it returns 0, an empty vector is pushed.
  buf.resize(static_cast<size_t>(n));
  dest.push(std::move(buf));
  co_return n;
}

Future<void, LPStreamErrors> LPStream::readVia(int64_t nbytes, uint8_t* scratch, ByteSink sink) {
  Rc<LPStream> self(this);
  if (scratch) {
    co_await readExactly(scratch, nbytes);
    if (nbytes > 0) sink(ByteView(scratch, static_cast<size_t>(nbytes)));
    co_return;
  }
  Bytes buf(static_cast<size_t>(std::min(nbytes, kReadIntoChunk)));
  for (int64_t left = nbytes; left > 0;) {
    int64_t k = std::min(left, static_cast<int64_t>(buf.size()));
    co_await readExactly(buf.data(), k);
    sink(ByteView(buf).first(static_cast<size_t>(k)));
    left -= k;
  }
}

// This is a plain function, not a coroutine: the parts are copied before it returns, so callers
// may pass views of their own locals, as `writeFrame` does.
Future<void, LPStreamErrors> LPStream::writeParts(std::span<const ByteView> parts) {
  size_t total = 0;
  for (ByteView p : parts) total += p.size();
  Bytes msg;
  msg.reserve(total);
  for (ByteView p : parts) msg.insert(msg.end(), p.begin(), p.end());
  return write(std::move(msg));
}

Future<void, LPStreamErrors> LPStream::readExactly(uint8_t* pbytes, int64_t nbytes) {
  return readExactlyFrom(pbytes, nbytes, false);
}

namespace {

// A stream found at its end before a read: the class fails with its own reason
// (reset, remote close, ...) if it has one.
Future<void, LPStreamErrors> readAtEnd(Rc<LPStream> s, bool partway) {
  if (partway) throw LPStreamIncompleteError();
  uint8_t scratch = 0;
  // Normally this throws the specific reason. If it returns instead, the general end-of-stream
  // error below is raised, so this function never completes successfully.
  co_await s->readOnce(&scratch, 1);
  throw LPStreamEOFError();
}

// A stream as `readExactlyWith` reads it.
struct StreamBytes {
  Rc<LPStream> s;
  bool partway;

  Future<int64_t, LPStreamErrors> readOnce(uint8_t* dst, int64_t n) const {
    return s->readOnce(dst, n);
  }
  bool atEnd() const { return s->atEof(); }
  // `readExactlyWith` is given this object as its source, and the error for a stream that ends
  // early is chosen here.
  Future<void, LPStreamErrors> ended(uint8_t* dst, int64_t nbytes, int64_t got) const {
    return endedAfter(s, partway, dst, nbytes, got);
  }

  static Future<void, LPStreamErrors> endedAfter(Rc<LPStream> s, bool partway, uint8_t* dst,
                                                 int64_t nbytes, int64_t got) {
    // Nothing has been stored and no earlier part of the message was read, so this is an end
    // between messages. Reusing `dst` for one more read overwrites nothing.
    if (got == 0 && !partway) {
      RAVO_TRACE("couldn't read all bytes, stream EOF", (s, shortLog(s)), (nbytes, nbytes),
                 (read, got), (objName, s->objName));
      co_await s->readOnce(dst, nbytes);
      RAVO_WARN("Read twice while at EOF", (s, shortLog(s)), (nbytes, nbytes),
                (objName, s->objName));
      throw LPStreamEOFError();
    }
    RAVO_TRACE("couldn't read all bytes, incomplete data", (s, shortLog(s)), (nbytes, nbytes),
               (read, got), (objName, s->objName));
    throw LPStreamIncompleteError();
  }
};

}  // namespace

Future<void, LPStreamErrors> LPStream::readExactlyFrom(uint8_t* pbytes, int64_t nbytes,
                                                       bool partway) {
  Rc<LPStream> self(this);
  // The end is tested before the zero-length case; in the other order a read of 0 bytes would
  // succeed on a finished stream.
  if (atEof()) return readAtEnd(std::move(self), partway);
  if (nbytes == 0) return Future<void, LPStreamErrors>::completedVoid();
  return readExactlyLoop(pbytes, nbytes, partway);
}

Future<void, LPStreamErrors> LPStream::readExactlyLoop(uint8_t* pbytes, int64_t nbytes,
                                                       bool partway) {
  return readExactlyWith(StreamBytes{Rc<LPStream>(this), partway}, pbytes, nbytes);
}

Future<void, LPStreamErrors> LPStream::readEnded(Rc<LPStream> s, bool partway, uint8_t* pbytes,
                                                 int64_t nbytes, int64_t got) {
  return StreamBytes::endedAfter(std::move(s), partway, pbytes, nbytes, got);
}

Future<std::string, LPStreamErrors> LPStream::readLine(int64_t limit, std::string sep) {
  RAVO_ASSERT(!sep.empty(), "readLine with an empty separator");
  Rc<LPStream> self(this);
  std::string line;
  // The longest tail of what was read that can still begin the separator.
  std::string pending;
  uint8_t ch = 0;
  for (;;) {
    // `pending` counts towards the limit because its bytes are already consumed. With limit 5 and
    // input "abcd\r\n", `line` is "abcd" and `pending` is "\r" after five bytes, so "abcd\r" is
    // returned and "\n" stays unread.
    if (limit > 0 && static_cast<int64_t>(line.size() + pending.size()) >= limit) {
      line += pending;
      co_return line;
    }
    co_await readExactly(&ch, 1);
    pending.push_back(static_cast<char>(ch));
    // Finds the fewest leading bytes to give up so that the rest is again a prefix of `sep`. With
    // "\r\n" and pending "\r\r", `keep` becomes 1: one "\r" joins the line and the other may still
    // start the separator. The search ends at the latest with an empty rest, which is a prefix of
    // everything.
    size_t keep = 0;
    while (!std::string_view(sep).starts_with(std::string_view(pending).substr(keep))) ++keep;
    line.append(pending, 0, keep);
    pending.erase(0, keep);
    if (pending.size() == sep.size()) co_return line;
  }
}

Future<uint64_t, LPStreamErrors> LPStream::readVarint() {
  Rc<LPStream> self(this);
  uint8_t buf[10] = {};
  for (int i = 0; i < 10; ++i) {
    // One byte at a time, so nothing after the varint is taken from the stream. For 300, encoded
    // AC 02, the first byte decodes as incomplete and the second yields the value.
    co_await readExactly(&buf[i], 1);
    int len = 0;
    uint64_t value = 0;
    auto r = getUVarint(VarintKind::PB, ByteView(buf, static_cast<size_t>(i) + 1), len, value);
    if (r.isOk()) co_return value;
    if (r.error() != VarintError::Incomplete) throw InvalidVarintError();
  }
  throw InvalidVarintError();
}

namespace {

// `length` when it is within `maxSize` (2^63 - 1 when negative).
uint64_t checkedLpLength(uint64_t length, int64_t maxSize) {
  // Even without a caller's limit the length stays within the signed 64-bit range, which the cast
  // to `int64_t` in `readLpPayload` relies on. A `maxSize` of 0 admits only empty messages.
  uint64_t limit =
      maxSize >= 0 ? static_cast<uint64_t>(maxSize) : std::numeric_limits<int64_t>::max();
  if (length > limit) throw MaxSizeError();
  return length;
}

}  // namespace

Future<Bytes, LPStreamErrors> LPStream::readLp(int64_t maxSize) {
  Rc<LPStream> self(this);
  // Not through `readLpLength`: one coroutine less on every message.
  uint64_t length = checkedLpLength(co_await readVarint(), maxSize);
  co_return co_await readLpPayload(length);
}

Future<uint64_t, LPStreamErrors> LPStream::readLpLength(int64_t maxSize) {
  Rc<LPStream> self(this);
  co_return checkedLpLength(co_await readVarint(), maxSize);
}

Future<Bytes, LPStreamErrors> LPStream::readLpPayload(uint64_t length) {
  Rc<LPStream> self(this);
  Bytes res;
  if (length == 0) co_return res;
  // Each round reads as much as the buffer already holds, so memory follows
  // the bytes received, not the length announced.
  uint64_t got = 0;
  while (got < length) {
    // The first round is at most 64 KiB, and later ones at most double the buffer. A 200 KiB
    // payload is read as 64, 64 and 72 KiB.
    uint64_t chunk = std::min(length - got, std::max(got, kInitialPayloadChunk));
    res.resize(static_cast<size_t>(got + chunk));
    // The pointer is taken anew each round because `resize` may move the buffer. Passing `got > 0`
    // makes an end between two rounds count as an incomplete read, not as a clean end of stream.
    co_await readExactlyFrom(res.data() + got, static_cast<int64_t>(chunk), got > 0);
    got += chunk;
  }
  co_return res;
}

Future<void, LPStreamErrors> LPStream::writeLp(Bytes msg) {
  auto prefix = Leb128<uint64_t>::toBytes(msg.size());
  Bytes framed;
  framed.reserve(prefix.len + msg.size());
  framed.insert(framed.end(), prefix.data.begin(), prefix.data.begin() + prefix.len);
  framed.insert(framed.end(), msg.begin(), msg.end());
  return write(std::move(framed));
}

Future<void, LPStreamErrors> LPStream::writeLp(std::string_view msg) {
  // Goes through the virtual overload, so a subclass that replaces the binary form also handles
  // text.
  return writeLp(Bytes(msg.begin(), msg.end()));
}

Future<void, LPStreamErrors> LPStream::writeFrame(const Rc<LpFrame>& frame) {
  const ByteView wire = frame->wire();
  return writeParts(std::span<const ByteView>(&wire, 1));
}

Rc<LpFrame> LpFrame::withPayloadSize(size_t size) {
  auto prefix = Leb128<uint64_t>::toBytes(size);
  auto f = makeRc<LpFrame>();
  f->prefixLen_ = prefix.len;
  // The prefix has variable length, so it is encoded first and the payload starts right after it.
  // A size of 300 takes a two-byte prefix and a 302-byte buffer.
  f->bytes_.resize(prefix.len + size);
  std::copy_n(prefix.data.begin(), prefix.len, f->bytes_.begin());
  return f;
}

Rc<LpFrame> LpFrame::of(ByteView payload) {
  auto f = withPayloadSize(payload.size());
  std::copy(payload.begin(), payload.end(), f->payloadRoom().begin());
  return f;
}

Future<void, Raises<>> LPStream::closeImpl() {
  RAVO_TRACE("Closing stream", (s, shortLog(this)), (objName, objName), (dir, dir));
  incGauge(openStreamsGauge(), {trackedName_, toString(trackedDir_)}, -1);
  untrackCounter(trackedName_);
  // Fired after the gauge and the counter are settled, so whoever wakes from `join` finds this
  // stream no longer counted.
  closeEvent->fire();
  RAVO_TRACE("Closed stream", (s, shortLog(this)), (objName, objName), (dir, dir));
  return Future<void, Raises<>>::completedVoid();
}

Future<void, Raises<>> LPStream::close() {
  if (isClosed) {
    RAVO_TRACE("Already closed", (s, shortLog(this)));
    return Future<void, Raises<>>::completedVoid();
  }
  // Set before `closeImpl` starts, so a second `close` made meanwhile cannot run it again. That
  // second call completes at once, possibly before the first has finished; `join` is what waits
  // for the actual end.
  isClosed = true;
  return noCancel(closeImpl());
}

Future<void, Raises<>> LPStream::closeWithEOF() {
  Rc<LPStream> self(this);
  RAVO_TRACE("Closing with EOF", (s, shortLog(this)));
  if (closedWithEOF) {
    RAVO_TRACE("Already closed", (s, shortLog(this)));
    co_return;
  }
  // Set before the first suspension, so an overlapping call returns above and does not start a
  // second read.
  closedWithEOF = true;
  co_await close();
  if (atEof()) co_return;
  uint8_t scratch[8] = {};
  auto read = readOnce(scratch, 8);
  // Waits for the read to finish whatever its outcome, which is sorted out below. `scratch` lives
  // in this coroutine's frame and must outlast the read.
  co_await awaitFinished(read);
  if (read.completed()) {
    if (read.value() != 0)
      RAVO_DEBUG("Unexpected bytes while waiting for EOF", (s, shortLog(this)));
    co_return;
  }
  if (read.cancelled()) co_return;
  // The error is rethrown to tell its type. The end-of-stream handler has to come first, since
  // that class derives from `LPStreamError`. Both handlers only log, because this function's
  // future may not fail.
  try {
    std::rethrow_exception(read.error());
  } catch (const LPStreamEOFError& e) {
    RAVO_TRACE("Expected EOF came", (s, shortLog(this)), (description, e.msg()));
  } catch (const LPStreamError& e) {
    RAVO_DEBUG("Unexpected error while waiting for EOF", (s, shortLog(this)),
               (description, e.msg()));
  }
}

namespace {
// Creates the gauge at load time, so its registration does not wait for the first stream.
const DeclareAtLoad declared{[] { openStreamsGauge(); }};
}  // namespace

}  // namespace ravo
