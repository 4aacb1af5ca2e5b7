// Synchronisation between coroutines of one loop: a mutual-exclusion lock, a
// level-triggered event, a FIFO queue with an optional bound, and a broadcast
// event queue with one read position per reader.
//
// None of them blocks the thread: waiting is awaiting a future that the primitive
// completes later, and a woken coroutine runs on a later loop step. Waiters are
// served strictly in arrival order and sit in a `WaiterQueue`, which a cancelled
// waiter leaves at once, so a queue holds only live waiters however often waits
// time out. Every object belongs to the loop of the thread that made it; none is
// thread-safe. They are reference-counted (`Rc`): a waiter holds a reference to
// its primitive, so the object outlives its waiters.
#pragma once

#include <cstdint>
#include <vector>

#include "dravent/asyncfutures.h"
#include "dravent/deques.h"
#include "dravent/futures.h"

namespace ravo {

RAVO_ERROR_CLASS(AsyncLockError, AsyncError);
RAVO_ERROR_CLASS(AsyncQueueFullError, AsyncError);
RAVO_ERROR_CLASS(AsyncQueueEmptyError, AsyncError);
RAVO_ERROR_CLASS(AsyncEventQueueFullError, AsyncError);

using Waiter = Future<void, CancelOnly>;

// The waiters of one primitive, oldest first. The one cancel rule of the
// runtime: a waiter that is cancelled leaves its queue at once (its cancel
// callback removes it), so nothing ever scans past dead entries and the queue
// never holds more than the live waiters. A queue is a member of its primitive
// (`Owner`, reached through the member pointer `Q`); each waiter keeps the
// primitive alive until it is served or cancelled.
class WaiterQueue {
 public:
  // A new waiter at the back.
  template <auto Q, class Owner>
  Waiter add(Owner* owner, const char* name) {
    auto w = Waiter::init(name);
    w.setCancelCallback(CallbackFunc(&leave<Q, Owner>, Rc<RcObject>(owner)));
    waiters_.pushBack(w);
    return w;
  }
  // Completes the oldest waiter and takes it out; false when there is none.
  bool wakeFirst();
  // Completes every waiter, oldest first, and empties the queue.
  void wakeAll();
  size_t size() const { return waiters_.size(); }
  bool empty() const { return waiters_.empty(); }

 private:
  template <auto Q, class Owner>
  static void leave(RcObject* owner, void* waiter) {
    (static_cast<Owner*>(owner)->*Q).remove(static_cast<FutureBase*>(waiter));
  }
  void remove(const FutureBase* waiter);

  RingDeque<Waiter> waiters_;
};

class AsyncLock : public RcObject {
 public:
  // Completes when the caller holds the lock. A newcomer never overtakes a
  // waiter; a cancelled acquire does not hold the lock.
  Future<void, CancelOnly> acquire();
  // `AsyncLockError` "AsyncLock is not acquired!" / "AsyncLock was already released!".
  // Hands the lock directly to the first waiter.
  void release();
  bool locked() const { return locked_; }
  size_t waiters() const { return waiters_.size(); }

 private:
  bool locked_ = false;
  bool acquired_ = false;  // false between a hand-over and the new holder's resumption
  WaiterQueue waiters_;
};

Rc<AsyncLock> newAsyncLock();

class AsyncEvent : public RcObject {
 public:
  // Completes when the event is, or becomes, set.
  Waiter wait();
  // Sets the event and wakes every waiter; nothing when it is already set.
  void fire();
  // Resets the flag; waiters are not touched.
  void clear() { flag_ = false; }
  bool isSet() const { return flag_; }

 private:
  bool flag_ = false;
  WaiterQueue waiters_;
};

Rc<AsyncEvent> newAsyncEvent();

template <class T>
class AsyncQueue : public RcObject {
 public:
  // `maxsize` <= 0: unbounded.
  explicit AsyncQueue(int64_t maxsize) : maxsize_(maxsize) {}

  size_t len() const { return queue_.size(); }
  bool empty() const { return queue_.empty(); }
  bool full() const { return maxsize_ > 0 && static_cast<int64_t>(queue_.size()) >= maxsize_; }
  // The item at position i, 0 the oldest; i below `len`.
  const T& operator[](size_t i) const { return queue_[i]; }
  // Coroutines waiting for an item, and for room.
  size_t getters() const { return getters_.size(); }
  size_t putters() const { return putters_.size(); }

  // Appends, waiting for room while the queue is full.
  Future<void, CancelOnly> addLast(T item) {
    Rc<AsyncQueue> self(this);
    while (full()) {
      auto putter = putters_.template add<&AsyncQueue::putters_>(this, "AsyncQueue.addLast");
      try {
        co_await putter;
      } catch (const CancelledError&) {
        // A slot freed for us must not be lost to the next putter.
        if (!full() && !putter.cancelled()) putters_.wakeFirst();
        throw;
      }
    }
    queue_.pushBack(std::move(item));
    getters_.wakeFirst();
  }

  // Removes and returns the first item, waiting while the queue is empty.
  Future<T, CancelOnly> popFirst() {
    Rc<AsyncQueue> self(this);
    while (empty()) {
      auto getter = getters_.template add<&AsyncQueue::getters_>(this, "AsyncQueue.popFirst");
      try {
        co_await getter;
      } catch (const CancelledError&) {
        if (!empty() && !getter.cancelled()) getters_.wakeFirst();
        throw;
      }
    }
    T item = queue_.popFront();
    putters_.wakeFirst();
    co_return item;
  }

  // `AsyncQueueFullError` "AsyncQueue is full!" when full.
  void addLastNoWait(T item) {
    if (full()) throw AsyncQueueFullError("AsyncQueue is full!");
    queue_.pushBack(std::move(item));
    getters_.wakeFirst();
  }
  void addFirstNoWait(T item) {
    if (full()) throw AsyncQueueFullError("AsyncQueue is full!");
    queue_.pushFront(std::move(item));
    getters_.wakeFirst();
  }
  // `AsyncQueueEmptyError` "AsyncQueue is empty!" when empty.
  T popFirstNoWait() {
    if (empty()) throw AsyncQueueEmptyError("AsyncQueue is empty!");
    T item = queue_.popFront();
    putters_.wakeFirst();
    return item;
  }

 private:
  WaiterQueue getters_;
  WaiterQueue putters_;
  RingDeque<T> queue_{4};
  int64_t maxsize_;
};

template <class T>
Rc<AsyncQueue<T>> newAsyncQueue(int64_t maxsize = 0) {
  return makeRc<AsyncQueue<T>>(maxsize);
}

// Broadcasts events from producers to registered readers. Each reader reads at its
// own pace from its own position; an event is kept only until every live reader
// has read it. With a limit, a reader more than `limit` events behind is marked
// overflowed and gets `AsyncEventQueueFullError` instead of events; producers
// never wait or fail.
template <class T>
class AsyncEventQueue : public RcObject {
 public:
  using Key = uint64_t;

  // `limitSize` 0: no limit; a negative limit is a defect.
  explicit AsyncEventQueue(int64_t limitSize)
      : queue_(limitSize == 0 ? 4 : static_cast<size_t>(checkLimit(limitSize)) + 1),
        limit_(limitSize) {}

  // A reader that sees only events emitted from now on.
  Key registerReader() {
    ++counter_;
    readers_.push_back(Reader{counter_, offset_ + static_cast<int64_t>(queue_.size()), {}, false});
    return counter_;
  }

  void unregisterReader(Key key) {
    int64_t i = readerIndex(key);
    if (i < 0) return;
    if (readers_[i].waiter && !readers_[i].waiter.finished()) readers_[i].waiter.complete();
    readers_.erase(readers_.begin() + i);
    compact();
  }

  void emit(T data) {
    if (readers_.empty()) return;
    bool changed = false;
    int64_t len = static_cast<int64_t>(queue_.size());
    if (limit_ > 0 && len >= readers_.back().offset - offset_ + limit_) {
      for (auto& r : readers_) {
        changed |= !r.overflow;
        r.overflow = true;
      }
    } else {
      if (limit_ > 0) {
        for (auto& r : readers_) {
          if (!r.overflow && len - (r.offset - offset_) >= limit_) {
            r.overflow = true;
            changed = true;
          }
        }
      }
      queue_.pushBack(std::move(data));
      for (auto& r : readers_)
        if (r.waiter && !r.waiter.finished()) r.waiter.complete();
    }
    if (changed) compact();
  }

  // The reader's next events: all available ones when `eventsCount` <= 0,
  // otherwise exactly that many (waiting for them). Returns what was collected
  // when the reader is unregistered meanwhile.
  Future<std::vector<T>, Raises<AsyncEventQueueFullError, CancelledError>> waitEvents(
      Key key, int64_t eventsCount = -1) {
    Rc<AsyncEventQueue> self(this);
    std::vector<T> result;
    bool waited = false;
    for (;;) {
      int64_t i = readerIndex(key);
      if (i < 0) break;
      if (waited) {
        readers_[i].waiter = Waiter();
        waited = false;
      }
      if (readers_[i].waiter) raiseAssert("Concurrent waits on same key are not allowed!");
      if (readers_[i].overflow)
        throw AsyncEventQueueFullError("AsyncEventQueue size exceeds limits");
      int64_t length = offset_ + static_cast<int64_t>(queue_.size());
      if (readers_[i].offset == length) {
        auto w = Waiter::init("AsyncEventQueue.waitEvents");
        readers_[i].waiter = w;
        waited = true;
        co_await awaitFinished(w);
        if (w.cancelled()) {
          // Clear our slot so that the key can be waited on again.
          int64_t j = readerIndex(key);
          if (j >= 0) readers_[j].waiter = Waiter();
          throw CancelledError();
        }
        continue;
      }
      int64_t available = length - readers_[i].offset;
      int64_t start = readers_[i].offset - offset_;
      int64_t n =
          eventsCount >= 1
              ? std::min<int64_t>(eventsCount - static_cast<int64_t>(result.size()), available)
              : available;
      for (int64_t k = 0; k < n; ++k) result.push_back(queue_[static_cast<size_t>(start + k)]);
      readers_[i].offset += n;
      for (size_t p = static_cast<size_t>(i);
           p + 1 < readers_.size() && readers_[p + 1].offset < readers_[p].offset; ++p)
        std::swap(readers_[p], readers_[p + 1]);
      compact();
      if (eventsCount <= 0 || static_cast<int64_t>(result.size()) == eventsCount) break;
    }
    co_return result;
  }

  size_t len() const { return queue_.size(); }
  int64_t offset() const { return offset_; }

 private:
  struct Reader {
    Key key;
    int64_t offset;
    Waiter waiter;
    bool overflow;
  };

  static int64_t checkLimit(int64_t limit) {
    if (limit < 0) raiseAssert("Limit size should be non-negative integer");
    return limit;
  }

  int64_t readerIndex(Key key) const {
    for (size_t i = 0; i < readers_.size(); ++i)
      if (readers_[i].key == key) return static_cast<int64_t>(i);
    return -1;
  }

  void compact() {
    if (readers_.empty()) {
      queue_.clear();
      return;
    }
    for (const auto& r : readers_) {
      if (r.overflow) continue;
      RAVO_ASSERT(r.offset >= offset_, "event queue reader behind the retained events");
      int64_t drop = r.offset - offset_;
      queue_.dropFront(static_cast<size_t>(drop));
      offset_ += drop;
      return;
    }
    offset_ += static_cast<int64_t>(queue_.size());
    queue_.clear();
  }

  std::vector<Reader> readers_;  // sorted by offset, smallest first
  RingDeque<T> queue_;
  Key counter_ = 0;
  int64_t limit_;
  int64_t offset_ = 0;
};

template <class T>
Rc<AsyncEventQueue<T>> newAsyncEventQueue(int64_t limitSize = 0) {
  return makeRc<AsyncEventQueue<T>>(limitSize);
}

}  // namespace ravo
