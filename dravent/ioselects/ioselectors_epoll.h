// The dispatcher's window on the kernel: an epoll instance plus the table of the
// descriptors that the loop watches, each with at most one reader and one writer
// callback. Level-triggered; the kernel's interest set always equals a key's
// `events`, so the table and the kernel never disagree.
//
// Belongs to one dispatcher, and so to one thread. Callers reach it through the
// dispatcher-level operations of dravent/asyncengine.h.
#pragma once

#include <cstdint>
#include <vector>

#include "dravent/callbacks.h"
#include "foundation/errors.h"
#include "foundation/results.h"

namespace ravo {

enum class Event : uint8_t { Read = 1, Write = 2, Error = 4 };

// A small set of `Event`s.
class EventSet {
 public:
  constexpr EventSet() = default;
  constexpr EventSet(Event e) : bits_(static_cast<uint8_t>(e)) {}
  constexpr EventSet(Event a, Event b) : bits_(static_cast<uint8_t>(a) | static_cast<uint8_t>(b)) {}
  static constexpr EventSet fromBits(uint8_t b) {
    EventSet s;
    s.bits_ = b;
    return s;
  }
  constexpr bool has(Event e) const { return bits_ & static_cast<uint8_t>(e); }
  constexpr bool empty() const { return bits_ == 0; }
  constexpr uint8_t bits() const { return bits_; }
  constexpr EventSet& operator+=(Event e) {
    bits_ |= static_cast<uint8_t>(e);
    return *this;
  }
  friend constexpr bool operator==(EventSet, EventSet) = default;

 private:
  uint8_t bits_ = 0;
};

inline constexpr int32_t InvalidIdent = -1;

struct SelectorData {
  InternalAsyncCallback reader;
  InternalAsyncCallback writer;
};

struct SelectorKey {
  int32_t ident = InvalidIdent;
  EventSet events;
  SelectorData data;
};

struct ReadyKey {
  int64_t fd = -1;
  EventSet events;
};

using OsResult = Result<void, OSErrorCode>;

class Selector {
 public:
  // Creates the epoll instance (close-on-exec, so it never leaks into children).
  static Result<Selector*, OSErrorCode> create();
  ~Selector();
  Selector(const Selector&) = delete;
  Selector& operator=(const Selector&) = delete;

  bool contains(int32_t fd) const {
    return fd >= 0 && static_cast<size_t>(fd) < keys_.size() && keys_[fd].ident != InvalidIdent;
  }
  // The key of a registered descriptor, or null.
  SelectorKey* find(int32_t fd) { return contains(fd) ? &keys_[fd] : nullptr; }

  // Adds an idle key; no kernel call. Registering twice is a defect.
  void registerHandle(int32_t fd);
  // Applies a new interest set; one epoll_ctl only when it changes.
  OsResult updateHandle2(int32_t fd, EventSet events);
  // Withdraws from epoll (when watched) and drops the key; the descriptor stays open.
  OsResult unregister2(int32_t fd);
  // Waits at most `timeout` ms (-1: no limit) and writes the reports into `keys`.
  Result<int, OSErrorCode> selectInto2(int timeout, ReadyKey* keys, int slots);
  // Moves every key's reader and writer out (the keys stay, their interest in
  // the kernel too): the loop's teardown drops them outside the table, since
  // dropping one may touch the table.
  std::vector<SelectorData> takeCallbacks();

  int epollFd() const { return epollFd_; }

 private:
  explicit Selector(int fd) : epollFd_(fd) {}
  [[noreturn]] static void notRegistered(int32_t fd);

  int epollFd_;
  // Indexed by descriptor number: descriptors are small, dense integers.
  std::vector<SelectorKey> keys_;
};

}  // namespace ravo
