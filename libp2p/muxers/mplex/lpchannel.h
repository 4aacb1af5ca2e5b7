// `LPChannel`: one mplex stream, a buffer stream that protocol code reads and
// writes like any connection. All channels of a session share the session's
// connection (`conn`), on which each channel writes its own frames (New, data,
// close and reset). The channel never reads `conn`: the session's read loop
// hands it the payloads of its frames (`pushData`), the peer's half-close
// (`pushEof`) and the peer's reset (`remoteReset` set, then `reset`).
//
// Mplex has no flow control, so the session must never wait for one channel's
// reader: a payload handed over is kept in the channel's own backlog until its
// reader takes it, and a channel whose backlog would pass `MaxChannelBacklog`
// bytes is reset instead, leaving the other channels of the connection free.
// What the channel holds unread is counted in its session's room account
// (`room`), which may reset the channel when the connection, its address or
// the whole hold too much; a reset channel drops what it held at once, since
// nobody can read it any more.
//
// A channel is fully closed once this side has closed and its reader has seen
// the peer's end of input, or by a reset (local decision, idle timeout, read or
// write failure, or the peer's reset).
//
// Belongs to the loop of its session; shared by reference count. The tasks it
// starts (the feeder of its reader, the reset frame) go to the session's task
// set, which the session's close cancels and waits for.
#pragma once

#include <cstdint>
#include <deque>
#include <string>

#include "libp2p/muxers/mplex/coder.h"
#include "libp2p/muxers/muxer.h"
#include "libp2p/muxers/muxer_room.h"
#include "libp2p/stream/bufferstream.h"

namespace ravo {

// Unfinished writes at which a further write resets the channel and closes the
// session's connection.
inline constexpr int64_t MaxInFlightWrites = 1024;
// Bytes handed to a channel and not yet taken by its reader (beyond the chunk
// its buffer holds) at which the channel is reset.
inline constexpr int64_t MaxChannelBacklog = MaxPayloadSize;
// The most of a peer's channel name that is kept: the name is only logged,
// and a `New` frame may carry a whole frame's worth of it.
inline constexpr size_t MaxChannelNameBytes = 64;

class LPChannel : public BufferStream {
 public:
  uint64_t id = 0;
  // The payload of the New frame: the given name, or the text of `oid`.
  std::string name;
  // The session's connection.
  Rc<Connection> conn;
  // This side opened the stream.
  bool initiator = false;
  // The stream exists on both sides (New sent, or received).
  bool isOpen = false;
  // This side writes no more (closed or reset).
  bool closedLocal = false;
  // The peer reset the stream (set by the session).
  bool remoteReset = false;
  // This side reset the stream.
  bool localReset = false;
  // The types of this side's data, close and reset frames.
  MessageType msgCode = MessageType::MsgIn;
  MessageType closeCode = MessageType::CloseIn;
  MessageType resetCode = MessageType::ResetIn;
  // Writes handed to `conn` and not yet finished.
  int64_t writes = 0;
  // The session's `closeWriteTimeout`, for this channel's Close frame.
  Duration closeWriteTimeout = MuxerCloseWriteTimeout;
  // The session's room account, which counts the bytes handed to the channel
  // and not yet read; none outside a session.
  Rc<MuxerRoom::Account> room;
  // For a channel the peer opened, what its admission counted in `room` (the
  // fixed cost and the name), given back when the session forgets it.
  int64_t admitted = 0;

  // Bytes handed to the channel and not yet read nor dropped.
  int64_t unread() const { return unread_; }

  ~LPChannel() override;

  // A new, initialised channel; `tasks` receives the tasks it starts.
  static Rc<LPChannel> init(uint64_t id, Rc<Connection> conn, bool initiator, std::string name,
                            Duration timeout, Rc<TaskSet> tasks);

  void initStream() override;
  // Whether this side has closed or reset (reading may still go on).
  bool closed() const override { return closedLocal; }
  // Buffered or newly handed-over bytes; 0 once at the end of input.
  Future<int64_t, LPStreamErrors> readOnce(uint8_t* pbytes, int64_t nbytes) override;
  // Sends the message as data frames (opening a lazily created channel first).
  Future<void, LPStreamErrors> write(Bytes msg) override;
  // Half-closes; fully closes when the peer's end was already read.
  Future<void, Raises<>> close() override;
  Future<void, Raises<>> closeWrite() override;
  Rc<Connection> getWrapped() override { return conn; }

  // What the session hands over. Neither waits for the reader: the payload joins
  // the backlog (`LPStreamClosedError` once the channel takes no more input, or
  // when the backlog is full, which resets the channel).
  Future<void, LPStreamErrors> pushData(Bytes data) override;
  Future<void, CancelOnly> pushEof() override;

  // Sends the New frame; concurrent callers share one opening.
  Future<void, LPStreamErrors> open();
  // Abandons the stream in both directions and tells the peer.
  Future<void, Raises<>> reset();

 private:
  Future<void, LPStreamErrors> openOnce();
  Future<void, LPStreamErrors> prepareWrite(Bytes msg);
  Future<void, LPStreamErrors> completeWrite(Future<void, LPStreamErrors> fut);
  Future<void, Raises<>> closeBody();
  Future<void, Raises<>> closeUnderlying();
  Future<void, Raises<>> resetMessage();
  // A payload that would overfill the backlog: the channel is reset instead.
  Future<void, LPStreamErrors> resetForBacklog();
  // Moves the backlog into the buffer stream, one chunk at a time.
  Future<void, Raises<>> feed();
  // Drops every byte handed over and not read (the backlog and the buffer
  // stream's chunks) and gives their room back: nobody reads a reset channel.
  void dropInput();

  struct Input {
    Bytes data;
    bool eof = false;
  };
  std::deque<Input> backlog_;
  int64_t backlogBytes_ = 0;
  int64_t unread_ = 0;
  bool feeding_ = false;
  bool eofQueued_ = false;
  Future<void, LPStreamErrors> opening_;
  Rc<TaskSet> tasks_;
};

// "LPChannel(nil)" for no channel, otherwise the peer's short form, ":", the
// `oid` text and, for a name of its own, ":" and the name.
std::string shortLog(const LPChannel* c);

}  // namespace ravo
