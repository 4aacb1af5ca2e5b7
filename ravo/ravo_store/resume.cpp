/*
 * Runs the resume as two layers: free coroutines that page through a peer's store, and the class
 * that owns the database, the statements and the tasks. `start` runs the attempts; each reads the
 * recorded time, limits how far back it goes, and reaches `transfer` through `transferCallBack`,
 * which `init` fills in. Failures come back as text until `attempts` logs them and tries again.
 * The last-online loop begins only once the attempts are over, because its first write replaces
 * the time they start from. `start` and `stopWait` share `stopping_` and `tasks_`.
 */
#include "ravo/ravo_store/resume.h"

#include <set>

#include "foundation/quillspire/log.h"
#include "ravo/ravo_core/time.h"

namespace ravo {

RAVO_LOG_TOPICS("ravo store resume");

namespace {

constexpr std::string_view CreateTable =
    "CREATE TABLE IF NOT EXISTS last_online (timestamp BIGINT NOT NULL);";
// The table has no unique key, so REPLACE finds no conflict and simply adds a row; `TrimRows` is
// what keeps the table at one.
constexpr std::string_view ReplaceRow = "REPLACE INTO last_online (timestamp) VALUES (?);";
// `last_insert_rowid()` belongs to the connection, so this must run on the same one, straight
// after `ReplaceRow`.
constexpr std::string_view TrimRows = "DELETE FROM last_online WHERE rowid <> last_insert_rowid();";
constexpr std::string_view SelectLast = "SELECT MAX(timestamp) FROM last_online";
constexpr std::string_view SetupFailed = "Failed to setup last online DB";

// An existing `last_online` table is left as it is, whatever its columns; `init` notices a foreign
// one when it prepares its own statements.
Result<Rc<SqliteDatabase>, std::string> setupLastOnlineDB(const std::string& path) {
  auto db = SqliteDatabase::init(path);
  if (db.isErr()) return err(db.error());
  auto create = prepareStmt(*db.value(), CreateTable);
  if (create.isErr()) return err(create.error());
  if (create.value().exec().isErr()) return err(std::string("failed to exec stmt"));
  return ok(db.value());
}

void transferFailed(const std::string& why) {
  RAVO_ERROR("message transfer failed", (error, why));
}

// One page, or the text of why there is none. The query races the page's time
// limit on the resume's own clock.
Future<Result<StoreQueryResponse, std::string>, CancelOnly> queryPage(
    Rc<RavoStoreClientPort> client, ResumeSleep sleep, StoreQueryRequest request,
    Rc<RemotePeerInfo> peer) {
  auto asked = client->query(std::move(request), std::move(peer));
  auto limit = sleep(ResumePageTimeout);
  auto first = race(asked, limit);
  co_await awaitFinished(first);
  // The resume's own stop passes on as a cancellation: turned into a page
  // error, it would leave the attempts going on to their next pause.
  const bool stopped = first.cancelled();
  // Taken before the cancellations below, which finish `asked` too. An answer that arrives
  // together with the limit still counts, since only an unfinished query is a timeout.
  const bool timedOut = !stopped && !asked.finished();
  // Whichever of the two lost the race is cancelled and awaited, so neither outlives its page.
  if (!asked.finished()) co_await cancelAndWait(asked);
  if (!limit.finished()) co_await cancelAndWait(limit);
  if (stopped) throw CancelledError();
  if (timedOut) co_return err(std::string("store client error: Timeout exceeded!"));
  // The query was cancelled by something other than the resume's stop: an ordinary page error,
  // which leads to another attempt.
  if (asked.cancelled())
    co_return err(std::string("store client error: Future operation cancelled!"));
  if (asked.failed()) co_return err("store client error: " + errorMsg(asked.error()));
  const auto& answer = asked.value();
  if (answer.isErr()) co_return err("store client error: " + toString(answer.error()));
  co_return ok(answer.value());
}

// Pages through everything from `start` to now and hands each message to the
// archive's intake. Entries that cannot be archived are logged and skipped.
Future<Result<void, std::string>, CancelOnly> transfer(Rc<RavoStoreClientPort> client,
                                                       Rc<ArchivePort> archive,
                                                       ResumeWallClock clock, ResumeSleep sleep,
                                                       node::Timestamp start,
                                                       Rc<RemotePeerInfo> peer) {
  StoreQueryRequest request;
  request.includeData = true;
  request.startTime = ok(start);
  // Read once, so the range stays the same for all pages and messages arriving meanwhile do not
  // prolong the transfer.
  const node::Timestamp end = clock();
  request.endTime = ok(end);
  request.paginationLimit = ok(ResumePageSize);
  std::set<RavoMessageHash> cursors;
  for (int page = 0;; ++page) {
    // Pages 0 to 9,999 are asked for. Stopping here counts as success, so `attempts` does not
    // begin the same long transfer again.
    if (page == ResumeMaxPages) {
      RAVO_WARN("store resume stopped at its page limit", (pages, page));
      co_return ok();
    }
    auto answer = co_await queryPage(client, sleep, request, peer);
    if (answer.isErr()) co_return err(answer.error());
    const StoreQueryResponse& response = answer.value();
    // Only the cursor changes between pages; `queryPage` takes its own copy of the request.
    request.paginationCursor = response.paginationCursor;
    for (const auto& entry : response.messages) {
      if (!entry.message.isOk() || !entry.pubsubTopic.isOk()) {
        transferFailed("store entry without message or pubsub topic");
        continue;
      }
      const RavoMessage& message = entry.message.value();
      // With a start of 100 s and an end of 200 s, stamps from 80 s to 220 s are accepted, both
      // ends included.
      if (message.timestamp < start - ResumeRangeMargin ||
          message.timestamp > end + ResumeRangeMargin) {
        transferFailed("timestamp outside the resumed range");
        continue;
      }
      const PubsubTopic& topic = entry.pubsubTopic.value();
      // The hash is computed from the received content; the one the peer put in the entry is not
      // used.
      auto stored =
          co_await archive->syncMessageIngress(computeMessageHash(topic, message), topic, message);
      if (stored.isErr()) transferFailed(stored.error());
    }
    // A page without a cursor is the last one. This comes before the progress check, so an empty
    // final page is a success.
    if (!request.paginationCursor.isOk()) co_return ok();
    // `insert` reports false for a cursor already in the set, which would otherwise send the loop
    // round the same pages.
    if (response.messages.empty() || !cursors.insert(request.paginationCursor.value()).second)
      co_return err(std::string("store peer made no progress"));
  }
}

}  // namespace

Result<Rc<StoreResume>, std::string> StoreResume::init(Rc<PeerManager> peerManager,
                                                       Rc<ArchivePort> archive,
                                                       Rc<RavoStoreClientPort> client,
                                                       std::string path, ResumeWallClock clock,
                                                       ResumeSleep sleep) {
  {
    RAVO_LOG_TOPICS("ravo node store api");
    RAVO_INFO("initializing store resume");
  }
  auto db = setupLastOnlineDB(path);
  if (db.isErr()) return err(std::string(SetupFailed));
  // Done before the object is made, so a `StoreResume` returned from here has both statements
  // ready.
  auto replace = prepareStmt(*db.value(), ReplaceRow);
  auto trim = prepareStmt(*db.value(), TrimRows);
  if (replace.isErr() || trim.isErr()) return err(std::string(SetupFailed));
  auto resume = makeRc<StoreResume>();
  resume->db = db.value();
  resume->replaceStmt = std::move(replace.value());
  resume->trimStmt = std::move(trim.value());
  resume->peerManager = std::move(peerManager);
  resume->clock_ = clock ? std::move(clock) : ResumeWallClock(getNowInNanosecondTime);
  resume->sleep_ = sleep ? std::move(sleep) : ResumeSleep(sleepAsync);
  // Must come last: it checks `peerManager` and copies `clock_` and `sleep_` into the callback.
  resume->initTransferHandler(std::move(archive), std::move(client));
  return ok(resume);
}

// A missing part leaves `transferCallBack` empty without failing `init`; `startStoreResume` turns
// that into an error.
void StoreResume::initTransferHandler(Rc<ArchivePort> archive, Rc<RavoStoreClientPort> client) {
  if (!peerManager) {
    RAVO_ERROR("peer manager unavailable for store resume");
    return;
  }
  if (!archive) {
    RAVO_ERROR("ravo archive unavailable for store resume");
    return;
  }
  if (!client) {
    RAVO_ERROR("ravo store client unavailable for store resume");
    return;
  }
  // Captures the parts themselves and not `this`, so the object does not hold a reference to
  // itself through its own member.
  transferCallBack = [client, archive, clock = clock_, sleep = sleep_](node::Timestamp timestamp,
                                                                       Rc<RemotePeerInfo> peer) {
    return transfer(client, archive, clock, sleep, timestamp, std::move(peer));
  };
}

Result<node::Timestamp, std::string> StoreResume::getLastOnlineTimestamp() {
  auto last = queryInt64(*db, SelectLast);
  if (last.isErr()) return err("failed to query: " + last.error());
  return ok(last.value());
}

Result<void, std::string> StoreResume::setLastOnlineTimestamp(node::Timestamp t) {
  // The write and the trim are one transaction: a crash between them would
  // otherwise leave the file without its newest row or with an old one.
  auto failed = [this](const std::string& text) -> Result<void, std::string> {
    (void)execute(*db, "ROLLBACK;");
    return err("failed to execute replace stmt" + text);
  };
  // A failed BEGIN takes the same way out; the ROLLBACK then has nothing to undo, and its result
  // is ignored.
  if (auto begun = execute(*db, "BEGIN;"); begun.isErr()) return failed(begun.error());
  if (auto replaced = replaceStmt.exec(int64_t(t)); replaced.isErr())
    return failed(replaced.error());
  if (auto trimmed = trimStmt.exec(); trimmed.isErr()) return failed(trimmed.error());
  if (auto committed = execute(*db, "COMMIT;"); committed.isErr()) return failed(committed.error());
  return ok();
}

Future<Result<void, std::string>, CancelOnly> StoreResume::autoStoreResume() {
  // The coroutine's own reference keeps the object alive while it is suspended.
  Rc<StoreResume> self(this);
  // Without a peer manager there is no store peer to choose.
  auto peer = peerManager ? peerManager->selectPeer(std::string(RavoStoreCodec))
                          : std::optional<Rc<RemotePeerInfo>>();
  if (!peer) co_return err(std::string("no suitable peer found for store resume"));
  auto last = getLastOnlineTimestamp();
  if (last.isErr()) co_return err("failed to get last online timestamp: " + last.error());
  // After ten minutes offline the recorded time is used; after two days, or with an empty table
  // (0), the start is six hours ago.
  node::Timestamp from = std::max(last.value(), clock_() - ResumeLookBack);
  auto resumed = co_await startStoreResume(from, *peer);
  co_return resumed;
}

Future<Result<void, std::string>, CancelOnly> StoreResume::startStoreResume(
    node::Timestamp lastOnline, Rc<RemotePeerInfo> peer) {
  Rc<StoreResume> self(this);
  RAVO_INFO("starting store resume", (lastOnline, lastOnline), (peer, toString(peer->peerId)));
  if (!transferCallBack) co_return err(std::string("transfer callback uninitialised"));
  auto transferred = co_await (*transferCallBack)(lastOnline, std::move(peer));
  if (transferred.isErr()) co_return err("transfer callback failed: " + transferred.error());
  RAVO_INFO("store resume completed");
  co_return ok();
}

// A success ends the loop at once. The pause follows the last failure too, so three failures mean
// three pauses, 90 s in all, before `start` goes on.
Future<void, Raises<>> StoreResume::attempts() {
  Rc<StoreResume> self(this);
  for (int left = ResumeAttempts; left > 0;) {
    auto attempt = co_await autoStoreResume();
    if (attempt.isOk()) break;
    --left;
    RAVO_ERROR("store resume failed", (triesLeft, left), (error, attempt.error()));
    co_await sleep_(ResumeRetryPause);
  }
}

Future<void, Raises<>> StoreResume::periodicSetLastOnline() {
  Rc<StoreResume> self(this);
  while (true) {
    // Sleeps before writing, so a run shorter than one interval leaves the earlier time in place
    // for the next start.
    co_await sleep_(LastOnlineInterval);
    const node::Timestamp now = clock_();
    auto written = setLastOnlineTimestamp(now);
    // A failed write is only logged; the next round tries again with a newer time.
    if (written.isErr())
      RAVO_ERROR("failed to set last online timestamp", (error, written.error()), (time, now));
  }
}

Future<void> StoreResume::start() {
  Rc<StoreResume> self(this);
  if (stopping_) co_return;
  auto tried = attempts();
  // Registered in `tasks_` so that `stopWait` can cancel the attempts while this waits for them.
  tasks_->add(tried);
  co_await awaitFinished(tried);
  // `stopWait` may have run during the wait; without this second check the loop would be added
  // after the tasks were cancelled.
  if (stopping_) co_return;
  tasks_->add(periodicSetLastOnline());
}

Future<void> StoreResume::stopWait() {
  Rc<StoreResume> self(this);
  // Set before the cancellation, so that a `start` woken by it sees the flag and adds nothing.
  stopping_ = true;
  co_await noCancel(tasks_->cancelAndWaitAll());
  // No task uses the file any more.
  replaceStmt = SqliteStmt();
  trimStmt = SqliteStmt();
  // Comes after both statements are released, since SQLite does not fully close a connection that
  // still has unfinalised statements.
  if (db) db->close();
}

StoreResumeFactory storeResumeFactory(std::string path, ResumeWallClock clock, ResumeSleep sleep) {
  // The path and clocks are captured by value, so the factory may outlive its arguments and be
  // called more than once.
  return [path, clock, sleep](Rc<PeerManager> pm, Rc<ArchivePort> archive,
                              Rc<RavoStoreClientPort> client) -> Made<StoreResumePort> {
    auto made =
        StoreResume::init(std::move(pm), std::move(archive), std::move(client), path, clock, sleep);
    if (made.isErr()) return err(made.error());
    return ok(Rc<StoreResumePort>(made.value()));
  };
}

}  // namespace ravo
