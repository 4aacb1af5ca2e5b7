// `Mplex` ("/mplex/6.7.0"): many channels (`LPChannel`) over one secured
// connection, with the frames of the mplex codec. Each side numbers the
// channels it opens itself, so a channel lives in one of two tables by who
// opened it (`channels[true]`: ours), and the same id may name one channel of
// each. The read loop creates a channel for every New frame of the peer and
// hands it to `streamHandler`, routes data, close and reset frames to their
// channels, and closes the muxer when the connection ends or a frame breaks
// the rules; `close` closes, then resets, every channel and closes the
// connection.
//
// What the channels hold of the peer's bytes (unread payload, and the names
// and fixed cost of the channels the peer opened) is counted in the switch's
// `MuxerRoom`, under the connection's source address; a New frame past the
// address's share of streams is answered with a reset, and the room resets
// the channel holding the most when the connection, its address or the whole
// hold too much. A channel keeps at most `MaxChannelNameBytes` of its name.
//
// Belongs to the loop of the thread that made it (the node's thread); shared by
// reference count. Every task it starts (the read loop, the channel clean-ups,
// the channels' own tasks, the inbound-stream handlers) holds a reference to
// its object; `close` cancels the clean-ups, channel tasks and read loop and
// waits for them, and cancels the stream handlers (which may themselves be
// waiting for the close).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "libp2p/muxers/mplex/coder.h"
#include "libp2p/muxers/mplex/lpchannel.h"
#include "libp2p/muxers/muxer.h"
#include "libp2p/muxers/muxer_room.h"

namespace ravo {

inline constexpr std::string_view MplexCodec = "/mplex/6.7.0";

// The peer opened a channel with an id it already uses.
class InvalidChannelIdError : public MuxerError {
 public:
  InvalidChannelIdError() : MuxerError("channel id already in use") {}
  using MuxerError::MuxerError;
  const char* name() const noexcept override { return "InvalidChannelIdError"; }
};
inline InvalidChannelIdError newInvalidChannelIdError() {
  return InvalidChannelIdError();
}
inline TooManyChannels newTooManyChannels() {
  return TooManyChannels();
}

class Mplex : public Muxer, private MuxerRoom::Shedder {
 public:
  // Counts in `room`, or in a room of its own when none is given.
  Mplex(Rc<Connection> conn, Duration inChannTimeout, Duration outChannTimeout,
        int64_t maxChannCount, Rc<MuxerRoom> room = nullptr);
  ~Mplex() override;

  // [false]: the peer's channels, [true]: ours; each by id.
  std::unordered_map<uint64_t, Rc<LPChannel>> channels[2];
  // The id of the last channel we opened.
  uint64_t currentId = 0;
  // Idle timeouts: of our channels, and of the peer's.
  Duration inChannTimeout;
  Duration outChannTimeout;
  // Set when `close` starts.
  bool isClosed = false;
  Oid oid;
  // How many of the peer's channels may exist at once.
  int64_t maxChannCount;
  // How long a channel's Close frame may wait for the connection to take it
  // (`closingWrite`); channels take the value when they are made.
  Duration closeWriteTimeout = MuxerCloseWriteTimeout;

  // Opens a channel of ours (ids 1, 2, ...); `name` is not used.
  Future<Rc<Connection>, NewStreamErrors> newStream(std::string name = "",
                                                    bool lazy = false) override;
  Future<void, Raises<>> close() override;
  Future<void, Raises<>> handle() override;
  // The peer's channels, then ours.
  std::vector<Rc<Connection>> getStreams() override;

  // Creates and registers a channel: ours with the next id, or the peer's with
  // `chanId` (`InvalidChannelIdError` when that id is taken).
  Rc<LPChannel> newStreamInternal(bool initiator, uint64_t chanId, std::string name,
                                  Duration timeout);

 private:
  bool shedLargest() override;
  Future<void, Raises<>> cleanupChann(Rc<LPChannel> chann);
  Future<void, Raises<>> handleStream(Rc<LPChannel> chann);
  Future<void, Raises<>> readLoop();
  Future<void, Raises<CancelledError, LPStreamError, MuxerError>> readMessages();
  Future<void, Raises<>> closeWork();

  Future<void, Raises<>> loop_;
  Future<void, Raises<>> closing_;
  Rc<TaskSet> tasks_ = makeRc<TaskSet>();
  TaskSet handlers_;
  Rc<MuxerRoom::Account> account_;
};

}  // namespace ravo
