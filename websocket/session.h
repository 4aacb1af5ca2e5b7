// A WebSocket session over an upgraded connection: whole or fragmented
// messages out and in, Ping and Pong, and the closing handshake in both
// directions.
//
// The handshake makes the session (`newWSSession`) and hands it to its user.
// Data messages leave through one drain in `send` order; control frames skip
// the queue, so a Pong or a Close may go out between the frames of a message.
// Control frames that arrive are answered from inside whichever task is
// receiving. One reader at a time: `recv` and `recvMsg` refuse to run beside
// each other (a defect), and `close` never reads beside a running receive; a
// receive that starts while `close` reads the peer's answer ends as closed.
//
// The session owns its drain and every write it started; `close` and `abort`
// cancel and await them, so nothing of a session runs once either has
// returned. Any failure while receiving ends the session (`Closed`, its
// stream closed).
//
// Belongs to the loop of the thread that made it. The caller keeps the session
// alive while an operation on it is pending, and keeps its random source alive
// as long as the session.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "dravent/asyncsync.h"
#include "dravent/streams/asyncstream.h"
#include "dravent/streams/tlsstream.h"
#include "dravent/taskset.h"
#include "foundation/enums.h"
#include "websocket/types.h"

namespace ravo {

enum class ReadyState : uint8_t { Connecting = 0, Open = 1, Closing = 2, Closed = 3 };
RAVO_ENUM_NAMES(ReadyState, Connecting, Open, Closing, Closed)

// Where a masking session draws its keys: this layer knows no generator of
// its own, so the user of a client session adapts one.
class RandomSource : public RcObject {
 public:
  virtual void generate(uint8_t* out, size_t n) = 0;
};

using ControlCb = std::function<void(const std::vector<uint8_t>& payload)>;
// Given a received Close's status and reason, the status and reason to answer.
using CloseCb = std::function<std::pair<StatusCode, std::string>(StatusCode, const std::string&)>;

// The longest close reason sent: a Close payload holds at most 125 bytes.
inline constexpr size_t MaxCloseReason = 123;

// What the library's server and sessions share.
class WebSocket : public RcObject {
 public:
  std::vector<ExtRef> extensions;  // negotiation order
  uint64_t version = 13;
  std::string key;
  ReadyState readyState = ReadyState::Connecting;
  bool masked = false;  // a client session masks what it sends
  bool binary = false;  // the message received last (or now) is Binary
  EnumSet<TLSFlags> flags;
  Rc<RandomSource> rng;
  int64_t frameSize = 1 << 20;  // largest payload of an outgoing data frame
  ControlCb onPing, onPong;
  CloseCb onClose;
};

class WSSession : public WebSocket {
 public:
  WSSession();
  ~WSSession() override;

  Rc<AsyncStream> stream;
  FrameRef frame;        // the frame being received
  bool first = false;    // `frame` starts a new message
  bool reading = false;  // a receive runs
  std::string proto;

  // One message (data opcodes, queued) or one control frame (written at
  // once). A send its caller cancels is still written once its turn came; one
  // cancelled while queued never is. Data fails with "WebSocket is closed!"
  // while `Closing` or `Closed`, and so does a message cut short by closing;
  // Ping and Pong while `Closing` complete unwritten.
  Future<void> send(std::vector<uint8_t> data, Opcode opcode);
  Future<void> send(std::string_view text);

  // Up to `size` bytes of the current message into `dst`, across frames;
  // returns at the end of the message, with the buffer full, or 0 once the
  // session has closed. `dst` must hold `size` bytes until the future ends.
  Future<int64_t> recv(uint8_t* dst, int64_t size);
  // The same into a sequence, which it resizes.
  Future<int64_t> recv(std::vector<uint8_t>* dst, int64_t size);
  // One whole message of at most `size` bytes; text is checked as UTF-8.
  Future<std::vector<uint8_t>> recvMsg(int64_t size);

  // The closing handshake: sends a Close and waits (at most 10 s) for the
  // peer's, then closes the stream and stops what the session runs. At once
  // on a session that is not `Open`. Fails only by cancellation, and then
  // only after the session is `Closed`.
  Future<void> close(StatusCode code = 1000, std::string reason = "");
  // Ends the session without the closing handshake: no Close is sent, the
  // stream is closed and what the session runs is stopped, on any state. For
  // a connection refused or out of time, whose peer owes no answer: `close`
  // would wait up to 10 s for a peer that sends nothing. Waits for nothing
  // the peer does; a `close` under way ends with it.
  Future<void, Raises<>> abort();

  // Messages waiting for the drain.
  size_t queued() const { return queue_.size(); }

 private:
  struct SendItem {
    std::vector<uint8_t> data;
    Opcode opcode;
    Future<void> fut;
  };
  struct Dest {
    uint8_t* raw = nullptr;
    std::vector<uint8_t>* seq = nullptr;
  };

  static Future<void, Raises<>> sendLoop(Rc<WSSession> self);
  static Future<void, Raises<>> writeTask(Rc<WSSession> self, std::vector<uint8_t> data,
                                          Opcode opcode, Future<void> result);
  Future<void> nonCancellableSend(std::vector<uint8_t> data, Opcode opcode);
  Future<void> writeMessage(std::vector<uint8_t> data, Opcode opcode, MaskKey key);
  Future<void> writeControl(std::vector<uint8_t> data, Opcode opcode, MaskKey key);

  Future<FrameRef> readFrame(std::vector<ExtRef> exts);
  Future<int64_t> recvImpl(Dest dst, int64_t size);
  Future<void> handleControl(FrameRef frame);
  Future<void> handleClose(FrameRef frame, std::vector<uint8_t> payload);
  Future<void> gentleCloser(std::vector<uint8_t> payload);
  // Drops the rest of a data frame's payload.
  Future<void> skipPayload(FrameRef frame);
  // Ends the session after a failed receive.
  Future<void> failReception();
  Future<void, Raises<>> stopTasks();
  // Marks a receive as running: the defect for a second caller's receive, and
  // `WSClosedError` while `close` reads the peer's answer itself.
  void claimReading();

  std::deque<SendItem> queue_;
  Future<void, Raises<>> drain_;
  TaskSet writes_;
  // The peer's Close has been handled and the stream closed: reading is over.
  bool peerClosed_ = false;
  // `close` reads the peer's answer itself.
  bool closerReads_ = false;
  // Fired when a running receive ends or the peer's Close has been handled.
  Rc<AsyncEvent> readerDone_;
};
using WSSessionRef = Rc<WSSession>;

// A session on `stream`, `Open`. A masking (client) session needs `rng`.
WSSessionRef newWSSession(Rc<AsyncStream> stream, bool masked, int64_t frameSize,
                          Rc<RandomSource> rng = nullptr, std::vector<ExtRef> extensions = {});

// A Close payload: the status (when it is 1000 or more, 2 bytes big-endian)
// and the reason.
std::vector<uint8_t> prepareCloseBody(StatusCode code, std::string_view reason);
// The reason cut to `MaxCloseReason` bytes, never inside a UTF-8 sequence.
std::string cutCloseReason(std::string_view reason);

}  // namespace ravo
