// `ServingThread`: what a benchmark serves from a thread of its own with its
// own loop, as a peer in another process would run. `setup` runs on that
// thread, builds what it serves and returns what the bench thread needs to
// reach it, plus the teardown to run on that thread once the bench is done.
// The object belongs to the bench thread; destruction stops the thread after
// the teardown.
#pragma once

#include <atomic>
#include <functional>
#include <future>
#include <thread>
#include <utility>

#include "dravent/dravent.h"

namespace bench {

template <class Info>
class ServingThread {
 public:
  using Setup = std::function<std::pair<Info, std::function<void()>>()>;
  explicit ServingThread(Setup setup) {
    std::promise<Info> ready;
    auto info = ready.get_future();
    thread_ = std::thread([this, setup, &ready] {
      auto [value, teardown] = setup();
      ready.set_value(std::move(value));
      while (!stop_.load()) ravo::waitFor(ravo::sleepAsync(ravo::milliseconds(20)));
      teardown();
    });
    info_ = info.get();
  }
  ~ServingThread() {
    stop_.store(true);
    thread_.join();
  }
  const Info& info() const { return info_; }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
  Info info_;
};

}  // namespace bench
