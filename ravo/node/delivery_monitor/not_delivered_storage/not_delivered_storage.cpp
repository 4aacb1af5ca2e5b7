/*
 * Opens the database, migrates it and only then wraps it in a storage object, so create returns
 * the first error and hands out no storage whose migration failed.
 */
#include "ravo/node/delivery_monitor/not_delivered_storage/not_delivered_storage.h"

#include "ravo/node/delivery_monitor/not_delivered_storage/migrations.h"

namespace ravo {

Result<Rc<NotDeliveredStorage>, std::string> NotDeliveredStorage::create(const std::string& path) {
  auto opened = SqliteDatabase::init(path);
  if (opened.isErr()) return err(opened.error());
  auto migrated = migrateNotDelivered(*opened.value());
  if (migrated.isErr()) return err(migrated.error());
  auto storage = makeRc<NotDeliveredStorage>();
  storage->database = opened.value();
  return ok(storage);
}

}  // namespace ravo
