// Subscribers of the filter service that have gone, and subscribers that take
// push streams and never answer them, over TCP against a service of ours:
// scripted subscribers from 127.0.0.21-24 under fresh keys, each writing its
// subscription by hand, and clients of ours with the real filter client.
// - subscribers that subscribed and hung up make the node's log grow by less
//   than what it relays, one "pushToPeer failed" each;
// - a subscriber without a connection is neither dialled nor counted, and is
//   pushed to again once it connects, without subscribing anew;
// - a subscriber whose connection refuses the push stream is asked for one
//   once, and again once it comes back: by a request, by a new connection,
//   or once a pause has passed;
// - four addresses of subscribers that never take their pushes hold at most
//   half of the push room, an address at most its share, and an honest
//   subscriber gets every push.
// Each is sized by what it relays.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "filter_support.h"
#include "libp2p/protocols/pubsub/hostile_peer.h"
#include "ravo/node/peer_manager/ravo_peer_store.h"

namespace ravo::testing {
namespace {

const PubsubTopic Topic = "/ravo/2/rs/0/0";
const ContentTopic Chat = "/app/1/chat/proto";
const std::vector<std::string> Hosts = {"127.0.0.21", "127.0.0.22", "127.0.0.23", "127.0.0.24"};

std::string addressOf(const std::string& host) {
  return "/ip4/" + host;
}

// One request written by hand on a stream of the peer's connection; the
// answer's status.
Future<uint32_t> requestFrom(Rc<HostilePeer> peer, FilterSubscribeRequest request) {
  auto stream = co_await peer->openStream(std::string(RavoFilterSubscribeCodec));
  co_await stream->writeLp(encode(request).buffer);
  auto reply = co_await stream->readLp(MaxFilterResponseSize);
  co_await stream->close();
  co_return decodeFilterSubscribeResponse(reply).value().statusCode;
}

FilterSubscribeRequest subscription() {
  return FilterSubscribeRequest{"s", FilterSubscribeType::SUBSCRIBE, Topic, {Chat}};
}

// Every stream the peer is offered waits for an answer to its negotiation that
// never comes, until the node gives up on it.
Future<void, Raises<>> neverAnswer(Rc<Connection> stream) {
  auto closed = stream->join();
  co_await awaitFinished(closed);
}

int64_t loggedBytes(const LogCapture& capture) {
  int64_t text = 0, json = 0;
  for (const auto& line : capture.text()) text += static_cast<int64_t>(line.size());
  for (const auto& line : capture.json()) json += static_cast<int64_t>(line.size());
  return std::max(text, json);
}

class DepartedSubscribers : public FilterTest {
 protected:
  // A scripted subscriber from `host` under a fresh key, subscribed to the
  // chat topic; it answers the node's streams with `answer` (none: declines
  // them all).
  Rc<HostilePeer> subscriber(const std::string& host, const std::string& label,
                             StreamHandler answer = nullptr) {
    auto peer = waitFor(HostilePeer::join(svc.sw->peerInfo->addrs.at(0), host, label, false,
                                          false, std::move(answer)));
    EXPECT_EQ(waitFor(requestFrom(peer, subscription())), 200u) << label;
    return peer;
  }
  bool connected(const PeerId& peer) const { return svc.sw->connManager->contains(peer); }
};

// Four addresses of 16 keys each subscribe and hang up; a relay's worth of
// messages follows, each pushed to an honest subscriber too.
TEST_F(DepartedSubscribers, WriteLessLogThanWhatIsRelayed) {
  constexpr int KeysPerAddress = 16, Messages = 50;
  constexpr size_t PayloadBytes = 4096;
  startService(100, 1000);
  auto honest = client("honest");
  ASSERT_TRUE(subscribe(honest, Topic, {Chat}).isOk());
  std::vector<PeerId> departed;
  for (const auto& host : Hosts)
    for (int k = 0; k < KeysPerAddress; ++k) {
      auto peer = subscriber(host, host + " departing " + std::to_string(k));
      departed.push_back(peer->id);
      waitFor(peer->leave());
    }
  ASSERT_EQ(service->subscriptions.peersSubscribed().size(), departed.size() + 1);
  ASSERT_TRUE(eventually([&] {
    return std::none_of(departed.begin(), departed.end(),
                        [&](const PeerId& p) { return connected(p); });
  }));

  int64_t relayed = 0, logged = 0;
  size_t failures = 0;
  {
    LogCapture capture;
    setLogLevel(LogLevel::INFO);
    for (int i = 0; i < Messages; ++i) {
      auto m = filterMessage("relayed " + std::to_string(i), Chat, PayloadBytes);
      relayed += static_cast<int64_t>(encode(MessagePush{m, Topic}).buffer.size());
      waitFor(service->handleMessage(Topic, m));
    }
    ASSERT_TRUE(eventually([&] { return honest.got->size() == static_cast<size_t>(Messages); }));
    logged = loggedBytes(capture);
    failures = records(capture, "pushToPeer failed").size();
  }
  std::cout << "[ figures  ] " << departed.size() << " departed subscribers, " << Messages
            << " messages (" << relayed << " bytes pushed to each subscriber): " << logged
            << " bytes of log, " << failures << " \"pushToPeer failed\"" << std::endl;
  EXPECT_LT(logged, relayed);
  EXPECT_EQ(failures, departed.size());
  EXPECT_EQ(honest.got->size(), static_cast<size_t>(Messages));
}

// Two clients of ours hang up and keep listening; a third stays.
TEST_F(DepartedSubscribers, AreNeitherDialledNorCountedAndComeBackOnAConnection) {
  startService(100, 1000, std::nullopt, {seconds(2), seconds(60)}, hours(1));
  auto stays = client("stays");
  auto back = client("comes back");
  auto gone = client("stays away");
  for (auto* c : {&stays, &back, &gone}) {
    ASSERT_TRUE(subscribe(*c, Topic, {Chat}).isOk());
    // Listed with the push protocol: the maintenance keeps it.
    ASSERT_TRUE(eventually([&] { return hasPeer(svc.pm->peerStore(), c->n.id(), RavoFilterPushCodec); }));
  }
  waitFor(back.n.sw->disconnect(svc.id()));
  waitFor(gone.n.sw->disconnect(svc.id()));
  ASSERT_TRUE(eventually([&] { return !connected(back.n.id()) && !connected(gone.n.id()); }));
  LogCapture capture;
  setLogLevel(LogLevel::INFO);
  waitFor(service->maintainSubscriptions());
  EXPECT_EQ(sample(filterSubscriptions(), {}), 1);
  EXPECT_EQ(service->subscriptions.peersSubscribed().size(), 3u);

  constexpr int Messages = 5;
  for (int i = 0; i < Messages; ++i)
    waitFor(service->handleMessage(Topic, filterMessage("while away " + std::to_string(i), Chat)));
  ASSERT_TRUE(eventually([&] { return stays.got->size() == static_cast<size_t>(Messages); }));
  EXPECT_EQ(records(capture, "pushToPeer failed").size(), 2u);
  EXPECT_FALSE(connected(back.n.id()));
  EXPECT_FALSE(connected(gone.n.id()));

  waitFor(back.n.sw->connect(svc.id(), svc.sw->peerInfo->addrs, false));
  ASSERT_TRUE(eventually([&] { return connected(back.n.id()); }));
  auto last = filterMessage("once back", Chat);
  waitFor(service->handleMessage(Topic, last));
  ASSERT_TRUE(eventually([&] { return back.got->size() == 1; }));
  EXPECT_EQ((*back.got)[0], (MessagePush{last, Topic}));
  EXPECT_TRUE(gone.got->empty());
  EXPECT_FALSE(connected(gone.n.id()));
  EXPECT_EQ(records(capture, "pushToPeer failed").size(), 2u);
  waitFor(service->maintainSubscriptions());
  EXPECT_EQ(sample(filterSubscriptions(), {}), 2);
}

// A subscriber that stays connected and declines every stream the node opens
// is asked for a push stream once, counted nowhere as live, and asked again
// once it is back: by its ping, by a new connection of the same key, or once
// the pause since the refused opening has passed, which it has not a moment
// before. Each row is a subscriber of its own.
TEST_F(DepartedSubscribers, OneRefusingItsPushStreamIsAskedOnceUntilItComesBack) {
  constexpr int Messages = 10;
  startService();
  struct Row {
    const char* name;
    std::function<void(Rc<HostilePeer>&, StreamHandler)> back;
    // What the gauge counts once it is back, before it is asked again.
    double live;
  };
  int sent = 0;
  auto relay = [&](int messages) {
    for (int i = 0; i < messages; ++i)
      waitFor(service->handleMessage(Topic, filterMessage("m " + std::to_string(sent++), Chat)));
  };
  auto asked = std::make_shared<int>(0);
  const Row rows[] = {
      {"its ping",
       [&](Rc<HostilePeer>& peer, StreamHandler) {
         ASSERT_EQ(waitFor(requestFrom(peer, {"p", FilterSubscribeType::SUBSCRIBER_PING, {}, {}})),
                   200u);
       },
       1},
      {"a new connection",
       [&](Rc<HostilePeer>& peer, StreamHandler refuse) {
         const std::string label = "refusing push streams, back by a new connection";
         waitFor(peer->leave());
         ASSERT_TRUE(eventually([&] { return !connected(peer->id); }));
         const int before = *asked;
         peer = waitFor(HostilePeer::join(svc.sw->peerInfo->addrs.at(0), Hosts[0], label, false,
                                          false, std::move(refuse)));
         // The node's identify of the new connection, declined too.
         ASSERT_TRUE(eventually([&] { return *asked == before + 1; }));
       },
       1},
      {"the pause passed",
       [&](Rc<HostilePeer>&, StreamHandler) {
         mono.t += FilterPushStreamRetry - nanoseconds(1);
         const int before = *asked;
         relay(Messages);
         EXPECT_EQ(*asked, before);
         mono.t += nanoseconds(1);
       },
       0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    StreamHandler refuse = [asked](Rc<Connection> stream) {
      ++*asked;
      return declineEverything(stream);
    };
    const int joined = *asked;
    auto refusing = subscriber(Hosts[0], std::string("refusing push streams, back by ") + row.name,
                               refuse);
    ASSERT_TRUE(eventually([&] { return *asked == joined + 1; })) << "its identify";
    // Listed with the push protocol, as an earlier identify would have: the
    // maintenance keeps it.
    svc.pm->peerStore().book<ProtoBook>().set(refusing->id, {std::string(RavoFilterPushCodec)});
    LogCapture capture;
    setLogLevel(LogLevel::INFO);
    const int before = *asked;
    relay(Messages);
    EXPECT_EQ(*asked - before, 1);
    EXPECT_EQ(records(capture, "pushToPeer failed").size(), 1u);
    waitFor(service->maintainSubscriptions());
    EXPECT_EQ(sample(filterSubscriptions(), {}), 0);
    row.back(refusing, refuse);
    waitFor(service->maintainSubscriptions());
    EXPECT_EQ(sample(filterSubscriptions(), {}), row.live);
    const int back = *asked;
    relay(Messages);
    EXPECT_EQ(*asked - back, 1);
    EXPECT_TRUE(service->subscriptions.isSubscribed(refusing->id));
    waitFor(refusing->leave());
  }
}

// Three subscribers an address from four addresses take every push stream
// and never answer its negotiation, so that each push to them holds its room
// until the node gives up on the stream; an honest subscriber reads its
// pushes, one message after another.
TEST_F(DepartedSubscribers, FourAddressesHoldAtMostHalfOfThePushRoom) {
  constexpr int PerAddress = 3, Messages = 40;
  // A quarter of a MiB a push, the frame's fields included.
  constexpr size_t PayloadBytes = 256 * 1024 - 512;
  startService(100, 1000, std::nullopt, {minutes(5), seconds(60)});
  auto honest = client("honest");
  ASSERT_TRUE(subscribe(honest, Topic, {Chat}).isOk());
  std::vector<Rc<HostilePeer>> holding;
  for (const auto& host : Hosts)
    for (int k = 0; k < PerAddress; ++k)
      holding.push_back(subscriber(host, host + " holding " + std::to_string(k), neverAnswer));
  const FilterPushLimits limits;
  const double refusedBefore = filterError("push_room_full");
  int64_t mostTogether = 0, mostOfOne = 0;
  size_t got = 0;
  bool allReached = true;
  std::vector<Future<void>> fanouts;
  for (int i = 0; i < Messages && allReached; ++i) {
    fanouts.push_back(service->handleMessage(
        Topic, filterMessage("held " + std::to_string(i), Chat, PayloadBytes)));
    // The room each push takes is taken as its fan-out starts.
    int64_t together = 0;
    for (const auto& host : Hosts) {
      const int64_t held = service->pushesHeldFrom(addressOf(host)).bytes;
      mostOfOne = std::max(mostOfOne, held);
      together += held;
    }
    mostTogether = std::max(mostTogether, together);
    allReached = eventually(
        [&] {
          got = honest.got->size();
          return got >= static_cast<size_t>(i + 1);
        },
        seconds(30));
  }
  const double refused = filterError("push_room_full") - refusedBefore;
  std::cout << "[ figures  ] " << Messages << " pushes of " << PayloadBytes / 1024 << " KiB to "
            << holding.size() << " holding subscribers from 4 addresses: they held at most "
            << mostTogether / 1024 << " KiB together, " << mostOfOne / 1024
            << " KiB one address, of a room of " << limits.bytesTotal / 1024 << " KiB; "
            << refused << " pushes refused; the honest subscriber got " << got << std::endl;
  EXPECT_TRUE(allReached) << got << " of " << Messages;
  EXPECT_LE(mostOfOne, limits.bytesPerAddress);
  EXPECT_LE(mostTogether, limits.bytesTotal / 2);
  EXPECT_GT(refused, 0);
  waitFor(service->stop());
  for (auto& f : fanouts) EXPECT_TRUE(f.finished());
  for (auto& peer : holding) waitFor(peer->leave());
}

}  // namespace
}  // namespace ravo::testing
