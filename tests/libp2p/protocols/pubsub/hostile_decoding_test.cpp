// One host of four addresses (127.0.0.61 to .64, four keys each, two streams
// a key, real sockets) writes pub/sub frames as large as the node's
// `maxMessageSize` lets in, each nothing but empty subscriptions (`0a 00`
// repeated), at 8192KiB and at the largest maximum the configuration
// accepts. Every frame decodes into far more than its budget and is refused,
// and its stream ended. Meanwhile an honest node from another address
// publishes on the followed topic and pings the node; each is judged against
// the same work measured before the attack (`latencyBound`). The node's peak
// resident memory stays within what the source account lets the host hold
// and the frame being read; no room charges the account past its whole, and
// no refusal at the whole names an address other than the host's. A
// message of 7.5 MB from the honest node, as large as the maximum lets an
// honest peer send, arrives whole before the attack and under it.
//
// RAVO_DECODING_ATTACK set: every stream slot writes three frames in turn.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "dravent/latency_bound.h"
#include "foundation/quillspire/log_test_support.h"
#include "libp2p/protocols/honest_pings.h"
#include "libp2p/protocols/pubsub/hostile_peer.h"
#include "libp2p/protocols/pubsub/peer_rooms.h"
#include "libp2p/protocols/pubsub/pubsub_support.h"
#include "libp2p/source_account.h"
#include "libp2p/utils/heap_support.h"

namespace ravo::testing {
namespace {

const std::string Followed = "/ravo/2/rs/42/0";
const std::vector<std::string> Hosts = {"127.0.0.61", "127.0.0.62", "127.0.0.63", "127.0.0.64"};
constexpr int KeysPerAddress = 4;
constexpr int StreamsPerKey = 2;
constexpr int HonestMessages = 20;
constexpr int64_t MiB = 1 << 20;
constexpr size_t LargeBytes = 7'500'000;

// A frame of `bytes` of empty subscriptions: two bytes each, each decoded
// into a record of its own.
Rc<LpFrame> emptyRecords(int64_t bytes) {
  auto frame = LpFrame::withPayloadSize(static_cast<size_t>(bytes));
  std::span<uint8_t> payload = frame->payloadRoom();
  for (size_t i = 0; i + 1 < payload.size(); i += 2) {
    payload[i] = 0x0a;
    payload[i + 1] = 0x00;
  }
  return frame;
}

// One stream slot of a hostile key: `frames` frames, each on a stream of its
// own, since the node ends the stream of a frame it refuses.
Future<void> writeFrames(Rc<HostilePeer> host, Rc<LpFrame> frame, int frames, int* written) {
  for (int i = 0; i < frames; ++i) {
    auto opened = host->openStream();
    co_await awaitFinished(opened);
    if (!opened.completed()) co_return;
    Rc<Connection> stream = opened.value();
    auto write = stream->writeFrame(frame);
    co_await awaitFinished(write);
    if (write.completed()) ++*written;
    co_await stream->close();
  }
}

// The honest node's messages, each timed from its publication until the
// node's handler has it.
struct Timed {
  std::map<std::string, Moment> sent;
  std::map<std::string, Moment> arrived;
  Duration longest() const {
    Duration most = ZeroDuration;
    for (const auto& [text, at] : arrived) most = std::max(most, at - sent.at(text));
    return most;
  }
  int within(Duration bound) const {
    int n = 0;
    for (const auto& [text, at] : arrived) n += at - sent.at(text) <= bound ? 1 : 0;
    return n;
  }
};

// `count` messages 50 ms apart, and after them more while `*more` holds.
Future<void> publishEach(Rc<GossipSub> router, std::string tag, int count, const bool* more,
                         Timed* timed) {
  for (int i = 0; i < count || *more; ++i) {
    std::string text = tag + " " + std::to_string(i);
    timed->sent[text] = now();
    co_await router->publish(Followed, toBytes(text));
    co_await sleepAsync(milliseconds(50));
  }
}

// The most the node's rooms count at once while `*running`, sampled.
struct Counted {
  int64_t reading = 0;
  int64_t muxer = 0;
  int64_t account = 0;
};
Future<void> sample(Rc<Switch> sw, Rc<PeerRooms> rooms, const bool* running, Counted* most) {
  while (*running) {
    most->reading = std::max(most->reading, rooms->reading.total().bytes);
    most->muxer = std::max(most->muxer, sw->muxerRoom->total().bytes);
    most->account = std::max(most->account, sw->sourceAccount->total());
    co_await sleepAsync(milliseconds(1));
  }
}

struct Row {
  const char* name;
  int64_t maxMessageSize;
};

class HostileDecodingTest : public SwitchTest {};

TEST_F(HostileDecodingTest, FramesOfEmptyRecordsLeaveHonestPeersServedAndTheAccountWithinItsWhole) {
  const bool full = std::getenv("RAVO_DECODING_ATTACK") != nullptr;
  const Row rows[] = {
      {"8192KiB", 8192 * 1024},
      {"32768KiB, the largest maximum", 32768 * 1024},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LogCapture capture;
    setLogLevel(LogLevel::INFO);
    RelayAt node("decoding victim", "127.0.0.60", relayParams(), row.maxMessageSize);
    Timed honestMessages;
    // The fill of each large message that arrived whole.
    std::vector<uint8_t> large;
    node.handler = TopicHandler{[&](std::string, Bytes data) {
      if (data.size() == LargeBytes) {
        if (std::all_of(data.begin(), data.end(), [&](uint8_t b) { return b == data[0]; }))
          large.push_back(data[0]);
        return Future<void>::completedVoid();
      }
      honestMessages.arrived.emplace(fromBytes(data), now());
      return Future<void>::completedVoid();
    }};
    node.subscribe(Followed);
    waitFor(node.sw->start());
    RelayAt honest("honest publisher", "127.0.0.65", relayParams(), row.maxMessageSize);
    honest.subscribe(Followed);
    waitFor(honest.sw->start());
    waitFor(honest.sw->connect(node.id(), node.sw->peerInfo->listenAddrs, false));
    ASSERT_TRUE(eventually([&] {
      return node.router->mesh.peers(Followed) == 1 && honest.router->mesh.peers(Followed) == 1;
    }));

    // The control: the same honest work before the attack.
    const Pings quietPings = pingsWithoutAttack(honest.sw, node.id());
    ASSERT_EQ(quietPings.failed, 0);
    const bool once = false;
    waitFor(publishEach(honest.router, "quiet", HonestMessages, &once, &honestMessages));
    ASSERT_TRUE(eventually([&] { return honestMessages.arrived.size() == HonestMessages; }));
    const Duration quietMessages = honestMessages.longest();
    honestMessages = {};
    waitFor(honest.router->publish(Followed, Bytes(LargeBytes, 'q')));
    ASSERT_TRUE(eventually([&] { return large.size() == 1; }));

    std::vector<Rc<HostilePeer>> keys;
    for (const auto& address : Hosts)
      for (int k = 0; k < KeysPerAddress; ++k)
        keys.push_back(waitFor(HostilePeer::join(node.sw->peerInfo->listenAddrs[0], address,
                                                 "decoding " + address + " " + std::to_string(k),
                                                 false, false)));
    // Made before the attack: the hosts share the node's loop.
    const Rc<LpFrame> frame = emptyRecords(row.maxMessageSize);
    const int framesPerSlot = full ? 3 : 1;
    auto& rooms = peerRoomMetrics();
    const double refusedBefore = counterTotal(rooms.framesOverDecodeBudget);
    const int64_t rssBefore = residentBytes();
    resetPeakResident();

    bool attacking = true;
    Pings pings;
    auto pinger = pingWhile(honest.sw, node.id(), &attacking, &pings);
    auto publisher =
        publishEach(honest.router, "under attack", HonestMessages, &attacking, &honestMessages);
    Counted counted;
    auto sampler = sample(node.sw, node.router->peerRooms, &attacking, &counted);
    int written = 0;
    std::vector<Future<void>> slots;
    for (const auto& key : keys)
      for (int s = 0; s < StreamsPerKey; ++s)
        slots.push_back(writeFrames(key, frame, framesPerSlot, &written));
    auto largeUnderAttack = honest.router->publish(Followed, Bytes(LargeBytes, 'a'));
    for (auto& slot : slots) waitFor(slot);
    ASSERT_TRUE(eventually(
        [&] { return counterTotal(rooms.framesOverDecodeBudget) - refusedBefore >= written; },
        minutes(2)));
    attacking = false;
    waitFor(pinger);
    waitFor(publisher);
    waitFor(sampler);
    waitFor(largeUnderAttack);
    const int64_t peak = peakResidentBytes() - rssBefore;
    const size_t published = honestMessages.sent.size();
    eventually([&] { return honestMessages.arrived.size() == published && large.size() == 2; });

    const int sent = static_cast<int>(keys.size()) * StreamsPerKey * framesPerSlot;
    const Duration messageBound = latencyBound(quietMessages);
    // Beside the host's and the frame being read, the honest large message:
    // encoded by its publisher, read, decoded and delivered in this process.
    const int64_t peakBound = static_cast<int64_t>(Hosts.size()) * SourceBytesPerAddress +
                              row.maxMessageSize + 4 * static_cast<int64_t>(LargeBytes);
    std::cout << "[ figures  ] " << row.name << ": " << written << " of " << sent
              << " frames written, " << counterTotal(rooms.framesOverDecodeBudget) - refusedBefore
              << " refused; at most " << counted.reading / MiB << " MiB in the reading room, "
              << counted.muxer / MiB << " MiB in the muxers, " << counted.account / MiB
              << " MiB over all rooms; peak resident +" << peak / MiB << " MiB (bound "
              << peakBound / MiB << ")\n"
              << "[ figures  ] " << row.name << ": honest messages "
              << honestMessages.arrived.size() << " of " << published << " delivered, "
              << honestMessages.within(messageBound) << " within " << milliseconds(messageBound)
              << " ms, the slowest " << milliseconds(honestMessages.longest())
              << " ms (before the attack " << milliseconds(quietMessages) << " ms); pings "
              << pings.answered << " answered, " << pings.failed << " failed, the slowest "
              << milliseconds(pings.longest) << " ms (before " << milliseconds(quietPings.longest)
              << " ms); large messages whole " << large.size() << " of 2\n";

    EXPECT_EQ(written, sent);
    EXPECT_EQ(honestMessages.arrived.size(), published);
    EXPECT_EQ(large, (std::vector<uint8_t>{'q', 'a'}));
    EXPECT_LE(honestMessages.longest(), messageBound);
    EXPECT_GT(pings.answered, 0);
    EXPECT_EQ(pings.failed, 0);
    EXPECT_LE(pings.longest, latencyBound(quietPings.longest));
    EXPECT_LE(counted.account, node.sw->sourceAccount->limits().bytes);
    for (const auto& line : capture.text()) {
      if (line.find("Refusing what an address") == std::string::npos ||
          line.find("bound=total") == std::string::npos)
        continue;
      const bool host = std::any_of(Hosts.begin(), Hosts.end(), [&](const std::string& h) {
        return line.find("address=/ip4/" + h + " ") != std::string::npos;
      });
      EXPECT_TRUE(host) << line;
    }
#ifndef RAVO_TEST_SANITIZED
    // The sanitizers' runtimes keep freed memory resident (AddressSanitizer's
    // quarantine alone is 256 MiB): only the plain build can tell.
    EXPECT_LE(peak, peakBound);
#endif

    for (auto& key : keys) waitFor(key->leave());
    waitFor(honest.sw->stop());
    waitFor(node.sw->stop());
    EXPECT_EQ(node.router->peerRooms->reading.total().entries, 0);
  }
}

}  // namespace
}  // namespace ravo::testing
