/*
 * Stores relayed messages through one legacy driver and answers history queries from it. A message
 * is digested and hashed, given a stored-at time, validated and then written; a refusal or a
 * failed write ends in a counter and a log record, not in the returned future. A query becomes one
 * driver call for a page plus one row, whose rows are trimmed, turned into a cursor where more
 * remain, and put oldest first. The factory at the end joins validator, clock and driver for the
 * node.
 */
#include "ravo/ravo_archive_legacy/archive.h"

#include <algorithm>
#include <utility>

#include "dravent/timer.h"
#include "foundation/quillspire/log.h"
#include "ravo/common/frame_limits.h"
#include "ravo/ravo_archive/archive.h"
#include "ravo/ravo_archive/factories.h"
#include "ravo/ravo_archive_legacy/archive_metrics.h"

namespace ravo::legacy_archive {

RAVO_LOG_TOPICS("ravo archive");

namespace {

double secondsSince(Moment start) {
  return static_cast<double>(nanoseconds(now() - start)) / 1e9;
}

std::string digestText(const MessageDigest& d) {
  return "0x" + toHex(ByteView(d.data(), d.size()));
}

}  // namespace

// The ephemeral test comes first so that an ephemeral message with timestamp 0 still reaches the
// shared check and is refused; only a non-ephemeral one skips the time bounds.
Result<void, std::string> validate(const RavoMessage& msg, node::Timestamp now) {
  if (!msg.ephemeral && msg.timestamp == 0) return ok();
  return ravo::validate(msg, now);
}

MessageValidator messageValidator(ArchiveWallClock clock) {
  return [clock = std::move(clock)](const RavoMessage& msg) -> Result<void, std::string> {
    // Neither refusal of an ephemeral message nor timestamp 0 reads the clock.
    if (msg.ephemeral || msg.timestamp == 0) return legacy_archive::validate(msg, 0);
    return legacy_archive::validate(msg, readWallClock(clock));
  };
}

RavoArchive::RavoArchive(Rc<ArchiveDriver> driver, MessageValidator validator,
                         ArchiveWallClock clock)
    : driver(std::move(driver)), validator(std::move(validator)), clock_(std::move(clock)) {
  declareLegacyArchiveMetrics();
}

// The null check sits here and not in the constructor, while the methods dereference `driver`
// unchecked, so whoever constructs an archive directly must supply a driver.
Result<Rc<RavoArchive>, std::string> RavoArchive::init(Rc<ArchiveDriver> driver,
                                                       MessageValidator validator,
                                                       ArchiveWallClock clock) {
  if (!driver) return err(std::string("archive driver is Nil"));
  return ok(makeRc<RavoArchive>(std::move(driver), std::move(validator), std::move(clock)));
}

// Both parameters are taken by value because the coroutine reads them again after its await, when
// a caller's originals could be gone.
Future<void> RavoArchive::handleMessage(PubsubTopic pubsubTopic, RavoMessage msg) {
  auto digest = computeDigest(msg);
  auto msgHash = computeMessageHash(pubsubTopic, msg);
  // Hex only when a record is written: it costs as much as the hash.
  auto hex = [&] { return to0xHex(msgHash); };
  // Timestamps of 0 or below take the clock's time. Only the stored-at value changes;
  // `msg.timestamp` reaches the driver as it was sent.
  node::Timestamp storedAt = msg.timestamp > 0 ? msg.timestamp : readWallClock(clock_);
  RAVO_TRACE("handling message", (msg_hash, hex()), (pubsubTopic, pubsubTopic),
             (contentTopic, msg.contentTopic), (msgTimestamp, msg.timestamp),
             (digest, digestText(digest)));
  // An empty validator accepts every message. The refusal text itself becomes the counter's label,
  // so validator texts should come from a small fixed set.
  if (auto valid = validator ? validator(msg) : Result<void, std::string>(ok()); valid.isErr()) {
    incCounter(legacyArchiveErrors(), {valid.error()});
    RAVO_TRACE("invalid message", (msg_hash, hex()), (pubsubTopic, pubsubTopic),
               (contentTopic, msg.contentTopic), (timestamp, msg.timestamp),
               (error, valid.error()));
    co_return;
  }
  Moment insertStart = now();
  auto put = co_await driver->putUncommitted(pubsubTopic, msg, digest, msgHash, storedAt);
  if (put.isErr()) {
    incCounter(legacyArchiveErrors(), {"insert_failure"});
    RAVO_ERROR("failed to insert message", (msg_hash, hex()), (pubsubTopic, pubsubTopic),
               (contentTopic, msg.contentTopic), (timestamp, msg.timestamp), (error, put.error()));
    co_return;
  }
  // Taken only after a successful write, so failed inserts do not enter the duration histogram.
  double insertDuration = secondsSince(insertStart);
  observeHistogram(legacyArchiveInsertDuration(), {}, insertDuration);
  RAVO_DEBUG("message archived", (msg_hash, hex()), (pubsubTopic, pubsubTopic),
             (contentTopic, msg.contentTopic), (msgTimestamp, msg.timestamp),
             (digest, digestText(digest)), (insertDuration, insertDuration));
}

Future<LegacyArchiveResult> RavoArchive::findMessagesV2(ArchiveQuery query) {
  uint64_t maxPageSize =
      query.pageSize == 0 ? ravo::DefaultPageSize : std::min(query.pageSize, ravo::MaxPageSize);
  bool ascending = query.direction == PagingDirection::FORWARD;
  // Counted before repeats are dropped, so duplicate topics use up the limit too.
  if (query.contentTopics.size() > ravo::MaxContentTopicsPerQuery)
    co_return err(invalidQuery("too many content topics"));
  ravo::dropRepeatedTopics(query.contentTopics);
  Moment queryStart = now();
  // The extra row only reveals whether more follows: for a page size of 20 the driver is asked for
  // 21.
  auto rows = co_await driver->getMessagesV2(query.contentTopics, query.pubsubTopic, query.cursor,
                                             query.startTime, query.endTime, maxPageSize + 1,
                                             ascending, query.requestId, StorePageBytes);
  if (rows.isErr()) co_return err(ArchiveError{ArchiveErrorKind::DRIVER_ERROR, rows.error()});
  observeHistogram(legacyArchiveQueryDuration(), {}, secondsSince(queryStart));
  ArchiveResponse response;
  auto& got = rows.value();
  if (got.empty()) co_return ok(std::move(response));
  // The page can be shorter than `maxPageSize` when the byte budget runs out first. The cursor
  // code indexes `pageLen - 1`, so this count must be at least 1 for a non-empty result.
  const size_t pageLen = rowsWithin(got, maxPageSize, StorePageBytes, legacyRowBytes);
  response.messages.reserve(pageLen);
  for (size_t i = 0; i < pageLen; ++i) response.messages.push_back(std::move(got[i].message));
  // True for the extra row and also for rows cut by the byte budget, so both cases hand out a
  // cursor to continue from.
  if (got.size() > pageLen) {
    // The page's last row, in the driver's order (its message has moved out:
    // the cursor takes the sender time from the copy in the page).
    const auto& last = got[pageLen - 1];
    response.cursor = some(ArchiveCursor{fromBytes(last.digest), last.storedAt,
                                         response.messages[pageLen - 1].timestamp,
                                         last.pubsubTopic, RavoMessageHash{}});
  }
  // Must follow the cursor, which pairs `got[pageLen - 1]` with the message at the same index.
  // Descending rows 9, 8, 7 with page size 2 give a cursor at 8 and the answer 8, 9.
  if (!ascending) std::reverse(response.messages.begin(), response.messages.end());
  co_return ok(std::move(response));
}

Future<void> RavoArchive::close() {
  auto closed = co_await driver->close();
  if (closed.isErr()) RAVO_ERROR("failed to close the legacy archive driver", (error, closed.error()));
}

decltype(ProtocolFactories::legacyArchive) legacyArchiveFactory(ArchiveWallClock clock) {
  return [clock = std::move(clock)](Rc<RcObject> driver) -> Made<LegacyArchivePort> {
    auto d = typedMountObject<ArchiveDriver>(driver,
                                             "the legacy archive's driver is not a legacy driver");
    // The clock is copied, not moved, so the factory can be called again with its clock intact.
    auto made = RavoArchive::init(std::move(d), messageValidator(clock), clock);
    if (made.isErr()) return err(made.error());
    return ok(Rc<LegacyArchivePort>(made.value()));
  };
}

}  // namespace ravo::legacy_archive
