// A hostile host on 127.0.0.2 floods a relay of ours that archives what it
// relays, over TCP, Noise and yamux, with small messages it builds by hand,
// fifty in each frame, written back to back. Every message is stored, and what
// the process writes for them (/proc/self/io wchar: the WAL, the checkpoints,
// the log, the host's own frames) stays within 4 KiB a message, though the
// table ends far larger than a transaction, so that most messages land on a
// leaf page of the hash key of their own: a transaction per message wrote
// about 30 kB each, and commits every 10 ms with the log copied every 1,000
// pages about 5 kB.
#include <gtest/gtest.h>

#include <string>

#include "libp2p/protocols/pubsub/hostile_peer.h"
#include "libp2p/utils/heap_support.h"
#include "ravo/common/databases/temp_dir.h"
#include "ravo/ravo_archive/archive.h"
#include "ravo/ravo_archive/driver/builder.h"
#include "ravo/ravo_relay/relay_support.h"

namespace ravo::testing {
namespace {

const std::string Followed = "/ravo/2/rs/42/0";
constexpr int64_t Messages = 36000;
constexpr int PerFrame = 50;
constexpr int64_t MostWrittenPerMessage = 4096;

class HostileRelayedFloodTest : public RelayTest {};

TEST_F(HostileRelayedFloodTest, SmallRelayedMessagesCostAFewKilobytesOfWritesEach) {
  if (writtenBytes() < 0) GTEST_SKIP() << "no /proc/self/io";
  TempDir dir;
  auto built =
      waitFor(newArchiveDriver("sqlite://" + dir.file("store.sqlite3"), false, true, 1, {}));
  ASSERT_TRUE(built.isOk()) << built.error();
  auto archive = RavoArchive::init(built.value(), {}, {}).value();

  RelayNode relay("archiving relay", true, DefaultMaxMessageSize, "127.0.0.1");
  int64_t stored = 0;
  relay.relay->subscribe(Followed, [&](PubsubTopic topic, RavoMessage msg) -> Future<void> {
    co_await archive->handleMessage(std::move(topic), std::move(msg));
    ++stored;
  });
  waitFor(relay.sw->start());
  waitFor(relay.relay->startRelay());
  auto host = waitFor(HostilePeer::join(relay.sw->peerInfo->listenAddrs[0], "127.0.0.2",
                                        "flooding host"));
  // Made before the count starts: the host shares the node's loop.
  std::vector<Bytes> frames;
  for (int64_t first = 0; first < Messages; first += PerFrame) {
    RPCMsg rpc;
    for (int64_t i = first; i < first + PerFrame; ++i) {
      RavoMessage m = ravoMessage(std::string(50, 'x'), 1'000 + i, "/flood/1/x/proto");
      for (int b = 0; b < 8; ++b) m.payload[b] = static_cast<uint8_t>(i >> (8 * b));
      rpc.messages.push_back(pubsubMessage(m, Followed));
    }
    frames.push_back(encodeRpcMsg(rpc, false));
  }

  const int64_t before = writtenBytes();
  for (auto& frame : frames) waitFor(host->send(std::move(frame)));
  ASSERT_TRUE(eventually([&] { return stored == Messages; }, seconds(120))) << stored;
  // What is still pending in the WAL reaches the file at the close.
  ASSERT_TRUE(waitFor(archive->driver->close()).isOk());
  const int64_t perMessage = (writtenBytes() - before) / Messages;
  std::printf("written per stored message: %lld bytes\n", static_cast<long long>(perMessage));
  EXPECT_LE(perMessage, MostWrittenPerMessage);

  waitFor(host->leave());
  finish(relay);
}

}  // namespace
}  // namespace ravo::testing
