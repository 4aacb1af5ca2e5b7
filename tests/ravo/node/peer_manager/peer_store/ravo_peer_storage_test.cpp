/*
 * Exercises peer storage against a real SQLite file, looking at it both through the storage's own
 * calls and from outside with the sqlite3 and protoc command-line tools. Peers go in through put,
 * or as hand-built blobs inserted straight into the table when a row has to be malformed. They
 * come back through getAll, whose callback the tests gather into a vector. Migration runs before
 * the storage is created, and several expectations fix the exact error text for a null, closed or
 * damaged database.
 */
#include "ravo/node/peer_manager/peer_store/ravo_peer_storage.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "foundation/quillspire/log_test_support.h"
#include "ravo/common/databases/temp_dir.h"
#include "ravo/node/peer_manager/metrics.h"
#include "ravo/node/peer_manager/peer_store/migrations.h"
#include "ravo/node/peer_manager/pm_support.h"

namespace ravo::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// "peers.db" as the node factory makes it: opened, migrated, then the storage.
struct PeersDb {
  // Declared first because path is built from it. Members are destroyed in reverse order, so the
  // storage and database references are dropped before the directory.
  TempDir dir;
  std::string path = dir.file("peers.db");
  Rc<SqliteDatabase> db;
  Rc<RavoPeerStorage> storage;
  PeersDb() {
    db = SqliteDatabase::init(path).value();
    EXPECT_TRUE(migrate(*db).isOk());
    storage = RavoPeerStorage::init(db).value();
  }
};

// Gathers what the getAll callback receives. A failure is recorded with EXPECT, since ASSERT
// cannot be used in a function that returns a value, and the peers delivered up to then are still
// returned.
std::vector<Rc<RemotePeerInfo>> loadAll(PeerStorage& storage) {
  std::vector<Rc<RemotePeerInfo>> out;
  auto r = storage.getAll([&](Rc<RemotePeerInfo> p) { out.push_back(std::move(p)); });
  EXPECT_TRUE(r.isOk()) << r.error();
  return out;
}

// Hands back the output alone and drops the exit status, so a command that fails shows up as a
// text mismatch in the caller.
std::string shell(const std::string& command) {
  return runCommand(command).output;
}

// A full record: two addresses, one protocol, an Ed25519 key, connected.
Rc<RemotePeerInfo> examplePeer(std::optional<Record> enr = std::nullopt) {
  // The generator is labelled, so repeated calls must yield the same key and therefore the same
  // peer id. The stored-row test depends on this when it expects two puts to leave one row.
  auto key = PrivateKey::random(PKScheme::Ed25519, *testRng("ed25519 peer")).value();
  auto peer = RemotePeerInfo::init(
      PeerId::init(key).value(), {addr("/ip4/10.0.0.1/tcp/60000"), addr("/ip6/::1/tcp/60001")},
      std::move(enr), {"/jiv/ravo/relay/2.0.0"}, getPublicKey(key).value());
  peer->connectedness = Connectedness::Connected;
  // Agent and origin are set to non-default values so that a round trip can show they are not
  // kept.
  peer->agent = "not stored";
  peer->origin = PeerOrigin::Static;
  return peer;
}

TEST(RavoPeerStorage, ShellSeesTheTableAndTheSchemaVersion) {
  PeersDb peers;
  EXPECT_EQ(shell("sqlite3 " + peers.path + " '.schema Peer'"),
            "CREATE TABLE Peer(peerId BLOB PRIMARY KEY, storedInfo BLOB) WITHOUT ROWID;\n");
  EXPECT_EQ(shell("sqlite3 " + peers.path + " 'PRAGMA user_version;'"), "1\n");
  // WAL mode is recorded in the database file itself, which is why a separate sqlite3 process
  // reports it.
  EXPECT_EQ(shell("sqlite3 " + peers.path + " 'PRAGMA journal_mode;'"), "wal\n");
  EXPECT_EQ(peerStoreMigrationScripts().size(), 1u);
  EXPECT_EQ(peerStoreMigrationScripts()[0].version, 1);
}

TEST(RavoPeerStorage, StoredRowReadsAsTheStoredInfoMessage) {
  PeersDb peers;
  auto withRecord = examplePeer(nodeRecord(1, {0}));
  auto withoutRecord = examplePeer();
  struct Case {
    const char* name;
    Rc<RemotePeerInfo> peer;
    bool field7;
  };
  // Both cases share one peer id, so the second put replaces the first row. That keeps the SELECT
  // below, which has no WHERE clause, down to a single row.
  for (const auto& c :
       {Case{"no node record", withoutRecord, false}, Case{"node record", withRecord, true}}) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(peers.storage->put(*c.peer).isOk());
    TempDir out;
    std::string row = out.file("row.bin");
    shell("sqlite3 " + peers.path + " \"SELECT writefile('" + row + "', storedInfo) FROM Peer;\"");
    // Raw decoding needs no schema and prints fields in wire order. The pattern must match the
    // whole output, so an unexpected field fails, and "6: 0" shows that a zero disconnect time is
    // written out, not omitted.
    auto decoded = shell("protoc --decode_raw < " + row);
    // Field 4 is the key's own message: type 1 (Ed25519), then the raw key.
    EXPECT_THAT(decoded, ::testing::MatchesRegex(
                             "1: \"[^\n]*\"\n2: \"[^\n]*\"\n2: \"[^\n]*\"\n"
                             "3: \"/jiv/ravo/relay/2.0.0\"\n4 \\{\n  1: 1\n  2: \"[^\n]*\"\n\\}\n"
                             "5: 3\n6: 0\n" +
                             std::string(c.field7 ? "7: \"[^\n]*\"\n" : "")));
    auto back = loadAll(*peers.storage);
    ASSERT_EQ(back.size(), 1u);
    const auto& p = *back[0];
    EXPECT_EQ(p.peerId, c.peer->peerId);
    EXPECT_EQ(p.addrs, c.peer->addrs);
    EXPECT_EQ(p.protocols, c.peer->protocols);
    EXPECT_EQ(p.publicKey, c.peer->publicKey);
    EXPECT_EQ(p.connectedness, Connectedness::Connected);
    EXPECT_EQ(p.disconnectTime, 0);
    EXPECT_EQ(p.enr, c.peer->enr);
    // These three are not part of the stored message, so they return as defaults whatever the peer
    // held before.
    EXPECT_EQ(p.agent, "");
    EXPECT_EQ(p.protoVersion, "");
    EXPECT_EQ(p.origin, PeerOrigin::UnknownOrigin);
  }
  // Stored twice, one row: the second record.
  EXPECT_EQ(shell("sqlite3 " + peers.path + " 'SELECT count(*) FROM Peer;'"), "1\n");
}

TEST(RavoPeerStorage, PeersWithoutAKnownKeyAreStoredWithoutOne) {
  PeersDb peers;
  auto keyless = RemotePeerInfo::init(peerIdOf("keyless"), {addr("/ip4/10.0.0.9/tcp/9")});
  keyless->disconnectTime = 1700000000;
  ASSERT_TRUE(peers.storage->put(*keyless).isOk());
  auto bytes = RavoPeerStorage::encode(*keyless).buffer;
  auto pb = initProtoBuffer(bytes);
  Bytes key;
  // False here means the field is absent, while a parse error would make value() fail. An absent
  // key then loads as a default PublicKey.
  EXPECT_FALSE(getField(pb, 4, key).value());
  auto back = loadAll(*peers.storage);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0]->peerId, keyless->peerId);
  EXPECT_EQ(back[0]->publicKey, PublicKey{});
  EXPECT_EQ(back[0]->disconnectTime, 1700000000);
}

// A stored-info message written by hand, field by field.
Bytes storedInfo(const PeerId& id, uint64_t connectedness, uint64_t disconnectTime,
                 std::optional<Bytes> enr = std::nullopt) {
  // Addresses, protocols and key (fields 2, 3 and 4) are left out, and the numbers are written
  // unchecked so that out-of-range values can reach the decoder.
  auto pb = initProtoBuffer();
  write(pb, 1, ByteView(id.data));
  write(pb, 5, connectedness);
  write(pb, 6, disconnectTime);
  if (enr) write(pb, 7, ByteView(*enr));
  return pb.buffer;
}

TEST(RavoPeerStorage, BadRowsAreSkippedAndCountedAndTheOthersLoad) {
  PeersDb peers;
  auto good = remotePeer("good", {"/x"}, nodeRecord(1, {2}));
  // Goes around put, so the blob lands in the table exactly as given, under an id chosen
  // separately from the one inside it.
  auto insert = [&](const PeerId& id, const Bytes& info) {
    auto stmt = prepareStmt(*peers.db, "INSERT INTO Peer VALUES (?, ?);").value();
    ASSERT_TRUE(stmt.exec(id.data, info).isOk());
  };
  struct Case {
    const char* name;
    Bytes info;
    bool loads;
  };
  const PeerId a = peerIdOf("a"), b = peerIdOf("b"), c = peerIdOf("c"), d = peerIdOf("d");
  Bytes truncated = RavoPeerStorage::encode(*good).buffer;
  // The node record is the last field, so losing 3 bytes leaves its length prefix promising more
  // than remains.
  truncated.resize(truncated.size() - 3);
  const Case cases[] = {
      {"connectedness 4", storedInfo(a, 4, 0), false},
      {"disconnect time 2^63", storedInfo(b, 0, uint64_t(1) << 63), false},
      {"truncated bytes", truncated, false},
      {"a node record that does not parse", storedInfo(d, 2, 5, Bytes{1, 2, 3}), true},
  };
  insert(a, cases[0].info);
  insert(b, cases[1].info);
  // These bytes carry the good peer's id, but the row is keyed by c, so the later put of the good
  // peer adds a fifth row and does not overwrite this one.
  insert(c, cases[2].info);
  insert(d, cases[3].info);
  ASSERT_TRUE(peers.storage->put(*good).isOk());

  LogCapture capture;
  // The counter may already be above zero, so only its rise counts: five rows, three skipped, two
  // loaded.
  double before = seriesValue("ravo_peers_errors", {"storage_load_failure"});
  auto loaded = loadAll(*peers.storage);
  EXPECT_EQ(seriesValue("ravo_peers_errors", {"storage_load_failure"}) - before, 3);
  std::vector<PeerId> ids;
  for (const auto& p : loaded) ids.push_back(p->peerId);
  EXPECT_THAT(ids, ::testing::UnorderedElementsAre(good->peerId, d));
  for (const auto& p : loaded)
    if (p->peerId == d) {
      // An unreadable node record costs the peer only that record; the rest of the row still loads
      // and no warning or error is counted for it.
      EXPECT_FALSE(p->enr);
      EXPECT_EQ(p->connectedness, Connectedness::CanConnect);
      EXPECT_EQ(p->disconnectTime, 5);
    }
  int warnings = 0;
  for (const auto& line : capture.json())
    if (line.find("skipping stored peer that cannot be decoded") != std::string::npos) {
      ++warnings;
      EXPECT_THAT(line, HasSubstr("\"lvl\":\"WRN\""));
      // The warning must not dump the row's raw bytes into the log.
      EXPECT_THAT(line, Not(HasSubstr(toHex(truncated))));
    }
  EXPECT_EQ(warnings, 3);
}

TEST(RavoPeerStorage, FailureTexts) {
  EXPECT_EQ(RavoPeerStorage::init(nullptr).error(), "db not initialized");
  // An index already holds the table's name.
  auto taken = SqliteDatabase::init(":memory:").value();
  ASSERT_TRUE(execute(*taken, "CREATE TABLE other(x);").isOk());
  // SQLite tables and indexes share one namespace, so the storage cannot create its table under
  // this name.
  ASSERT_TRUE(execute(*taken, "CREATE INDEX Peer ON other(x);").isOk());
  EXPECT_EQ(RavoPeerStorage::init(taken).error(), "failed to exec");
  auto closed = SqliteDatabase::init(":memory:").value();
  closed->close();
  EXPECT_EQ(RavoPeerStorage::init(closed).error(), "db not initialized");
  EXPECT_EQ(migrate(*closed).error(),
            "failed to execute migration scripts: failed to get user_version");

  PeersDb peers;
  // Removes the table beneath a live storage, so each operation reaches SQLite and fails there.
  // The put and remove texts name the missing table, while the query text carries only the general
  // error.
  ASSERT_TRUE(execute(*peers.db, "DROP TABLE Peer;").isOk());
  EXPECT_EQ(peers.storage->put(*remotePeer("p")).error(),
            "DB operation failed: SQL logic error no such table: Peer");
  EXPECT_EQ(peers.storage->getAll([](Rc<RemotePeerInfo>) {}).error(),
            "peer storage query failed: SQL logic error");
  EXPECT_EQ(peers.storage->remove(peerIdOf("p")).error(),
            "DB operation failed: SQL logic error no such table: Peer");

  // The base class can be instantiated, and its default operations return an error instead of
  // doing nothing silently.
  PeerStorage base;
  EXPECT_EQ(base.put(*remotePeer("p")).error(), "Unimplemented");
  EXPECT_EQ(base.remove(peerIdOf("p")).error(), "Unimplemented");
  EXPECT_EQ(base.getAll([](Rc<RemotePeerInfo>) {}).error(), "Unimplemented");
}

TEST(RavoPeerStorage, RemoveDeletesOnlyThatRow) {
  PeersDb peers;
  ASSERT_TRUE(peers.storage->put(*remotePeer("kept")).isOk());
  ASSERT_TRUE(peers.storage->put(*remotePeer("gone")).isOk());
  ASSERT_TRUE(peers.storage->remove(peerIdOf("gone")).isOk());
  // A peer without a row, and one already removed.
  ASSERT_TRUE(peers.storage->remove(peerIdOf("never stored")).isOk());
  // Removal is idempotent: deleting no row counts as success.
  ASSERT_TRUE(peers.storage->remove(peerIdOf("gone")).isOk());
  auto back = loadAll(*peers.storage);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0]->peerId, peerIdOf("kept"));
}

TEST(RavoPeerStorage, EmptyTableCallsNothing) {
  PeersDb peers;
  // loadAll also checks the result, so an empty table must succeed, not merely deliver no peers.
  EXPECT_TRUE(loadAll(*peers.storage).empty());
}

}  // namespace
}  // namespace ravo::testing
