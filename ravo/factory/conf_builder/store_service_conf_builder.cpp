/*
 * Builds the archive settings in two layers: the service's `build` runs the nested synchronisation
 * build and embeds its optional result. A synchronisation error therefore fails the whole service,
 * while disabled synchronisation just leaves that part empty.
 */
#include "ravo/factory/conf_builder/store_service_conf_builder.h"

namespace ravo {

Result<Opt<StoreSyncConf>, std::string> StoreSyncConfBuilder::build() const {
  if (!enabled.get(false)) return ok(Opt<StoreSyncConf>());
  if (rangeSec.isErr()) return err(std::string("store.rangeSec is not specified"));
  if (intervalSec.isErr()) return err(std::string("store.intervalSec is not specified"));
  if (relayJitterSec.isErr()) return err(std::string("store.relayJitterSec is not specified"));
  return ok(some(StoreSyncConf{rangeSec.value(), intervalSec.value(), relayJitterSec.value()}));
}

Result<Opt<StoreServiceConf>, std::string> StoreServiceConfBuilder::build() const {
  if (!enabled.get(false)) return ok(Opt<StoreServiceConf>());
  // Unset and empty both become the empty text here, so one test rejects them.
  std::string url = dbUrl.get("");
  if (url.empty()) return err(std::string("store.dbUrl is not specified"));
  auto sync = storeSyncConf.build();
  // The synchronisation builder's own text is not carried along.
  if (sync.isErr()) return err(std::string("Store Sync Conf failed to build"));
  StoreServiceConf conf;
  conf.dbMigration = dbMigration.get(true);
  conf.dbURl = std::move(url);
  conf.dbVacuum = dbVacuum.get(false);
  conf.supportV2 = supportV2.get(false);
  conf.maxNumDbConnections = maxNumDbConnections.get(50);
  // The default is computed in seconds: 2 * 24 * 60 * 60 = 172800, which gives "time:172800".
  conf.retentionPolicy = retentionPolicy.get("time:" + std::to_string(2 * 24 * 60 * 60));
  conf.resume = resume.get(false);
  conf.storeSyncConf = sync.value();
  return ok(some(std::move(conf)));
}

}  // namespace ravo
