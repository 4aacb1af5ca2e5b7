// `HeldRoom`: how many messages, and how many bytes of them, one stage of the
// router's message path holds (validation, or delivery to the node's own
// handlers), per source address of the peer that sent them and in all, against
// a bound for each. Peer ids are free, so one host's share is its address's;
// a host that fills its share, or the whole, makes the stage refuse or hold
// back its next message, never another host's while that one's share and the
// whole have room.
//
// A stage finds an address's share once (`shareOf`, a lookup by the address
// text) and keeps it with whoever sends from there: taking and giving back
// room for each message (`take`, `give`, with the same share and byte count)
// is then arithmetic on the share, which a relay does for every message; a
// `HeldClaim` gives its room back when the task that holds it ends, also when
// it is cancelled. A
// share nobody keeps and that holds nothing is dropped when the table next
// grows past twice what it held at its last sweep, so the table holds the
// addresses of the peers it serves, and a few gone.
//
// A stage made with the switch's `SourceAccount` charges what each address
// holds of it there too, and a message whose address holds its share of the
// account (over all rooms of the node) does not fit, as one past the
// stage's own share. The stage's own exception for a message alone (its
// address holds nothing of the stage) passes the stage's share, never the
// account's: otherwise a host that fills its share of the account elsewhere
// still has its first message of every stage taken, each past that share.
// Only a message larger than a whole share of the account, which no share
// could ever fit, is taken alone there (source_account.h). A stage whose
// refused messages wait for room has the account wake them
// (`SourceAccount::wakeOnFree`), since the room they wait for may be given
// back in another room. An entry counts what it holds: one that grows (a
// frame once decoded) asks how much it may grow by (`roomToGrow`) and is then
// counted at its new size (`HeldClaim::resize`).
//
// A value owned by its router; used from the router's loop only.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>

#include "dravent/asyncsync.h"
#include "foundation/errors.h"
#include "foundation/rc.h"
#include "libp2p/source_account.h"

namespace ravo {

// The bounds of one stage.
struct RoomLimits {
  int64_t entries = 0;
  int64_t bytes = 0;
  int64_t entriesPerAddress = 0;
  int64_t bytesPerAddress = 0;
};

// What one address holds of a stage.
struct HeldShare : RcObject {
  int64_t entries = 0;
  int64_t bytes = 0;
  // The address's share of the source account, when the stage has one, and
  // of what the share has charged there (`bytes`) what it took alone.
  Rc<SourceAccount::Share> charged;
  int64_t alone = 0;
};

class HeldRoom {
 public:
  struct Held {
    int64_t entries = 0;
    int64_t bytes = 0;
  };

  HeldRoom() = default;
  // `name`: the stage, as the account counts its refusals.
  explicit HeldRoom(RoomLimits limits, Rc<SourceAccount> account = nullptr, const char* name = "")
      : limits_(limits), account_(std::move(account)), name_(name) {}

  // The share of `source`, made when it has none.
  Rc<HeldShare> shareOf(const std::string& source) {
    auto it = bySource_.find(source);
    if (it != bySource_.end()) return it->second;
    if (bySource_.size() >= sweepAt_) sweep();
    auto share = makeRc<HeldShare>();
    if (account_) share->charged = account_->shareOf(source);
    return bySource_.emplace(source, std::move(share)).first->second;
  }

  // Whether one more message of `bytes` fits the share and the whole. A
  // message alone larger than a share is let in when its address holds
  // nothing of the stage, so that every message can pass, and the account
  // has room for it too. Of `bytes`, `handedOver` are counted already in
  // another room under the same address, which gives them back as this one
  // takes them (a frame's message handed on to its stage): the account is
  // asked for the rest only.
  bool fits(const HeldShare& share, int64_t bytes, int64_t handedOver = 0) const {
    return fitsWhole(bytes) && fitsShare(share, bytes, handedOver);
  }
  // The two halves of `fits`, for a stage that treats them apart.
  bool fitsWhole(int64_t bytes) const {
    if (total_.entries >= limits_.entries) return false;
    return total_.bytes == 0 || total_.bytes + bytes <= limits_.bytes;
  }
  bool fitsShare(const HeldShare& share, int64_t bytes, int64_t handedOver = 0) const {
    if (share.entries >= limits_.entriesPerAddress) return false;
    if (share.bytes != 0 && share.bytes + bytes > limits_.bytesPerAddress) return false;
    const int64_t asked = bytes - handedOver;
    if (share.charged && !account_->fits(*share.charged, asked) &&
        !(share.bytes == 0 && account_->takesAlone(*share.charged, bytes))) {
      account_->refused(*share.charged, name_, asked);
      return false;
    }
    return true;
  }
  // Whether the share, or the whole, still holds less than its bounds, for
  // a stage that takes an entry of any size until then: what it holds is
  // then at most its bound and the one entry that crossed it. A share that
  // holds nothing takes one while its address is within its share of the
  // account, as `fits` does. Past the account's whole, the share is below
  // unless its address holds the most: the stage takes back from those.
  bool belowShare(const HeldShare& share) const {
    if (share.entries >= limits_.entriesPerAddress || share.bytes >= limits_.bytesPerAddress)
      return false;
    if (share.charged && (account_->overShare(*share.charged) ||
                          (account_->overWhole() && account_->holdsTheMost(*share.charged)))) {
      account_->refused(*share.charged, name_);
      return false;
    }
    return true;
  }
  bool belowWhole() const {
    return total_.entries < limits_.entries && total_.bytes < limits_.bytes;
  }

  // How many bytes, at most `most`, an entry of `share` now counted at
  // `counted` may grow by: what the share, the whole and the account have
  // left, each without bound when the entry is all it holds of this stage,
  // as `fits` lets in a message alone (the account then takes it alone).
  int64_t roomToGrow(const HeldShare& share, int64_t counted, int64_t most) const {
    int64_t room = most;
    if (share.bytes > counted) {
      room = std::min(room, limits_.bytesPerAddress - share.bytes);
      if (share.charged) room = std::min(room, account_->room(*share.charged));
    }
    if (total_.bytes > counted) room = std::min(room, limits_.bytes - total_.bytes);
    return std::max<int64_t>(room, 0);
  }

  // `entries` at once, for a stage that counts a holder's entries together.
  void take(HeldShare& share, int64_t bytes, int64_t entries = 1) {
    share.entries += entries;
    share.bytes += bytes;
    total_.entries += entries;
    total_.bytes += bytes;
    if (share.charged) charge(share, bytes);
  }

  void give(HeldShare& share, int64_t bytes, int64_t entries = 1) {
    RAVO_ASSERT(share.entries >= entries && total_.entries >= entries,
                "room given back that was not taken");
    share.entries -= entries;
    share.bytes -= bytes;
    total_.entries -= entries;
    total_.bytes -= bytes;
    if (share.charged) charge(share, -bytes);
  }

  // What `source` holds; nothing for an address without a share.
  Held of(const std::string& source) const {
    auto it = bySource_.find(source);
    return it == bySource_.end() ? Held{} : Held{it->second->entries, it->second->bytes};
  }
  Held total() const { return total_; }
  // The shares the table keeps, held or not.
  size_t shares() const { return bySource_.size(); }
  const RoomLimits& limits() const { return limits_; }

 private:
  void sweep() {
    std::erase_if(bySource_, [](const auto& entry) {
      return entry.second->rcCount() == 1 && entry.second->entries == 0;
    });
    sweepAt_ = std::max<size_t>(MinSweep, 2 * bySource_.size());
  }
  static constexpr size_t MinSweep = 64;

  // Charges the account the `bytes` the share has just taken (given back
  // when negative). What a share that held nothing takes past the account,
  // larger than a share of it, is taken alone; what is given back is the
  // rest first, so that what stays counted alone is never more than the one
  // message that was.
  void charge(HeldShare& share, int64_t bytes) {
    const int64_t before = share.bytes - bytes;
    int64_t alone = 0;
    if (bytes > 0 && before == 0 && account_->takesAlone(*share.charged, bytes))
      alone = bytes;
    else if (bytes < 0)
      alone = -std::min(share.alone, std::max<int64_t>(0, -bytes - (before - share.alone)));
    share.alone += alone;
    account_->charge(*share.charged, bytes, alone);
  }

  RoomLimits limits_;
  Rc<SourceAccount> account_;
  const char* name_ = "";
  Held total_;
  std::unordered_map<std::string, Rc<HeldShare>> bySource_;
  size_t sweepAt_ = MinSweep;
};

// The room one message holds of a stage, given back by `release` or by the
// claim's end, and then `freed` fired for whoever waits for room. The room and
// the event must outlive the claim; the claim keeps its share.
class HeldClaim {
 public:
  HeldClaim() = default;
  HeldClaim(HeldRoom& room, Rc<HeldShare> share, int64_t bytes, AsyncEvent* freed = nullptr)
      : room_(&room), share_(std::move(share)), bytes_(bytes), freed_(freed) {
    room_->take(*share_, bytes_);
  }
  HeldClaim(HeldClaim&& o) noexcept
      : room_(std::exchange(o.room_, nullptr)),
        share_(std::move(o.share_)),
        bytes_(o.bytes_),
        freed_(o.freed_) {}
  HeldClaim& operator=(HeldClaim&& o) noexcept {
    release();
    room_ = std::exchange(o.room_, nullptr);
    share_ = std::move(o.share_);
    bytes_ = o.bytes_;
    freed_ = o.freed_;
    return *this;
  }
  HeldClaim(const HeldClaim&) = delete;
  HeldClaim& operator=(const HeldClaim&) = delete;
  ~HeldClaim() { release(); }

  // What the claim is counted at, and under which share; nothing once
  // released.
  int64_t bytes() const { return room_ == nullptr ? 0 : bytes_; }
  const Rc<HeldShare>& share() const { return share_; }

  // Makes the claim what its message now holds, in the room and the
  // account alike: past the shares if need be, since it is held already.
  // Room given back is told to whoever waits.
  void resize(int64_t bytes) {
    if (room_ == nullptr) return;
    room_->give(*share_, bytes_, 0);
    const bool freed = bytes < bytes_;
    bytes_ = bytes;
    room_->take(*share_, bytes_, 0);
    if (freed && freed_ != nullptr) freed_->fire();
  }

  void release() {
    if (room_ == nullptr) return;
    std::exchange(room_, nullptr)->give(*share_, bytes_);
    if (freed_ != nullptr) freed_->fire();
  }

 private:
  HeldRoom* room_ = nullptr;
  Rc<HeldShare> share_;
  int64_t bytes_ = 0;
  AsyncEvent* freed_ = nullptr;
};

}  // namespace ravo
