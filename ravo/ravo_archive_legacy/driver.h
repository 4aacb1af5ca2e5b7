// The legacy archive's `ArchiveDriver`: the storage interface between the
// legacy archive and its back ends (SQLite, an in-memory queue and the
// PostgreSQL tables of the PostgreSQL archive). Sixteen asynchronous
// operations, each completing with a `Result` whose error is a text; none
// raises. An operation a driver does not provide keeps the base body: a future
// already complete with a failure whose text is empty. A driver calling itself
// goes through the interface, so a subclass sees its own overrides.
//
// Its row (`ArchiveRow`) carries the stored digest and stored-at time besides
// the message, since the legacy cursor is made of them.
//
// Drivers are reference-counted; the legacy archive holds its driver for its
// life. A driver belongs to the node's loop and is used by that thread only; an
// operation's future may be complete when the call returns. Arguments are
// taken by value, so an implementation may suspend.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/bytes.h"
#include "ravo/ravo_archive/driver.h"
#include "ravo/ravo_archive_legacy/common.h"

namespace ravo::legacy_archive {

using ravo::ArchiveDriverResult;
using ravo::ArchiveFuture;
using ravo::archiveNotProvided;
using ravo::archiveReady;

struct ArchiveRow {
  PubsubTopic pubsubTopic;
  RavoMessage message;
  // 32 bytes as `put` writes it; whatever the store holds otherwise.
  Bytes digest;
  node::Timestamp storedAt = 0;
  RavoMessageHash hash;

  friend bool operator==(const ArchiveRow&, const ArchiveRow&) = default;
};

// What a row holds, as a page counts it against its bound on bytes
// (`ravo::rowsWithin`): the row itself, its topics, payload, meta, proof and
// digest.
int64_t legacyRowBytes(const ArchiveRow& row);

// The operations after the reads are the message archive's `ArchiveStorage`.
class ArchiveDriver : public ArchiveStorage {
 public:
  virtual ArchiveFuture<void> put(PubsubTopic pubsubTopic, RavoMessage message,
                                  MessageDigest digest, RavoMessageHash messageHash,
                                  node::Timestamp receivedTime);
  // `put` for a caller nobody is told "stored" by (the relay's archive step):
  // a driver that groups its writes completes it once the message is written
  // and commits it within its longer interval. A kill may lose it. The base
  // is `put`.
  virtual ArchiveFuture<void> putUncommitted(PubsubTopic pubsubTopic, RavoMessage message,
                                             MessageDigest digest, RavoMessageHash messageHash,
                                             node::Timestamp receivedTime);
  virtual ArchiveFuture<std::vector<ArchiveRow>> getAllMessages();
  // At most `maxPageSize` rows matching every filter given, oldest first when
  // ascending and newest first otherwise, beginning strictly beyond the
  // cursor's position in that direction. Which time a driver keys on, and how
  // it breaks ties, is the driver's. A page bounded in bytes is cut as the
  // message archive's driver cuts its pages (`ravo::ArchiveDriver::
  // getMessages`, rows counted by `legacyRowBytes`): the row after the cut
  // comes by its hash alone, or the driver leaves the cut to its caller.
  virtual ArchiveFuture<std::vector<ArchiveRow>> getMessagesV2(
      std::vector<ContentTopic> contentTopic, Opt<PubsubTopic> pubsubTopic,
      Opt<ArchiveCursor> cursor, Opt<node::Timestamp> startTime, Opt<node::Timestamp> endTime,
      uint64_t maxPageSize, bool ascendingOrder, std::string requestId,
      int64_t maxPageBytes = UnboundedPageBytes);
  virtual ArchiveFuture<std::vector<ArchiveRow>> getMessages(
      bool includeData, std::vector<ContentTopic> contentTopic, Opt<PubsubTopic> pubsubTopic,
      Opt<ArchiveCursor> cursor, Opt<node::Timestamp> startTime, Opt<node::Timestamp> endTime,
      std::vector<RavoMessageHash> hashes, uint64_t maxPageSize, bool ascendingOrder,
      std::string requestId);
};

// The builder: the store's database URL becomes a ready legacy driver. The URL
// is validated and taken as validation returns it, stripped. A "sqlite" engine
// opens the file named after "://" (created when missing), logs its page
// statistics, vacuums it when asked and it has free pages, migrates it to
// version 9 when asked and puts the SQLite driver on it; "postgres" is the
// PostgreSQL driver with `maxNumConn` connections and, given the action, its
// health checks ("failed to init postgres archive driver: " and its text),
// which connects on its first query and neither vacuums nor migrates; any other
// engine gives the in-memory queue driver of 25,000 messages. The texts and
// their order are those of the message archive's builder (builder.h), without
// its PostgreSQL migration. A database opened here and not handed to a driver
// is closed before the failure is returned. The future is complete when the
// call returns.
Future<Result<Rc<ArchiveDriver>, std::string>, CancelOnly> newArchiveDriver(
    std::string url, bool vacuum, bool migrate, int64_t maxNumConn,
    OnFatalErrorHandler onFatalErrorAction);

}  // namespace ravo::legacy_archive
