// The store service sub-builder: the message archive and history service's
// settings (database, retention, vacuum, migration, connection limit, legacy
// store support, resume) and those of store synchronisation, built into
// `StoreServiceConf` with its optional `StoreSyncConf` (ravo_conf.h).
//
// Plain values of unset settings: `init`, one setter per setting (each stores
// what it is given, an empty text included, and replaces an earlier value),
// `build`, which changes nothing. Used by one thread at a time.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/results.h"
#include "ravo/factory/ravo_conf.h"

namespace ravo {

struct StoreSyncConfBuilder {
  Opt<bool> enabled;
  Opt<uint32_t> rangeSec;
  Opt<uint32_t> intervalSec;
  Opt<uint32_t> relayJitterSec;

  static StoreSyncConfBuilder init() { return {}; }
  void withEnabled(bool v) { enabled = some(v); }
  void withRangeSec(uint32_t v) { rangeSec = some(v); }
  void withIntervalSec(uint32_t v) { intervalSec = some(v); }
  void withRelayJitterSec(uint32_t v) { relayJitterSec = some(v); }

  // None while disabled; all three numbers are required ("store.rangeSec is
  // not specified", then interval and jitter), zero included.
  Result<Opt<StoreSyncConf>, std::string> build() const;
};

struct StoreServiceConfBuilder {
  Opt<bool> enabled;
  Opt<bool> dbMigration;
  Opt<std::string> dbUrl;
  Opt<bool> dbVacuum;
  Opt<bool> supportV2;
  Opt<int64_t> maxNumDbConnections;
  Opt<std::string> retentionPolicy;
  Opt<bool> resume;
  StoreSyncConfBuilder storeSyncConf;

  static StoreServiceConfBuilder init() { return {}; }
  void withEnabled(bool v) { enabled = some(v); }
  void withDbMigration(bool v) { dbMigration = some(v); }
  void withDbUrl(std::string v) { dbUrl = some(std::move(v)); }
  void withDbVacuum(bool v) { dbVacuum = some(v); }
  void withSupportV2(bool v) { supportV2 = some(v); }
  void withMaxNumDbConnections(int64_t v) { maxNumDbConnections = some(v); }
  void withRetentionPolicy(std::string v) { retentionPolicy = some(std::move(v)); }
  void withResume(bool v) { resume = some(v); }

  // None while disabled (synchronisation is then not looked at). A database
  // URL is required ("store.dbUrl is not specified"; only emptiness is
  // tested); a synchronisation failure is "Store Sync Conf failed to build".
  // Unset: migration on, 50 connections, "time:172800" (two days), the rest off.
  Result<Opt<StoreServiceConf>, std::string> build() const;
};

}  // namespace ravo
