// Kills a process that runs the archive on a SQLite file (archive_writer) with
// SIGKILL at seeded random points, on tmpfs and on disk, and checks what the
// file holds afterwards: whatever was reported done is there, at most the one
// write in flight beyond it, a migration whole or not at all, a trim in whole
// pieces of its oldest rows, and the file intact and usable.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "ravo/ravo_archive/archive_support.h"
#include "ravo/ravo_archive/driver/builder.h"
#include "ravo/ravo_archive/driver/sqlite_driver/sqlite_driver.h"

namespace ravo::testing {
namespace {

std::string writerPath() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path() / "archive_writer";
}

// A running archive_writer whose standard output the test reads.
class Writer {
 public:
  explicit Writer(const std::vector<std::string>& args) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], 1);
      close(fds[0]);
      close(fds[1]);
      std::vector<char*> argv;
      std::string path = writerPath();
      argv.push_back(path.data());
      std::vector<std::string> copy = args;
      for (auto& a : copy) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(path.c_str(), argv.data());
      _exit(127);
    }
    close(fds[1]);
    out_ = fds[0];
  }
  ~Writer() {
    if (pid_ > 0) kill();
    if (out_ >= 0) close(out_);
  }

  // Reads until a line beginning with `start` has come (or the output ends).
  bool waitFor(const std::string& start) {
    while (text_.rfind(start, 0) != 0 && text_.find("\n" + start) == std::string::npos)
      if (!readSome()) return false;
    return true;
  }
  void kill() {
    ::kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    while (readSome()) {
    }
  }
  // Runs to its end; its exit status.
  int finish() {
    while (readSome()) {
    }
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  const std::string& text() const { return text_; }

 private:
  bool readSome() {
    char buf[4096];
    ssize_t n = read(out_, buf, sizeof buf);
    if (n <= 0) return false;
    text_.append(buf, static_cast<size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int out_ = -1;
  std::string text_;
};

// The hashes stored in the file, as "0x..." texts.
std::set<std::string> storedHashes(const std::string& file) {
  std::set<std::string> out;
  std::istringstream rows(sqlite3Tool(file, "SELECT lower(hex(messageHash)) FROM Message;"));
  for (std::string line; std::getline(rows, line);) out.insert("0x" + line);
  return out;
}

int64_t count(const std::string& file) {
  return std::stoll(sqlite3Tool(file, "SELECT count(*) FROM Message;"));
}

// Opens through the builder, migrating, as the node does.
void opensThroughTheBuilder(const std::string& file) {
  auto built = ravo::waitFor(newArchiveDriver("sqlite://" + file, false, true, 1, {}));
  ASSERT_TRUE(built.isOk()) << built.error();
}

void sleepMs(int ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Directories on tmpfs and on disk.
std::vector<std::string> fileSystems() {
  std::vector<std::string> dirs;
  if (std::filesystem::is_directory("/dev/shm")) dirs.push_back("/dev/shm");
  dirs.push_back(std::filesystem::read_symlink("/proc/self/exe").parent_path().string());
  return dirs;
}

class ScratchDir {
 public:
  explicit ScratchDir(const std::string& under) {
    std::string tmpl = under + "/ravo_durability_XXXXXX";
    path_ = mkdtemp(tmpl.data());
  }
  ~ScratchDir() { std::filesystem::remove_all(path_); }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

TEST(ArchiveDurability, AKilledWriterLosesNothingItReported) {
  std::mt19937 rng(24);
  for (const auto& fs : fileSystems()) {
    SCOPED_TRACE(fs);
    ScratchDir dir(fs);
    std::string file = dir.file("store.sqlite3");
    std::set<std::string> reported;
    for (int round = 0; round < 5; ++round) {
      Writer w({"put", file, std::to_string(round * 1'000'000), "1000000"});
      ASSERT_TRUE(w.waitFor("ok "));
      sleepMs(std::uniform_int_distribution<int>(1, 120)(rng));
      w.kill();
      std::string inflight;
      std::istringstream lines(w.text());
      for (std::string line; std::getline(lines, line);) {
        if (line.rfind("put ", 0) == 0) inflight = line.substr(4);
        if (line.rfind("ok ", 0) == 0) {
          reported.insert(line.substr(3));
          inflight.clear();
        }
      }
      EXPECT_EQ(sqlite3Tool(file, "PRAGMA integrity_check;"), "ok\n");
      auto stored = storedHashes(file);
      for (const auto& h : reported) ASSERT_TRUE(stored.count(h)) << "lost " << h;
      size_t extra = 0;
      for (const auto& h : stored)
        if (!reported.count(h)) {
          EXPECT_EQ(h, inflight);
          ++extra;
        }
      EXPECT_LE(extra, 1u);
      if (extra) reported.insert(inflight);
      opensThroughTheBuilder(file);
    }
    EXPECT_GT(reported.size(), 0u);
  }
}

// Puts that share transactions, killed in the middle of one: every put
// reported done is stored, and nothing is stored that was not put.
TEST(ArchiveDurability, AKilledBatchKeepsEveryPutItReported) {
  std::mt19937 rng(94);
  for (const auto& fs : fileSystems()) {
    SCOPED_TRACE(fs);
    ScratchDir dir(fs);
    std::string file = dir.file("store.sqlite3");
    std::set<std::string> reported, sent;
    for (int round = 0; round < 5; ++round) {
      Writer w({"flood", file, std::to_string(round * 1'000'000), "200000"});
      ASSERT_TRUE(w.waitFor("ok "));
      sleepMs(std::uniform_int_distribution<int>(1, 60)(rng));
      w.kill();
      std::istringstream lines(w.text());
      for (std::string line; std::getline(lines, line);) {
        if (line.rfind("put ", 0) == 0) sent.insert(line.substr(4));
        if (line.rfind("ok ", 0) == 0) reported.insert(line.substr(3));
      }
      EXPECT_EQ(sqlite3Tool(file, "PRAGMA integrity_check;"), "ok\n");
      auto stored = storedHashes(file);
      for (const auto& h : reported) ASSERT_TRUE(stored.count(h)) << "lost " << h;
      for (const auto& h : stored) ASSERT_TRUE(sent.count(h)) << "never put " << h;
      opensThroughTheBuilder(file);
    }
    EXPECT_GT(reported.size(), 0u);
  }
}

// The trim deletes the oldest rows in pieces, each a transaction of its own: a
// kill leaves the newest rows, with nothing missing among them, and the next
// trim goes on from there to the capacity.
TEST(ArchiveDurability, AKilledTrimLeavesTheNewestRowsAndTheNextTrimEndsIt) {
  std::mt19937 rng(7);
  for (const auto& fs : fileSystems()) {
    SCOPED_TRACE(fs);
    for (int round = 0; round < 3; ++round) {
      ScratchDir dir(fs);
      std::string file = dir.file("store.sqlite3");
      ASSERT_EQ(Writer({"fill", file, "25000"}).finish(), 0);
      // Capacity 1000 trims 25000 rows to 1150.
      Writer w({"trim", file, "1000"});
      ASSERT_TRUE(w.waitFor("trimming"));
      sleepMs(std::uniform_int_distribution<int>(0, 150)(rng));
      w.kill();
      EXPECT_EQ(sqlite3Tool(file, "PRAGMA integrity_check;"), "ok\n");
      int64_t left = count(file);
      EXPECT_GE(left, 1150);
      EXPECT_LE(left, 25000);
      // Stamps run from 1,000,000 up: what is left are the newest, all of them.
      EXPECT_EQ(sqlite3Tool(file, "SELECT min(timestamp) FROM Message;"),
                std::to_string(1'000'000 + 25000 - left) + "\n");
      EXPECT_EQ(sqlite3Tool(file, "SELECT max(timestamp) FROM Message;"),
                std::to_string(1'000'000 + 25000 - 1) + "\n");
      ASSERT_EQ(Writer({"trim", file, "1000"}).finish(), 0);
      EXPECT_EQ(count(file), 1150);
      opensThroughTheBuilder(file);
    }
  }
}

TEST(ArchiveDurability, AKilledMigrationIsWholeOrNotThere) {
  std::mt19937 rng(10);
  for (const auto& fs : fileSystems()) {
    SCOPED_TRACE(fs);
    for (int round = 0; round < 2; ++round) {
      ScratchDir dir(fs);
      std::string file = dir.file("store.sqlite3");
      // The store's own layout, which the legacy archive's migration rebuilds.
      ASSERT_EQ(Writer({"fill", file, "20000"}).finish(), 0);
      Writer w({"legacy-migrate", file});
      ASSERT_TRUE(w.waitFor("migrating"));
      sleepMs(std::uniform_int_distribution<int>(0, 150)(rng));
      w.kill();
      EXPECT_EQ(sqlite3Tool(file, "PRAGMA integrity_check;"), "ok\n");
      std::string version = sqlite3Tool(file, "PRAGMA user_version;");
      std::string hasStoredAt = sqlite3Tool(
          file, "SELECT count(*) FROM pragma_table_info('Message') WHERE name = 'storedAt';");
      EXPECT_TRUE((version == "10\n" && hasStoredAt == "0\n") ||
                  (version == "9\n" && hasStoredAt == "1\n"))
          << version << hasStoredAt;
      EXPECT_EQ(count(file), 20000);
      ASSERT_EQ(Writer({"legacy-migrate", file}).finish(), 0);
      EXPECT_EQ(sqlite3Tool(file, "PRAGMA user_version;"), "9\n");
      EXPECT_EQ(count(file), 20000);
      opensThroughTheBuilder(file);
    }
  }
}

}  // namespace
}  // namespace ravo::testing
