// `RavoArchive`: the node's message history, between the message sources and
// one storage driver; the node holds it as its `ArchivePort`.
// - Relayed messages (and those store resume fetches) come through
//   `handleMessage`: hashed, checked by the validator (the node's `validate`:
//   not ephemeral, timestamp within 20 s of the wall clock) and stored; the
//   outcome shows only in metrics and trace records.
// - Messages of store synchronisation come through `syncMessageIngress`, hash
//   known, without the timestamp check; the caller gets the outcome.
// - History queries come through `findMessages`: checked, asked of the driver
//   as one page (one row more than the page tells whether another follows),
//   cut before its rows pass `StorePageBytes` as well as at its count, and
//   answered oldest first with the cursor of the next page.
// - While started, two loops run: the retention policy (at once, then every 30
//   minutes, 60 s after a failure) and the stored-count metric (at once, then
//   every 30 minutes). On the in-memory driver, which deletes nothing, no
//   retention loop runs: its capacity is its bound.
//
// Belongs to the node's loop; nothing locks, and stores and queries may
// overlap at their awaits. The owner awaits `stopWait` before it lets go: the
// loops hold the archive until they end. The archive keeps its driver until it
// goes itself, so a stopped archive can start again; `close` releases it for
// good (the node's teardown calls it). The wall clock and the
// loops' sleeps are injected (tests run them on a test clock). Log records
// carry the topics "ravo archive".
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "dravent/taskset.h"
#include "dravent/timer.h"
#include "foundation/rc.h"
#include "foundation/results.h"
#include "ravo/node/ports/archive_ports.h"
#include "ravo/ravo_archive/common.h"
#include "ravo/ravo_archive/driver.h"
#include "ravo/ravo_archive/retention_policy.h"

namespace ravo {

inline constexpr uint64_t DefaultPageSize = 20;
inline constexpr uint64_t MaxPageSize = 100;
inline constexpr size_t MaxContentTopicsPerQuery = 10;
// Keeps the first of each topic a query names, in order: a topic named again
// selects no other row, so the page is the same, read once.
void dropRepeatedTopics(std::vector<ContentTopic>& topics);
// How far a relayed message's timestamp may lie from the wall clock.
inline constexpr int64_t MaxMessageTimestampVariance = 20'000'000'000;  // ns
inline constexpr Duration WakeupRetentionPolicyInterval = minutes(30);
inline constexpr Duration RetentionPolicyRetryInterval = seconds(60);
inline constexpr Duration StoredMessagesMetricInterval = minutes(30);

// A pause of the loops; `sleepAsync` when empty.
using ArchiveSleep = std::function<Future<void, CancelOnly>(Duration)>;

// The node's validator: an ephemeral message fails with an empty text (it is
// never stored); a timestamp below now − 20 s gives "invalid_message_too_old",
// above now + 20 s "invalid_message_future_timestamp" (both bounds inclusive;
// 0 is too old). `now` is whole nanoseconds.
Result<void, std::string> validate(const RavoMessage& msg, node::Timestamp now);
// `validate` on a wall clock (the real-time clock when empty).
MessageValidator messageValidator(ArchiveWallClock clock = {});

class RavoArchive : public ArchivePort {
 public:
  // "archive driver is Nil" without a driver.
  static Result<Rc<RavoArchive>, std::string> init(Rc<ArchiveDriver> driver,
                                                   MessageValidator validator,
                                                   Opt<Rc<RetentionPolicy>> retentionPolicy,
                                                   ArchiveSleep sleep = {});

  // Raises only cancellation.
  Future<void> handleMessage(PubsubTopic pubsubTopic, RavoMessage msg) override;
  // "ephemeral message, will not store", or the driver's text.
  Future<Result<void, std::string>, CancelOnly> syncMessageIngress(RavoMessageHash msgHash,
                                                                   PubsubTopic pubsubTopic,
                                                                   RavoMessage msg) override;
  // INVALID_QUERY "all zeroes cursor hash" or "too many content topics" before
  // the driver is asked; DRIVER_ERROR with the driver's text; never a partial
  // page. Raises only cancellation.
  Future<ArchiveResult> findMessages(ArchiveQuery query) override;

  // Starts the loops (again, after a `stopWait`).
  void start() override;
  // Cancels the loops and completes once they have ended; raises nothing, and
  // cancelling it does not interrupt the wait. At once when nothing runs.
  Future<void> stopWait() override;
  // Stops the loops and closes the driver (a failure is logged); the archive
  // is not used afterwards.
  Future<void> close() override;

  // The two loops; each ends only when cancelled.
  Future<void, Raises<>> periodicRetentionPolicy();
  Future<void, Raises<>> periodicMetricReport();

  RavoArchive(Rc<ArchiveDriver> driver, MessageValidator validator,
              Opt<Rc<RetentionPolicy>> retentionPolicy, ArchiveSleep sleep);

  const Rc<ArchiveDriver> driver;
  const MessageValidator validator;
  const Opt<Rc<RetentionPolicy>> retentionPolicy;

 private:
  Future<void, CancelOnly> pause(Duration d);

  ArchiveSleep sleep_;
  Rc<TaskSet> loops_ = makeRc<TaskSet>();
};

}  // namespace ravo
