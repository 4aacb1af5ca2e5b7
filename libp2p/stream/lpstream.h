// `LPStream`: the asynchronous byte stream through which every protocol of the
// node reads and writes. Raw sockets, secured connections, multiplexed streams
// and in-process pairs all derive from it (through `Connection`). A concrete
// class supplies three operations: `readOnce` (what is there, at least one
// byte), `write` (a whole byte vector) and `closeImpl` (release its resources,
// then run its parent's `closeImpl`, so that every chain ends in this class's
// one). Everything protocols use is built on them here, once: exact reads,
// lines, varints, length-prefixed messages, closing and waiting for the end.
// Four more have default forms on them that a class replaces to spare copies
// on a hot path: `readInto` and `readVia` (received bytes handed over, or used
// where they lie), `writeParts` (one write gathered from several buffers) and
// `writeFrame` (one length-prefixed message shared by many streams).
//
// Length-prefixed message: the payload length as a minimal unsigned LEB128
// varint, then the payload. `readLp` checks the length against the caller's
// limit before reading any payload byte and never allocates more than the bytes
// that have actually arrived, so an announced length costs nothing by itself.
//
// Streams are reference-counted and live on the heap only (`makeRc`); a
// concrete class's factory sets the fields and then calls `initStream` once.
// Every member coroutine holds a reference to its stream while it runs, so a
// stream is never freed under a pending operation. The read operations issue
// several `readOnce` calls in sequence: one reader at a time per stream.
//
// Belongs to the loop of the thread that made it; nothing here locks.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "dravent/asyncfutures.h"
#include "dravent/asyncsync.h"
#include "dravent/futures.h"
#include "foundation/bytes.h"
#include "foundation/enums.h"
#include "foundation/metrics.h"
#include "foundation/rc.h"
#include "libp2p/errors.h"
#include "libp2p/utils/zeroqueue.h"

namespace ravo {

// Which side opened a stream or dialled a connection.
enum class Direction : uint8_t { In = 0, Out = 1 };
RAVO_ENUM_NAMES(Direction, In, Out)

// ---- errors ----

RAVO_ERROR_CLASS(LPStreamError, LPError);

// A stream error with a fixed default text; the inherited constructors let a
// layer above give its own text and cause.
#define RAVO_LPSTREAM_ERROR_(Name, Base, text)                   \
  class Name : public Base {                                     \
   public:                                                       \
    Name() : Base(text) {}                                       \
    using Base::Base;                                            \
    const char* name() const noexcept override { return #Name; } \
  }

// The stream has ended; its subclasses say why. Catching it catches all of them,
// but not an incomplete read.
RAVO_LPSTREAM_ERROR_(LPStreamEOFError, LPStreamError, "Stream EOF!");
RAVO_LPSTREAM_ERROR_(LPStreamClosedError, LPStreamEOFError, "Stream Closed!");
RAVO_LPSTREAM_ERROR_(LPStreamResetError, LPStreamEOFError, "Stream Reset!");
RAVO_LPSTREAM_ERROR_(LPStreamRemoteClosedError, LPStreamEOFError, "Stream Remotely Closed!");
RAVO_LPSTREAM_ERROR_(LPStreamConnDownError, LPStreamEOFError,
                     "Stream Underlying Connection Closed!");
// The stream ended part-way through a read.
RAVO_LPSTREAM_ERROR_(LPStreamIncompleteError, LPStreamError, "Incomplete data received");
RAVO_LPSTREAM_ERROR_(LPStreamLimitError, LPStreamError, "Buffer limit reached");
RAVO_LPSTREAM_ERROR_(InvalidVarintError, LPStreamError, "Cannot parse varint");
RAVO_LPSTREAM_ERROR_(MaxSizeError, LPStreamError, "Message exceeds maximum length");

// What a stream operation may fail with.
using LPStreamErrors = Raises<CancelledError, LPStreamError>;

// ---- identity and metrics ----

// Names a stream object in log records; unique within the process.
struct Oid {
  std::array<uint8_t, 12> bytes{};
  friend bool operator==(const Oid&, const Oid&) = default;
};
// A new identifier: the process's start time in seconds, then a counter.
Oid genOid();
// 24 lowercase hexadecimal digits.
std::string toString(const Oid& oid);

// `libp2p_open_streams` {type, dir}: streams initialised and not yet closed.
Gauge& openStreamsGauge();

// ---- a frame for many streams ----

// One length-prefixed message encoded once and written to many streams, as a
// broadcast does: the varint length and the payload in one buffer. It is not
// changed once it has been written to a stream, so a stream that has to keep
// the bytes until it can send them keeps a reference to the frame instead of a
// copy of them.
class LpFrame : public RcObject {
 public:
  // A frame for a payload of `size` bytes, which the maker writes through
  // `payloadRoom` before the frame is first written.
  static Rc<LpFrame> withPayloadSize(size_t size);
  // A frame holding a copy of `payload`.
  static Rc<LpFrame> of(ByteView payload);

  // What a stream sends: the length, then the payload.
  ByteView wire() const { return bytes_; }
  ByteView payload() const { return ByteView(bytes_).subspan(prefixLen_); }
  std::span<uint8_t> payloadRoom() { return std::span<uint8_t>(bytes_).subspan(prefixLen_); }
  size_t payloadSize() const { return bytes_.size() - prefixLen_; }

 private:
  Bytes bytes_;
  size_t prefixLen_ = 0;
};

// ---- the stream ----

class LPStream : public RcObject {
 public:
  // Fired once, by the base `closeImpl`; `join` waits on it.
  Rc<AsyncEvent> closeEvent;
  // Set by `close` before `closeImpl` runs; what `closed` answers by default.
  bool isClosed = false;
  // What `atEof` answers by default.
  bool isEof = false;
  // The class's name in log records, the gauge's "type" label and the tracker
  // counter; set by the concrete class before `initStream`.
  std::string objName;
  Oid oid;
  Direction dir = Direction::In;
  // Set by the first `closeWithEOF`.
  bool closedWithEOF = false;
  // The remote side has closed its sending half (set by multiplexer channels).
  bool isClosedRemotely = false;

  // Names the stream, counts it as open; called once, after the fields are set.
  virtual void initStream();
  // Completes once the stream has been closed.
  Future<void, CancelOnly> join() const;
  virtual bool closed() const { return isClosed; }
  // Nothing more can be read.
  virtual bool atEof() const { return isEof; }

  // Waits for at least one byte and stores 1 to `nbytes` of them at `pbytes`
  // (which must stay valid until the future finishes). At the end of the stream
  // it returns 0 once, after which `atEof` is true, or fails with
  // `LPStreamEOFError` or the subclass that names the reason. Abstract.
  virtual Future<int64_t, LPStreamErrors> readOnce(uint8_t* pbytes, int64_t nbytes);
  // Waits for at least one byte and appends 1 to `nbytes` of them to `dest`
  // (which must stay valid until the future finishes); 0 once at the end of
  // the stream, as `readOnce`. A stream that keeps what it received in buffers
  // of its own hands them over instead of copying; by default it is one
  // `readOnce` into a new buffer.
  virtual Future<int64_t, LPStreamErrors> readInto(ZeroQueue& dest, int64_t nbytes);
  // What `readVia` hands the bytes to: a view valid during the call only.
  using ByteSink = std::function<void(ByteView)>;
  // Hands the next `nbytes` bytes to `sink`, in order, in as many views as
  // they arrive in, so a reader can use them where they lie (a secured
  // connection decrypts straight from the socket's buffer). It fails as
  // `readExactly` does when the stream ends first. A stream without a buffer
  // of its own reads them into `scratch` (room for `nbytes`, valid until the
  // future finishes) and hands that over, or a piece at a time through a
  // buffer it makes when `scratch` is null.
  virtual Future<void, LPStreamErrors> readVia(int64_t nbytes, uint8_t* scratch, ByteSink sink);
  // Exactly `nbytes` bytes: `LPStreamEOFError` (or the stream's own reason) when
  // the stream ends before the first, `LPStreamIncompleteError` when it ends
  // part-way (the bytes read stay in the buffer). With `nbytes` 0 it reads
  // nothing, but still fails on a stream at its end.
  virtual Future<void, LPStreamErrors> readExactly(uint8_t* pbytes, int64_t nbytes);
  // The bytes up to the first occurrence of `sep` (non-empty), which is consumed
  // and not returned. With `limit` > 0 at most `limit` bytes besides a complete
  // separator are consumed, and a line cut there is returned as it is.
  virtual Future<std::string, LPStreamErrors> readLine(int64_t limit = 0, std::string sep = "\r\n");
  // A minimal unsigned LEB128 value of up to 64 bits; `InvalidVarintError`
  // otherwise (after ten bytes at most).
  virtual Future<uint64_t, LPStreamErrors> readVarint();
  // One length-prefixed message. A length above `maxSize` (2^63 - 1 when it is
  // negative) fails with `MaxSizeError` before any payload byte is read.
  // `readLpLength`, then `readLpPayload`.
  virtual Future<Bytes, LPStreamErrors> readLp(int64_t maxSize);
  // The two halves of `readLp`, for a reader that decides something between
  // them (a service that finds room for the announced bytes before it takes
  // them). The length of a message, checked against `maxSize` as `readLp`
  // does.
  Future<uint64_t, LPStreamErrors> readLpLength(int64_t maxSize);
  // The `length` bytes of the payload whose length has just been read; the
  // memory follows the bytes that arrive, as in `readLp`.
  Future<Bytes, LPStreamErrors> readLpPayload(uint64_t length);
  // Sends all of `msg`, or fails (`LPStreamClosedError` on a closed stream).
  // Abstract.
  virtual Future<void, LPStreamErrors> write(Bytes msg);
  // The concatenation of `parts` as one `write`, so it travels whole like
  // one. The bytes are taken (copied, or encrypted) before the call returns,
  // so the parts need not outlive it. By default they are copied into one
  // vector for `write`.
  virtual Future<void, LPStreamErrors> writeParts(std::span<const ByteView> parts);
  // The varint length and `msg` in one `write`, so the prefix never travels in a
  // frame of its own. A class that overrides it brings the text form back into
  // scope with `using LPStream::writeLp;`.
  virtual Future<void, LPStreamErrors> writeLp(Bytes msg);
  Future<void, LPStreamErrors> writeLp(std::string_view msg);
  // `frame.wire()` as one `write`: what `writeLp` of its payload sends. A
  // stream that keeps the bytes after the call keeps `frame` rather than a
  // copy. By default, `writeParts` of the bytes.
  virtual Future<void, LPStreamErrors> writeFrame(const Rc<LpFrame>& frame);

  // Releases the class's resources, then runs the parent's `closeImpl`; runs
  // once per stream. The base one settles the gauge and the tracker counter and
  // fires `closeEvent`.
  virtual Future<void, Raises<>> closeImpl();
  // Marks the stream closed and runs `closeImpl`, the first time only. Closing
  // never fails and cannot be interrupted: the future ignores cancellation.
  virtual Future<void, Raises<>> close();
  // Closes a stream on which the remote side sends nothing more, then reads once
  // to take the end of the stream; whatever that read brings is dropped.
  Future<void, Raises<>> closeWithEOF();

 protected:
  // `readExactly`; `partway` says bytes of the same message were read before,
  // so an end before the first byte is an incomplete read.
  Future<void, LPStreamErrors> readExactlyFrom(uint8_t* pbytes, int64_t nbytes, bool partway);
  // The loop of `readExactlyFrom` on a stream not at its end, for `nbytes` > 0:
  // by default successive `readOnce` calls, each a procedure of its own. A
  // class that can wait on its source itself overrides it and saves a loop
  // step on every wake-up; it ends with `readEnded` when the stream ends
  // after `got` bytes.
  virtual Future<void, LPStreamErrors> readExactlyLoop(uint8_t* pbytes, int64_t nbytes,
                                                       bool partway);
  // Fails as `readExactly` does for a stream that ended after `got` of
  // `nbytes` bytes (reading once more to learn its reason when `got` is 0).
  static Future<void, LPStreamErrors> readEnded(Rc<LPStream> s, bool partway, uint8_t* pbytes,
                                                int64_t nbytes, int64_t got);

 private:
  // The gauge labels and tracker name used at `initStream`, so that closing
  // settles the same sample whatever happened to the fields since.
  std::string trackedName_;
  Direction trackedDir_ = Direction::In;
};

// "LPStream(nil)" for no stream, otherwise the text of its `oid`.
std::string shortLog(const LPStream* s);
// The short form of any stream handle, by its class's `shortLog`.
template <class T>
requires std::is_base_of_v<LPStream, T> std::string shortLog(const Rc<T>& s) {
  return shortLog(s.get());
}

}  // namespace ravo
