// Store resume on a scripted store client and a test clock, over the real
// archive on a SQLite file: the range asked for, paging, skipped entries,
// failed attempts and their pauses, the bounds that keep a peer from holding
// the node's start, the last-online file, and stopping at any point. Then
// between two nodes of ours: the missed hour comes over the network.
#include "ravo/ravo_store/resume.h"

#include <gmock/gmock.h>

#include <cstring>
#include <set>

#include "json_lite.h"
#include "manual_sleeps.h"
#include "ravo/common/scripted_peer.h"
#include "ravo/node/api/store_api.h"
#include "ravo/node/node_fixture.h"
#include "ravo/ravo_archive/archive_support.h"
#include "ravo/ravo_archive/driver.h"
#include "ravo/ravo_archive/factories.h"
#include "ravo/ravo_store/client.h"
#include "ravo/ravo_store/protocol.h"

namespace ravo::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Times are in nanoseconds: S is one second and H is 3,600 of them. T0 is the instant at which a
// new ResumeClock starts, so expected ranges can be written as exact offsets from it.
constexpr node::Timestamp T0 = 1'800'000'000'000'000'000;
constexpr node::Timestamp S = 1'000'000'000;
constexpr node::Timestamp H = 3600 * S;
const PubsubTopic Shard = "/ravo/2/rs/1/0";

// The wall clock and the sleeps under the test's hand: each sleep stays
// pending until the test ends it, which moves the wall clock on by its length.
struct ResumeClock : ManualSleeps {
  node::Timestamp now = T0;

  // The returned function reads `now` through `this`, so the clock must outlive the resume that
  // uses it. Assigning a new ResumeClock to the same variable resets the time and keeps such
  // functions valid.
  ResumeWallClock wall() {
    return [this] { return now; };
  }
  ResumeSleep sleeper() { return ManualSleeps::sleeper("resume test sleep"); }
  // Ends the oldest running sleep; false when none runs.
  bool wakeOldest() {
    // `now` grows by the length of the sleep that ends, so after a 30 s pause the next attempt
    // sees a time 30 s later.
    return ManualSleeps::wakeOldest([this](Duration d) { now += d.nanos(); }, 3);
  }
};

// A store peer behind the client's interface: the n-th query gets `answer(n)`,
// none for silence (a pending answer, cancelled by the asker).
class ScriptedStoreClient : public RavoStoreClientPort {
 public:
  // An unset function counts as silence too, which the stop tests use to leave a query hanging.
  std::function<std::optional<StoreQueryResult>(size_t n)> answer;
  std::vector<StoreQueryRequest> asked;
  // These futures are kept so that a test can check whether the asker cancelled them.
  std::vector<Future<StoreQueryResult>> silent;

  Future<StoreQueryResult> query(StoreQueryRequest request, Rc<RemotePeerInfo>) override {
    // The request is recorded before the answer is looked up, so `n` counts from zero: the first
    // query gets answer(0).
    asked.push_back(request);
    auto a = answer ? answer(asked.size() - 1) : std::nullopt;
    if (a) return Future<StoreQueryResult>::completedWith(std::move(*a));
    silent.push_back(Future<StoreQueryResult>::init("silent store peer"));
    return silent.back();
  }
  Future<StoreQueryResult> queryToAny(StoreQueryRequest request) override {
    return query(std::move(request), nullptr);
  }
};

// The low three bytes of `n` form the payload, 300 giving 2c 01 00. Messages with different `n`
// below 2^24 therefore differ in payload even at equal times.
RavoMessage messageAt(node::Timestamp ts, uint32_t n = 0) {
  RavoMessage m;
  m.payload = {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8),
               static_cast<uint8_t>(n >> 16)};
  m.contentTopic = "/app/1/resume/proto";
  m.timestamp = ts;
  return m;
}

// The first four bytes hold `n` and the rest a fixed filler, so two cursors are equal exactly when
// their numbers are.
RavoMessageHash cursorOf(uint32_t n) {
  RavoMessageHash h;
  h.data.fill(0xc0);
  std::memcpy(h.data.data(), &n, sizeof n);
  return h;
}

// The hash is computed over Shard and the message, the same pair that the entry carries, so it
// matches what archivedTimes recomputes later.
RavoMessageKeyValue entry(const RavoMessage& m) {
  return {computeMessageHash(Shard, m), ok(m), ok(Shard)};
}

// Leaving out the cursor marks the last page; with one, the resume asks again from that cursor.
StoreQueryResult page(std::vector<RavoMessageKeyValue> entries, std::optional<uint32_t> cursor) {
  StoreQueryResponse r;
  r.statusCode = 200;
  r.statusDesc = "OK";
  r.messages = std::move(entries);
  if (cursor) r.paginationCursor = ok(cursorOf(*cursor));
  return ok(std::move(r));
}

StoreQueryResult lastPage() {
  return page({}, {});
}

// The resume's records: message, then triesLeft and error when present.
std::vector<std::string> resumeRecords(const LogCapture& capture) {
  std::vector<std::string> out;
  for (const auto& line : capture.json()) {
    Json j = Json::parse(line);
    // Other components log into the same capture, so records of other topics are dropped before
    // comparing.
    if (j["topics"].str != "ravo store resume") continue;
    std::string r = j["msg"].str;
    if (j.has("triesLeft")) r += " triesLeft=" + std::to_string(j["triesLeft"].integer());
    if (j.has("error")) r += " error=" + j["error"].str;
    out.push_back(r);
  }
  return out;
}

// Runs a resume against a real SQLite archive while the test plays the store peer and the clock. A
// test makes a resume, starts it, moves it on with drive() or wakeOldest(), and ends with
// stopWait(), which releases the last-online file. `driver` must belong to the archive under test,
// because drive() waits on it and archivedTimes() reads from it.
class StoreResumeTest : public NodeTest {
 protected:
  ResumeClock clock;
  Rc<ScriptedStoreClient> client = makeRc<ScriptedStoreClient>();
  TestNode* t = nullptr;
  Rc<ArchiveDriver> driver;
  std::string file;

  void SetUp() override {
    archiveBackend = ArchiveBackend::Sqlite;
    t = &makeNode("resumer");
    auto d = archiveDriver("resumer");
    // The factory returns the driver's interface; the concrete type is needed for the page count
    // and for reading back the rows.
    driver = Rc<ArchiveDriver>(dynamic_cast<ArchiveDriver*>(d.get()));
    ASSERT_TRUE(mountArchive(*t->node, d, nullptr).isOk());
    file = archiveDir.file("lastonline.db");
  }

  Rc<StoreResume> makeResume(Rc<PeerManager> pm, Rc<ArchivePort> archive,
                             Rc<RavoStoreClientPort> c) {
    // A failed init is reported here and gives null, so a caller that goes on to use the result
    // should assert it first.
    auto made = StoreResume::init(std::move(pm), std::move(archive), std::move(c), file,
                                  clock.wall(), clock.sleeper());
    EXPECT_TRUE(made.isOk()) << (made.isErr() ? made.error() : "");
    return made.isOk() ? made.value() : nullptr;
  }
  Rc<StoreResume> makeResume() {
    return makeResume(t->node->peerManager, t->node->ravoArchive, client);
  }

  // An empty archive of its own; `driver` is its driver from now on.
  Rc<ArchivePort> freshArchive(const std::string& label) {
    auto d = archiveDriver(label);
    driver = Rc<ArchiveDriver>(dynamic_cast<ArchiveDriver*>(d.get()));
    return archiveFactory()(d, nullptr).value();
  }

  void addStorePeer() {
    // The peer is registered for the store protocol; clearing the manager's serviceSlots takes it
    // away again.
    t->node->peerManager->addServicePeer(remotePeer("store peer"), std::string(RavoStoreCodec));
  }

  // Runs `start` to its end, ending each pause and time limit as it comes,
  // once what the archive was given is written (on its writer's thread).
  void drive(Future<void> started) {
    // Each round lets the resume run, waits for a reply from the archive driver, lets the resume
    // react to it, and then ends one sleep. Ending a sleep before the archive has caught up could
    // fire a time limit while writes are still outstanding. The bound of 100 rounds turns a hang
    // into a failed assertion.
    for (int i = 0; i < 100 && !started.finished(); ++i) {
      steps(3);
      if (started.finished()) break;
      (void)waitFor(driver->getPagesCount());
      steps(3);
      if (!started.finished() && !clock.wakeOldest()) steps(10);
    }
    // A start that was cancelled or that failed is finished as well, so completion is checked
    // separately. The ASSERT leaves this helper but not the test that called it.
    ASSERT_TRUE(started.completed());
  }

  std::vector<node::Timestamp> archivedTimes() {
    auto rows = waitFor(driver->getAllMessages()).value();
    std::vector<node::Timestamp> out;
    // Recomputing the hash from the stored topic and message shows that the row was filed under
    // its own hash, not merely that something arrived.
    for (const auto& r : rows) {
      EXPECT_EQ(r.hash, computeMessageHash(r.pubsubTopic, r.message));
      out.push_back(r.message.timestamp);
    }
    // Pages may arrive in any time order, so the result is sorted and the expected lists are
    // written ascending.
    std::sort(out.begin(), out.end());
    return out;
  }
};

using Range = std::pair<node::Timestamp, node::Timestamp>;

// Runs one whole start per row and compares the queries sent, the log records and the archived
// messages. After an attempt fails, the next one begins again without a cursor and with a range
// taken from the current time. Messages archived before the failure stay.
TEST_F(StoreResumeTest, AttemptTable) {
  const RavoMessage a = messageAt(T0 - H, 1), b = messageAt(T0 - 2 * H, 2),
                    c = messageAt(T0 - 3 * H, 3);
  RavoMessageKeyValue bare{computeMessageHash(Shard, a), {}, {}};
  // Its time lies inside the resumed hour, so the ephemeral flag is the one reason left for
  // refusing it.
  RavoMessage ephemeral = messageAt(T0 - S, 4);
  ephemeral.ephemeral = true;
  const std::string failed = "store resume failed triesLeft=";
  const std::string transferFailed = " error=transfer callback failed: ";
  struct Row {
    const char* name;
    std::optional<node::Timestamp> lastOnline;
    bool storePeer;
    // Entry n answers query n, across attempts; an empty optional is silence. Queries past the end
    // get an empty last page, which lets a retry complete.
    std::vector<std::optional<StoreQueryResult>> pages;  // then last pages
    // The start is the last-online time, but at most six hours back, and the end is the current
    // time. A retry shifts both: a failed page costs a 30 s pause, so the next range ends at T0 +
    // 30 s. A silent peer costs the 60 s page limit first, hence T0 + 90 s.
    std::vector<Range> ranges;
    std::vector<int> cursors;  // -1: none
    // Without a store peer an attempt fails before it logs its start, so that row has three
    // failures and no starting record.
    std::vector<std::string> records;
    // Ascending times. Entries may lie up to 20 s outside the range at either end: in the last row
    // those 20 s out are kept and those 21 s out are skipped, without failing the page.
    std::vector<node::Timestamp> archived;
  } rows[] = {
      {"an empty table resumes six hours",
       {},
       true,
       {page({entry(a)}, {})},
       {{T0 - 6 * H, T0}},
       {-1},
       {"starting store resume", "store resume completed"},
       {a.timestamp}},
      {"two hours ago resumes from then",
       T0 - 2 * H,
       true,
       {page({entry(a)}, {})},
       {{T0 - 2 * H, T0}},
       {-1},
       {"starting store resume", "store resume completed"},
       {a.timestamp}},
      {"ten hours ago resumes six hours",
       T0 - 10 * H,
       true,
       {page({entry(a)}, {})},
       {{T0 - 6 * H, T0}},
       {-1},
       {"starting store resume", "store resume completed"},
       {a.timestamp}},
      {"three pages",
       T0 - 4 * H,
       true,
       {page({entry(c)}, 1), page({entry(b)}, 2), page({entry(a)}, {})},
       {{T0 - 4 * H, T0}, {T0 - 4 * H, T0}, {T0 - 4 * H, T0}},
       {-1, 1, 2},
       {"starting store resume", "store resume completed"},
       {c.timestamp, b.timestamp, a.timestamp}},
      {"a failing second page",
       {},
       true,
       {page({entry(b)}, 1), err(StoreError{ErrorCode::PEER_DIAL_FAILURE, {}, "far"}),
        page({entry(a)}, {})},
       {{T0 - 6 * H, T0}, {T0 - 6 * H, T0}, {T0 + 30 * S - 6 * H, T0 + 30 * S}},
       {-1, 1, -1},
       {"starting store resume",
        failed + "2" + transferFailed + "store client error: PEER_DIAL_FAILURE: far",
        "starting store resume", "store resume completed"},
       {b.timestamp, a.timestamp}},
      {"no store peer",
       {},
       false,
       {},
       {},
       {},
       {failed + "2 error=no suitable peer found for store resume",
        failed + "1 error=no suitable peer found for store resume",
        failed + "0 error=no suitable peer found for store resume"},
       {}},
      {"a repeated cursor",
       {},
       true,
       {page({entry(b)}, 1), page({entry(a)}, 1)},
       {{T0 - 6 * H, T0}, {T0 - 6 * H, T0}, {T0 + 30 * S - 6 * H, T0 + 30 * S}},
       {-1, 1, -1},
       {"starting store resume", failed + "2" + transferFailed + "store peer made no progress",
        "starting store resume", "store resume completed"},
       {b.timestamp, a.timestamp}},
      {"a cursor without entries",
       {},
       true,
       {page({}, 1)},
       {{T0 - 6 * H, T0}, {T0 + 30 * S - 6 * H, T0 + 30 * S}},
       {-1, -1},
       {"starting store resume", failed + "2" + transferFailed + "store peer made no progress",
        "starting store resume", "store resume completed"},
       {}},
      {"a silent peer",
       {},
       true,
       {std::nullopt},
       {{T0 - 6 * H, T0}, {T0 + 90 * S - 6 * H, T0 + 90 * S}},
       {-1, -1},
       {"starting store resume",
        failed + "2" + transferFailed + "store client error: Timeout exceeded!",
        "starting store resume", "store resume completed"},
       {}},
      {"skipped entries",
       T0 - H,
       true,
       {page({bare, entry(messageAt(T0 - H - 21 * S, 5)), entry(messageAt(T0 - H - 20 * S, 6)),
              entry(ephemeral), entry(messageAt(T0 + 20 * S, 7)), entry(messageAt(T0 + 21 * S, 8))},
             {})},
       {{T0 - H, T0}},
       {-1},
       {"starting store resume",
        "message transfer failed error=store entry without message or pubsub topic",
        "message transfer failed error=timestamp outside the resumed range",
        "message transfer failed error=ephemeral message, will not store",
        "message transfer failed error=timestamp outside the resumed range",
        "store resume completed"},
       {T0 - H - 20 * S, T0 + 20 * S}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A new archive per row, so that messages from an earlier row cannot show up among the
    // archived times.
    auto archive = freshArchive(row.name);
    // The resume of the row before has been stopped by now, so its file can go and this row begins
    // with an empty table.
    std::remove(file.c_str());
    clock = ResumeClock{};
    client = makeRc<ScriptedStoreClient>();
    auto pages = row.pages;
    client->answer = [pages](size_t n) -> std::optional<StoreQueryResult> {
      return n < pages.size() ? pages[n] : std::optional<StoreQueryResult>(lastPage());
    };
    // The peer manager is shared by the rows; a store peer left from the row before would spoil
    // the row that needs none.
    t->node->peerManager->serviceSlots.clear();
    if (row.storePeer) addStorePeer();
    auto resume = makeResume(t->node->peerManager, archive, client);
    ASSERT_TRUE(resume);
    if (row.lastOnline) {
      ASSERT_TRUE(resume->setLastOnlineTimestamp(*row.lastOnline).isOk());
    }

    LogCapture capture;
    drive(resume->start());
    EXPECT_THAT(resumeRecords(capture), ElementsAreArray(row.records));
    // The loop below indexes `asked` by the expected ranges, so a wrong count has to end the test
    // here.
    ASSERT_EQ(client->asked.size(), row.ranges.size());
    for (size_t i = 0; i < row.ranges.size(); ++i) {
      const auto& q = client->asked[i];
      EXPECT_EQ(Range(q.startTime.value(), q.endTime.value()), row.ranges[i]) << i;
      EXPECT_EQ(q.paginationLimit.value(), ResumePageSize);
      EXPECT_TRUE(q.includeData);
      EXPECT_EQ(q.paginationForward, PagingDirection::BACKWARD);
      // Left empty, so that the client gives every page a fresh id.
      EXPECT_EQ(q.requestId, "");
      if (row.cursors[i] < 0)
        EXPECT_FALSE(q.paginationCursor.isOk()) << i;
      else
        EXPECT_EQ(q.paginationCursor.value(), cursorOf(static_cast<uint32_t>(row.cursors[i]))) << i;
    }
    EXPECT_EQ(archivedTimes(), row.archived);
    // The attempts wrote nothing; the loop runs, its first write a minute away.
    EXPECT_EQ(resume->getLastOnlineTimestamp().value(), row.lastOnline.value_or(0));
    // This also shows that no page limit or retry pause was left running once its query or attempt
    // was over.
    EXPECT_THAT(clock.running(), ElementsAre(LastOnlineInterval));
    // The loop must have ended before the next row resets the clock and removes the file.
    waitFor(resume->stopWait());
    EXPECT_TRUE(clock.running().empty());
  }
}

TEST_F(StoreResumeTest, APeerThatNeverStopsPagingEndsAtThePageLimit) {
  addStorePeer();
  client->answer = [](size_t n) -> std::optional<StoreQueryResult> {
    // Each page has one entry and a cursor unlike the one before, so the no-progress check does
    // not fire and the page limit has to end the attempt.
    return page({entry(messageAt(T0 - H + static_cast<node::Timestamp>(n), uint32_t(n)))},
                uint32_t(n));
  };
  auto resume = makeResume();
  LogCapture capture;
  // Every page is answered at once: no sleep needs ending.
  waitFor(resume->start());
  EXPECT_THAT(resumeRecords(capture),
              ElementsAre("starting store resume", "store resume stopped at its page limit",
                          "store resume completed"));
  EXPECT_EQ(client->asked.size(), static_cast<size_t>(ResumeMaxPages));
  // Reaching the limit counts as completion: the one message from each page is kept and no retry
  // follows.
  EXPECT_EQ(archivedTimes().size(), static_cast<size_t>(ResumeMaxPages));
  waitFor(resume->stopWait());
}

TEST_F(StoreResumeTest, TheLoopKeepsOneRowTheNewest) {
  auto resume = makeResume();
  drive(resume->start());
  EXPECT_EQ(sqlite3Tool(file, "SELECT COUNT(*) FROM last_online;"), "0\n");
  // No store peer is registered here, so start went through three failed attempts with a 30 s
  // pause after each, and the clock now stands at T0 + 90 s. Later times are measured from this
  // point.
  const node::Timestamp returned = clock.now;
  ASSERT_TRUE(clock.wakeOldest());
  EXPECT_EQ(resume->getLastOnlineTimestamp().value(), returned + 60 * S);
  // Four more minutes after the first make five writes, the last at 300 s. The count of one below
  // shows that a write replaces the row instead of adding another.
  for (int minute = 2; minute <= 5; ++minute) ASSERT_TRUE(clock.wakeOldest());
  EXPECT_EQ(resume->getLastOnlineTimestamp().value(), returned + 300 * S);
  EXPECT_EQ(sqlite3Tool(file, "SELECT COUNT(*), MAX(timestamp) FROM last_online;"),
            "1|" + std::to_string(returned + 300 * S) + "\n");
  waitFor(resume->stopWait());
  // Nothing is written at the stop.
  EXPECT_EQ(sqlite3Tool(file, "SELECT timestamp FROM last_online;"),
            std::to_string(returned + 300 * S) + "\n");
}

TEST_F(StoreResumeTest, StopsAtAnyPoint) {
  // Before any start: the file is released, and a later start does nothing.
  auto early = makeResume();
  waitFor(early->stopWait());
  EXPECT_EQ(early->db->env, nullptr);
  waitFor(early->start());
  // Not a single sleep was asked for, so the late start began neither an attempt nor the writing
  // loop.
  EXPECT_TRUE(clock.asked.empty());

  // In the middle of an attempt: the page is abandoned, no failure is logged,
  // and no pause or loop follows.
  addStorePeer();
  // The client has no answer function, so the first query stays pending and the stop arrives while
  // the resume waits for a page.
  auto resume = makeResume();
  LogCapture capture;
  auto started = resume->start();
  steps(3);
  ASSERT_EQ(client->silent.size(), 1u);
  waitFor(resume->stopWait());
  steps(3);
  // The caller waiting on start must be let go as well, otherwise a stopped node would keep
  // waiting for its resume.
  EXPECT_TRUE(started.finished());
  EXPECT_TRUE(client->silent[0].cancelled());
  EXPECT_THAT(resumeRecords(capture), ElementsAre("starting store resume"));
  EXPECT_TRUE(clock.running().empty());
  EXPECT_EQ(resume->db->env, nullptr);

  // During a pause between attempts.
  t->node->peerManager->serviceSlots.clear();
  auto paused = makeResume();
  capture.clear();
  started = paused->start();
  steps(3);
  EXPECT_THAT(clock.running(), ElementsAre(ResumeRetryPause));
  waitFor(paused->stopWait());
  steps(3);
  EXPECT_TRUE(started.finished());
  // The single record is the first failure: stopping during the pause starts no second attempt.
  EXPECT_EQ(resumeRecords(capture).size(), 1u);
  EXPECT_TRUE(clock.running().empty());
}

TEST_F(StoreResumeTest, SetupFailuresAndMissingParts) {
  // Gives the init error, or a marker that equals no expected error if init succeeds by mistake.
  // No clock is passed, since init is expected to fail before one matters.
  auto refused = [&](const std::string& path) {
    auto made = StoreResume::init(t->node->peerManager, t->node->ravoArchive, client, path);
    return made.isErr() ? made.error() : "<made>";
  };
  // A directory cannot be opened as a database.
  EXPECT_EQ(refused(archiveDir.path()), "Failed to setup last online DB");
  const std::string foreign = archiveDir.file("foreign.db");
  // The table has the expected name but no timestamp column, so an existing table is not accepted
  // by its name alone.
  EXPECT_EQ(sqlite3Tool(foreign, "CREATE TABLE last_online (seen TEXT);"), "");
  EXPECT_EQ(refused(foreign), "Failed to setup last online DB");

  // A set-up without one of its parts still makes the resume; its attempts fail.
  addStorePeer();
  // A false flag passes null for that part. Without a peer manager the attempt fails while
  // choosing a peer; without the archive or the client it fails because there is no transfer
  // callback.
  struct Row {
    const char* name;
    bool pm, archive, client;
    std::string setupRecord;
    std::string attemptError;
  } rows[] = {
      {"no peer manager", false, true, true, "peer manager unavailable for store resume",
       "no suitable peer found for store resume"},
      {"no archive", true, false, true, "ravo archive unavailable for store resume",
       "transfer callback uninitialised"},
      {"no client", true, true, false, "ravo store client unavailable for store resume",
       "transfer callback uninitialised"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    clock = ResumeClock{};
    // The capture starts before the resume is made, because the record about the missing part is
    // logged during init.
    LogCapture capture;
    auto resume = makeResume(row.pm ? t->node->peerManager : nullptr,
                             row.archive ? t->node->ravoArchive : nullptr,
                             row.client ? Rc<RavoStoreClientPort>(client) : nullptr);
    ASSERT_TRUE(resume);
    drive(resume->start());
    auto records = resumeRecords(capture);
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records[0], row.setupRecord);
    // Ending at triesLeft=0 shows that a missing part goes through the same three attempts as any
    // other failure, and start still completes.
    EXPECT_EQ(records.back(), "store resume failed triesLeft=0 error=" + row.attemptError);
    waitFor(resume->stopWait());
  }
}

// ---- two nodes of ours ----

class StoreResumeNetworkTest : public NodeTest {
 protected:
  ResumeClock clock;
  TestNode* a = nullptr;
  TestNode* b = nullptr;
  Rc<ArchiveDriver> aDriver, bDriver;
  std::string file;

  void SetUp() override {
    archiveBackend = ArchiveBackend::Sqlite;
    a = &makeNode("archive A", "127.0.0.2");
    b = &makeNode("resumer B", "127.0.0.3");
    aDriver = mountSqliteArchive(*a, "A");
    bDriver = mountSqliteArchive(*b, "B");
    file = archiveDir.file("b-lastonline.db");
    b->node->factories.storeClient = storeClientFactory(150 * 1024);
    // The factory holds functions bound to this fixture's clock, so a test can reset `clock` by
    // assignment and later resumes will follow it.
    b->node->factories.storeResume = storeResumeFactory(file, clock.wall(), clock.sleeper());
    // The resume itself is set up later, in setUpResume, because the last-online file has to be
    // filled before it is opened.
    ASSERT_TRUE(mountStoreClient(*b->node).isOk());
  }

  Rc<ArchiveDriver> mountSqliteArchive(TestNode& n, const std::string& label) {
    auto d = archiveDriver(label);
    EXPECT_TRUE(mountArchive(*n.node, d, nullptr).isOk());
    return Rc<ArchiveDriver>(dynamic_cast<ArchiveDriver*>(d.get()));
  }

  Rc<RemotePeerInfo> infoOf(TestNode& n) {
    return RemotePeerInfo::init(n->sw->peerInfo->peerId, n->sw->peerInfo->listenAddrs);
  }

  void setUpResume(node::Timestamp lastOnline) {
    // The plain CREATE TABLE needs a file without that table, so a test that calls this twice must
    // remove the file in between.
    EXPECT_EQ(sqlite3Tool(file,
                          "CREATE TABLE last_online (timestamp BIGINT NOT NULL); "
                          "INSERT INTO last_online VALUES (" +
                              std::to_string(lastOnline) + ");"),
              "");
    ASSERT_TRUE(setupStoreResume(*b->node).isOk());
    ASSERT_TRUE(b->node->ravoStoreResume);
    b->node->peerManager->addServicePeer(infoOf(*a), std::string(RavoStoreCodec));
  }

  // Looks the resume up on each call, since a repeated setUpResume gives the node a new one.
  StoreResume& resume() { return dynamic_cast<StoreResume&>(*b->node->ravoStoreResume); }

  std::set<RavoMessageHash> hashes(Rc<ArchiveDriver> d, node::Timestamp from) {
    // A set compares two archives by content, whatever order their rows come in.
    std::set<RavoMessageHash> out;
    auto rows = waitFor(d->getAllMessages()).value();
    for (const auto& r : rows)
      if (r.message.timestamp >= from) out.insert(r.hash);
    return out;
  }
};

TEST_F(StoreResumeNetworkTest, TheMissedHourComesFromTheStorePeer) {
  a->node->factories.store = storeFactory();
  waitFor(mountStore(a->node, {}));
  waitFor(start(a->node));
  // Three hours, one message every 30 s: the last hour fills two pages.
  for (uint32_t k = 0; k < 360; ++k) {
    // The 15 s offset keeps messages off the hour's edge: k = 119 lies 3,585 s back and k = 120
    // lies 3,615 s back, which leaves exactly 120 in the last hour.
    auto m = messageAt(T0 - static_cast<node::Timestamp>(k) * 30 * S - 15 * S, k);
    ASSERT_TRUE(waitFor(aDriver->put(computeMessageHash(Shard, m), Shard, m)).isOk());
  }
  setUpResume(T0 - H);
  auto started = start(b->node);
  ASSERT_TRUE(eventually([&] { return started.finished(); }, seconds(20)));
  ASSERT_TRUE(started.completed());
  auto want = hashes(aDriver, T0 - H);
  EXPECT_EQ(want.size(), 120u);
  // All of B's rows are compared, so an extra one would fail too. The message 15 s before the
  // range would pass the 20 s tolerance; it stays away because the peer answers for the requested
  // range.
  EXPECT_EQ(hashes(bDriver, 0), want);
  // The minutes go by on B's clock: the file keeps one row.
  for (int minute = 0; minute < 3; ++minute) ASSERT_TRUE(clock.wakeOldest());
  EXPECT_EQ(sqlite3Tool(file, "SELECT COUNT(*) FROM last_online;"), "1\n");
  // Stopping the node must stop its resume too: the loop's sleep ends and the database is closed.
  waitFor(stop(b->node));
  EXPECT_TRUE(clock.running().empty());
  EXPECT_EQ(resume().db->env, nullptr);
}

// A store peer that never answers, or answers garbage, holds B's start for
// three attempts with their limits, no longer.
TEST_F(StoreResumeNetworkTest, ABadStorePeerCannotHoldTheStart) {
  using Reply = ScriptedPeer::Reply;
  struct Row {
    const char* name;
    Reply reply;
    std::string error;
  } rows[] = {
      {"silent", ScriptedPeer::stalling(), "store client error: Timeout exceeded!"},
      {"garbage", ScriptedPeer::sending({hexToSeqByte("ffff")}),
       "store client error: BAD_RESPONSE: decode_rpc_failure"},
  };
  auto peer = makeRc<ScriptedPeer>(std::string(RavoStoreCodec));
  waitFor(peer->start());
  // The scripted peer takes the store protocol on A's switch, so B dials a real node and gets
  // scripted bytes back.
  a->node->sw->mount(peer, protocolMatcher(std::string(RavoStoreCodec)));
  waitFor(start(a->node));
  // Just B's switch is started, not the whole node, so the test can call the resume's start
  // itself, once per row.
  waitFor(b->node->sw->start());
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    peer->reply = row.reply;
    peer->streams.clear();
    peer->finished = 0;
    clock = ResumeClock{};
    std::remove(file.c_str());
    setUpResume(T0 - H);
    LogCapture capture;
    auto started = resume().start();
    const bool silent = row.reply.stall;
    // Each wait names the exact set of running sleeps before one is ended. Waking without that
    // check could end a different sleep, as network events arrive in their own time.
    for (size_t attempt = 1; attempt <= 3; ++attempt) {
      // Once the peer has the request, only the clock moves B on.
      ASSERT_TRUE(eventually([&] { return peer->streams.size() == attempt; }));
      // Garbage fails the page as soon as it is read, so its time limit goes away unused; a silent
      // peer needs the limit to run out.
      if (silent) {
        ASSERT_TRUE(eventually(
            [&] { return clock.running() == std::vector<Duration>{ResumePageTimeout}; }));
        ASSERT_TRUE(clock.wakeOldest());
      }
      ASSERT_TRUE(
          eventually([&] { return clock.running() == std::vector<Duration>{ResumeRetryPause}; }));
      ASSERT_TRUE(clock.wakeOldest());
    }
    ASSERT_TRUE(eventually([&] { return started.finished(); }));
    // Both rows ask for the same seven sleeps, because the page limit is armed even when an answer
    // comes. The third failure is followed by a pause too, and then the loop begins.
    EXPECT_THAT(clock.asked, ElementsAre(ResumePageTimeout, ResumeRetryPause, ResumePageTimeout,
                                         ResumeRetryPause, ResumePageTimeout, ResumeRetryPause,
                                         LastOnlineInterval));
    auto records = resumeRecords(capture);
    // Two records per attempt, a start and a failure, for three attempts.
    ASSERT_EQ(records.size(), 6u);
    EXPECT_EQ(records[5],
              "store resume failed triesLeft=0 error=transfer callback failed: " + row.error);
    peer->release();
    waitFor(resume().stopWait());
  }
  EXPECT_TRUE(hashes(bDriver, 0).empty());
}

}  // namespace
}  // namespace ravo::testing
