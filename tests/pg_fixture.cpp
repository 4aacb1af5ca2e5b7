// CTest's fixture of the PostgreSQL tests: "start <state file>" makes and
// starts the shared cluster and writes where it runs (or why it cannot) into
// the state file. A cluster that cannot run fails the start under CI
// (CI=true), so that CTest runs none of the tests and the run fails with the
// reason; elsewhere each test skips, saying why. For the C hosts, which have
// no client library, it makes the database "c_host" and writes its URL and a
// psql command line for it into "<state file>.c_host"; a database that cannot
// be made fails the start likewise under CI, and elsewhere is reported while
// the C host skips. "stop <state file>" stops the cluster and removes it with
// its files.
//
// Two CTest runs in one build tree (a loop beside a full run) share the state
// file, so they share the cluster: a start that finds it running counts one
// more user, and only the last stop removes it. Otherwise the second start
// would take the file over, the first run's stop would remove the second's
// cluster under its tests, and the second's stop would find no file and
// leave the first's server running for good. A lock file orders the steps.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "pg_support.h"

namespace {

class StateLock {
 public:
  explicit StateLock(const std::string& state)
      : fd_(::open((state + ".lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600)) {
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~StateLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  StateLock(const StateLock&) = delete;
  StateLock& operator=(const StateLock&) = delete;

 private:
  int fd_;
};

int users(const std::string& state) {
  int n = 0;
  std::ifstream(state + ".users") >> n;
  return n;
}

void setUsers(const std::string& state, int n) {
  std::ofstream(state + ".users") << n << "\n";
}

}  // namespace

int main(int argc, char** argv) {
  using ravo::testing::PgCluster;
  if (argc != 3) {
    std::fprintf(stderr, "usage: pg_fixture start|stop <state file>\n");
    return 2;
  }
  const std::string command = argv[1], state = argv[2];
  StateLock lock(state);
  if (command == "start") {
    if (std::filesystem::exists(state)) {
      PgCluster shared(state);
      if (shared.running() && shared.psql("postgres", "SELECT 1").status == 0) {
        setUsers(state, users(state) + 1);
        std::printf("PostgreSQL on 127.0.0.1:%u in %s, shared with another run\n", shared.port(),
                    shared.dir().c_str());
        return 0;
      }
    }
    PgCluster cluster;
    cluster.save(state);
    cluster.release();
    setUsers(state, 1);
    std::filesystem::remove(state + ".c_host");
    if (!cluster.running()) {
      if (ravo::testing::inCi()) {
        std::printf("PostgreSQL is required under CI and cannot run: %s\n",
                    cluster.problem().c_str());
        return 1;
      }
      std::printf("PostgreSQL tests will skip: %s\n", cluster.problem().c_str());
      return 0;
    }
    std::printf("PostgreSQL on 127.0.0.1:%u in %s\n", cluster.port(), cluster.dir().c_str());
    const auto made = cluster.psql("postgres", "CREATE DATABASE c_host");
    if (made.status != 0) {
      // The C host would skip on the missing file: under CI that is a
      // failure of the run, here, with psql's words.
      if (ravo::testing::inCi()) {
        std::printf("the C host's database cannot be made (required under CI): %s\n",
                    made.output.c_str());
        return 1;
      }
      std::printf("the PostgreSQL C host will skip: CREATE DATABASE c_host failed: %s\n",
                  made.output.c_str());
      return 0;
    }
    std::ofstream(state + ".c_host") << cluster.url("c_host") << "\n"
                                     << cluster.psqlCommand("c_host") << "\n";
    return 0;
  }
  if (command == "stop") {
    if (!std::filesystem::exists(state)) return 0;
    if (const int left = users(state) - 1; left > 0) {
      setUsers(state, left);
      return 0;
    }
    {
      PgCluster cluster(state);
      cluster.destroy();
    }
    std::filesystem::remove(state);
    std::filesystem::remove(state + ".c_host");
    std::filesystem::remove(state + ".users");
    return 0;
  }
  return 2;
}
