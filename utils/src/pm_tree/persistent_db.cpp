/*
 * Keeps the tree's key-value pairs in a LevelDB database. new_with_tries and load build an Impl,
 * open it and move it into the PersistentDB they return. Writes go to LevelDB unsynced and set a
 * dirty mark; an optional flusher thread, or close(), later forces them to disk. Besides the
 * flusher, LevelDB's background work has its own thread in OwnedEnv, and the Impl destructor stops
 * both in a fixed order around closing the database.
 */
#include "utils/src/pm_tree/persistent_db.h"

#include <leveldb/cache.h>
#include <leveldb/db.h>
#include <leveldb/env.h>
#include <leveldb/filter_policy.h>
#include <leveldb/write_batch.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>

namespace ravo::utils {

using pmtree::PmtreeErrorKind;
using pmtree::PmtreeResult;

std::string debugText(const StoreConfig& c) {
  std::string out = "Config {\n";
  out += "    path: " + pmtree::debugQuoted(c.path) + ",\n";
  out += std::string("    temporary: ") + (c.temporary ? "true" : "false") + ",\n";
  out += "    cache_capacity: " + std::to_string(c.cache_capacity) + ",\n";
  out += "    flush_every_ms: " + (c.flush_every_ms ? "Some(" + std::to_string(*c.flush_every_ms) + ")" : "None") +
         ",\n";
  out += std::string("    mode: ") + (c.mode == StoreMode::LowSpace ? "LowSpace" : "HighThroughput") + ",\n";
  out += std::string("    use_compression: ") + (c.use_compression ? "true" : "false") + ",\n";
  return out + "}";
}

namespace {

// LevelDB's Env with its background work on a thread of ours: the default
// Env runs compactions on one process-wide thread that is never joined, which
// would outlive the store and an unloaded library.
class OwnedEnv : public leveldb::EnvWrapper {
 public:
  OwnedEnv() : EnvWrapper(leveldb::Env::Default()) {}
  ~OwnedEnv() override { stop(); }

  // The thread starts with the first job, under the mutex, so there is never more than one; jobs
  // run one by one in the order queued.
  void Schedule(void (*fn)(void*), void* arg) override {
    std::lock_guard lock(mutex_);
    queue_.emplace_back(fn, arg);
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    wake_.notify_one();
  }

  // Runs what is queued, then joins the thread. The database must be closed
  // first: closing waits for the work it scheduled.
  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      wake_.notify_one();
    }
    // Impl calls stop() and the destructor calls it again; the second time the thread is no longer
    // joinable and nothing happens.
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      // An empty queue at this point means stopping, so jobs still queued are run before the
      // thread ends.
      if (queue_.empty()) return;
      auto [fn, arg] = queue_.front();
      queue_.pop_front();
      // The job runs unlocked because it may call Schedule itself, which would deadlock on this
      // mutex.
      lock.unlock();
      fn(arg);
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::pair<void (*)(void*), void*>> queue_;
  std::thread thread_;
  bool stopping_ = false;
};

// LevelDB reports its LOCK file held by another process ("Resource
// temporarily unavailable") or already open in this one ("already held by
// process") as an IO error of the lock.
bool lockHeld(const leveldb::Status& s) {
  if (!s.IsIOError()) return false;
  std::string text = s.ToString();
  // The decision rests on the message wording; a lock error worded otherwise would end
  // new_with_tries at once instead of being retried.
  return text.find("lock ") != std::string::npos &&
         (text.find("Resource temporarily unavailable") != std::string::npos ||
          text.find("already held by process") != std::string::npos);
}

PmtreeErrorKind invalidKey() {
  return PmtreeErrorKind::treeError(pmtree::TreeErrorKind::InvalidKey);
}

// Borrows the key's bytes, so the key must live until the LevelDB call returns.
leveldb::Slice slice(const pmtree::DbKey& key) {
  return {reinterpret_cast<const char*>(key.data()), key.size()};
}

}  // namespace

struct PersistentDB::Impl {
  explicit Impl(const StoreConfig& c) : config(c) {}

  // The order matters: the flusher uses db, so it is joined first; closing db waits for background
  // jobs, so env must still be running then; the files go last, when nothing has them open.
  ~Impl() {
    if (flusher.joinable()) {
      {
        // Set under the mutex, so the flusher cannot test `stopping`, miss the change and then
        // sleep through the wake-up.
        std::lock_guard lock(flushMutex);
        stopping = true;
      }
      flushWake.notify_one();
      flusher.join();
    }
    db.reset();
    env.stop();
    // Without `opened`, a failed attempt on a database locked by someone else would delete that
    // owner's files.
    if (opened && config.temporary) {
      std::error_code ec;
      std::filesystem::remove_all(config.path, ec);
    }
  }

  // LevelDB only borrows env, cache and filter, so they must outlive db; being declared before it,
  // they are destroyed after it.
  leveldb::Status open() {
    cache.reset(leveldb::NewLRUCache(config.cache_capacity));
    filter.reset(leveldb::NewBloomFilterPolicy(10));
    leveldb::Options options;
    options.create_if_missing = true;
    options.env = &env;
    options.block_cache = cache.get();
    options.filter_policy = filter.get();
    options.compression = config.use_compression ? leveldb::kSnappyCompression : leveldb::kNoCompression;
    options.write_buffer_size = config.mode == StoreMode::LowSpace ? (1u << 20) : (16u << 20);
    leveldb::DB* raw = nullptr;
    leveldb::Status s = leveldb::DB::Open(options, config.path, &raw);
    if (!s.ok()) return s;
    db.reset(raw);
    opened = true;
    if (config.flush_every_ms) {
      // A zero interval would spin; the flusher wakes at most once a millisecond.
      // The wait counts in nanoseconds, which overflow past about 292 years: a
      // longer interval waits a century, as good as never.
      constexpr uint64_t MaxFlushMs = 100ull * 365 * 24 * 3600 * 1000;
      // An interval of 0 becomes 1 ms.
      auto every =
          std::chrono::milliseconds(std::clamp<uint64_t>(*config.flush_every_ms, 1, MaxFlushMs));
      // Started only once db is set, since the loop calls sync() on it.
      flusher = std::thread([this, every] { flushLoop(every); });
    }
    return s;
  }

  leveldb::Status sync() {
    // Cleared before the write: a put that lands meanwhile sets the mark again and is caught by
    // the next round. Clearing it afterwards could wipe out that put's mark.
    dirty.store(false);
    leveldb::WriteOptions w;
    w.sync = true;
    leveldb::WriteBatch empty;
    // The batch carries no data; syncing its log record also brings the earlier, unsynced records
    // of the log to disk.
    return db->Write(w, &empty);
  }

  void flushLoop(std::chrono::milliseconds every) {
    std::unique_lock lock(flushMutex);
    // wait_for gives false on a timeout, which runs the body, and true once stopping is set, which
    // ends the loop without another sync. The mutex is held during sync(), so the destructor waits
    // for one in progress.
    while (!flushWake.wait_for(lock, every, [&] { return stopping; }))
      if (dirty.load()) sync();
  }

  StoreConfig config;
  OwnedEnv env;
  std::unique_ptr<leveldb::Cache> cache;
  std::unique_ptr<const leveldb::FilterPolicy> filter;
  std::unique_ptr<leveldb::DB> db;
  bool opened = false;

  std::thread flusher;
  std::mutex flushMutex;
  std::condition_variable flushWake;
  bool stopping = false;
  std::atomic<bool> dirty{false};
};

PersistentDB::PersistentDB(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PersistentDB::PersistentDB(PersistentDB&&) noexcept = default;
PersistentDB& PersistentDB::operator=(PersistentDB&&) noexcept = default;
// Defined here because unique_ptr needs the complete Impl to destroy it.
PersistentDB::~PersistentDB() = default;

// Attempts 0, 1 and 2 wait 1, 10 and 100 ms; later ones stay at 100 ms.
std::chrono::milliseconds PersistentDB::retryWait(uint32_t attempt) {
  static constexpr int64_t kFirst[] = {1, 10, 100};
  return std::chrono::milliseconds(attempt < 3 ? kFirst[attempt] : 100);
}

// `attempt` is the number to start from, so a higher one leaves fewer tries, and kMaxAttempts or
// more fails without opening anything. Only a held lock is retried; other errors return at once.
PersistentDB::R<PersistentDB> PersistentDB::new_with_tries(const Config& conf, uint32_t attempt,
                                                           const Sleeper& sleep) {
  for (;; ++attempt) {
    if (attempt >= kMaxAttempts)
      return err(PmtreeErrorKind::databaseCustom("Cannot create database: exceeded maximum retry attempts. " +
                                                 debugText(conf)));
    auto impl = std::make_unique<Impl>(conf);
    leveldb::Status s = impl->open();
    if (s.ok()) return ok(PersistentDB(std::move(impl)));
    if (!lockHeld(s))
      return err(PmtreeErrorKind::databaseCustom("Cannot create database: " + s.ToString() + " " + debugText(conf)));
    // Frees the failed attempt's cache and environment before the wait.
    impl.reset();
    if (sleep) {
      sleep(retryWait(attempt));
    } else {
      std::this_thread::sleep_for(retryWait(attempt));
    }
  }
}

PersistentDB::R<PersistentDB> PersistentDB::load(const Config& conf) {
  struct stat st;
  // open() creates a missing database, so load looks first for CURRENT, a file that every LevelDB
  // database has; otherwise a wrong path would yield a new, empty store.
  if (::stat((conf.path + "/CURRENT").c_str(), &st) != 0)
    return err(PmtreeErrorKind::databaseCustom("Database was not recovered: " + conf.path));
  auto impl = std::make_unique<Impl>(conf);
  leveldb::Status s = impl->open();
  if (!s.ok()) return err(PmtreeErrorKind::databaseCustom("Cannot load database: " + s.ToString()));
  return ok(PersistentDB(std::move(impl)));
}

// Only syncs; the database stays open until the object is destroyed.
PmtreeResult PersistentDB::close() {
  if (!impl_->sync().ok()) return err(PmtreeErrorKind::databaseCustom("Cannot flush database"));
  return ok();
}

PersistentDB::R<std::optional<pmtree::DbValue>> PersistentDB::get(const pmtree::DbKey& key) {
  std::string value;
  leveldb::Status s = impl_->db->Get(leveldb::ReadOptions(), slice(key), &value);
  // A missing key is a success with an empty optional, distinct from a key stored with an empty
  // value.
  if (s.IsNotFound()) return ok(std::optional<pmtree::DbValue>());
  if (!s.ok()) return err(invalidKey());
  return ok(std::optional<pmtree::DbValue>(pmtree::DbValue(value.begin(), value.end())));
}

PmtreeResult PersistentDB::put(const pmtree::DbKey& key, pmtree::DbValue value) {
  leveldb::Slice v(reinterpret_cast<const char*>(value.data()), value.size());
  if (!impl_->db->Put(leveldb::WriteOptions(), slice(key), v).ok()) return err(invalidKey());
  // Marked after the write: a flush in between costs at most one extra sync, while marking first
  // could let sync() clear the mark before the data is there.
  impl_->dirty.store(true);
  return ok();
}

// LevelDB applies the batch atomically: either all the pairs are written or none.
PmtreeResult PersistentDB::put_batch(const pmtree::DbBatch& batch) {
  if (batch.empty()) return ok();
  leveldb::WriteBatch wb;
  for (const auto& [key, value] : batch)
    wb.Put(slice(key), leveldb::Slice(reinterpret_cast<const char*>(value.data()), value.size()));
  if (!impl_->db->Write(leveldb::WriteOptions(), &wb).ok()) return err(invalidKey());
  impl_->dirty.store(true);
  return ok();
}

}  // namespace ravo::utils
