// Intrusive, non-atomic reference counting for objects that live on one thread's
// loop (futures, streams, connections, combinator states). Never share an `Rc`
// between threads: the count is a plain integer.
#pragma once

#include <cstdint>
#include <type_traits>
#include <utility>

namespace ravo {

class RcObject {
 public:
  RcObject() = default;
  RcObject(const RcObject&) = delete;
  RcObject& operator=(const RcObject&) = delete;
  virtual ~RcObject() = default;

  void rcRetain() const noexcept { ++rcCount_; }
  void rcRelease() const noexcept {
    if (--rcCount_ == 0) delete this;
  }
  uint32_t rcCount() const noexcept { return rcCount_; }

 private:
  mutable uint32_t rcCount_ = 0;
};

template <class T>
class Rc {
 public:
  Rc() noexcept = default;
  Rc(std::nullptr_t) noexcept {}
  // Takes a new reference to an object that may already be shared.
  explicit Rc(T* p) noexcept : p_(p) {
    if (p_) p_->rcRetain();
  }
  Rc(const Rc& o) noexcept : Rc(o.p_) {}
  Rc(Rc&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  template <class U>
  requires std::is_convertible_v<U*, T*> Rc(const Rc<U>& o)
  noexcept : Rc(o.get()) {}
  template <class U>
  requires std::is_convertible_v<U*, T*> Rc(Rc<U>&& o)
  noexcept : p_(o.release()) {}
  ~Rc() {
    if (p_) p_->rcRelease();
  }
  Rc& operator=(Rc o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }

  T* get() const noexcept { return p_; }
  T* operator->() const noexcept { return p_; }
  T& operator*() const noexcept { return *p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  // Gives up this handle's reference without releasing it.
  T* release() noexcept { return std::exchange(p_, nullptr); }
  // Wraps a pointer whose reference the caller hands over.
  static Rc adopt(T* p) noexcept {
    Rc r;
    r.p_ = p;
    return r;
  }
  void reset() noexcept { Rc().swap(*this); }
  void swap(Rc& o) noexcept { std::swap(p_, o.p_); }

  friend bool operator==(const Rc& a, const Rc& b) noexcept { return a.p_ == b.p_; }
  friend bool operator==(const Rc& a, std::nullptr_t) noexcept { return a.p_ == nullptr; }

 private:
  T* p_ = nullptr;
};

template <class T, class... Args>
Rc<T> makeRc(Args&&... args) {
  return Rc<T>(new T(std::forward<Args>(args)...));
}

}  // namespace ravo
