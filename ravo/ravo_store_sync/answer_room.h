// `AnswerRoom`: the bytes of reconciliation answers written and not yet taken
// by their peers, per source address (`sourceAddressOf`) and in all. An answer
// stays in the node, queued in its stream, until the peer's window lets it
// out; a peer that asks and never reads would keep up to a whole frame
// (16 MiB) per stream, and fresh peer ids from one host would multiply that.
// Each answer therefore takes its bytes here before it is written and gives
// them back once written (or dropped with its stream at its deadline); one
// that finds no room waits for it, within the same deadline.
//
// An answer larger than a share is still written when its address and the
// node hold nothing else, so that no answer a frame can carry waits for ever.
//
// Belongs to the node's event loop and to the reconciliation sessions of one
// node. A `Held` keeps its table alive and gives its bytes back when it is
// destroyed, however the session holding it ends.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>

#include "dravent/asyncsync.h"
#include "foundation/rc.h"

namespace ravo {

class AnswerRoom : public RcObject {
 public:
  AnswerRoom(size_t perAddress, size_t total) : perAddress_(perAddress), total_(total) {}

  class Held {
   public:
    Held(Held&& o) noexcept
        : room_(std::move(o.room_)), address_(std::move(o.address_)), bytes_(o.bytes_) {}
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    Held& operator=(Held&&) = delete;
    ~Held();

   private:
    friend class AnswerRoom;
    Held(Rc<AnswerRoom> room, std::string address, size_t bytes)
        : room_(std::move(room)), address_(std::move(address)), bytes_(bytes) {}
    Rc<AnswerRoom> room_;
    std::string address_;
    size_t bytes_;
  };

  // `bytes` more from `address`, or nullopt when they do not fit now.
  std::optional<Held> tryTake(const std::string& address, size_t bytes);
  // Completes once some bytes are given back: the moment to try again.
  Waiter freed() { return freed_->wait(); }

  size_t held() const { return held_; }
  size_t heldFrom(const std::string& address) const;

 private:
  void giveBack(const std::string& address, size_t bytes);

  size_t perAddress_;
  size_t total_;
  size_t held_ = 0;
  std::unordered_map<std::string, size_t> byAddress_;
  Rc<AsyncEvent> freed_ = newAsyncEvent();
};

}  // namespace ravo
