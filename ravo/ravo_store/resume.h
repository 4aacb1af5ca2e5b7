// `StoreResume`: closes the hole a store node's downtime leaves in its archive.
// While the node runs it records once a minute, in a small SQLite file, when
// it was last online; at the node's start it asks one store peer for every
// message from that time (no further back than six hours) up to now, page by
// page, and hands each to the archive's synchronisation intake, which stores
// it under its hash without the relay's time check (a resumed message is old
// by nature).
//
// A peer cannot hold the node's start: each page has a time limit of its own,
// a page that brings nothing new (no entries, or a cursor already seen) ends
// the attempt, and the transfer stops after `ResumeMaxPages` pages. The file
// keeps only its newest row.
//
// Belongs to the node's loop. It owns its file, its statements and its tasks
// (the attempts, then the last-online loop); `stopWait` cancels and awaits the
// tasks before it finalises the statements and closes the file. The caller
// keeps the peer manager, the archive and the client alive until then.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "dravent/taskset.h"
#include "ravo/common/databases/db_sqlite.h"
#include "ravo/node/peer_manager/peer_manager.h"
#include "ravo/node/ports/archive_ports.h"
#include "ravo/node/ports/store_ports.h"
#include "ravo/node/protocol_factories.h"
#include "ravo/ravo_store/common.h"

namespace ravo {

inline constexpr std::string_view LastOnlineDbPath = "lastonline.db";
inline constexpr Duration LastOnlineInterval = seconds(60);
inline constexpr int ResumeAttempts = 3;
inline constexpr Duration ResumeRetryPause = seconds(30);
inline constexpr node::Timestamp ResumeLookBack = 6LL * 3600 * 1'000'000'000;
inline constexpr uint64_t ResumePageSize = 100;
inline constexpr Duration ResumePageTimeout = seconds(60);
// A million messages: far beyond six hours of any shard.
inline constexpr int ResumeMaxPages = 10'000;
// How far outside the asked range a message's time stamp may lie (the clocks
// of two nodes differ).
inline constexpr node::Timestamp ResumeRangeMargin = 20LL * 1'000'000'000;

// Nanoseconds since the Unix epoch; the real-time clock when empty.
using ResumeWallClock = std::function<node::Timestamp()>;
// `sleepAsync` when empty.
using ResumeSleep = std::function<Future<void, CancelOnly>(Duration)>;

// Fetches and archives every message from `timestamp` on; an error text when
// a page could not be had.
using TransferCallback = std::function<Future<Result<void, std::string>, CancelOnly>(
    node::Timestamp timestamp, Rc<RemotePeerInfo> peer)>;

class StoreResume : public StoreResumePort {
 public:
  // Opens (creating) the file at `path` and prepares the statements: "Failed
  // to setup last online DB" when the file cannot be opened or its
  // `last_online` table is not ours. Any of the three parts may be missing:
  // the attempts then fail.
  static Result<Rc<StoreResume>, std::string> init(Rc<PeerManager> peerManager,
                                                   Rc<ArchivePort> archive,
                                                   Rc<RavoStoreClientPort> client,
                                                   std::string path = std::string(LastOnlineDbPath),
                                                   ResumeWallClock clock = {},
                                                   ResumeSleep sleep = {});

  // Up to three attempts, 30 s apart after each failure, then the last-online
  // loop (first write 60 s later). Returns when the attempts are over.
  Future<void> start() override;
  // Cancels the attempts or the loop and awaits them, then releases the file.
  // Writes nothing. Cannot be cancelled.
  Future<void> stopWait() override;

  // The newest recorded time; 0 for an empty table.
  Result<node::Timestamp, std::string> getLastOnlineTimestamp();
  // Records `t` as the only row.
  Result<void, std::string> setLastOnlineTimestamp(node::Timestamp t);

  // One attempt: chooses a store peer and resumes from the recorded time.
  Future<Result<void, std::string>, CancelOnly> autoStoreResume();
  Future<Result<void, std::string>, CancelOnly> startStoreResume(node::Timestamp lastOnline,
                                                                 Rc<RemotePeerInfo> peer);

  // Declared before the statements: they go first.
  Rc<SqliteDatabase> db;
  SqliteStmt replaceStmt;
  // Removes every row but the one just written.
  SqliteStmt trimStmt;
  std::optional<TransferCallback> transferCallBack;
  Rc<PeerManager> peerManager;

 private:
  void initTransferHandler(Rc<ArchivePort> archive, Rc<RavoStoreClientPort> client);
  Future<void, Raises<>> attempts();
  Future<void, Raises<>> periodicSetLastOnline();

  ResumeWallClock clock_;
  ResumeSleep sleep_;
  Rc<TaskSet> tasks_ = makeRc<TaskSet>();
  bool stopping_ = false;
};

using StoreResumeFactory = decltype(ProtocolFactories::storeResume);

// The node's line: `StoreResume::init` on "lastonline.db" in the working
// directory, unless a test gives its own path and clocks.
StoreResumeFactory storeResumeFactory(std::string path = std::string(LastOnlineDbPath),
                                      ResumeWallClock clock = {}, ResumeSleep sleep = {});

}  // namespace ravo
