// Layered asynchronous byte streams: `AsyncStreamReader` and `AsyncStreamWriter`.
//
// A reader or writer sits directly on a `StreamTransport`, or wraps another
// reader or writer. A wrapping stream that transforms bytes (chunked, bounded,
// TLS) has a loop procedure: a reader's loop pulls from its source and pushes
// the transformed bytes into the reader's own buffer with `upload`; a writer's
// loop drains the writer's queue of `WriteItem`s into its sink. A wrapping
// stream without a loop hands every operation to the stream below. The loop is
// the only polymorphism of the family; the operations are plain functions that
// look at which source and which loop a stream has.
//
// Lifetime: streams are reference counted. A running loop and every suspended
// operation hold a strong reference to their stream, so nothing is freed under
// a pending operation. The stream owns its loop: `close` cancels it, `closeWait`
// also waits for it to end. Closing a stream never closes the layers below it;
// that is the owner's job.
//
// Everything belongs to the loop of the thread that made the stream; nothing
// here may be touched from another thread. Opened and closed streams are
// counted in the thread's tracker counters "async.stream.reader" and
// "async.stream.writer".
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "dravent/asyncfutures.h"
#include "dravent/asyncsync.h"
#include "dravent/bipbuffer.h"
#include "dravent/futures.h"
#include "dravent/transports/stream.h"
#include "foundation/enums.h"

namespace ravo {

inline constexpr const char* AsyncStreamReaderTrackerName = "async.stream.reader";
inline constexpr const char* AsyncStreamWriterTrackerName = "async.stream.writer";
// The smallest buffer of a reader with a loop.
inline constexpr int64_t AsyncStreamDefaultBufferSize = 16384;

// ---- errors ----

RAVO_ERROR_CLASS(AsyncStreamError, AsyncError);

class AsyncStreamIncompleteError : public AsyncStreamError {
 public:
  AsyncStreamIncompleteError() : AsyncStreamError("Incomplete data sent or received") {}
  const char* name() const noexcept override { return "AsyncStreamIncompleteError"; }
};

class AsyncStreamLimitError : public AsyncStreamError {
 public:
  AsyncStreamLimitError() : AsyncStreamError("Buffer limit reached") {}
  const char* name() const noexcept override { return "AsyncStreamLimitError"; }
};

class AsyncStreamUseClosedError : public AsyncStreamError {
 public:
  AsyncStreamUseClosedError() : AsyncStreamError("Stream is already closed") {}
  const char* name() const noexcept override { return "AsyncStreamUseClosedError"; }
};

RAVO_ERROR_CLASS(AsyncStreamReadError, AsyncStreamError);
RAVO_ERROR_CLASS(AsyncStreamWriteError, AsyncStreamError);

class AsyncStreamWriteEOFError : public AsyncStreamWriteError {
 public:
  AsyncStreamWriteEOFError()
      : AsyncStreamWriteError("Stream finished or remote side dropped connection") {}
  const char* name() const noexcept override { return "AsyncStreamWriteEOFError"; }
};

// `prefix` followed by ", originated from [<cause's name>] <cause's message>".
std::string originatedText(const char* prefix, const std::exception_ptr& cause);
// "Read stream failed, originated from [...] ..."; the cause becomes the parent.
AsyncStreamReadError newAsyncStreamReadError(std::exception_ptr cause);
// "Write stream failed, originated from [...] ..."; the cause becomes the parent.
AsyncStreamWriteError newAsyncStreamWriteError(std::exception_ptr cause);
[[noreturn]] void raiseAsyncStreamUseClosedError();
[[noreturn]] void raiseAsyncStreamWriteEOFError();
// An empty write is a programming error: "Could not write empty message".
[[noreturn]] void raiseEmptyMessageDefect();

using StreamErrors = Raises<AsyncStreamError, CancelledError>;

// ---- states and the reader's buffer ----

enum class AsyncStreamState : uint8_t { Running, Error, Stopped, Finished, Closing, Closed };
RAVO_ENUM_NAMES(AsyncStreamState, Running, Error, Stopped, Finished, Closing, Closed)

// The buffer between a reader's loop (the producer) and its reads (the
// consumers). Two level-triggered events carry the hand-over: the data event
// (the producer fires it, consumers wait on it) and the drained event (a
// consumer fires it when it wants more, the producer waits on it).
class AsyncBuffer : public RcObject {
 public:
  explicit AsyncBuffer(int64_t size);

  BipBuffer backend;
  Rc<AsyncEvent> events[2];  // [0] data available, [1] drained

  // Wakes waiting consumers without waiting.
  void forget();
};
using AsyncBufferRef = Rc<AsyncBuffer>;

// Copies `nbytes` bytes into the buffer, handing over to the consumers
// whenever it is full; completes when every byte is in the buffer (not when
// read). The caller's bytes must stay valid until then. Cancelled, it leaves
// what it copied so far in the buffer.
Future<void, CancelOnly> upload(AsyncBufferRef buffer, const uint8_t* pbytes, int64_t nbytes);
// Producer side: wakes the consumers and waits until one asks for more.
Future<void, CancelOnly> handOver(AsyncBufferRef buffer);
// Consumer side: asks the producer for more and waits for its next signal.
Future<void, CancelOnly> awaitData(AsyncBufferRef buffer);

// ---- the records ----

class AsyncStreamReader;
class AsyncStreamWriter;
using StreamReaderLoop = std::function<Future<void, Raises<>>(Rc<AsyncStreamReader>)>;
using StreamWriterLoop = std::function<Future<void, Raises<>>(Rc<AsyncStreamWriter>)>;

class AsyncStreamReader : public RcObject {
 public:
  Rc<AsyncStreamReader> rsource;  // empty for a reader over a transport
  Rc<StreamTransport> tsource;    // the transport at the bottom of the chain
  StreamReaderLoop readerLoop;    // empty for a pass-through reader
  AsyncStreamState state = AsyncStreamState::Running;
  AsyncBufferRef buffer;  // readers with a loop only
  Rc<RcObject> udata;
  // What the loop stored when it moved the reader to Error; an AsyncStreamError.
  std::exception_ptr error;
  uint64_t bytesCount = 0;  // bytes taken out of the buffer by reads
  // The loop's future, or a pending one completed by the closing step.
  Future<void, Raises<>> future;
};

enum class WriteType : uint8_t { Pointer, Sequence, String };
RAVO_ENUM_NAMES(WriteType, Pointer, Sequence, String)

// One pending write of a writer with a loop. It is shared by the write that
// waits on it and the queue, so that a write that gives up can take back an
// item nobody has started, or give a half-taken one its own copy of the rest:
// the loop never reads memory of a caller who is gone.
class WriteItem : public RcObject {
 public:
  WriteType kind = WriteType::Pointer;
  const uint8_t* dataPtr = nullptr;
  std::vector<uint8_t> dataSeq;
  std::string dataStr;
  int64_t size = 0;    // bytes still to take
  int64_t offset = 0;  // index of the first of them in the data
  Future<void, StreamErrors> future;

  // The first byte still to take.
  const uint8_t* data() const;
  // Marks `n` bytes taken.
  void advance(int64_t n) {
    offset += n;
    size -= n;
  }
};

// The pending writes of a writer with a loop, strictly first in, first out. The
// first `maxsize` items are queued (the loop sees only the front one); the rest
// wait for room in call order and move up as the loop finishes items, so a
// later write never overtakes an earlier one.
class WriteQueue : public RcObject {
 public:
  explicit WriteQueue(int64_t maxsize) : maxsize(maxsize) {}

  int64_t maxsize;  // <= 0: no bound

  // Queued items (within the bound).
  size_t len() const { return std::min(items_.size(), limit()); }
  // Writes waiting for room.
  size_t waiting() const { return items_.size() - len(); }
  bool empty() const { return items_.empty(); }
  bool full() const { return maxsize > 0 && items_.size() >= limit(); }

  void push(Rc<WriteItem> item);
  // The item the loop works on; the queue must not be empty.
  WriteItem& front() { return *items_.front(); }
  // Ends the front item: completes it (no error) or fails it.
  void finishFront(const std::exception_ptr& error = nullptr);
  // Completes once the queue holds an item.
  Future<void, CancelOnly> waitItem();
  // Takes back `item` if no byte of it has been taken; true when it did.
  bool withdraw(const Rc<WriteItem>& item);
  // Fails every item.
  void failAll(const std::exception_ptr& error);

 private:
  size_t limit() const { return maxsize > 0 ? static_cast<size_t>(maxsize) : SIZE_MAX; }
  std::deque<Rc<WriteItem>> items_;
  Waiter getter_;
};

class AsyncStreamWriter : public RcObject {
 public:
  Rc<AsyncStreamWriter> wsource;  // empty for a writer over a transport
  Rc<StreamTransport> tsource;
  StreamWriterLoop writerLoop;  // empty for a pass-through writer
  AsyncStreamState state = AsyncStreamState::Running;
  Rc<WriteQueue> queue;  // writers with a loop only
  std::exception_ptr error;
  Rc<RcObject> udata;
  uint64_t bytesCount = 0;  // total length of the writes that completed
  Future<void, Raises<>> future;
};

// A connection's two directions, kept together.
class AsyncStream : public RcObject {
 public:
  Rc<AsyncStreamReader> reader;
  Rc<AsyncStreamWriter> writer;
};

// ---- construction ----
// Every form ends by starting the stream: a loop runs up to its first wait
// before the call returns, so a derived stream sets its own fields first.

Rc<AsyncStreamReader> newAsyncStreamReader(Rc<StreamTransport> tsource);
// A pass-through reader.
Rc<AsyncStreamReader> newAsyncStreamReader(Rc<AsyncStreamReader> rsource);
Rc<AsyncStreamWriter> newAsyncStreamWriter(Rc<StreamTransport> tsource);

void init(const Rc<AsyncStreamReader>& child, Rc<StreamTransport> tsource);
void init(const Rc<AsyncStreamReader>& child, Rc<AsyncStreamReader> rsource);
// A reader with a loop and a buffer of max(bufferSize, 16384) bytes. The source
// may be empty for a loop that produces bytes of its own.
void init(const Rc<AsyncStreamReader>& child, Rc<AsyncStreamReader> rsource, StreamReaderLoop loop,
          int64_t bufferSize = AsyncStreamDefaultBufferSize);
void init(const Rc<AsyncStreamWriter>& child, Rc<StreamTransport> tsource);
// A writer with a loop and a queue of `queueSize` items (<= 0: unbounded); an
// empty loop makes a pass-through writer.
void init(const Rc<AsyncStreamWriter>& child, Rc<AsyncStreamWriter> wsource, StreamWriterLoop loop,
          int64_t queueSize = AsyncStreamDefaultBufferSize);

// ---- queries and closing ----

bool closed(const AsyncStreamReader& rstream);
bool closed(const AsyncStreamWriter& wstream);
// No more bytes will come: a loop reader has stopped and its buffer is empty;
// otherwise the source's end.
bool atEof(const AsyncStreamReader& rstream);
// No more bytes are accepted: a loop writer's loop has ended or left Running;
// otherwise the sink's end.
bool atEof(const AsyncStreamWriter& wstream);

// Starts closing and returns at once; a second call does nothing. A running
// loop is cancelled; queued writes fail with "Stream is already closed".
void close(const Rc<AsyncStreamReader>& rstream);
void close(const Rc<AsyncStreamWriter>& wstream);
// Closes and waits, shielded from cancellation, until the stream is Closed;
// completes at once when closing had already started.
Future<void, Raises<>> closeWait(Rc<AsyncStreamReader> rstream);
Future<void, Raises<>> closeWait(Rc<AsyncStreamWriter> wstream);
// Completes when the stream's future has finished.
Future<void, CancelOnly> join(const Rc<AsyncStreamReader>& rstream);
Future<void, CancelOnly> join(const Rc<AsyncStreamWriter>& wstream);

// ---- reading ----
// A read on a closed reader fails with "Stream is already closed". The caller's
// memory must stay valid until the returned future has finished. Reads on one
// reader are not serialised: issue one at a time. A cancelled read leaves the
// reader usable.

// 1 to `nbytes` bytes, waiting while there are none; 0 at the end.
Future<int64_t, StreamErrors> readOnce(Rc<AsyncStreamReader> rstream, void* pbytes, int64_t nbytes);
// Exactly `nbytes` bytes; "Incomplete data sent or received" when the stream
// ends first.
Future<void, StreamErrors> readExactly(Rc<AsyncStreamReader> rstream, void* pbytes, int64_t nbytes);
// Bytes up to and including the first occurrence of `sep`, at most `nbytes` of
// them ("Buffer limit reached"); the count stored.
Future<int64_t, StreamErrors> readUntil(Rc<AsyncStreamReader> rstream, void* pbytes, int64_t nbytes,
                                        std::vector<uint8_t> sep);
// Shows buffered bytes to `predicate` until it says the message is done; an
// empty view means the end of the stream, where it must say done.
Future<void, StreamErrors> readMessage(Rc<AsyncStreamReader> rstream,
                                       ReadMessagePredicate predicate);
// Every byte up to the end of the stream.
Future<std::vector<uint8_t>, StreamErrors> read(Rc<AsyncStreamReader> rstream);
// At most `n` bytes, fewer at the end; `n` <= 0 reads to the end.
Future<std::vector<uint8_t>, StreamErrors> read(Rc<AsyncStreamReader> rstream, int64_t n);

// ---- writing ----
// A write completes when the layer below has accepted its bytes. An empty write
// is a defect. The sequence and string forms copy the caller's value at the
// call; the address form's memory must stay valid until the future finishes,
// and a queued item stops using it once the write has finished.

Future<void, StreamErrors> write(Rc<AsyncStreamWriter> wstream, const void* pbytes, int64_t nbytes);
// The first `msglen` bytes (all of them when `msglen` <= 0).
Future<void, StreamErrors> write(Rc<AsyncStreamWriter> wstream, std::vector<uint8_t> sbytes,
                                 int64_t msglen = -1);
Future<void, StreamErrors> write(Rc<AsyncStreamWriter> wstream, std::string sbytes,
                                 int64_t msglen = -1);

}  // namespace ravo
