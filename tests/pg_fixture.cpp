// CTest's fixture of the PostgreSQL tests: "start <state file>" makes and
// starts the shared cluster and writes where it runs (or why it cannot) into
// the state file; "stop <state file>" stops it and removes it with its file.
#include <cstdio>
#include <filesystem>
#include <string>

#include "pg_support.h"

int main(int argc, char** argv) {
  using ravo::testing::PgCluster;
  if (argc != 3) {
    std::fprintf(stderr, "usage: pg_fixture start|stop <state file>\n");
    return 2;
  }
  const std::string command = argv[1], state = argv[2];
  if (command == "start") {
    PgCluster cluster;
    cluster.save(state);
    cluster.release();
    if (!cluster.running())
      std::printf("PostgreSQL tests will skip: %s\n", cluster.problem().c_str());
    else
      std::printf("PostgreSQL on 127.0.0.1:%u in %s\n", cluster.port(), cluster.dir().c_str());
    return 0;
  }
  if (command == "stop") {
    if (!std::filesystem::exists(state)) return 0;
    {
      PgCluster cluster(state);
      cluster.destroy();
    }
    std::filesystem::remove(state);
    return 0;
  }
  return 2;
}
