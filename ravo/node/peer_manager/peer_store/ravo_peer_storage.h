// `RavoPeerStorage`: the peer storage over SQLite. One row per peer in the
// table `Peer` of the node's "peers.db" (peerId BLOB PRIMARY KEY, storedInfo
// BLOB, WITHOUT ROWID), the record serialised as the stored-info protobuf
// message (fields: 1 peer id, 2 each address, 3 each protocol, 4 the public key
// when known, 5 connectedness, 6 disconnect time in Unix seconds, 7 the node
// record when there is one). Agent, protocol version, origin, direction and
// failure data are not kept.
//
// The node factory opens the database, migrates it (migrations.h) and hands it
// here; the storage then owns it. The upsert and the delete are prepared once.
// The database runs with `synchronous = NORMAL`: a peer row lost in a power cut
// costs nothing, and a full sync on every peer event would stall the loop.
//
// Called only from the node's loop; each call blocks it for its database work.
#pragma once

#include <string>

#include "libp2p/protobuf/minprotobuf.h"
#include "ravo/common/databases/db_sqlite.h"
#include "ravo/node/peer_manager/peer_store/peer_storage.h"

namespace ravo {

class RavoPeerStorage final : public PeerStorage {
 public:
  // "db not initialized" without a database, "failed to exec" when the table
  // cannot be made, SQLite's text when the upsert does not prepare.
  static Result<Rc<RavoPeerStorage>, std::string> init(Rc<SqliteDatabase> database);

  // Stores the record, replacing the peer's row: "DB operation failed: " and
  // SQLite's texts on failure.
  StorageResult put(const RemotePeerInfo& peer) override;
  // Deletes the peer's row: "DB operation failed: " and SQLite's texts on
  // failure.
  StorageResult remove(const PeerId& peerId) override;
  // Every row in turn. A row that does not decode is skipped (logged and
  // counted under "storage_load_failure"), so one bad row hides no other;
  // "peer storage query failed: " and SQLite's text when the table cannot be read.
  StorageResult getAll(const OnData& onData) override;

  // The stored-info message of the record.
  static ProtoBuffer encode(const RemotePeerInfo& peer);
  // A record from a stored-info message: an unparsable peer id or key, a
  // connectedness above 3, a disconnect time of 2^63 or more and malformed
  // protobuf make it undecodable; unreadable addresses are left out and an
  // unreadable node record leaves the peer without one.
  static ProtoResult<Rc<RemotePeerInfo>> decode(ByteView bytes);

  RavoPeerStorage(Rc<SqliteDatabase> database, SqliteStmt replaceStmt, SqliteStmt deleteStmt)
      : database(std::move(database)),
        replaceStmt(std::move(replaceStmt)),
        deleteStmt(std::move(deleteStmt)) {}

  // Declared before the statements, so the statements are finalised first.
  Rc<SqliteDatabase> database;
  SqliteStmt replaceStmt;
  SqliteStmt deleteStmt;
};

}  // namespace ravo
