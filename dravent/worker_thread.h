// `WorkerThread`: a thread of its own for long calls that would otherwise run
// on the loop: an RLN verification takes milliseconds of a core and a proof
// most of a second, an archive query up to its statement limit; made on the
// loop, each holds every other task of the loop (pings, the metrics endpoint,
// other peers' messages) for as long. The loop hands the worker jobs (`run`);
// the thread takes them one at a time in the order given, and once a job has
// run, its `done` is called on the loop.
//
// A job runs, and is destroyed, on the worker's thread: it holds copies of its
// inputs, `std::shared_ptr`s and raw pointers to what the caller keeps alive
// and unchanged until `done` (never an `Rc`, whose count is not atomic), and
// leaves its answer where the caller reads it in `done`. It must not throw.
// `done` stays on the loop, may hold anything, and is told whether its job
// ran.
//
// Belongs to the loop of the thread that made it. The thread starts with the
// first job; `close` (or the destructor) lets the running job end, drops the
// queued ones, joins the thread (it blocks the loop for at most one job) and
// then calls every `done` still due, with false for the jobs that never ran
// and true for the one that did.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "dravent/asyncfutures.h"
#include "dravent/threadsync.h"
#include "foundation/rc.h"

namespace ravo {

class WorkerThread {
 public:
  using Job = std::function<void()>;
  using Done = std::function<void(bool ran)>;

  explicit WorkerThread(std::string name);
  ~WorkerThread();
  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;

  // Queues `job`; `done` is called on this loop after it ran. False, with an
  // Error record, when the thread or its signal cannot be made, or once the
  // worker is closed: nothing is queued, and `done` is not called.
  bool run(Job job, Done done);
  // Jobs queued or running.
  size_t pending() const { return done_.size(); }
  // Blocks the loop until every job queued so far has run, then calls their
  // `done`: for an owner that must see its last jobs through before it lets
  // go of what they use (a connection to close), on a worker others share.
  void drain();
  void close();

 private:
  // What the thread and the loop share, under `lock`.
  struct Shared {
    std::mutex lock;
    std::condition_variable wake;  // a job was queued, or the worker closes
    std::condition_variable idle;  // a job has run
    std::deque<std::pair<uint64_t, Job>> queue;
    bool running = false;
    std::vector<uint64_t> ran;  // jobs run whose `done` the loop has not called
    bool closing = false;
    ThreadSignalPtr signal;  // fired after each job
  };
  // What the loop's pump reaches the worker through; cleared by `close`.
  struct Link : RcObject {
    WorkerThread* worker = nullptr;
  };

  bool started();
  static void serve(std::shared_ptr<Shared> shared);
  static Future<void, Raises<>> pump(Rc<Link> link, ThreadSignalPtr signal);
  // Calls the `done` of every job the thread has run.
  void collect();

  std::string name_;
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
  Rc<Link> link_;
  Future<void, Raises<>> pump_;
  uint64_t next_ = 0;
  std::unordered_map<uint64_t, Done> done_;
  bool closed_ = false;
};

}  // namespace ravo
