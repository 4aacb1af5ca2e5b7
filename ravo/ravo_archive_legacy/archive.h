// The legacy `RavoArchive`: the history behind the legacy store protocol,
// between the relay and one legacy driver; the node holds it as its
// `LegacyArchivePort`.
// - Relayed messages come through `handleMessage`: digested, hashed, checked
//   by the validator (the node's `validate`) and stored with their stored-at
//   time (their own timestamp, or now for timestamp 0); the outcome shows only
//   in metrics and log records.
// - History queries come through `findMessagesV2`: asked of the driver as one
//   page plus one row (which tells whether another page follows), cut before
//   its rows pass `StorePageBytes` as the message archive cuts its pages, and
//   answered oldest first, with the cursor of the page's last row in the
//   driver's order.
//
// No state beyond the driver and the validator: no loop, no cache. The node's
// teardown awaits `close`, which closes the driver (its connections and health
// checks go with it). Belongs to the node's loop; stores and queries may
// overlap at their awaits. The wall clock is injected. Log records carry the
// topic "ravo archive".
#pragma once

#include <string>

#include "foundation/rc.h"
#include "foundation/results.h"
#include "ravo/node/ports/archive_ports.h"
#include "ravo/node/protocol_factories.h"
#include "ravo/ravo_archive/retention_policy.h"
#include "ravo/ravo_archive_legacy/driver.h"

namespace ravo::legacy_archive {

// An ephemeral message fails with an empty text (it is never stored);
// timestamp 0 passes; otherwise below now − 20 s is "invalid_message_too_old"
// and above now + 20 s "invalid_message_future_timestamp", both bounds
// accepted. `now` is whole nanoseconds.
Result<void, std::string> validate(const RavoMessage& msg, node::Timestamp now);
// `validate` on a wall clock (the real-time clock when empty).
MessageValidator messageValidator(ArchiveWallClock clock = {});

class RavoArchive : public LegacyArchivePort {
 public:
  // "archive driver is Nil" without a driver.
  static Result<Rc<RavoArchive>, std::string> init(Rc<ArchiveDriver> driver,
                                                   MessageValidator validator,
                                                   ArchiveWallClock clock = {});

  // Raises only what the driver's future raises.
  Future<void> handleMessage(PubsubTopic pubsubTopic, RavoMessage msg) override;
  // INVALID_QUERY "too many content topics" before the driver is asked;
  // DRIVER_ERROR with the driver's text.
  Future<LegacyArchiveResult> findMessagesV2(ArchiveQuery query) override;
  // Closes the driver; a failure is logged. The archive is not used afterwards.
  Future<void> close() override;

  RavoArchive(Rc<ArchiveDriver> driver, MessageValidator validator, ArchiveWallClock clock);

  const Rc<ArchiveDriver> driver;
  const MessageValidator validator;

 private:
  ArchiveWallClock clock_;
};

// The node's constructor of its legacy archive: `RavoArchive::init` with the
// node's validator on the driver the set-up made, which passes through the
// node untyped ("archive driver is Nil" without one; anything but a legacy
// `ArchiveDriver` is a defect). The clock reaches the validator and the
// archive (the real-time clock when empty).
decltype(ProtocolFactories::legacyArchive) legacyArchiveFactory(ArchiveWallClock clock = {});

}  // namespace ravo::legacy_archive
