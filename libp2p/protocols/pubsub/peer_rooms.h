// `PeerRooms`: what the remote peers of one router may make it hold on their
// streams together, per source address (`PubSubPeer::source`) and in all,
// beside what each may hold alone. Peer ids cost nothing, so what one host
// holds under many of them is its address's; and an address may have as many
// connections as the node lets it, which is not a memory bound.
//
// Sending: the frames that wait for a peer in its send queues, and those its
// stream took and has not written yet (both counted by `PubSubPeer`). Alone a
// peer is cut off once it holds `MaxQueuedBytes`; without more, a host whose
// peers stop reading and ask by IWANT for large messages made the node hold
// that for each of its keys. So a peer's address, and the whole, must also
// hold less than their bounds when it takes a frame: past the share, the
// address's peer that holds the most is cut off (its queues dropped and its
// disconnection asked for, as a full queue does); past the whole, the peer
// that holds the most of the address that holds the most. The peer whose
// frame it is may be that one. Below them a frame of any size is taken, so
// that a message of up to `maxMessageSize` reaches a peer that reads; each
// bound is passed by at most that one frame. A frame a broadcast shares is
// counted with every peer it waits for, which overstates what is held and
// never understates it.
//
// Reading: the frames read from the peers' streams whose handling has not
// ended, each counted at what it holds: its bytes (and `FrameHandlingOverhead`)
// while it is read, then what its decoding holds. A read loop finds room for a
// frame's bytes once it knows its length and before it reads the rest, and
// gives it back when the router is done with the frame, so a frame parked
// while its messages wait for delivery room is counted; one the address or the
// whole has no room for is not read, and its bytes stay with the muxer, which
// takes no more of a stream than its window. The rest of a frame must arrive
// within `FrameReadTimeout` of its length, or its stream is closed. A frame
// read is decoded within what the room has left for it then (its address's
// share, the whole and the source account, each without bound for a frame
// that is all its address, or all the room, holds) and never more than its
// `decodeBudget`, so that its decoding, whatever its records, stays within the
// room; one whose records need more is measured, without making them, and
// waits until the room has what they need, then is decoded once
// (`PubSubPeer::handle`). A frame past `InlineDecodeBytes` is measured first,
// whatever the room has, and is measured and decoded off the loop
// (frame_decoder.h), counted at what its records need while they are made.
// A loop that waited for room to read a frame into asks again when it
// resumes, since loops woken together find the same room free. Frames that
// all wait so would wait for each other for ever: when they are all the room
// holds, one of them is decoded within its whole budget, past the room if it
// must be, as a frame alone in the room is.
//
// Both rooms charge the switch's `SourceAccount` (held_room.h) with what
// their frames hold. A frame that fits the room's shares may still find its
// address full over all rooms of the node, and take the same path; a frame
// alone, from an address that holds nothing of the room, is read whatever its
// size up to `maxMessageSize` when the account has room for it (or it is
// larger than a whole share there, and taken alone). A loop that waits for
// room is woken by what the account gives back in any room.
//
// Shared by a router and its peers, each of which keeps a reference: a peer
// that departed may still be stopping. Belongs to the router's loop; nothing
// locks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dravent/asyncsync.h"
#include "dravent/timer.h"
#include "foundation/metrics.h"
#include "foundation/once_per_peer.h"
#include "foundation/rc.h"
#include "libp2p/protocols/pubsub/frame_decoder.h"
#include "libp2p/protocols/pubsub/held_room.h"

namespace ravo {

class PubSubPeer;

// The frames and bytes one address's peers may hold in their send queues and
// streams together: two peers' worth of `MaxQueuedBytes`, and four times the
// frames one peer may queue. The whole: four addresses' worth.
inline constexpr int64_t QueuedFramesPerAddress = 4096;
inline constexpr int64_t QueuedBytesPerAddress = int64_t{16} << 20;
inline constexpr int64_t QueuedFrames = 16384;
inline constexpr int64_t QueuedBytes = int64_t{64} << 20;

// The frames in hand of one address and of all: what a few peers' read loops
// hold at once (a peer has one per stream, 11 at most); a frame alone larger
// than a share is read when its address holds none. The whole is eight
// shares, so that a few hosts that hold their shares leave room for the
// others.
inline constexpr int64_t FramesInHandPerAddress = 64;
inline constexpr int64_t FrameBytesInHandPerAddress = int64_t{8} << 20;
inline constexpr int64_t FramesInHand = 512;
inline constexpr int64_t FrameBytesInHand = int64_t{64} << 20;
// What a frame is counted at besides its bytes, or its decoding: the task
// that handles it.
inline constexpr int64_t FrameHandlingOverhead = 1024;
// How long the rest of a frame may take once its length came.
inline constexpr Duration FrameReadTimeout = seconds(30);

struct PeerRoomLimits {
  RoomLimits sending{QueuedFrames, QueuedBytes, QueuedFramesPerAddress, QueuedBytesPerAddress};
  RoomLimits reading{FramesInHand, FrameBytesInHand, FramesInHandPerAddress,
                     FrameBytesInHandPerAddress};
};

// The counters of the two rooms.
struct PeerRoomMetrics {
  // "libp2p_pubsub_send_room_cutoffs" {bound}: peers cut off because their
  // address's share ("address") or the whole ("total") of the send room was
  // full. Each is counted in "libp2p_pubsub_disconnects_over_non_priority_queue_limit"
  // too, as every peer cut off for its queues.
  Counter& sendCutoffs;
  // "libp2p_pubsub_frame_room_waits": times a read loop waited for room for
  // its next frame, to read it or to decode it into.
  Counter& frameRoomWaits;
  // "libp2p_pubsub_frame_read_timeouts": frames whose rest did not arrive in
  // time; their stream was closed.
  Counter& frameReadTimeouts;
  // "libp2p_pubsub_frames_over_decode_budget": frames refused because their
  // records would decode into more than their budget (`decodeBudget`).
  Counter& framesOverDecodeBudget;
};
PeerRoomMetrics& peerRoomMetrics();

class PeerRooms : public RcObject {
 public:
  // Both rooms charge `account` (the switch's) when there is one, and a
  // frame waiting for room is woken when the account gives some back.
  explicit PeerRooms(PeerRoomLimits limits = {}, Rc<SourceAccount> account = nullptr)
      : sending(limits.sending, account, "pubsub_sending"),
        reading(limits.reading, account, "pubsub_reading"),
        limits_(limits) {
    if (account) account->wakeOnFree(readingFreed);
  }

  HeldRoom sending;
  HeldRoom reading;
  // Where the large frames read are measured and decoded.
  Rc<FrameDecoder> decoder = makeRc<FrameDecoder>();
  // Fired when a frame in hand is given back, or holds less, for the loops
  // that wait.
  Rc<AsyncEvent> readingFreed = newAsyncEvent();
  // What the frames in hand that wait for room to be decoded into are
  // counted at in `reading`.
  int64_t shortOfRoom = 0;
  // Each cut-off, wait for room and frame read past its time is logged once
  // per address.
  OncePerPeer cutoffsLogged, waitsLogged, timeoutsLogged;

  const PeerRoomLimits& limits() const { return limits_; }

  // The peers whose frames the send room counts; a peer joins when it first
  // charges the room and leaves when it stops.
  void join(PubSubPeer* peer) { members_.push_back(peer); }
  void leave(PubSubPeer* peer) { std::erase(members_, peer); }
  size_t members() const { return members_.size(); }

  // The peer to cut off so that `peer` may take another frame of the send
  // room, and the bound that asks for it ("address" or "total"); a null peer
  // when its address's share and the whole hold less than their bounds.
  // Among peers not cut off yet that hold something: the one that holds the
  // most of `peer`'s address when that share is full, else the one that holds
  // the most of the address that holds the most.
  struct Cutoff {
    PubSubPeer* peer = nullptr;
    const char* bound = "";
  };
  Cutoff cutoffFor(PubSubPeer& peer, const HeldShare& share) const;

 private:
  PeerRoomLimits limits_;
  std::vector<PubSubPeer*> members_;
};

}  // namespace ravo
