// `PersistentDB`: the persistent Merkle tree's store on LevelDB, one open
// database at a configured path. Opening retries while another opener holds
// the database's lock; reads and writes map to LevelDB's with the tree's
// errors; `put_batch` is one atomic `WriteBatch`; `close` is a synchronous
// write that flushes the log and keeps the handle usable.
//
// A store owns two threads at most: the one that runs LevelDB's background
// work (compactions are scheduled on it, not on LevelDB's process-wide thread)
// and, with a flush interval, the flusher, which syncs only after writes. Both
// are joined when the store is dropped, after the database is closed, so no
// thread of a store outlives it. A temporary store's directory is removed
// then too.
//
// The tree calls it from one thread at a time; LevelDB itself is safe for
// concurrent use. The caller keeps nothing alive: the store copies its
// configuration.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "jivp2p_pmtree/tree.h"

namespace ravo::utils {

enum class StoreMode : uint8_t { LowSpace, HighThroughput };

struct StoreConfig {
  std::string path;
  bool temporary = true;  // the directory goes when the store is dropped
  uint64_t cache_capacity = 0;  // bytes of LevelDB's block cache
  std::optional<uint64_t> flush_every_ms;
  StoreMode mode = StoreMode::HighThroughput;  // 1 MiB or 16 MiB write buffer
  bool use_compression = false;  // Snappy
  friend bool operator==(const StoreConfig&, const StoreConfig&) = default;
};

// The multi-line form that open failures carry: "Config {", one indented
// "name: value," line per setting, "}".
std::string debugText(const StoreConfig& c);

class PersistentDB {
 public:
  using Config = StoreConfig;
  using Sleeper = std::function<void(std::chrono::milliseconds)>;
  template <class T>
  using R = Result<T, pmtree::PmtreeErrorKind>;

  // How many opens a held lock allows, and the waits between them.
  static constexpr uint32_t kMaxAttempts = 10;
  static std::chrono::milliseconds retryWait(uint32_t attempt);

  static R<PersistentDB> new_(const Config& conf) { return new_with_tries(conf, 0); }
  // Opens (creating when missing). A lock held by another opener, in this
  // process or another, waits `retryWait(attempt)` through `sleep` and tries
  // again, up to attempt 9; attempt 10 fails without opening.
  static R<PersistentDB> new_with_tries(const Config& conf, uint32_t attempt, const Sleeper& sleep = {});
  // Opens a store that holds earlier data (a CURRENT file); none there gives
  // "Database was not recovered: " and the path, touching nothing.
  static R<PersistentDB> load(const Config& conf);

  PersistentDB(PersistentDB&&) noexcept;
  PersistentDB& operator=(PersistentDB&&) noexcept;
  ~PersistentDB();

  // Syncs every write so far to disk ("Cannot flush database" on failure).
  pmtree::PmtreeResult close();
  R<std::optional<pmtree::DbValue>> get(const pmtree::DbKey& key);
  pmtree::PmtreeResult put(const pmtree::DbKey& key, pmtree::DbValue value);
  // All entries or none; an empty batch writes nothing.
  pmtree::PmtreeResult put_batch(const pmtree::DbBatch& batch);

 private:
  struct Impl;
  explicit PersistentDB(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace ravo::utils
