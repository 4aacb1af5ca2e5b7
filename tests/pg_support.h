// A real PostgreSQL server for the tests: a throw-away cluster in a temporary
// directory (Debian's server, binaries from `pg_config --bindir`), listening on
// 127.0.0.1 at a free port with its socket directory inside the temporary
// directory, password authentication (scram-sha-256) for every connection,
// and room for many connections. When the tests run as root the cluster is
// made and run by the "postgres" user (initdb refuses root) through runuser;
// otherwise by the current user.
//
// The PostgreSQL tests share one server: CTest's fixture starts it
// (tests/pg_fixture.cpp) and names its state file in RAVO_PG_STATE; a test
// binary run by hand starts one of its own on first use and stops it at exit.
// Every test works on a database of its own (`createDatabase`), so the tests
// run in parallel. A test that stops and restarts a server makes a
// `PgCluster` of its own. Without the server's packages, or when the server
// does not start, the tests skip with the reason, and under CI (`inCi`) fail
// with it.
#pragma once

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>

#include "dravent/asyncfutures.h"
#include "dravent/port_support.h"
#include "test_support.h"

namespace ravo::testing {

struct ShellResult {
  int status = -1;
  std::string output;  // standard output and standard error
};

inline std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

inline ShellResult shell(const std::string& command) {
  ShellResult r;
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) r.output.append(buf, n);
  int status = pclose(p);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// Runs loop steps until `done` holds or `limit` passed; whether it holds.
inline bool loopUntil(const std::function<bool()>& done, Duration limit = seconds(30)) {
  Moment end = fromNow(limit);
  while (!done()) {
    if (now() >= end) return false;
    waitFor(sleepAsync(milliseconds(2)));
  }
  return true;
}

class PgCluster {
 public:
  // A new cluster, started; `problem()` is empty when it runs.
  PgCluster() { create(); }
  // The cluster of a state file written by `save`; it is not stopped when this
  // object goes (its owner stops it).
  explicit PgCluster(const std::string& stateFile) : owner_(false) {
    std::ifstream in(stateFile);
    std::string first;
    if (!std::getline(in, first)) {
      problem_ = "no PostgreSQL state in " + stateFile;
      return;
    }
    if (first.rfind("unavailable: ", 0) == 0) {
      problem_ = first.substr(13);
      return;
    }
    port_ = static_cast<uint16_t>(std::stoi(first));
    std::getline(in, password_);
    std::getline(in, dir_);
    std::getline(in, bindir_);
    std::getline(in, runAs_);
  }
  ~PgCluster() {
    if (owner_) destroy();
  }
  PgCluster(const PgCluster&) = delete;
  PgCluster& operator=(const PgCluster&) = delete;

  const std::string& problem() const { return problem_; }
  bool running() const { return problem_.empty(); }
  uint16_t port() const { return port_; }
  const std::string& password() const { return password_; }
  const std::string& dir() const { return dir_; }

  void save(const std::string& stateFile) const {
    std::ofstream out(stateFile);
    if (!problem_.empty())
      out << "unavailable: " << problem_ << "\n";
    else
      out << port_ << "\n" << password_ << "\n" << dir_ << "\n" << bindir_ << "\n" << runAs_ << "\n";
  }
  // Hands the cluster over to whoever reads the state file.
  void release() { owner_ = false; }
  // Stops the server and removes its directory.
  void destroy() {
    if (dir_.empty()) return;
    stop();
    std::filesystem::remove_all(dir_);
    dir_.clear();
  }

  bool stop() {
    return shell(asUser(bin("pg_ctl") + " -D " + dir_ + "/data -m immediate -w stop")).status == 0;
  }
  bool start() {
    std::string options = "-c listen_addresses=127.0.0.1 -p " + std::to_string(port_) + " -k " +
                          dir_ + "/sock -c max_connections=400 -c fsync=off" +
                          " -c synchronous_commit=off -c full_page_writes=off";
    auto r = shell(asUser(bin("pg_ctl") + " -D " + dir_ + "/data -l " + dir_ +
                          "/server.log -w -t 60 -o " + shellQuote(options) + " start"));
    return r.status == 0;
  }

  // postgres://user:password@127.0.0.1:port/db
  std::string url(const std::string& db, const std::string& user = "postgres",
                  const std::string& password = "") const {
    return "postgres://" + user + ":" + (password.empty() ? password_ : password) +
           "@127.0.0.1:" + std::to_string(port_) + "/" + db;
  }

  // A fresh database of this test.
  std::string createDatabase() {
    static std::atomic<int> counter{0};
    std::string name = "t" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
    auto r = psql("postgres", "CREATE DATABASE " + name + ";");
    if (r.status != 0) return "";
    return name;
  }

  // psql's unaligned, tuples-only output of `sql` on the database, as the
  // superuser (or the role given); stops at the first error.
  ShellResult psql(const std::string& db, const std::string& sql, const std::string& user = "postgres",
                   const std::string& password = "") const {
    return shell(psqlCommand(db, user, password) + " -c " + shellQuote(sql));
  }
  // What psql's "\\d" tells of a table.
  std::string describe(const std::string& db, const std::string& table) const {
    return shell("PGPASSWORD=" + shellQuote(password_) + " " + bin("psql") + " -X -h 127.0.0.1 -p " +
                 std::to_string(port_) + " -U postgres -d " + shellQuote(db) + " -c " +
                 shellQuote("\\d " + table))
        .output;
  }
  // The psql command line (for a session of its own, say), without the SQL.
  std::string psqlCommand(const std::string& db, const std::string& user = "postgres",
                          const std::string& password = "") const {
    return "PGPASSWORD=" + shellQuote(password.empty() ? password_ : password) + " " +
           bin("psql") + " -X -q -A -t -v ON_ERROR_STOP=1 -h 127.0.0.1 -p " +
           std::to_string(port_) + " -U " + shellQuote(user) + " -d " + shellQuote(db);
  }

 private:
  std::string bin(const std::string& name) const { return bindir_ + "/" + name; }
  std::string asUser(const std::string& command) const {
    if (runAs_.empty()) return command;
    return "runuser -u " + runAs_ + " -- " + command;
  }

  void create() {
    auto bindir = shell("pg_config --bindir");
    if (bindir.status != 0) {
      problem_ = "pg_config not found (install libpq-dev and postgresql)";
      return;
    }
    bindir_ = bindir.output.substr(0, bindir.output.find('\n'));
    if (!std::filesystem::exists(bin("initdb"))) {
      problem_ = "no initdb in " + bindir_ + " (install postgresql)";
      return;
    }
    if (::geteuid() == 0) {
      // initdb refuses root; the server's package makes the "postgres" user.
      for (const char* user : {"postgres", "nobody"})
        if (getpwnam(user)) {
          runAs_ = user;
          break;
        }
      if (runAs_.empty()) {
        problem_ = "running as root and no unprivileged user to run PostgreSQL";
        return;
      }
    }
    char tmpl[] = "/tmp/ravo_pg_XXXXXX";
    if (!mkdtemp(tmpl)) {
      problem_ = "mkdtemp failed";
      return;
    }
    dir_ = tmpl;
    std::random_device rd;
    std::ostringstream pw;
    for (int i = 0; i < 4; ++i) pw << std::hex << rd();
    password_ = pw.str();
    std::filesystem::create_directory(dir_ + "/sock");
    {
      std::ofstream(dir_ + "/pwfile") << password_ << "\n";
    }
    if (!runAs_.empty()) {
      const passwd* pwd = getpwnam(runAs_.c_str());
      for (const char* p : {"", "/sock", "/pwfile"})
        if (::chown((dir_ + p).c_str(), pwd->pw_uid, pwd->pw_gid) != 0) {
          problem_ = "chown failed";
          return;
        }
    }
    auto init = shell(asUser(bin("initdb") + " -D " + dir_ + "/data -U postgres --pwfile=" + dir_ +
                             "/pwfile -A scram-sha-256 --no-locale -E UTF8 --no-sync"));
    if (init.status != 0) {
      problem_ = "initdb failed: " + init.output;
      return;
    }
    for (int attempt = 0; attempt < 5; ++attempt) {
      port_ = freePort();
      if (start()) return;
    }
    problem_ = "the PostgreSQL server did not start: " + shell("cat " + dir_ + "/server.log").output;
  }

  bool owner_ = true;
  std::string problem_;
  uint16_t port_ = 0;
  std::string password_;
  std::string dir_;
  std::string bindir_;
  std::string runAs_;
};

// A psql session of its own that the test feeds statements, one after the
// other, while it stays open: it holds locks and transactions beside the code
// under test. Ends (and its transaction with it) when the object goes.
class PsqlSession {
 public:
  PsqlSession(const PgCluster& pg, const std::string& db)
      : p_(popen((pg.psqlCommand(db) + " > /dev/null 2>&1").c_str(), "w")) {}
  ~PsqlSession() { end(); }
  PsqlSession(const PsqlSession&) = delete;
  PsqlSession& operator=(const PsqlSession&) = delete;
  void send(const std::string& sql) {
    if (!p_) return;
    std::fputs((sql + "\n").c_str(), p_);
    std::fflush(p_);
  }
  void end() {
    if (!p_) return;
    std::fputs("\\q\n", p_);
    pclose(p_);
    p_ = nullptr;
  }

 private:
  FILE* p_;
};

// The server this process's tests share.
inline PgCluster& sharedPg() {
  static std::unique_ptr<PgCluster> cluster = [] {
    const char* state = std::getenv("RAVO_PG_STATE");
    if (state && std::filesystem::exists(state)) return std::make_unique<PgCluster>(state);
    return std::make_unique<PgCluster>();
  }();
  return *cluster;
}

}  // namespace ravo::testing

// Skips the test when no server runs, saying why; fails it so under CI.
#define RAVO_REQUIRE_PG(cluster) \
  RAVO_REQUIRE((cluster).running(), "PostgreSQL: " + (cluster).problem())
