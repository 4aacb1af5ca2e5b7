/*
 * Chooses the peer to cut off when the send room is full, and makes the counters of both rooms.
 * The choice is one pass over the joined peers that changes nothing; acting on it is left to the
 * caller.
 */
#include "libp2p/protocols/pubsub/peer_rooms.h"

#include "libp2p/protocols/pubsub/pubsubpeer.h"

namespace ravo {

PeerRoomMetrics& peerRoomMetrics() {
  static PeerRoomMetrics m{
      *newCounter("libp2p_pubsub_send_room_cutoffs",
                  "peers cut off because their address's share or the whole of the send "
                  "queues was full",
                  {"bound"}),
      *newCounter("libp2p_pubsub_frame_room_waits",
                  "times a read loop waited for room to read or decode its next frame"),
      *newCounter("libp2p_pubsub_frame_read_timeouts",
                  "frames whose rest did not arrive in time after their length"),
      *newCounter("libp2p_pubsub_frames_over_decode_budget",
                  "frames refused because they would decode into more than their budget"),
  };
  return m;
}

PeerRooms::Cutoff PeerRooms::cutoffFor(PubSubPeer& peer, const HeldShare& share) const {
  const bool shareFull = !sending.belowShare(share);
  if (!shareFull && sending.belowWhole()) return {};
  // The peer itself unless another holds more: it is a candidate as it is.
  PubSubPeer* most = &peer;
  const HeldShare* mostShare = &share;
  for (PubSubPeer* p : members_) {
    if (p == &peer || p->disconnected || p->stopping() || !p->sendingShare) continue;
    const auto held = p->sendHeld();
    if (held.entries <= 0 && held.bytes <= 0) continue;
    const HeldShare* of = p->sendingShare.get();
    if (shareFull) {
      if (of != &share) continue;
    } else if (of->bytes != mostShare->bytes) {
      // The address that holds the most first, then its peer that does.
      if (of->bytes > mostShare->bytes) {
        // An address that holds more wins even through a small peer. If `peer` has 5 MiB of its
        // address's 6, and another address holds 9 as 2 and 7, the 2 replaces `peer` here, then
        // the 7 replaces the 2 below.
        most = p;
        mostShare = of;
      }
      continue;
    }
    // On a tie the earlier candidate stays, `peer` before the others. Two addresses with equal
    // totals are compared here too.
    if (held.bytes > most->sendHeld().bytes) {
      most = p;
      mostShare = of;
    }
  }
  return {most, shareFull ? "address" : "total"};
}

namespace {
const DeclareAtLoad declared{[] { peerRoomMetrics(); }};
}  // namespace

}  // namespace ravo
