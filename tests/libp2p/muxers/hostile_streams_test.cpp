// Hosts that open many streams on their connections to a node and leave in
// them what nobody reads: mplex channels named with whole frames, mplex
// channels and yamux streams that agree on identify (whose handler reads
// nothing more) and then carry data, and more streams than an address's
// share. Over real sockets, each host a loopback address of its own
// (127.0.0.2, ...) with fresh keys, against a switch that offers yamux, then
// mplex, as the node's does. What its muxers hold stays within each
// connection's, each address's and the whole's share, the memory comes back
// when the hosts leave, and an honest host on 127.0.0.9 has its pings
// answered throughout, each within ten times the slowest of ten pings before
// the hosts came, plus a second.
//
// Then the whole of the source account passed, with one host's streams and
// what other addresses hold in the node's other rooms: the streams reset,
// and the new streams refused, are the host's, whose addresses hold the
// most; the honest host, which holds a ping's bytes, keeps its streams.
//
// CI runs each row at a size a sanitizer build handles in seconds; the
// attack's size comes from RAVO_MUXER_ATTACK, "addresses,connections per
// address,streams per connection,name bytes,data bytes" (for every row, with
// the row's muxer), e.g. "4,8,199,1048576,1048576" for the full-size run by
// hand. Each run prints what the node held and the process's resident size.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "dravent/latency_bound.h"
#include "foundation/metrics.h"
#include "foundation/quillspire/log_test_support.h"
#include "libp2p/muxers/hostile_muxer_peer.h"
#include "libp2p/muxers/muxer_room.h"
#include "libp2p/source_account.h"
#include "libp2p/source_address.h"
#include "libp2p/switch_support.h"
#include "libp2p/utils/heap_support.h"
#include "tests/foundation/metrics_support.h"

namespace ravo {
namespace {

using testing::HostileMuxer;
using testing::HostileMuxerPeer;

struct Attack {
  const char* name;
  HostileMuxer muxer;
  int addresses;
  int connections;  // per address
  int streams;      // per connection
  int64_t nameBytes;
  int64_t dataBytes;  // per stream
};

// A yamux stream carries at most its window before the node reads.
constexpr int64_t kYamuxData = YamuxDefaultWindow - 1024;

Attack sized(Attack a) {
  if (const char* v = std::getenv("RAVO_MUXER_ATTACK")) {
    long long names = a.nameBytes, data = a.dataBytes;
    std::sscanf(v, "%d,%d,%d,%lld,%lld", &a.addresses, &a.connections, &a.streams, &names, &data);
    a.nameBytes = names;
    a.dataBytes = data;
  }
  if (a.muxer == HostileMuxer::Yamux) a.dataBytes = std::min(a.dataBytes, kYamuxData);
  return a;
}

double counted(const char* family, const char* bound) {
  for (const auto& c : defaultRegistry().collectors)
    if (c->name == family) return testing::metricSample(*c, bound);
  return 0;
}

double resetsAndRefusals() {
  double n = 0;
  for (const char* bound : {"connection", "address", "total"})
    n += counted("libp2p_muxer_streams_reset_over_share", bound) +
         counted("libp2p_muxer_streams_refused", bound);
  return n;
}

// The streams the node's muxers hold on connections from `source`.
int64_t streamsFrom(const Rc<Switch>& sw, const std::string& source) {
  int64_t n = 0;
  for (const auto& [id, muxers] : sw->connManager->getConnections())
    for (const auto& m : muxers)
      if (m->connection && sourceAddressOf(*m->connection) == source)
        n += static_cast<int64_t>(m->getStreams().size());
  return n;
}

std::string hostOf(int i) {
  return "127.0.0." + std::to_string(2 + i);
}

// A started switch offering yamux, then mplex, as the node's does, and an
// honest one on 127.0.0.9 connected to it.
struct VictimAndHonest {
  Rc<Switch> victim, honest;
  explicit VictimAndHonest(const std::string& label) {
    testing::SwitchOptions vo;
    vo.label = label + " victim";
    vo.tcp = true;
    vo.muxers = {"yamux", "mplex"};
    victim = testing::testSwitch(vo);
    waitFor(victim->start());
    testing::SwitchOptions ho;
    ho.label = label + " honest";
    ho.tcp = true;
    ho.host = "127.0.0.9";
    honest = testing::testSwitch(ho);
    waitFor(honest->start());
    waitFor(honest->connect(victim->peerInfo->peerId, victim->peerInfo->listenAddrs, false));
  }
};

class HostileStreamsTest : public testing::SwitchTest,
                           public ::testing::WithParamInterface<Attack> {};

TEST_P(HostileStreamsTest, LeaveTheNodeWithinItsSharesAndHonestPingsAnswered) {
  const Attack a = sized(GetParam());
  VictimAndHonest pair("streams");
  const Rc<Switch>& victim = pair.victim;
  const Rc<Switch>& honest = pair.honest;
  const Rc<MuxerRoom>& room = victim->muxerRoom;
  ASSERT_TRUE(room);
  const testing::Pings control = testing::pingsWithoutAttack(honest, victim->peerInfo->peerId);
  ASSERT_EQ(control.failed, 0);

  const int64_t heapBefore = static_cast<int64_t>(testing::heapInUse());
  const int64_t rssBefore = testing::residentBytes();
  const double cutBefore = resetsAndRefusals();
  bool running = true;
  testing::Pings pings;
  auto pinging = testing::pingWhile(honest, victim->peerInfo->peerId, &running, &pings);

  std::vector<Rc<HostileMuxerPeer>> hostile;
  for (int h = 0; h < a.addresses; ++h)
    for (int c = 0; c < a.connections; ++c)
      hostile.push_back(waitFor(HostileMuxerPeer::join(
          victim->peerInfo->listenAddrs[0], hostOf(h),
          std::string(a.name) + " " + hostOf(h) + " key " + std::to_string(c), a.muxer)));
  std::vector<Future<void>> flooding;
  for (auto& p : hostile) flooding.push_back(p->flood(a.streams, a.nameBytes, a.dataBytes));
  for (auto& f : flooding) waitFor(f);
  for (auto& p : hostile) waitFor(p->sync());

  const int64_t heapDuring = static_cast<int64_t>(testing::heapInUse());
  const int64_t rssDuring = testing::residentBytes();
  const MuxerRoom::Held total = room->total();
  running = false;
  waitFor(pinging);

  const int64_t perStream = MuxerStreamOverhead +
                            std::min(a.nameBytes, static_cast<int64_t>(MaxChannelNameBytes)) +
                            a.dataBytes;
  int64_t heldBound = 0;
  for (int h = 0; h < a.addresses; ++h) {
    const std::string source = "/ip4/" + hostOf(h);
    const MuxerRoom::Held held = room->of(source);
    EXPECT_LE(held.bytes, MuxerBytesPerAddress) << source;
    EXPECT_LE(held.streams, MuxerStreamsPerAddress) << source;
    EXPECT_LE(streamsFrom(victim, source), MuxerStreamsPerAddress) << source;
    heldBound +=
        std::min<int64_t>(MuxerBytesPerAddress, int64_t{a.connections} * a.streams * perStream);
  }
  EXPECT_LE(total.bytes, MuxerBytesTotal);
  EXPECT_LE(total.streams, MuxerStreamsTotal);
  // What the node holds beyond the room's count: the streams' objects and the
  // sockets' and the allocator's own, a few MiB.
  EXPECT_LT(heapDuring - heapBefore, std::min(heldBound, MuxerBytesTotal) + (16 << 20));
  const int64_t sent =
      int64_t{a.addresses} * a.connections * a.streams * (a.nameBytes + a.dataBytes);
  // Cut, and counted, when an address asks for more than its share.
  if (int64_t{a.connections} * a.streams * perStream > MuxerBytesPerAddress ||
      a.connections * a.streams > MuxerStreamsPerAddress) {
    EXPECT_GT(resetsAndRefusals(), cutBefore);
  }
  EXPECT_GT(pings.answered, 0);
  EXPECT_EQ(pings.failed, 0);
  EXPECT_LE(pings.longest, testing::latencyBound(control.longest))
      << "without the hosts the slowest took " << milliseconds(control.longest) << " ms";

  for (auto& p : hostile) waitFor(p->leave());
  ASSERT_TRUE(testing::eventually([&] { return victim->connManager->getConnections().size() == 1; },
                                  seconds(30)));
  // Each muxer gives its account back once it has ended every stream.
  ASSERT_TRUE(testing::eventually(
      [&] {
        for (int h = 0; h < a.addresses; ++h)
          if (room->of("/ip4/" + hostOf(h)).streams > 0 || room->of("/ip4/" + hostOf(h)).bytes > 0)
            return false;
        return true;
      },
      seconds(30)));
  const int64_t heapAfter = static_cast<int64_t>(testing::heapInUse());
  EXPECT_LT(heapAfter - heapBefore, 8 << 20);
  std::printf(
      "%s: %d addresses x %d connections x %d streams, names %lld B, data %lld B: sent %lld MiB; "
      "the room held %lld MiB in %lld streams; heap %+lld MiB during, %+lld MiB after; resident "
      "%lld -> %lld -> %lld MiB; honest pings %d, slowest %lld ms (%lld ms without the hosts)\n",
      a.name, a.addresses, a.connections, a.streams, static_cast<long long>(a.nameBytes),
      static_cast<long long>(a.dataBytes), static_cast<long long>(sent >> 20),
      static_cast<long long>(total.bytes >> 20), static_cast<long long>(total.streams),
      static_cast<long long>((heapDuring - heapBefore) >> 20),
      static_cast<long long>((heapAfter - heapBefore) >> 20),
      static_cast<long long>(rssBefore >> 20), static_cast<long long>(rssDuring >> 20),
      static_cast<long long>(testing::residentBytes() >> 20), pings.answered,
      static_cast<long long>(milliseconds(pings.longest)),
      static_cast<long long>(milliseconds(control.longest)));
  waitFor(honest->stop());
  waitFor(victim->stop());
}

INSTANTIATE_TEST_SUITE_P(
    Attacks, HostileStreamsTest,
    ::testing::Values(
        // name, muxer, addresses, connections, streams, name bytes, data bytes
        Attack{"MplexNames", HostileMuxer::Mplex, 1, 2, 100, 256 << 10, 0},
        Attack{"MplexData", HostileMuxer::Mplex, 2, 2, 40, 8, 1 << 20},
        Attack{"MplexNamesAndData", HostileMuxer::Mplex, 1, 2, 32, 512 << 10, 512 << 10},
        Attack{"YamuxData", HostileMuxer::Yamux, 2, 2, 150, 0, kYamuxData},
        Attack{"MplexStreams", HostileMuxer::Mplex, 1, 6, 199, 8, 0},
        Attack{"YamuxStreams", HostileMuxer::Yamux, 1, 6, 199, 0, 0}),
    [](const ::testing::TestParamInfo<Attack>& info) { return std::string(info.param.name); });

class HostileStreamsPastTheWhole : public testing::SwitchTest {};

TEST_F(HostileStreamsPastTheWhole, ResetOnlyTheStreamsOfTheAddressesHoldingTheMost) {
  constexpr int64_t MiB = 1 << 20;
  constexpr int Addresses = 4, Connections = 2, Streams = 10;
  VictimAndHonest pair("whole");
  const Rc<Switch>& victim = pair.victim;
  const Rc<Switch>& honest = pair.honest;
  const Rc<SourceAccount>& account = victim->sourceAccount;
  ASSERT_TRUE(account);
  const testing::Pings control = testing::pingsWithoutAttack(honest, victim->peerInfo->peerId);
  ASSERT_EQ(control.failed, 0);
  // The honest host's address as the node counts it.
  std::string honestSource;
  for (const auto& [id, muxers] : victim->connManager->getConnections())
    for (const auto& m : muxers)
      if (id == honest->peerInfo->peerId && m->connection)
        honestSource = sourceAddressOf(*m->connection);
  ASSERT_FALSE(honestSource.empty());

  // Eight addresses without a connection hold their shares in other rooms
  // (registrations, pages), which is the whole: every byte the muxers take
  // from the wire is past it.
  std::vector<Rc<SourceAccount::Share>> elsewhere;
  for (int i = 0; i < 8; ++i) {
    elsewhere.push_back(account->shareOf("/ip4/127.0.1." + std::to_string(i)));
    account->charge(*elsewhere.back(), SourceBytesPerAddress);
  }
  testing::LogCapture logs;
  setLogLevel(LogLevel::INFO);
  const double overWhole = counted("libp2p_muxer_streams_reset_over_share", "total");
  bool running = true;
  testing::Pings pings;
  auto pinging = testing::pingWhile(honest, victim->peerInfo->peerId, &running, &pings);
  // The host's streams may be reset, or its connections cut, at any step:
  // each step only has to end.
  std::vector<Rc<HostileMuxerPeer>> hostile;
  for (int h = 0; h < Addresses; ++h)
    for (int c = 0; c < Connections; ++c) {
      auto joined = HostileMuxerPeer::join(victim->peerInfo->listenAddrs[0], hostOf(h),
                                           "whole " + hostOf(h) + " key " + std::to_string(c),
                                           HostileMuxer::Mplex);
      pollFor(baseOf(joined));
      if (joined.completed()) hostile.push_back(joined.value());
    }
  std::vector<Future<void>> flooding;
  for (auto& p : hostile) flooding.push_back(p->flood(Streams, 8, MiB));
  for (auto& f : flooding) pollFor(baseOf(f));
  for (auto& p : hostile) pollFor(baseOf(p->sync()));
  const int64_t settled = account->total();
  running = false;
  waitFor(pinging);
  // And as many once the host's streams hold what the node let them keep,
  // with the whole still passed.
  const testing::Pings after = testing::pingsWithoutAttack(honest, victim->peerInfo->peerId);
  setLogLevel(LogLevel::NONE);

  int namingHonest = 0;
  for (const auto& line : logs.text())
    namingHonest +=
        line.find("address=" + honestSource + " ") != std::string::npos &&
        (line.find("Refusing") != std::string::npos || line.find("Resetting") != std::string::npos);
  std::printf(
      "past the whole: %d addresses x %d connections x %d streams of 1 MiB beside %lld MiB held "
      "elsewhere: %lld streams reset for the whole, the account holds %lld MiB (whole %lld MiB); "
      "honest pings %d answered, %d failed, slowest %lld ms (%lld ms without the hosts), then %d "
      "of %d answered; %d refusals or resets named the honest address\n",
      Addresses, Connections, Streams, static_cast<long long>(8 * SourceBytesPerAddress / MiB),
      static_cast<long long>(counted("libp2p_muxer_streams_reset_over_share", "total") - overWhole),
      static_cast<long long>(settled / MiB), static_cast<long long>(SourceBytesTotal / MiB),
      pings.answered, pings.failed, static_cast<long long>(milliseconds(pings.longest)),
      static_cast<long long>(milliseconds(control.longest)), after.answered,
      after.answered + after.failed, namingHonest);
  EXPECT_GT(counted("libp2p_muxer_streams_reset_over_share", "total"), overWhole);
  // Each of the host's addresses was brought back to an even part of the
  // whole among the twelve that hold some, or below.
  for (int h = 0; h < Addresses; ++h)
    EXPECT_LE(account->of("/ip4/" + hostOf(h)), SourceBytesTotal / 12 + MiB) << hostOf(h);
  EXPECT_GT(pings.answered, 0);
  EXPECT_EQ(pings.failed, 0);
  EXPECT_EQ(after.failed, 0);
  EXPECT_EQ(namingHonest, 0);
  EXPECT_LE(pings.longest, testing::latencyBound(control.longest))
      << "without the hosts the slowest took " << milliseconds(control.longest) << " ms";

  for (auto& share : elsewhere) account->charge(*share, -SourceBytesPerAddress);
  for (auto& p : hostile) pollFor(baseOf(p->leave()));
  ASSERT_TRUE(testing::eventually([&] { return victim->connManager->getConnections().size() == 1; },
                                  seconds(30)));
  waitFor(honest->stop());
  waitFor(victim->stop());
}

}  // namespace
}  // namespace ravo
