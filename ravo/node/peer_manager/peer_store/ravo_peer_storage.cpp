/*
 * Keeps each peer as one SQLite row: the peer id as key and the whole record as a protobuf blob.
 * `init` creates the table and prepares the two writing statements, which `put` and `remove` then
 * reuse for the life of the object. `put` goes through `encode`; `getAll` runs each blob through
 * `decode` and passes the result to the callback. The id is written twice, as key and as field 1,
 * and loading takes it from the blob.
 */
#include "ravo/node/peer_manager/peer_store/ravo_peer_storage.h"

#include <sqlite3.h>

#include <cstdint>
#include <limits>

#include "foundation/quillspire/log.h"
#include "libp2p/crypto/crypto.h"
#include "libp2p/multiaddress.h"
#include "libp2p/peerid.h"
#include "ravo/node/peer_manager/metrics.h"

namespace ravo {

RAVO_LOG_TOPICS("ravo node peer_manager");

namespace {

constexpr std::string_view kCreateTable =
    "CREATE TABLE IF NOT EXISTS Peer(peerId BLOB PRIMARY KEY, storedInfo BLOB) WITHOUT ROWID;";
constexpr std::string_view kReplace = "REPLACE INTO Peer (peerId, storedInfo) VALUES (?, ?);";
constexpr std::string_view kDelete = "DELETE FROM Peer WHERE peerId = ?;";
constexpr std::string_view kSelectAll = "SELECT peerId, storedInfo FROM Peer";

}  // namespace

// The order matters: SQLite resolves table names when it prepares a statement, so on a new
// database the upsert and delete would not prepare before the table exists. The database is moved
// into the storage last, after its final use here.
Result<Rc<RavoPeerStorage>, std::string> RavoPeerStorage::init(Rc<SqliteDatabase> database) {
  if (!database || !database->env) return err(std::string("db not initialized"));
  if (execute(*database, kCreateTable).isErr()) return err(std::string("failed to exec"));
  if (auto sync = execute(*database, "PRAGMA synchronous = NORMAL;"); sync.isErr())
    return err(sync.error());
  auto replace = prepareStmt(*database, kReplace);
  if (replace.isErr()) return err(replace.error());
  auto remove = prepareStmt(*database, kDelete);
  if (remove.isErr()) return err(remove.error());
  return ok(makeRc<RavoPeerStorage>(std::move(database), std::move(replace.value()),
                                    std::move(remove.value())));
}

ProtoBuffer RavoPeerStorage::encode(const RemotePeerInfo& peer) {
  auto pb = initProtoBuffer();
  // An estimate that spares the buffer repeated growth. The 4 spare bytes per entry cover tag and
  // length: a 40-byte address needs one byte for each, so 42 of the 44 reserved.
  size_t size = 64 + peer.peerId.data.size() + (peer.enr ? peer.enr->raw.size() : 0);
  for (const auto& a : peer.addrs) size += a.data.buffer.size() + 4;
  for (const auto& p : peer.protocols) size += p.size() + 4;
  pb.buffer.reserve(size);
  write(pb, 1, ByteView(peer.peerId.data));
  for (const auto& a : peer.addrs) write(pb, 2, ByteView(a.data.buffer));
  for (const auto& p : peer.protocols) write(pb, 3, std::string_view(p));
  // A key not learned yet (a peer added from its address text, before
  // identify) is left out rather than keeping the peer out of storage.
  if (auto key = getBytes(peer.publicKey); key.isOk()) write(pb, 4, ByteView(key.value()));
  write(pb, 5, static_cast<uint64_t>(peer.connectedness));
  write(pb, 6, static_cast<uint64_t>(peer.disconnectTime));
  if (peer.enr) write(pb, 7, ByteView(peer.enr->raw));
  return pb;
}

// Starts from a default record and overwrites what the message brings. `getField` tells an absent
// field by a false value rather than an error, so a row without a key or a node record still
// decodes.
ProtoResult<Rc<RemotePeerInfo>> RavoPeerStorage::decode(ByteView bytes) {
  auto pb = initProtoBuffer(bytes);
  auto peer = RemotePeerInfo::init(PeerId{});
  auto fail = [](const auto& r) { return r.isErr(); };
  if (auto r = getField(pb, 1, peer->peerId); fail(r)) return err(r.error());
  if (auto r = getRepeatedField(pb, 2, peer->addrs); fail(r)) return err(r.error());
  if (auto r = getRepeatedField(pb, 3, peer->protocols); fail(r)) return err(r.error());
  if (auto r = getField(pb, 4, peer->publicKey); fail(r)) return err(r.error());
  uint64_t connected = 0;
  if (auto r = getField(pb, 5, connected); fail(r)) return err(r.error());
  // Checked before the cast, since the number comes from the file: a 4 would otherwise become a
  // `Connectedness` that names no state.
  if (connected > static_cast<uint64_t>(Connectedness::Connected))
    return err(ProtoError::IncorrectBlob);
  peer->connectedness = static_cast<Connectedness>(connected);
  uint64_t disconnected = 0;
  if (auto r = getField(pb, 6, disconnected); fail(r)) return err(r.error());
  // The field is unsigned but the time is signed; 2^63 would turn into a negative time if it were
  // cast unchecked.
  if (disconnected > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
    return err(ProtoError::IncorrectBlob);
  peer->disconnectTime = static_cast<int64_t>(disconnected);
  Bytes enr;
  auto hasEnr = getField(pb, 7, enr);
  if (hasEnr.isErr()) return err(hasEnr.error());
  if (hasEnr.value()) {
    if (auto record = Record::fromBytes(enr); record.isOk()) peer->enr = std::move(record.value());
  }
  return ok(std::move(peer));
}

// Replaces the row whole, with no merge: what `peer` lacks is gone from storage afterwards.
StorageResult RavoPeerStorage::put(const RemotePeerInfo& peer) {
  auto info = encode(peer);
  auto done = replaceStmt.exec(peer.peerId.data, info.buffer);
  if (done.isErr()) return err("DB operation failed: " + done.error());
  return ok();
}

// A DELETE that matches no row succeeds in SQLite, so removing an unknown peer is ok.
StorageResult RavoPeerStorage::remove(const PeerId& peerId) {
  auto done = deleteStmt.exec(peerId.data);
  if (done.isErr()) return err("DB operation failed: " + done.error());
  return ok();
}

StorageResult RavoPeerStorage::getAll(const OnData& onData) {
  auto read = query(*database, kSelectAll, [&](sqlite3_stmt* s) {
    // SQLite owns these bytes and may release them at the next step, so the row is decoded inside
    // this callback. A NULL or empty cell gives a null pointer, which is paired with length 0.
    const auto* blob = static_cast<const uint8_t*>(sqlite3_column_blob(s, 1));
    ByteView cell(blob, blob ? static_cast<size_t>(sqlite3_column_bytes(s, 1)) : 0);
    auto peer = decode(cell);
    if (peer.isErr()) {
      // The row's bytes stay out of the log: they are whatever the file holds.
      RAVO_WARN("skipping stored peer that cannot be decoded", (error, peer.error()));
      incCounter(peersErrors(), {"storage_load_failure"});
      return;
    }
    // Runs while the SELECT is still open, so a slow `onData` prolongs the read.
    onData(std::move(peer.value()));
  });
  if (read.isErr()) return err("peer storage query failed: " + read.error());
  return ok();
}

}  // namespace ravo
