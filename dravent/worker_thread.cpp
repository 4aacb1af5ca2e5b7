/*
 * Jobs go to the thread through a queue under a mutex and their ids come back through `ran`, while
 * the callbacks wait in `done_`, which only the loop's side touches. The signal fired after a job
 * wakes the `pump` coroutine on the loop, and `collect` pairs ids with callbacks. `drain` calls
 * `collect` itself once the thread is idle; `close` does its own pairing after the join.
 */
#include "dravent/worker_thread.h"

#include <system_error>

#include "foundation/quillspire/log.h"

namespace ravo {

RAVO_LOG_TOPICS("ravo");

WorkerThread::WorkerThread(std::string name) : name_(std::move(name)) {}

WorkerThread::~WorkerThread() {
  close();
}

bool WorkerThread::started() {
  if (shared_) return true;
  auto signal = ThreadSignalPtr::create();
  if (signal.isErr()) {
    RAVO_ERROR("could not make the signal of a worker thread", (worker, name_),
               (error, signal.error()));
    return false;
  }
  auto shared = std::make_shared<Shared>();
  shared->signal = signal.value();
  try {
    // `serve` is static and holds its own reference to the shared state, so the thread never
    // touches the worker object.
    thread_ = std::thread(&WorkerThread::serve, shared);
  } catch (const std::system_error& e) {
    (void)shared->signal.close();
    RAVO_ERROR("could not start a worker thread", (worker, name_), (error, std::string(e.what())));
    return false;
  }
  // Set only once the thread exists: after a failed start it stays null, so the next `run` tries
  // again and `drain` and `close` have nothing to wait for.
  shared_ = std::move(shared);
  link_ = makeRc<Link>();
  link_->worker = this;
  pump_ = pump(link_, shared_->signal);
  return true;
}

bool WorkerThread::run(Job job, Done done) {
  if (closed_ || !started()) return false;
  const uint64_t id = next_++;
  done_.emplace(id, std::move(done));
  {
    std::lock_guard<std::mutex> g(shared_->lock);
    shared_->queue.emplace_back(id, std::move(job));
  }
  shared_->wake.notify_one();
  return true;
}

void WorkerThread::serve(std::shared_ptr<Shared> s) {
  std::unique_lock<std::mutex> lock(s->lock);
  for (;;) {
    s->wake.wait(lock, [&s] { return s->closing || !s->queue.empty(); });
    if (s->closing) return;
    const uint64_t id = s->queue.front().first;
    Job job = std::move(s->queue.front().second);
    s->queue.pop_front();
    // Set under the same lock as the pop, or `drain` could see an empty queue while a job is still
    // under way.
    s->running = true;
    lock.unlock();
    job();
    // Destroyed here: what it holds is the thread's until then.
    job = nullptr;
    lock.lock();
    s->running = false;
    s->ran.push_back(id);
    s->idle.notify_all();
    // The loop closes the signal only after joining this thread.
    (void)s->signal.fireSync();
  }
}

Future<void, Raises<>> WorkerThread::pump(Rc<Link> link, ThreadSignalPtr signal) {
  for (;;) {
    auto woken = signal.wait();
    co_await awaitFinished(woken);
    // Closed: the signal is gone with it.
    if (link->worker == nullptr) co_return;
    if (!woken.completed()) {
      RAVO_ERROR("a worker thread's signal failed; its jobs are not collected",
                 (worker, link->worker->name_), (error, errorMsg(woken.error())));
      co_return;
    }
    link->worker->collect();
  }
}

void WorkerThread::collect() {
  std::vector<uint64_t> ran;
  {
    std::lock_guard<std::mutex> g(shared_->lock);
    ran.swap(shared_->ran);
  }
  for (uint64_t id : ran) {
    auto it = done_.find(id);
    if (it == done_.end()) continue;
    Done done = std::move(it->second);
    // Erased before the call, since a `run` from the callback may rehash the map and invalidate
    // `it`.
    done_.erase(it);
    // It may queue the next job, or close the worker.
    done(true);
  }
}

void WorkerThread::drain() {
  if (closed_ || !shared_) return;
  {
    std::unique_lock<std::mutex> lock(shared_->lock);
    shared_->idle.wait(lock, [this] { return shared_->queue.empty() && !shared_->running; });
  }
  collect();
}

void WorkerThread::close() {
  if (closed_) return;
  // Set before the callbacks below, so a `run` from one is refused and a nested `close` returns at
  // once.
  closed_ = true;
  if (!shared_) return;
  link_->worker = nullptr;
  std::deque<std::pair<uint64_t, Job>> dropped;
  {
    std::lock_guard<std::mutex> g(shared_->lock);
    shared_->closing = true;
    dropped.swap(shared_->queue);
  }
  shared_->wake.notify_all();
  if (thread_.joinable()) thread_.join();
  // Fails the pump's wait, which then finds the worker gone.
  (void)shared_->signal.close();
  // Needs no lock once the thread is joined. With job 3 running and 4 and 5 queued, `ran` holds 3,
  // which gets true; 4 and 5 get false.
  std::vector<uint64_t> ran;
  ran.swap(shared_->ran);
  std::unordered_map<uint64_t, Done> due = std::move(done_);
  done_.clear();
  for (uint64_t id : ran) {
    auto it = due.find(id);
    if (it == due.end()) continue;
    Done done = std::move(it->second);
    due.erase(it);
    done(true);
  }
  for (auto& [id, done] : due) done(false);
}

}  // namespace ravo
