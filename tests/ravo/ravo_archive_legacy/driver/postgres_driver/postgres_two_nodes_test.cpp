// The legacy store between two nodes of the application, the server's legacy
// archive on the harness server: both walks of the client and of the asker's
// store v1 route give each message once and in order.
#include <gtest/gtest.h>

#include "pg_support.h"
#include "ravo/factory/legacy_store_e2e_support.h"

namespace ravo::testing {
namespace {

class LegacyPostgresTwoNodesTest : public LegacyStoreE2eTest {};

TEST_F(LegacyPostgresTwoNodesTest, EachMessageComesOnceInOrder) {
  PgCluster& pg = sharedPg();
  RAVO_REQUIRE_PG(pg);
  pagesEachMessageOnce(pg.url(pg.createDatabase()), "127.0.0.74", "127.0.0.75");
}

}  // namespace
}  // namespace ravo::testing
