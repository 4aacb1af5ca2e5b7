// One host of four addresses (127.0.0.21 to .24, fresh keys, real sockets,
// no colocation limit) filling at once every room a whole node keeps for its
// peers: a relaying node made by the application with its store (and the
// legacy store), filter, lightpush, rendezvous and peer-exchange services.
// From every address at once:
// - mplex channels that carry 1 MiB nobody reads (the muxer room);
// - pub/sub peers that stop reading and ask by IWANT for large cached
//   messages (the send room);
// - large messages on the followed topic, which the message cache and the
//   seen cache keep, the archive stores and the filter pushes;
// - filter subscribers that take no push (the push room);
// - store queries of both versions whose pages nobody reads, and more of them
//   waiting for room (the reply room and its waiters);
// - rendezvous registrations of large records, and Discover answers nobody
//   reads (the registry and its answers).
// Every hostile connection answers the node's metadata question, as a peer
// that means to stay must. What the node holds for the host, each room by
// its own count, is printed; what the process grows by over all of them stays
// within 200 MiB: the heap's growth with the host's four shares of the seen
// cache counted whole (filling them would take a quarter of a million
// messages), and the resident pages at their peak against the round's start,
// as the allocator kept them, less what the host's own muxers keep of the
// node's writes they never read. Each round runs on a fresh node, at the
// default settings and at a largest message of 8192KiB.
#include <gtest/gtest.h>

#include <iostream>
#include <string>
#include <vector>

#include "foundation/metrics_support.h"
#include "libp2p/muxers/hostile_muxer_peer.h"
#include "libp2p/protocols/pubsub/hostile_peer.h"
#include "libp2p/protocols/rendezvous/rendezvous_support.h"
#include "libp2p/source_account.h"
#include "libp2p/source_account_support.h"
#include "libp2p/utils/heap_support.h"
#include "ravo/common/hostile_peers.h"
#include "ravo/common/rate_limit/service_metrics.h"
#include "ravo/common/reply_budget.h"
#include "ravo/factory/app_fixture.h"
#include "ravo/ravo_filter_v2/common.h"
#include "ravo/ravo_filter_v2/protocol.h"
#include "ravo/ravo_filter_v2/protocol_metrics.h"
#include "ravo/ravo_filter_v2/rpc_codec.h"
#include "ravo/ravo_metadata/rpc_codec.h"
#include "ravo/ravo_rendezvous/protocol.h"
#include "ravo/ravo_store/common.h"
#include "ravo/ravo_store/rpc_codec.h"
#include "ravo/ravo_store_legacy/common.h"
#include "ravo/ravo_store_legacy/rpc_codec.h"

namespace ravo::testing {
namespace {

const PubsubTopic Topic = "/ravo/2/rs/0/0";
const ContentTopic Chat = "/app/1/chat/proto";
const std::vector<std::string> Hosts = {"127.0.0.21", "127.0.0.22", "127.0.0.23", "127.0.0.24"};
constexpr int64_t MiB = 1 << 20;
constexpr size_t LargeBytes = 100 * 1024;
// Per address, each past what the room gives an address: mplex channels past
// the muxer's share, askers past the send room's, messages past an eighth of
// the message cache and past a subscriber's room of pushes, store streams past
// the reply room's share and its waiters', records past the registry's share
// of an address and Discover pages past its answers' share.
constexpr int MuxerConnections = 2;
constexpr int ChannelsPerConnection = 30;
constexpr int Askers = 2;
constexpr int AnsweredPerIWant = 30;
constexpr int IWantsPerAsker = 2;
constexpr int PublishedPerAddress = 200;
constexpr int Subscribers = 2;
constexpr int StoreStreams = 10;
constexpr int RecordsPerAddress = 1000;
constexpr size_t RecordAddresses = 300;
constexpr int DiscoverStreams = 4;
constexpr uint64_t DiscoverPage = 200;
// The whole the test holds the node to.
constexpr int64_t OneHostBound = 200 * MiB;

RavoMessage chat(const std::string& tag, int i) {
  RavoMessage m;
  m.contentTopic = Chat;
  m.timestamp = getNowInNanosecondTime();
  m.payload = toBytes(tag + " " + std::to_string(i) + " ");
  m.payload.resize(m.payload.size() + LargeBytes, static_cast<uint8_t>(i));
  return m;
}

ravo::Message relayed(const std::string& tag, int i) {
  return ravo::Message{{}, encode(chat(tag, i)).buffer, {}, Topic, {}, {}};
}

// What every hostile connection serves of the streams the node opens: its
// metadata question, answered with the node's own record so that the peer
// stays, and the protocols of `holds`, agreed to and never read, as a peer
// that stopped reading would. Everything else is declined.
class Holder : public RcObject {
 public:
  explicit Holder(std::vector<std::string> holds) : holds_(std::move(holds)) {}

  StreamHandler handler() {
    Rc<Holder> self(this);
    return [self](Rc<Connection> stream) { return self->serve(std::move(stream)); };
  }
  // What the node has written on the held streams, which the peer's muxer
  // keeps for a read that never comes: the test's memory, not the node's.
  int64_t buffered() const {
    int64_t bytes = 0;
    for (const auto& [stream, until] : held_) bytes += bufferedOn(*stream);
    return bytes;
  }
  void release() {
    for (auto& [stream, until] : held_)
      if (!until.finished()) until.complete();
  }
  static int64_t bufferedOn(const Connection& stream) {
    auto* channel = dynamic_cast<const YamuxChannel*>(&stream);
    return channel ? channel->recvQueue.len() : 0;
  }

 private:
  Future<void, Raises<>> serve(Rc<Connection> stream) {
    Rc<Holder> self(this);
    std::vector<std::string> protocols = holds_;
    protocols.emplace_back(RavoMetadataCodec);
    auto agreed = MultistreamSelect::handle(stream, protocols);
    co_await awaitFinished(agreed);
    if (agreed.completed() && agreed.value() == RavoMetadataCodec) {
      auto request = stream->readLp(MetadataMaxMessageSize);
      co_await awaitFinished(request);
      if (request.completed()) {
        auto writing = stream->writeLp(request.value());
        co_await awaitFinished(writing);
      }
    } else if (agreed.completed() && !agreed.value().empty()) {
      auto until = Future<void>::init("held stream");
      held_.emplace_back(stream, until);
      co_await awaitFinished(until);
    }
    co_await stream->close();
  }

  std::vector<std::string> holds_;
  std::vector<std::pair<Rc<Connection>, Future<void>>> held_;
};

// One request on a stream of its own, and its answer; none when the node
// reset the stream (it admits a few streams of a protocol per peer at a time,
// and may not yet have let go of the last one).
Opt<Bytes> exchange(HostilePeer& peer, std::string_view codec, const Bytes& request) {
  auto opening = peer.openStream(std::string(codec));
  pollFor(baseOf(opening));
  if (!opening.completed()) return none();
  Rc<Connection> stream = opening.value();
  auto writing = stream->writeLp(request);
  pollFor(baseOf(writing));
  auto answer = stream->readLp(RendezVousMaxRegisterAnswerBytes);
  pollFor(baseOf(answer));
  waitFor(stream->close());
  if (!answer.completed()) return none();
  return some(answer.value());
}

// `exchange`, asked again until the node takes the stream.
Bytes answered(HostilePeer& peer, std::string_view codec, const Bytes& request) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    if (auto answer = exchange(peer, codec, request); answer.isOk()) return answer.value();
    steps(10);
  }
  ADD_FAILURE() << "the node reset every stream of " << codec;
  return {};
}

// The rooms that charge the account, by its label.
const char* const AccountRooms[] = {
    "muxer",         "pubsub_sending", "pubsub_reading", "pubsub_validating", "pubsub_delivering",
    "light_replies", "filter_pushes",  "rendezvous"};

// The account's refusals so far, by the room that charged.
std::string accountRefusals() {
  std::string out;
  for (const char* room : AccountRooms)
    if (const double n = refusedBy(room); n > 0)
      out += " " + std::string(room) + " " + std::to_string(static_cast<int64_t>(n));
  return out;
}

// A request on a stream of its own whose answer is never read; none when the
// node refused the stream at once.
Rc<Connection> unread(HostilePeer& peer, std::string_view codec, const Bytes& request) {
  auto opening = peer.openStream(std::string(codec));
  pollFor(baseOf(opening));
  if (!opening.completed()) return nullptr;
  auto writing = opening.value()->writeLp(request);
  pollFor(baseOf(writing));
  return opening.value();
}

Bytes storeQuery() {
  StoreQueryRequest r;
  r.requestId = "hostile";
  r.includeData = true;
  r.pubsubTopic = ok(Topic);
  r.paginationForward = PagingDirection::FORWARD;
  r.paginationLimit = ok(uint64_t{100});
  return encode(r).buffer;
}

Bytes legacyStoreQuery() {
  legacy_store::HistoryRPC rpc;
  rpc.requestId = "hostile";
  legacy_store::HistoryQueryRPC q;
  q.pubsubTopic = some(Topic);
  legacy_store::PagingInfoRPC paging;
  paging.pageSize = some(uint64_t{100});
  paging.direction = some(PagingDirection::FORWARD);
  q.pagingInfo = some(paging);
  rpc.query = some(q);
  return legacy_store::encode(rpc).buffer;
}

class HostileNodeRooms : public AppTest {
 protected:
  HostileNodeRooms() { realNetwork = true; }

  AppEnv env() {
    AppEnv e = appEnv();
    auto real = defaultNodeEnv();
    e.node.factories = real.factories;
    e.node.sizedFactories = real.sizedFactories;
    return e;
  }

  // Every service of the build, on 127.0.0.20; with `maxMessageSize` when
  // given, the default otherwise.
  Rc<Ravo> victim(int round, uint64_t maxMessageSize) {
    auto c = conf("127.0.0.20");
    if (maxMessageSize > 0) c->maxMessageSizeBytes = maxMessageSize;
    c->relay = true;
    c->lightPush = true;
    c->rendezvous = true;
    c->peerExchangeService = true;
    c->filterServiceConf = some(FilterServiceConf{500, 300, 1000});
    StoreServiceConf store;
    store.dbMigration = true;
    store.dbURl = "sqlite://" + archiveDir.file("rooms " + std::to_string(round) + ".sqlite3");
    store.supportV2 = true;
    store.maxNumDbConnections = 50;
    c->storeServiceConf = some(store);
    auto callbacks = makeRc<AppCallbacks>();
    callbacks->relayHandler = [](PubsubTopic, RavoMessage) -> Future<void> { co_return; };
    return startedApp(c, env(), callbacks);
  }

  // One round on a fresh node, which ends stopped.
  void fillEveryRoom(int round, uint64_t maxMessageSize);
  // Rounds one after another: what the allocator keeps of one is the next
  // one's start. The sanitizers' runtimes keep freed memory whatever the
  // node does, and their rounds take minutes: one there.
#ifdef RAVO_TEST_SANITIZED
  static constexpr int Rounds = 1;
#else
  static constexpr int Rounds = 3;
#endif
};

void HostileNodeRooms::fillEveryRoom(int round, uint64_t maxMessageSize) {
  SCOPED_TRACE("round " + std::to_string(round));
  auto app = victim(round, maxMessageSize);
  ASSERT_TRUE(app);
  RavoNode& node = *app->node;
  Switch& sw = *node.sw;
  RavoRelay& router = *node.ravoRelay;
  auto* filter = dynamic_cast<RavoFilter*>(node.ravoFilter.get());
  auto* rendezvous = dynamic_cast<RavoRendezVous*>(node.ravoRendezvous.get());
  ASSERT_TRUE(filter && rendezvous);
  RendezVous& point = *rendezvous->rendezvous;
  ReplyBudget& replies = *node.replyBudget;
  const Rc<SourceAccount>& account = sw.sourceAccount;
  ASSERT_TRUE(account);
  // No page or answer the host holds ends at a deadline while the rooms fill,
  // however long that takes in the build. A push ends at the filter's 20 s:
  // the last of the messages come just before the rooms are counted.
  node.ravoStore->replyTimeout = minutes(10);
  node.ravoLegacyStore->replyTimeout = minutes(10);
  point.answerTimeout = minutes(10);
  const MultiAddress target = sw.peerInfo->listenAddrs.at(0);

  // What the askers will ask for, cached as the node's own.
  std::vector<MessageId> offered;
  for (int i = 0; i < AnsweredPerIWant * IWantsPerAsker; ++i) {
    offered.push_back(toBytes("offered " + std::to_string(i)));
    router.mcache.put(offered.back(), relayed("offered", i));
  }
  steps(20);
  const int64_t heapBefore = static_cast<int64_t>(heapInUse());
  const int64_t rssBefore = residentBytes();
  resetPeakResident();

  auto holding = makeRc<Holder>(std::vector<std::string>{"/jiv/ravo/relay/2.0.0", "/meshsub/1.2.0",
                                                         "/meshsub/1.1.0", "/meshsub/1.0.0"});
  auto pushesHeld = makeRc<Holder>(std::vector<std::string>{std::string(RavoFilterPushCodec)});
  auto answering = makeRc<Holder>(std::vector<std::string>{});
  // The hostile peers share the process: what their muxers keep of the
  // node's writes for reads that never come is theirs, not the node's.
  std::vector<Rc<Connection>> unreadStreams;
  auto peersHold = [&] {
    int64_t bytes = holding->buffered() + pushesHeld->buffered();
    for (const auto& stream : unreadStreams)
      if (stream) bytes += Holder::bufferedOn(*stream);
    return bytes;
  };
  // The node's resident pages, looked at every few milliseconds of the loop
  // (the process's own high-water mark has the peers' in it).
  int64_t nodePeak = rssBefore;
  bool watching = true;
  auto watch = [&]() -> Future<void> {
    while (watching) {
      nodePeak = std::max(nodePeak, residentBytes() - peersHold());
      co_await sleepAsync(milliseconds(5));
    }
  };
  auto watched = watch();
  // Ended before what it looks at, also when the round ends early.
  struct Unwatch {
    bool& watching;
    Future<void>& watched;
    ~Unwatch() {
      watching = false;
      if (!watched.finished()) waitFor(cancelAndWait(watched));
    }
  } unwatch{watching, watched};
  std::vector<Rc<HostileMuxerPeer>> channels;
  std::vector<Rc<HostilePeer>> askers, publishers, subscribers;
  for (const auto& host : Hosts) {
    for (int c = 0; c < MuxerConnections; ++c)
      channels.push_back(
          waitFor(HostileMuxerPeer::join(target, host, host + " channels " + std::to_string(c),
                                         HostileMuxer::Mplex, answering->handler())));
    for (int k = 0; k < Askers; ++k)
      askers.push_back(waitFor(HostilePeer::join(target, host, host + " asker " + std::to_string(k),
                                                 false, true, holding->handler())));
    publishers.push_back(waitFor(
        HostilePeer::join(target, host, host + " publisher", false, true, answering->handler())));
    for (int s = 0; s < Subscribers; ++s)
      subscribers.push_back(
          waitFor(HostilePeer::join(target, host, host + " subscriber " + std::to_string(s), false,
                                    false, pushesHeld->handler())));
  }
  for (auto& s : subscribers) {
    FilterSubscribeRequest r{"subscribe", FilterSubscribeType::SUBSCRIBE, Topic, {Chat}};
    auto answer = decodeFilterSubscribeResponse(
        ByteView(answered(*s, RavoFilterSubscribeCodec, encode(r).buffer)));
    ASSERT_TRUE(answer.isOk());
    ASSERT_EQ(answer.value().statusCode, 200u);
  }

  // The registry: the first subscriber of each address registers its own
  // record, of some 4 KiB, under as many namespaces as the address may hold.
  std::vector<std::string> announced;
  for (size_t a = 0; a < RecordAddresses; ++a)
    announced.push_back("/ip4/10.9." + std::to_string(a / 200) + "." + std::to_string(a % 200) +
                        "/tcp/40000");
  int registered = 0;
  int64_t recordBytes = 0, registeredBytes = 0;
  for (size_t h = 0; h < Hosts.size(); ++h) {
    HostilePeer& peer = *subscribers[h * Subscribers];
    const PrivateKey key = PrivateKey::random(*testRng(Hosts[h] + " subscriber 0"));
    ASSERT_EQ(PeerId::init(key).value(), peer.id);
    const Bytes record = signedRecord(key, 1, announced);
    recordBytes = static_cast<int64_t>(record.size());
    for (int i = 0; i < RecordsPerAddress; ++i) {
      const std::string ns = "ns " + std::to_string(i);
      auto answer = rendezvous::decodeMessage(answered(
          peer, RendezVousCodec, registerRequest(Register{ns, record, some(uint64_t{7200})})));
      if (answer.isOk() && answer.value().registerResponse.isOk() &&
          answer.value().registerResponse.value().status == rendezvous::ResponseStatus::Ok) {
        ++registered;
        registeredBytes += static_cast<int64_t>(ns.size()) + recordBytes;
      }
    }
  }

  // Large messages from every address; each is archived and pushed to the
  // subscribers, which take none.
  int published = 0;
  auto publish = [&](int count) {
    for (size_t h = 0; h < publishers.size(); ++h)
      for (int i = 0; i < count; ++i) {
        RPCMsg rpc;
        rpc.messages.push_back(relayed(Hosts[h], published + i));
        (void)waitFor(withTimeout(publishers[h]->send(rpc), seconds(30)));
      }
    published += count;
    for (auto& p : publishers) waitFor(withTimeout(p->send(RPCMsg{}), seconds(30)));
  };
  publish(PublishedPerAddress / 2);

  // What the light services have refused so far, each by its own bound or
  // the account's, and the filter's pushes written so far.
  auto repliesRefused = [&] {
    double n = refusedBy("light_replies");
    for (const auto codec : {RavoStoreCodec, legacy_store::RavoLegacyStoreCodec})
      n += metricSample(serviceReplyRoomWaits(), std::string(codec)) +
           metricSample(serviceReplyWaitsRefused(), std::string(codec));
    return n;
  };
  auto pushesEnded = [&] {
    return refusedBy("filter_pushes") + metricSample(filterErrors(), "push_room_full") +
           metricSample(filterErrors(), "push_timeout_failure") +
           metricSample(serviceNetworkBytes(),
                        std::vector<std::string>{std::string(RavoFilterPushCodec), "out"});
  };
  const double repliesBefore = repliesRefused();
  const double answersBefore = refusedBy("rendezvous");
  const double pushesBefore = pushesEnded();

  // Pages nobody reads, of both stores and of the rendezvous point.
  for (size_t h = 0; h < Hosts.size(); ++h)
    for (int s = 0; s < Subscribers; ++s) {
      HostilePeer& peer = *subscribers[h * Subscribers + s];
      for (int q = 0; q < StoreStreams; ++q) {
        unreadStreams.push_back(unread(peer, RavoStoreCodec, storeQuery()));
        unreadStreams.push_back(
            unread(peer, legacy_store::RavoLegacyStoreCodec, legacyStoreQuery()));
      }
      for (int d = 0; d < DiscoverStreams; ++d)
        unreadStreams.push_back(unread(
            peer, RendezVousCodec, discoverRequest(Discover{none(), some(DiscoverPage), none()})));
    }

  // The muxer's channels and the askers' IWANTs.
  std::vector<Future<void>> flooding;
  for (auto& p : channels) flooding.push_back(p->flood(ChannelsPerConnection, 8, MiB));
  askByIWant(router, askers, offered, IWantsPerAsker, AnsweredPerIWant);
  for (auto& f : flooding) waitFor(f);
  for (auto& p : channels) waitFor(p->sync());
  publish(PublishedPerAddress / 2);
  // Each light service has taken the host's requests up to its room, or the
  // account's, and refused or set aside the rest: more of the host's pages
  // than fit waited or were refused; a Discover answer is held (until the
  // streams go: its deadline is the test's), or the account refused it; the
  // filter wrote pushes, or held them to the fan-out's limit, or refused
  // them. Each is a count that only grows, or a room nothing empties before
  // the test does, so however the rooms race for the account, the wait
  // ends once the node has handled what the host sent.
  EXPECT_TRUE(eventually(
      [&] {
        return repliesRefused() > repliesBefore &&
               (point.answerBytesHeld() > 0 || refusedBy("rendezvous") > answersBefore) &&
               pushesEnded() > pushesBefore;
      },
      minutes(2)));
  steps(200);

  watching = false;
  pollFor(baseOf(watched));
  const int64_t peersHeld = peersHold();
  const int64_t heapGrew = static_cast<int64_t>(heapInUse()) - heapBefore - peersHeld;
  const int64_t rssGrew = std::max(nodePeak, peakResidentBytes() - peersHeld) - rssBefore;
  const Queued queued = queuedBytes(sw);
  int64_t heldByHost = 0;
  for (const auto& host : Hosts) {
    const std::string source = "/ip4/" + host;
    const int64_t registry = point.countFrom(source) * recordBytes;
    std::cout << "[ figures  ] " << source << ": muxer " << sw.muxerRoom->of(source).bytes / MiB
              << " MiB, send room " << router.peerRooms->sending.of(source).bytes / MiB
              << " MiB, replies " << replies.heldBy(source) / MiB << " MiB ("
              << replies.waitingFrom(source) << " waiting), filter pushes "
              << filter->pushesHeldFrom(source).bytes / MiB << " MiB, unsent in yamux "
              << (queued.bySource.count(source) ? queued.bySource.at(source) / MiB : 0)
              << " MiB; over the account's rooms " << account->of(source) / MiB
              << " MiB; message cache " << router.mcache.bytesOf(source) / MiB
              << " MiB, rendezvous " << point.countFrom(source) << " records (" << registry / MiB
              << " MiB), answers " << point.answerBytesHeldFrom(source) / 1024 << " KiB\n";
    EXPECT_LE(account->of(source), SourceBytesPerAddress + 2 * MiB) << source;
    // The registry and the answers are charged to the account.
    heldByHost += account->of(source) + router.mcache.bytesOf(source);
  }
  const int64_t seenBound = 4 * SeenCacheEntriesPerAddress * SeenEntryBytes;
  std::cout << "[ figures  ] round " << round << ", one host of four addresses: rooms "
            << heldByHost / MiB << " MiB (+ the host's shares of the seen cache, "
            << seenBound / MiB << " MiB at most); heap +" << heapGrew / MiB << " MiB, peak RSS +"
            << rssGrew / MiB << " MiB (from " << rssBefore / MiB << " MiB, less the peers' "
            << peersHeld / MiB << " MiB); " << registered << " registrations of " << recordBytes
            << " bytes, " << replies.waiting() << " replies waiting; the account refused"
            << accountRefusals() << "\n";
  EXPECT_LE(heapGrew + seenBound, OneHostBound);
#ifndef RAVO_TEST_SANITIZED
  // The pages themselves, with what the allocator keeps in its arenas; the
  // sanitizers' runtimes keep freed memory, and shadow it, out of the
  // allocator's count.
  EXPECT_LE(rssGrew, OneHostBound);
#endif
  EXPECT_GT(router.mcache.evicted(), 0u);

  holding->release();
  pushesHeld->release();
  unreadStreams.clear();
  for (auto& p : channels) waitFor(p->leave());
  for (auto& p : askers) waitFor(p->leave());
  for (auto& p : publishers) waitFor(p->leave());
  for (auto& p : subscribers) waitFor(p->leave());
  // What is left is the registrations, which outlive their peers' connections.
  EXPECT_TRUE(eventually([&] { return account->total() == registeredBytes; }, seconds(30)))
      << account->total() << " held, " << registeredBytes << " registered";
  waitFor(stop(app));
  waitFor(close(app));
  std::erase(apps, app);
}

TEST_F(HostileNodeRooms, OneHostOfFourAddressesHoldsWithinTwoHundredMiBOverEveryRoom) {
  for (int round = 0; round < Rounds && !HasFatalFailure(); ++round) fillEveryRoom(round, 0);
}

TEST_F(HostileNodeRooms, OneHostOfFourAddressesHoldsWithinTwoHundredMiBAtLargestMessagesOf8MiB) {
  for (int round = 0; round < Rounds && !HasFatalFailure(); ++round)
    fillEveryRoom(round, 8192 * 1024);
}

}  // namespace
}  // namespace ravo::testing
