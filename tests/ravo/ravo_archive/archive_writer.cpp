// The program the durability tests kill: it runs the archive on a SQLite file
// and tells, on standard output, line by line and unbuffered, what it is doing,
// so that the test knows what was reported done when the kill struck.
//
//   archive_writer put <file> <first> <count>   "put <hex>" before and "ok <hex>"
//                                               after each message, numbered from
//                                               <first>
//   archive_writer flood <file> <first> <count> puts rounds of messages without
//                                               waiting, as relay delivers them:
//                                               "put <hex>" for each, "ok <hex>"
//                                               once each put has completed
//   archive_writer fill <file> <count>          stores <count> messages put all
//                                               at once ("filled")
//   archive_writer trim <file> <capacity>       "trimming", then "trimmed" after
//                                               a capacity policy run
//   archive_writer migrate <file>               "migrating", then "migrated"
//                                               once the builder has migrated
//   archive_writer legacy-migrate <file>        the same through the legacy
//                                               archive's builder
#include <unistd.h>

#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "ravo/common/databases/db_sqlite.h"
#include "ravo/ravo_archive/archive.h"
#include "ravo/ravo_archive/driver/builder.h"
#include "ravo/ravo_archive/retention_policy/retention_policy_capacity.h"
#include "ravo/ravo_archive_legacy/driver.h"

namespace {

using namespace ravo;

void say(const std::string& line) {
  std::string text = line + "\n";
  for (size_t done = 0; done < text.size();) {
    ssize_t n = ::write(1, text.data() + done, text.size() - done);
    if (n <= 0) std::_Exit(3);
    done += static_cast<size_t>(n);
  }
}

[[noreturn]] void fail(const std::string& why) {
  say("error " + why);
  std::_Exit(2);
}

// Message number i: its time is i, its payload names it.
RavoMessage numbered(int64_t i) {
  RavoMessage m;
  m.contentTopic = "/durability/1/test/proto";
  m.timestamp = 1'000'000 + i;
  std::string body = "message " + std::to_string(i) + std::string(200, '.');
  m.payload.assign(body.begin(), body.end());
  return m;
}

Rc<ArchiveDriver> open(const std::string& file) {
  auto built = waitFor(newArchiveDriver("sqlite://" + file, false, true, 1, {}));
  if (built.isErr()) fail(built.error());
  return built.value();
}

void put(const std::string& file, int64_t first, int64_t count) {
  auto archive = RavoArchive::init(open(file), {}, {}).value();
  const PubsubTopic topic = "/ravo/2/rs/1/0";
  for (int64_t i = first; i < first + count; ++i) {
    auto msg = numbered(i);
    auto hash = computeMessageHash(topic, msg);
    say("put " + to0xHex(hash));
    auto done = waitFor(archive->syncMessageIngress(hash, topic, msg));
    if (done.isErr()) fail(done.error());
    say("ok " + to0xHex(hash));
  }
}

void flood(const std::string& file, int64_t first, int64_t count) {
  auto driver = open(file);
  const PubsubTopic topic = "/ravo/2/rs/1/0";
  using Put = std::pair<std::string, ArchiveFuture<void>>;
  // A round of puts is sent before the last one's answers are read: one
  // round is always in flight, in a transaction not yet committed.
  constexpr int64_t kRound = 300;
  std::vector<Put> inFlight;
  for (int64_t i = first; i < first + count;) {
    std::vector<Put> round;
    for (int64_t end = std::min(i + kRound, first + count); i < end; ++i) {
      auto msg = numbered(i);
      auto hash = computeMessageHash(topic, msg);
      say("put " + to0xHex(hash));
      round.emplace_back(to0xHex(hash), driver->put(hash, topic, msg));
    }
    for (auto& [hex, done] : inFlight) {
      auto stored = waitFor(done);
      if (stored.isErr()) fail(stored.error());
      say("ok " + hex);
    }
    inFlight = std::move(round);
  }
}

void fill(const std::string& file, int64_t count) {
  auto driver = open(file);
  const PubsubTopic topic = "/ravo/2/rs/1/0";
  // All in flight at once, as relay delivers a flood: the driver groups them
  // into a few transactions on the writer's thread, where every statement of
  // its connection runs.
  std::vector<ArchiveFuture<void>> puts;
  puts.reserve(static_cast<size_t>(count));
  for (int64_t i = 0; i < count; ++i) {
    auto msg = numbered(i);
    puts.push_back(driver->put(computeMessageHash(topic, msg), topic, msg));
  }
  for (auto& done : puts)
    if (auto stored = waitFor(done); stored.isErr()) fail(stored.error());
  say("filled");
}

void trim(const std::string& file, int64_t capacity) {
  auto driver = open(file);
  CapacityRetentionPolicy policy(capacity);
  say("trimming");
  auto done = waitFor(policy.execute(driver));
  if (done.isErr()) fail(done.error());
  say("trimmed");
}

void migrate(const std::string& file) {
  say("migrating");
  auto driver = open(file);
  say("migrated");
}

void legacyMigrate(const std::string& file) {
  say("migrating");
  auto built = waitFor(legacy_archive::newArchiveDriver("sqlite://" + file, false, true, 1, {}));
  if (built.isErr()) fail(built.error());
  say("migrated");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) fail("usage: archive_writer put|flood|fill|trim|migrate|legacy-migrate <file> ...");
  std::string mode = argv[1], file = argv[2];
  auto number = [&](int i) { return argc > i ? std::strtoll(argv[i], nullptr, 10) : 0; };
  if (mode == "put")
    put(file, number(3), number(4));
  else if (mode == "flood")
    flood(file, number(3), number(4));
  else if (mode == "fill")
    fill(file, number(3));
  else if (mode == "trim")
    trim(file, number(3));
  else if (mode == "migrate")
    migrate(file);
  else if (mode == "legacy-migrate")
    legacyMigrate(file);
  else
    fail("unknown mode " + mode);
  return 0;
}
