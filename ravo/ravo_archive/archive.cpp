/*
 * Stores messages through one driver, answers history queries from it and keeps two background
 * loops running. Both store paths time the driver's put and count its failures; they differ in
 * what they check first, in how the put is committed and in whether the caller learns the outcome.
 * A query is checked, bounded, read with one row to spare, cut to a page and put in ascending
 * order. The loops live in one task set, which must have ended before the driver is closed.
 */
#include "ravo/ravo_archive/archive.h"

#include <algorithm>
#include <utility>

#include "foundation/quillspire/log.h"
#include "ravo/common/frame_limits.h"
#include "ravo/ravo_archive/archive_metrics.h"
#include "ravo/ravo_archive/driver/queue_driver/queue_driver.h"
#include "ravo/ravo_core/topics/pubsub_topic.h"

namespace ravo {

RAVO_LOG_TOPICS("ravo archive");

namespace {

double secondsSince(Moment start) {
  return static_cast<double>(nanoseconds(now() - start)) / 1e9;
}

// The shard a stored message counts under: its static-sharding topic's, else 0.
std::string shardLabel(std::string_view pubsubTopic) {
  // A topic that does not parse as static sharding is counted together with the real shard 0.
  auto shard = parseStaticSharding(pubsubTopic);
  return std::to_string(shard.isOk() ? shard.value().shardId : 0);
}

}  // namespace

void dropRepeatedTopics(std::vector<ContentTopic>& topics) {
  auto end = topics.begin();
  // The range up to `end` holds the topics kept so far, and each topic is searched for there only.
  // For a, b, a, c the second a is passed over, c moves to the third place and the erase drops the
  // fourth.
  for (auto it = topics.begin(); it != topics.end(); ++it)
    if (std::find(topics.begin(), end, *it) == end) {
      // With nothing dropped yet both iterators meet; the test avoids moving a string onto itself,
      // which could lose its text.
      if (end != it) *end = std::move(*it);
      ++end;
    }
  topics.erase(end, topics.end());
}

Result<void, std::string> validate(const RavoMessage& msg, node::Timestamp now) {
  if (msg.ephemeral) return err(std::string());
  // The bounds saturate: a test clock near either end of time stays sane.
  node::Timestamp lower = 0, upper = 0;
  if (__builtin_sub_overflow(now, MaxMessageTimestampVariance, &lower)) lower = INT64_MIN;
  if (__builtin_add_overflow(now, MaxMessageTimestampVariance, &upper)) upper = INT64_MAX;
  // With `now` at 100 s, timestamps from 80 s to 120 s pass, both ends included.
  if (msg.timestamp < lower) return err(std::string("invalid_message_too_old"));
  if (msg.timestamp > upper) return err(std::string("invalid_message_future_timestamp"));
  return ok();
}

MessageValidator messageValidator(ArchiveWallClock clock) {
  return [clock = std::move(clock)](const RavoMessage& msg) -> Result<void, std::string> {
    // An ephemeral message is refused before the clock is read.
    if (msg.ephemeral) return err(std::string());
    return validate(msg, readWallClock(clock));
  };
}

RavoArchive::RavoArchive(Rc<ArchiveDriver> driver, MessageValidator validator,
                         Opt<Rc<RetentionPolicy>> retentionPolicy, ArchiveSleep sleep)
    : driver(std::move(driver)),
      validator(std::move(validator)),
      retentionPolicy(std::move(retentionPolicy)),
      sleep_(std::move(sleep)) {
  declareArchiveMetrics();
}

Result<Rc<RavoArchive>, std::string> RavoArchive::init(Rc<ArchiveDriver> driver,
                                                       MessageValidator validator,
                                                       Opt<Rc<RetentionPolicy>> retentionPolicy,
                                                       ArchiveSleep sleep) {
  // The constructor does not check; this test is what lets the methods use `driver` without one.
  if (!driver) return err(std::string("archive driver is Nil"));
  return ok(makeRc<RavoArchive>(std::move(driver), std::move(validator), std::move(retentionPolicy),
                                std::move(sleep)));
}

Future<void, CancelOnly> RavoArchive::pause(Duration d) {
  return sleep_ ? sleep_(d) : sleepAsync(d);
}

Future<void> RavoArchive::handleMessage(PubsubTopic pubsubTopic, RavoMessage msg) {
  auto msgHash = computeMessageHash(pubsubTopic, msg);
  // Hex only when a trace record is written: it costs as much as the hash.
  auto hex = [&] { return to0xHex(msgHash); };
  RAVO_TRACE("handling message", (msg_hash, hex()), (pubsubTopic, pubsubTopic),
             (contentTopic, msg.contentTopic), (msgTimestamp, msg.timestamp));
  // Without a validator every message is accepted, ephemeral ones too.
  if (auto valid = validator ? validator(msg) : Result<void, std::string>(ok()); valid.isErr()) {
    // The validator's text becomes the metric's label, so it should come from a small fixed set:
    // text that varies by message would open a new series each time.
    incCounter(archiveErrors(), {valid.error()});
    RAVO_TRACE("invalid message", (msg_hash, hex()), (pubsubTopic, pubsubTopic),
               (contentTopic, msg.contentTopic), (timestamp, msg.timestamp),
               (error, valid.error()));
    co_return;
  }
  // Measured across the await, so the duration includes the time the put waits as well as the work
  // itself.
  Moment insertStartTime = now();
  auto put = co_await driver->putUncommitted(msgHash, pubsubTopic, msg);
  if (put.isErr()) {
    incCounter(archiveErrors(), {"insert_failure"});
    RAVO_TRACE("failed to insert message", (msg_hash, hex()), (pubsubTopic, pubsubTopic),
               (contentTopic, msg.contentTopic), (timestamp, msg.timestamp), (error, put.error()));
    co_return;
  }
  double insertDuration = secondsSince(insertStartTime);
  observeHistogram(archiveInsertDuration(), {}, insertDuration);
  // Reached only after a successful put, and only on this path: `syncMessageIngress` leaves the
  // per-shard gauge alone.
  incGauge(archiveMessagesPerShard(), {shardLabel(pubsubTopic)});
  RAVO_TRACE("message archived", (msg_hash, hex()), (pubsubTopic, pubsubTopic),
             (contentTopic, msg.contentTopic), (timestamp, msg.timestamp),
             (insertDuration, insertDuration));
}

// The driver gets `msgHash` as it was passed, not computed again here, so it must be the hash of
// this very topic and message.
Future<Result<void, std::string>, CancelOnly> RavoArchive::syncMessageIngress(
    RavoMessageHash msgHash, PubsubTopic pubsubTopic, RavoMessage msg) {
  if (msg.ephemeral) co_return err(std::string("ephemeral message, will not store"));
  auto hex = [&] { return to0xHex(msgHash); };
  RAVO_TRACE("handling message in syncMessageIngress", (msg_hash, hex()),
             (pubsubTopic, pubsubTopic), (contentTopic, msg.contentTopic),
             (timestamp, msg.timestamp));
  Moment insertStartTime = now();
  // Its callers store one message at a time: committed at once, not with a group.
  auto put = co_await driver->putAlone(msgHash, pubsubTopic, msg);
  if (put.isErr()) {
    incCounter(archiveErrors(), {"insert_failure"});
    RAVO_TRACE("failed to insert message in in syncMessageIngress", (msg_hash, hex()),
               (pubsubTopic, pubsubTopic), (contentTopic, msg.contentTopic),
               (timestamp, msg.timestamp), (error, put.error()));
    co_return err(put.error());
  }
  double insertDuration = secondsSince(insertStartTime);
  observeHistogram(archiveInsertDuration(), {}, insertDuration);
  RAVO_TRACE("message archived in syncMessageIngress", (msg_hash, hex()),
             (pubsubTopic, pubsubTopic), (contentTopic, msg.contentTopic),
             (timestamp, msg.timestamp), (insertDuration, insertDuration));
  co_return ok();
}

Future<ArchiveResult> RavoArchive::findMessages(ArchiveQuery query) {
  if (query.cursor.isOk() && query.cursor.value() == EmptyRavoMessageHash)
    co_return err(invalidQuery("all zeroes cursor hash"));
  // Counted before repeats are dropped, so eleven copies of one topic are refused; it also keeps
  // the quadratic search in `dropRepeatedTopics` to ten entries.
  if (query.contentTopics.size() > MaxContentTopicsPerQuery)
    co_return err(invalidQuery("too many content topics"));
  dropRepeatedTopics(query.contentTopics);
  // A page size of 0 becomes 20, 30 stays 30 and 500 becomes 100.
  uint64_t maxPageSize =
      query.pageSize == 0 ? DefaultPageSize : std::min(query.pageSize, MaxPageSize);
  bool isAscendingOrder = into(query.direction);
  Moment queryStartTime = now();
  // For a page of 20 the driver is asked for 21 rows; the spare row is never returned to the
  // caller.
  auto rows = co_await driver->getMessages(query.includeData, query.contentTopics,
                                           query.pubsubTopic, query.cursor, query.startTime,
                                           query.endTime, query.hashes, maxPageSize + 1,
                                           isAscendingOrder, query.requestId, StorePageBytes);
  // A failed query leaves before its duration is recorded, so the histogram holds successful ones
  // only.
  if (rows.isErr()) co_return err(ArchiveError{ArchiveErrorKind::DRIVER_ERROR, rows.error()});
  observeHistogram(archiveQueryDuration(), {}, secondsSince(queryStartTime));
  ArchiveResponse response;
  auto& found = rows.value();
  if (found.empty()) co_return ok(std::move(response));
  // The page may end before its count: if the byte limit admits 7 of 21 rows, `pageLen` is 7 and
  // the cursor is the hash of `found[6]`.
  const size_t pageLen = rowsWithin(found, maxPageSize, StorePageBytes, archiveRowBytes);
  response.hashes.reserve(pageLen);
  if (query.includeData) {
    response.topics.reserve(pageLen);
    response.messages.reserve(pageLen);
  }
  for (size_t i = 0; i < pageLen; ++i) {
    response.hashes.push_back(found[i].hash);
    // Without data the answer carries hashes alone, and the other two vectors stay empty. With it,
    // the three run in parallel, one index for each row.
    if (query.includeData) {
      // Topic and message are moved out, but the hash above is copied: the cursor is still read
      // from `found` afterwards.
      response.topics.push_back(std::move(found[i].pubsubTopic));
      response.messages.push_back(std::move(found[i].message));
    }
  }
  // A row past the page only tells that a further page exists; the cursor is
  // the page's last row in the driver's order.
  if (found.size() > pageLen) response.cursor = some(found[pageLen - 1].hash);
  // A descending read of rows 9, 8, 7 is answered as 7, 8, 9. The cursor stays at 7, since it was
  // taken from `found` and not from the reversed vectors.
  if (!isAscendingOrder) {
    std::reverse(response.hashes.begin(), response.hashes.end());
    std::reverse(response.topics.begin(), response.topics.end());
    std::reverse(response.messages.begin(), response.messages.end());
  }
  co_return ok(std::move(response));
}

Future<void, Raises<>> RavoArchive::periodicRetentionPolicy() {
  Rc<RavoArchive> self(this);  // the loop keeps its archive
  // Needs a policy to be set; `start` adds this loop only when there is one.
  Rc<RetentionPolicy> policy = retentionPolicy.value();
  for (;;) {
    RAVO_DEBUG("executing message retention policy");
    auto run = policy->execute(driver);
    // The outcome stays in `run` instead of being raised here, as this coroutine may let no
    // exception out; a run that did not complete ends the loop.
    co_await awaitFinished(run);
    if (!run.completed()) co_return;  // cancelled
    Duration next = WakeupRetentionPolicyInterval;
    if (run.value().isErr()) {
      incCounter(archiveErrors(), {"retpolicy_failure"});
      RAVO_ERROR("failed execution of retention policy", (error, run.value().error()));
      next = RetentionPolicyRetryInterval;
    }
    auto sleeping = pause(next);
    co_await awaitFinished(sleeping);
    if (!sleeping.completed()) co_return;
  }
}

Future<void, Raises<>> RavoArchive::periodicMetricReport() {
  Rc<RavoArchive> self(this);
  for (;;) {
    auto count = driver->getMessagesCount();
    co_await awaitFinished(count);
    if (!count.completed()) co_return;
    // On a failed count the gauge keeps its last value, and the next try comes after the usual
    // interval.
    if (count.value().isOk())
      setGauge(archiveMessages(), {"stored"}, static_cast<double>(count.value().value()));
    else
      RAVO_ERROR("loopReportStoredMessagesMetric failed to get messages count",
                 (error, count.value().error()));
    auto sleeping = pause(StoredMessagesMetricInterval);
    co_await awaitFinished(sleeping);
    if (!sleeping.completed()) co_return;
  }
}

// To be called once before each `stopWait`: the loops are added without looking for ones already
// running, so a second call would double them.
void RavoArchive::start() {
  if (retentionPolicy.isOk()) {
    if (auto* queue = dynamic_cast<QueueDriver*>(driver.get())) {
      // It deletes nothing: every run would fail and log, for ever.
      RAVO_INFO("the in-memory archive is bounded by its capacity; no retention policy runs",
                (capacity, queue->capacity));
    } else {
      loops_->add(periodicRetentionPolicy());
    }
  }
  loops_->add(periodicMetricReport());
}

Future<void> RavoArchive::stopWait() {
  return noCancel(loops_->cancelAndWaitAll());
}

Future<void> RavoArchive::close() {
  // Keeps the archive alive over both awaits, even if the caller lets go of it meanwhile.
  Rc<RavoArchive> self(this);
  // The loops use the driver, so they must have ended before it is closed.
  co_await stopWait();
  auto closed = co_await driver->close();
  if (closed.isErr()) RAVO_ERROR("failed to close the archive driver", (error, closed.error()));
}

}  // namespace ravo
