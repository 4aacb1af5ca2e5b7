// The node tests' nodes: each a switch made by `newRavoSwitch` on its own
// 127.0.0.N, a peer manager over it and a `RavoNode` whose factories make the
// recording fakes of node_fakes.h, the real peer-exchange and metadata
// protocols, and, for the archive, the fake or the real archive on a SQLite
// file of a temporary directory. Teardown stops and closes every node
// and checks that nothing of it still runs.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "foundation/quillspire/log_test_support.h"
#include "libp2p/switch_support.h"
#include "ravo/common/databases/temp_dir.h"
#include "ravo/node/node_fakes.h"
#include "ravo/node/peer_manager/pm_support.h"
#include "ravo/node/ravo_node.h"
#include "ravo/node/ravo_switch.h"
#include "ravo/ravo_archive/driver/builder.h"
#include "ravo/ravo_archive/driver/sqlite_driver/sqlite_driver.h"
#include "ravo/ravo_archive/factories.h"
#include "ravo/ravo_archive_legacy/archive.h"
#include "ravo/ravo_archive_legacy/driver/sqlite_driver/sqlite_driver.h"
#include "ravo/ravo_metadata/protocol.h"
#include "ravo/ravo_peer_exchange/protocol.h"

namespace ravo::testing {

// The JSON records whose message is `msg`.
inline std::vector<std::string> logRecords(const LogCapture& capture, std::string_view msg) {
  std::vector<std::string> out;
  std::string key = "\"msg\":\"" + std::string(msg) + "\"";
  for (const auto& line : capture.json())
    if (line.find(key) != std::string::npos) out.push_back(line);
  return out;
}

// Which archive the nodes' factories make.
enum class ArchiveBackend { Fake, Sqlite };

inline std::string backendName(const ::testing::TestParamInfo<ArchiveBackend>& info) {
  return info.param == ArchiveBackend::Fake ? "Fake" : "Sqlite";
}

struct TestNode {
  Rc<RavoNode> node;
  std::unique_ptr<Fakes> fakes;
  RavoNode* operator->() const { return node.get(); }
};

inline RavoSwitchParams nodeSwitchParams(const std::string& label, const std::string& ip) {
  RavoSwitchParams p;
  p.privKey = ok(testKey(label));
  p.address = MultiAddress::init("/ip4/" + ip + "/tcp/0").value();
  p.transportFlags = {ServerFlags::ReuseAddr, ServerFlags::TcpNoDelay};
  p.rng = testRng(label + " switch");
  return p;
}

class NodeTest : public SwitchTest {
 protected:
  // Set before the first `makeNode`.
  ArchiveBackend archiveBackend = ArchiveBackend::Fake;
  // Outlives the nodes, whose archives keep their files open.
  TempDir archiveDir;
  // A deque: the references `makeNode` hands out stay valid.
  std::deque<TestNode> nodes;

  bool realArchive() const { return archiveBackend == ArchiveBackend::Sqlite; }

  // How long a statement of the tests' SQLite archives may run, on the
  // loop's connection and on the readers' threads alike. A page of many MiB
  // of rows, in a slow build on a loaded machine, runs past the archives'
  // own bound (1 s), which the drivers' tests check, not these.
  static constexpr Duration ArchiveStatementLimit = seconds(60);
  template <class Driver>
  static void limitStatements(Driver& driver) {
    driver.db->limitStatementTime(ArchiveStatementLimit);
    if (driver.reader())
      for (SqliteDatabase* conn : driver.reader()->connections())
        conn->limitStatementTime(ArchiveStatementLimit);
  }

  // What `mountArchive` takes: the fakes' handle, or a SQLite driver on a new
  // file named after `label`.
  Rc<RcObject> archiveDriver(const std::string& label) {
    if (!realArchive()) return fakeDriver();
    auto url = "sqlite://" + archiveDir.file(label + ".sqlite3");
    auto made = waitFor(newArchiveDriver(url, false, true, 1, {}));
    EXPECT_TRUE(made.isOk()) << made.error();
    if (made.isErr()) return nullptr;
    limitStatements(dynamic_cast<SqliteDriver&>(*made.value()));
    return made.value();
  }

  // What `mountLegacyArchive` takes: the fakes' handle, or a legacy SQLite
  // driver on a file of its own (the archives keep separate stores).
  Rc<RcObject> legacyDriver(const std::string& label) {
    if (!realArchive()) return fakeDriver();
    auto url = "sqlite://" + archiveDir.file(label + ".legacy.sqlite3");
    auto made = waitFor(legacy_archive::newArchiveDriver(url, false, true, 1, {}));
    EXPECT_TRUE(made.isOk()) << made.error();
    if (made.isErr()) return nullptr;
    limitStatements(dynamic_cast<legacy_archive::SqliteDriver&>(*made.value()));
    return made.value();
  }

  // A node on `ip`, announcing `announced` (none: nothing announced), with
  // `circuitRelay` (a relay client or server) on its switch when given.
  TestNode& makeNode(const std::string& label, const std::string& ip = "127.0.0.1",
                     std::vector<std::string> announced = {},
                     Rc<LPProtocol> circuitRelay = nullptr) {
    auto switchParams = nodeSwitchParams(label, ip);
    switchParams.circuitRelay = std::move(circuitRelay);
    auto sw = newRavoSwitch(switchParams);
    PeerManagerParams params;
    params.rng = testRng(label + " pm");
    auto pm = PeerManager::init(sw, params).value();
    std::vector<MultiAddress> addrs;
    for (const auto& a : announced) addrs.push_back(MultiAddress::init(a).value());
    TestNode t{RavoNode::init(addrs, nodeRecord(1, {0}), sw, pm, {}, testRng(label + " node")),
               std::make_unique<Fakes>()};
    t.node->factories = t.fakes->factories();
    if (realArchive()) {
      t.node->factories.archive = archiveFactory();
      t.node->factories.legacyArchive = legacy_archive::legacyArchiveFactory();
    }
    addPeerExchangeFactories(t.node->factories);
    addMetadataFactory(t.node->factories);
    t.node->primaryAddressProbe = [] {
      return Result<std::string, std::string>(ok(std::string("192.168.1.5")));
    };
    nodes.push_back(std::move(t));
    return nodes.back();
  }

  void TearDown() override {
    for (auto& t : nodes) {
      if (t.node->started) waitFor(stop(t.node));
      waitFor(t.node->close());
      EXPECT_EQ(t.node->tasks.running(), 0u);
      waitFor(t.node->peerManager->close());
      waitFor(t.node->sw->stop());
      // A test that started the switch without the node: its protocols, which
      // hold the peer manager, were left mounted by the node's close.
      t.node->sw->ms->handlers.clear();
    }
    nodes.clear();
    steps(5);
    SwitchTest::TearDown();
  }
};

}  // namespace ravo::testing
