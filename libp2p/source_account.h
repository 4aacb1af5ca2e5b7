// `SourceAccount`: what the peers of each source address (`sourceAddressOf`)
// make one node hold over all its large rooms together, against a share per
// address and a whole. Each room bounds what an address holds of it, but the
// rooms were sized apart, so one host that fills its share of every room at
// once holds their sum; the account is the bound on that sum. A room charges
// the account beside its own count, and a charge the account refuses takes
// the room's own path for its own bound refusing (a stream reset, a peer cut
// off, a frame left unread, a message dropped unseen).
//
// The share is an eighth of the whole, so that four addresses, one host,
// hold at most half of it and leave the other half to everyone else.
//
// An item larger than a whole share (a message, or a page, of a size the
// configuration allows past it), which no share could ever fit, is still
// taken when its room holds nothing else of the address, as every room takes
// such an item: the room charges it as taken alone (`charge` with its `alone`
// part, when `takesAlone`), and it counts in what the address holds but not
// against the share or the whole. Each room holds at most one such item per
// address at a time, and its own whole bounds them all, so they stay bounded
// without refusing the only message an honest peer sends. An item a share
// could fit is charged as any other, also when it is its room's only one: a
// host that fills its share elsewhere keeps no page or message aside.
//
// A room whose refused charge waits for room (rather than dropping what it
// was asked to hold) may wait for what the address gives back in another
// room; it has the account wake it (`wakeOnFree`) then.
//
// Past the whole (bytes on the wire a muxer cannot refuse), what is taken
// back is taken from the addresses that hold the most (`holdsTheMost`), as
// the muxers' own whole does, never from an address that holds little.
//
// One per switch (so one per node), shared by the rooms that charge it, each
// of which keeps a reference. Belongs to the loop of the switch's thread;
// nothing locks.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "dravent/asyncsync.h"
#include "foundation/once_per_peer.h"
#include "foundation/rc.h"

namespace ravo {

// What one source address may make the node hold over every room together:
// what one connection's streams may hold (`MuxerBytesPerConnection`, an honest
// peer's burst of a score of 1 MiB messages), or three peers' full pub/sub
// send queues. Four of these, the rooms' shares of the caches and the seen
// cache keep one host of four addresses within 200 MiB.
inline constexpr int64_t SourceBytesPerAddress = int64_t{24} << 20;
// What all addresses may make it hold together: eight shares.
inline constexpr int64_t SourceBytesTotal = 8 * SourceBytesPerAddress;

struct SourceAccountLimits {
  int64_t bytesPerAddress = SourceBytesPerAddress;
  int64_t bytes = SourceBytesTotal;
};

class SourceAccount : public RcObject {
 public:
  // What one address holds; found once by a room and kept with whoever sends
  // from there, so that each charge is arithmetic.
  struct Share : RcObject {
    std::string source;
    int64_t bytes = 0;
    // Of `bytes`, what rooms took alone past the share.
    int64_t alone = 0;
  };

  explicit SourceAccount(SourceAccountLimits limits = {}) : limits_(limits) {}

  // The share of `source`, made when it has none.
  Rc<Share> shareOf(const std::string& source);

  // Whether `bytes` more fit the address's share and the whole, what rooms
  // took alone aside.
  bool fits(const Share& share, int64_t bytes) const {
    return fitsShare(share, bytes) && fitsWhole(bytes);
  }
  bool fitsShare(const Share& share, int64_t bytes) const {
    return share.bytes - share.alone + bytes <= limits_.bytesPerAddress;
  }
  bool fitsWhole(int64_t bytes) const { return total_ - alone_ + bytes <= limits_.bytes; }
  // Whether an item of `bytes`, its room's only one of the address, is taken
  // alone: one larger than a share that the account has no room for.
  bool takesAlone(const Share& share, int64_t bytes) const {
    return bytes > limits_.bytesPerAddress && !fits(share, bytes);
  }
  // Whether the address, or the whole, holds more than its bound.
  bool over(const Share& share) const { return !fits(share, 0); }
  bool overShare(const Share& share) const { return !fitsShare(share, 0); }
  bool overWhole() const { return !fitsWhole(0); }
  // Whether the address is among those that hold the most, of what counts
  // against the whole: more than an even part of the whole among the
  // addresses that hold any of it. Past the whole, only these give room
  // back; an address that holds little beside them keeps what it holds.
  // Some address always holds more than an even part of a whole that is
  // passed, and what those below it hold is at most the whole once more.
  bool holdsTheMost(const Share& share) const {
    const int64_t held = share.bytes - share.alone;
    return held > 0 && held * holders_ > limits_.bytes;
  }
  // The most bytes that still fit the address's share and the whole; none
  // when either holds more than its bound.
  int64_t room(const Share& share) const {
    return std::max<int64_t>(0, std::min(limits_.bytesPerAddress - (share.bytes - share.alone),
                                         limits_.bytes - (total_ - alone_)));
  }
  // Counts a charge of `bytes` by `room` that the account refused (or, with
  // none, bytes the room shed for it), and logs the first of each address.
  void refused(const Share& share, const char* room, int64_t bytes = 0);
  // Fires `event` when the account next gives back bytes after it refused
  // a charge, for a room whose refused charges wait on `event`. The account
  // keeps the event while anyone else does.
  void wakeOnFree(Rc<AsyncEvent> event);

  // Counts `bytes` more (less when negative) for the address, whether they fit
  // or not: bytes already received are held until a room sheds them. Of
  // them, `alone` (of the same sign) are an item taken alone past the share,
  // or given back as such.
  void charge(Share& share, int64_t bytes, int64_t alone = 0);

  int64_t of(const std::string& source) const;
  int64_t total() const { return total_; }
  const SourceAccountLimits& limits() const { return limits_; }

 private:
  void publish(bool now);

  SourceAccountLimits limits_;
  int64_t total_ = 0;
  // Of `total_`, what rooms took alone.
  int64_t alone_ = 0;
  // The addresses that hold anything against the whole.
  int64_t holders_ = 0;
  int64_t published_ = 0;
  std::unordered_map<std::string, Rc<Share>> shares_;
  size_t sweepAt_ = 64;
  OncePerPeer logged_;
  std::vector<Rc<AsyncEvent>> wakeOnFree_;
  // A charge was refused since the account last gave bytes back.
  bool refusedSinceFree_ = false;
};

}  // namespace ravo
