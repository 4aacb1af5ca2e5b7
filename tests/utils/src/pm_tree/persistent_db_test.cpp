#include "utils/src/pm_tree/persistent_db.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "foundation/parallel.h"
#include "ravo/common/databases/temp_dir.h"

namespace ravo::utils {
namespace {

using pmtree::DbBatch;
using pmtree::DbKey;
using pmtree::DbValue;
using ravo::testing::TempDir;

StoreConfig kept(const std::string& path) {
  StoreConfig c;
  c.path = path;
  c.temporary = false;
  c.cache_capacity = 1 << 20;
  return c;
}

DbKey key(uint64_t k) {
  return pmtree::bigEndian(k);
}

std::string text(const pmtree::PmtreeErrorKind& e) {
  return pmtree::toString(e);
}

// The other process of these tests (store_child.cpp): its output read line by
// line, its input closed to let it go.
class Child {
 public:
  explicit Child(const std::vector<std::string>& args) {
    int in[2], out[2];
    EXPECT_EQ(pipe(in), 0);
    EXPECT_EQ(pipe(out), 0);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      for (int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
      std::vector<std::string> words{RAVO_STORE_CHILD};
      words.insert(words.end(), args.begin(), args.end());
      std::vector<char*> argv;
      for (auto& w : words) argv.push_back(w.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~Child() {
    if (pid_ > 0) kill();
    ::close(out_);
    if (in_ >= 0) ::close(in_);
  }
  // Reads until a line beginning with `start` has come; false when the output ends.
  bool waitFor(const std::string& start) {
    for (;;) {
      size_t nl;
      while ((nl = buffer_.find('\n')) != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        if (line.rfind(start, 0) == 0) return true;
      }
      char buf[4096];
      ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) return false;
      buffer_.append(buf, size_t(n));
    }
  }
  // Closes its input and waits for it to end.
  int release() {
    ::close(in_);
    in_ = -1;
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  void kill() {
    ::kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string buffer_;
};

TEST(PersistentDB, LoadFindsNoEarlierDataThenNewCreates) {
  TempDir dir;
  auto conf = kept(dir.file("db"));
  auto loaded = PersistentDB::load(conf);
  ASSERT_TRUE(loaded.isErr());
  EXPECT_EQ(text(loaded.error()), "Database error: CustomError(\"Database was not recovered: " + conf.path + "\")");
  EXPECT_FALSE(std::filesystem::exists(conf.path));  // nothing was made there
  {
    auto made = PersistentDB::new_(conf);
    ASSERT_TRUE(made.isOk()) << text(made.error());
    ASSERT_TRUE(made.value().put(key(1), {7}).isOk());
  }
  auto reopened = PersistentDB::load(conf);
  ASSERT_TRUE(reopened.isOk());
  EXPECT_EQ(*reopened.value().get(key(1)).value(), DbValue{7});
}

TEST(PersistentDB, ReadsWritesBatchesAndFlushes) {
  TempDir dir;
  auto db = PersistentDB::new_(kept(dir.file("db")));
  ASSERT_TRUE(db.isOk());
  auto& s = db.value();
  EXPECT_FALSE(s.get(key(5)).value().has_value());
  ASSERT_TRUE(s.put(key(5), {1, 2}).isOk());
  ASSERT_TRUE(s.put(key(5), {3}).isOk());
  EXPECT_EQ(*s.get(key(5)).value(), DbValue{3});
  ASSERT_TRUE(s.put_batch({}).isOk());
  ASSERT_TRUE(s.put_batch({{key(6), {6}}, {key(7), {}}}).isOk());
  EXPECT_EQ(*s.get(key(6)).value(), DbValue{6});
  EXPECT_EQ(*s.get(key(7)).value(), DbValue{});
  EXPECT_TRUE(s.close().isOk());
  EXPECT_TRUE(s.close().isOk());
  ASSERT_TRUE(s.put(key(8), {8}).isOk());  // still usable
}

TEST(PersistentDB, RetryWaitsAreShortAndBounded) {
  std::vector<int64_t> waits;
  for (uint32_t a = 0; a < PersistentDB::kMaxAttempts; ++a) waits.push_back(PersistentDB::retryWait(a).count());
  EXPECT_EQ(waits, (std::vector<int64_t>{1, 10, 100, 100, 100, 100, 100, 100, 100, 100}));
}

TEST(PersistentDB, AStoreOpenInThisProcessIsRetriedTenTimes) {
  TempDir dir;
  auto conf = kept(dir.file("db"));
  auto first = PersistentDB::new_(conf);
  ASSERT_TRUE(first.isOk());
  std::vector<int64_t> waits;
  auto second = PersistentDB::new_with_tries(conf, 0, [&](std::chrono::milliseconds ms) { waits.push_back(ms.count()); });
  ASSERT_TRUE(second.isErr());
  EXPECT_EQ(text(second.error()),
            "Database error: CustomError(\"Cannot create database: exceeded maximum retry attempts. Config {\\n"
            "    path: \\\"" + conf.path + "\\\",\\n    temporary: false,\\n    cache_capacity: 1048576,\\n"
            "    flush_every_ms: None,\\n    mode: HighThroughput,\\n    use_compression: false,\\n}\")");
  EXPECT_EQ(waits, (std::vector<int64_t>{1, 10, 100, 100, 100, 100, 100, 100, 100, 100}));
  // The first is untouched by the refused opens.
  EXPECT_TRUE(first.value().put(key(1), {1}).isOk());
}

TEST(PersistentDB, AttemptTenFailsWithoutOpening) {
  TempDir dir;
  auto conf = kept(dir.file("db"));
  auto r = PersistentDB::new_with_tries(conf, 10, [](auto) { ADD_FAILURE() << "slept"; });
  ASSERT_TRUE(r.isErr());
  EXPECT_NE(text(r.error()).find("exceeded maximum retry attempts"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(conf.path));
}

TEST(PersistentDB, OtherOpenFailuresAreNotRetried) {
  TempDir dir;
  std::ofstream(dir.file("plain")) << "not a directory";
  auto conf = kept(dir.file("plain"));
  auto r = PersistentDB::new_with_tries(conf, 0, [](auto) { ADD_FAILURE() << "slept"; });
  ASSERT_TRUE(r.isErr());
  std::string t = text(r.error());
  EXPECT_EQ(t.rfind("Database error: CustomError(\"Cannot create database: IO error: ", 0), 0u) << t;
  EXPECT_NE(t.find(" Config {\\n    path: "), std::string::npos) << t;
  EXPECT_EQ(t.find("exceeded"), std::string::npos) << t;
}

TEST(PersistentDB, AStoreHeldByAnotherProcessIsOpenedOnceItLetsGo) {
  TempDir dir;
  auto conf = kept(dir.file("db"));
  Child holder({"hold", conf.path});
  ASSERT_TRUE(holder.waitFor("open"));
  std::vector<int64_t> waits;
  auto r = PersistentDB::new_with_tries(conf, 0, [&](std::chrono::milliseconds ms) {
    waits.push_back(ms.count());
    if (waits.size() == 2) {
      EXPECT_EQ(holder.release(), 0);
    }
  });
  ASSERT_TRUE(r.isOk()) << text(r.error());
  EXPECT_EQ(waits, (std::vector<int64_t>{1, 10}));
}

TEST(PersistentDB, AStoreHeldByAnotherProcessThroughoutIsRefused) {
  TempDir dir;
  auto conf = kept(dir.file("db"));
  Child holder({"hold", conf.path});
  ASSERT_TRUE(holder.waitFor("open"));
  int waits = 0;
  auto r = PersistentDB::new_with_tries(conf, 0, [&](auto) { ++waits; });
  ASSERT_TRUE(r.isErr());
  EXPECT_NE(text(r.error()).find("exceeded maximum retry attempts"), std::string::npos);
  EXPECT_EQ(waits, 10);
}

// A batch is one record of LevelDB's log: a writer killed while writing one
// leaves every entry of a round, never a mix of two.
TEST(PersistentDB, AKilledBatchLeavesAllOrNone) {
  constexpr uint64_t n = 20000;
  for (int rounds : {1, 3, 6}) {
    SCOPED_TRACE(rounds);
    TempDir dir;
    auto conf = kept(dir.file("db"));
    {
      Child writer({"batch", conf.path, std::to_string(n)});
      ASSERT_TRUE(writer.waitFor("round " + std::to_string(rounds)));
      writer.kill();
    }
    auto db = PersistentDB::load(conf);
    ASSERT_TRUE(db.isOk()) << text(db.error());
    auto first = db.value().get(key(0)).value();
    ASSERT_TRUE(first.has_value());
    auto round = pmtree::fromBigEndian(std::span(first->data(), 8));
    EXPECT_GE(*round, uint64_t(rounds));
    for (uint64_t k = 1; k < n; ++k) ASSERT_EQ(db.value().get(key(k)).value(), first) << k;
  }
}

size_t threadCount() {
  size_t n = 0;
  DIR* d = opendir("/proc/self/task");
  while (auto* e = readdir(d))
    if (e->d_name[0] != '.') ++n;
  closedir(d);
  return n;
}

TEST(PersistentDB, ADroppedStoreLeavesNoThreadAndNoDirectory) {
  ParallelPool::instance();
  TempDir dir;
  StoreConfig conf = kept(dir.file("tmp-store"));
  conf.temporary = true;
  conf.flush_every_ms = 1;
  conf.mode = StoreMode::LowSpace;
  const size_t before = threadCount();
  {
    auto db = PersistentDB::new_(conf);
    ASSERT_TRUE(db.isOk());
    // Enough to fill the 1 MiB write buffer a few times: compactions run.
    DbValue value(1000, 0xAB);
    for (uint64_t k = 0; k < 5000; ++k) ASSERT_TRUE(db.value().put(key(k), value).isOk());
    EXPECT_GT(threadCount(), before);
    EXPECT_TRUE(std::filesystem::exists(conf.path));
  }
  EXPECT_EQ(threadCount(), before);
  EXPECT_FALSE(std::filesystem::exists(conf.path));
}

// The interval comes from the host's configuration. One past what a wait can
// count in nanoseconds (the fuzzer's 555555555555499 ms, and the largest) must
// not overflow the flusher's wait, which the sanitizer build would stop on: the
// store opens, writes and closes, its flusher woken only by the close.
TEST(PersistentDB, AFlushIntervalPastWhatAWaitCountsIsAsGoodAsNever) {
  for (uint64_t every : {uint64_t{555555555555499}, UINT64_MAX}) {
    SCOPED_TRACE(every);
    TempDir dir;
    StoreConfig conf = kept(dir.file("store"));
    conf.flush_every_ms = every;
    auto db = PersistentDB::new_(conf);
    ASSERT_TRUE(db.isOk());
    EXPECT_TRUE(db.value().put(key(1), DbValue(8, 1)).isOk());
  }
}

TEST(PersistentDB, ConfigurationText) {
  StoreConfig c;
  c.path = "/tmp/a\"b";
  c.cache_capacity = 5;
  c.flush_every_ms = 12000;
  c.mode = StoreMode::LowSpace;
  c.use_compression = true;
  EXPECT_EQ(debugText(c),
            "Config {\n    path: \"/tmp/a\\\"b\",\n    temporary: true,\n    cache_capacity: 5,\n"
            "    flush_every_ms: Some(12000),\n    mode: LowSpace,\n    use_compression: true,\n}");
}

}  // namespace
}  // namespace ravo::utils
