// What the node needs of the two message archives: the archive (`ArchivePort`)
// is started by its mount, fed every relayed message and the messages the
// store resume fetches, queried by the store service, stopped by the node's
// stop and closed by its teardown; the legacy archive
// (`LegacyArchivePort`) is fed, queried and closed by the teardown. The archive module implements
// them; tests hand in recording fakes.
//
// Belong to the node's loop; the node keeps them by reference count.
#pragma once

#include "dravent/asyncfutures.h"
#include "foundation/rc.h"
#include "ravo/ravo_archive/common.h"
#include "ravo/ravo_archive_legacy/common.h"

namespace ravo {

using ArchiveResult = Result<ArchiveResponse, ArchiveError>;
using LegacyArchiveResult = Result<legacy_archive::ArchiveResponse, legacy_archive::ArchiveError>;

class ArchivePort : public RcObject {
 public:
  ~ArchivePort() override = default;
  // Starts the retention and metric loops; returns at once.
  virtual void start() = 0;
  // Cancels the loops and waits for them.
  virtual Future<void> stopWait() = 0;
  // Releases the storage for good (after `stopWait`): the node's teardown
  // awaits it, so nothing of the driver outlives the node. Nothing to release
  // by default.
  virtual Future<void> close() { return Future<void>::completedVoid(); }
  // Validates and stores; an invalid message is logged and counted, not raised.
  virtual Future<void> handleMessage(PubsubTopic pubsubTopic, RavoMessage message) = 0;
  // With `includeData`, `messages` and `topics` parallel to `hashes`.
  virtual Future<ArchiveResult> findMessages(ArchiveQuery query) = 0;
  // Stores a message another store node had, under the hash given, without the
  // time check of relayed messages; an ephemeral one or a failed insert is an
  // error text. Raises only cancellation.
  virtual Future<Result<void, std::string>, CancelOnly> syncMessageIngress(RavoMessageHash msgHash,
                                                                           PubsubTopic pubsubTopic,
                                                                           RavoMessage msg) = 0;
};

class LegacyArchivePort : public RcObject {
 public:
  ~LegacyArchivePort() override = default;
  virtual Future<void> handleMessage(PubsubTopic pubsubTopic, RavoMessage message) = 0;
  virtual Future<LegacyArchiveResult> findMessagesV2(legacy_archive::ArchiveQuery query) = 0;
  // Releases the storage for good: the node's teardown awaits it. Nothing to
  // release by default.
  virtual Future<void> close() { return Future<void>::completedVoid(); }
};

}  // namespace ravo
