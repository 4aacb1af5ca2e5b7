// The transfer service: a scripted peer pushes records at the receiver, and a
// sender pushes what a peer needs over in-memory streams.
#include "ravo/ravo_store_sync/transfer.h"

#include <gtest/gtest.h>

#include <map>
#include <unordered_map>

#include "dravent/asyncfutures.h"
#include "foundation/quillspire/log_test_support.h"
#include "libp2p/source_address.h"
#include "libp2p/stream/bridgestream.h"
#include "ravo/ravo_store_sync/codec.h"
#include "ravo/ravo_store_sync/protocols_metrics.h"
#include "ravo/ravo_store_sync/sync_metrics_support.h"

namespace ravo {
namespace {

using testing::LogCapture;
using testing::rejected;

// Messages by hash.
class MapArchive : public ArchivePort {
 public:
  std::map<RavoMessageHash, std::pair<PubsubTopic, RavoMessage>> held;
  // Counts each call, refused ones included, so a count of 0 shows that a record was turned away
  // before it reached the archive.
  int ingresses = 0;
  // Makes the ingress answer as a storage does that already has the row. It is read when an
  // ingress runs, after the check for ephemeral messages.
  bool refuseIngress = false;

  void start() override {}
  Future<void> stopWait() override { co_return; }
  Future<void> handleMessage(PubsubTopic, RavoMessage) override { co_return; }
  // Looks at the hashes of the query and ignores its other fields. A hash not held is left out, so
  // the answer can be shorter than the query, or empty, which is how a sender meets a message that
  // was pruned. The three lists stay parallel: entry i of each belongs to the same message.
  Future<ArchiveResult> findMessages(ArchiveQuery q) override {
    ArchiveResponse r;
    for (const auto& h : q.hashes) {
      if (auto it = held.find(h); it != held.end()) {
        r.hashes.push_back(h);
        r.topics.push_back(it->second.first);
        r.messages.push_back(it->second.second);
      }
    }
    co_return ok(std::move(r));
  }
  // The order of the checks decides the answer: an ephemeral message is refused as such even while
  // `refuseIngress` is set. When accepted, a message replaces one held under the same hash, so
  // `held` counts distinct messages, not calls.
  Future<Result<void, std::string>, CancelOnly> syncMessageIngress(RavoMessageHash hash,
                                                                   PubsubTopic topic,
                                                                   RavoMessage msg) override {
    ++ingresses;
    if (msg.ephemeral) co_return err(std::string("ephemeral message, will not store"));
    if (refuseIngress) co_return err(std::string("UNIQUE constraint failed"));
    held[hash] = {topic, msg};
    co_return ok();
  }
};

const PubsubTopic Topic = "/ravo/2/rs/0/0";

// Equal arguments give equal messages, so a test can rebuild a message to get its identifier
// instead of keeping it. Each `i` has its own timestamp and fills the payload: `message(3)`
// carries the bytes 3, 3 and a timestamp that ends in 3. `message(0x66)` starts with the byte that
// `Side`'s validation refuses.
RavoMessage message(uint8_t i, size_t payload = 2) {
  RavoMessage m;
  m.payload = Bytes(payload, i);
  m.contentTopic = "/app/1/c/proto";
  m.timestamp = 1'700'000'000'000'000'000 + i;
  return m;
}

// The topic goes into the hash, so the same message on another topic has another identifier, and a
// want for one does not cover the other.
SyncID idOf(const PubsubTopic& topic, const RavoMessage& m) {
  return {m.timestamp, computeMessageHash(topic, m)};
}

// One end of a transfer: the service and the queues and sets it shares with the test. The
// callbacks set in `make` hold a pointer to this object, so it must stay in place as long as the
// service can call them. `stored` and `maxPayload` are read at each call and can change at any
// time; `readTimeout` and `addressOf` are copied by `make` and must be set before it.
struct Side {
  Rc<MapArchive> archive = makeRc<MapArchive>();
  Rc<SyncIdsQueue> ids = makeRc<SyncIdsQueue>(10000);
  Rc<AsyncQueue<std::pair<PeerId, RavoMessageHash>>> needs =
      makeRc<AsyncQueue<std::pair<PeerId, RavoMessageHash>>>(100000);
  Rc<WantedSet> wanted = makeRc<WantedSet>();
  // What the service is told the storage has. It is apart from `archive->held`, so a test can have
  // the two disagree.
  std::set<SyncID> stored;
  // Raised by the dial functions of the tests that count dials, not by `make`.
  int dials = 0;
  size_t maxPayload = 1000;
  Duration readTimeout = SyncTransfer::ReadTimeout;
  std::function<std::string(const PeerId&)> addressOf;
  Rc<SyncTransfer> service;

  // Sides that only receive leave `dial` empty. Most tests leave `topics` empty as well, and their
  // records on `Topic` are then still taken.
  void make(std::function<Future<std::optional<Rc<Connection>>, CancelOnly>(PeerId)> dial = {},
            std::set<PubsubTopic> topics = {}) {
    SyncTransfer::Links links;
    links.archive = archive;
    links.dial = std::move(dial);
    links.ids = ids;
    links.localWants = makeRc<AsyncQueue<PeerId>>(1000);
    links.remoteNeeds = needs;
    links.wanted = wanted;
    links.stored = [this](const SyncID& id) { return stored.contains(id); };
    links.pubsubTopics = std::move(topics);
    // Checks the size first, then the first byte. With the default limit of 1000, a payload of
    // 1000 bytes passes and one of 1001 is refused. The test for an empty payload has to come
    // before the byte is read.
    links.validate = [this](PubsubTopic, RavoMessage m) -> Future<Result<void, std::string>> {
      if (m.payload.size() > maxPayload)
        co_return err("Message size exceeded maximum of " + std::to_string(maxPayload) + " bytes");
      if (!m.payload.empty() && m.payload[0] == 0x66) co_return err(std::string("scripted refusal"));
      co_return ok();
    };
    // The clock from which `want` also takes its times, so the time of a want and the time of a
    // record's arrival can be compared.
    links.monotonicClock = now;
    links.localPeer = PeerId{Bytes{0, 2, 2}};
    links.readTimeout = readTimeout;
    links.addressOf = addressOf;
    service = SyncTransfer::create(std::move(links));
  }
};

// The peer a receiver sees at the other end of its stream. A want has to be recorded under this id
// for a push from it to be taken.
const PeerId Pusher{Bytes{0, 1, 1}};

// Opens a new session for `from` at each call, with no IP address as its source, and records exact
// identifiers. The second list of `SyncWants`, left empty here, is for time spans.
void want(Side& side, const PeerId& from, std::vector<SyncID> ids) {
  auto s = side.wanted->beginSession(from, std::string(NoIpSource));
  side.wanted->record(s, SyncWants{std::move(ids), {}}, now());
}

// Each case runs on its own `Side`, so wants and archived messages do not carry over to the next
// one. `reason` is also the label of the rejection counter that has to rise.
TEST(SyncTransferReceive, ArchivesOnlyWhatWasWanted) {
  struct Case {
    const char* name;
    std::function<void(Side&)> arrange;
    PubsubTopic topic;
    RavoMessage msg;
    const char* reason;  // nullptr: archived
  };
  // Keeps the timestamp of `message(1)` and changes the payload, so just the hash tells the two
  // identifiers apart.
  RavoMessage altered = message(1);
  altered.payload = {9, 9};
  const Case cases[] = {
      {"wanted", [](Side& s) { want(s, Pusher, {idOf(Topic, message(1))}); }, Topic, message(1),
       nullptr},
      {"no session before", [](Side&) {}, Topic, message(1), "unsolicited"},
      {"wanted from another peer",
       [](Side& s) { want(s, PeerId{Bytes{7}}, {idOf(Topic, message(1))}); }, Topic, message(1),
       "unsolicited"},
      {"altered content", [](Side& s) { want(s, Pusher, {idOf(Topic, message(1))}); }, Topic,
       altered, "unsolicited"},
      {"outside every want", [](Side& s) { want(s, Pusher, {idOf(Topic, message(2))}); }, Topic,
       message(1), "unsolicited"},
      {"already in the storage",
       [](Side& s) {
         // The message is wanted as well, so the refusal can come from the storage check and not
         // from a missing want.
         want(s, Pusher, {idOf(Topic, message(1))});
         s.stored.insert(idOf(Topic, message(1)));
       },
       Topic, message(1), "stored"},
      {"outside the topics",
       [](Side& s) { want(s, Pusher, {idOf("/ravo/2/rs/0/5", message(1))}); }, "/ravo/2/rs/0/5",
       message(1), "topic"},
      {"above the size limit",
       [](Side& s) { want(s, Pusher, {idOf(Topic, message(1, 1001))}); }, Topic, message(1, 1001),
       "invalid"},
      {"refused by the validation",
       [](Side& s) { want(s, Pusher, {idOf(Topic, message(0x66))}); }, Topic, message(0x66),
       "invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Side side;
    // The topics are limited to `Topic`, so the case on another topic is refused for its topic
    // although its identifier is wanted.
    side.make({}, {Topic});
    c.arrange(side);
    // The counter outlives a case, so the check below compares with its value from before.
    double before = c.reason ? rejected(c.reason) : 0;
    auto [mine, theirs] = bridgedConnections();
    mine->peerId = Pusher;
    auto served = side.service->handlerImpl(mine, std::string(SyncTransferCodec));
    waitFor(theirs->writeLp(encode(RavoMessageAndTopic{c.topic, c.msg}).buffer));
    // Closing the far end lets the handler run out of records and finish. Once `served` is done,
    // the effects of the record can be checked without polling.
    waitFor(theirs->close());
    waitFor(served);
    if (c.reason) {
      EXPECT_EQ(rejected(c.reason), before + 1);
      // Zero calls, not just nothing held: the service itself has to refuse the record, before the
      // archive is asked.
      EXPECT_EQ(side.archive->ingresses, 0);
      EXPECT_EQ(side.ids->len(), 0u);
    } else {
      EXPECT_EQ(side.archive->held.size(), 1u);
      ASSERT_EQ(side.ids->len(), 1u);
      EXPECT_EQ(std::get<0>(side.ids->popFirstNoWait()), idOf(c.topic, c.msg));
      EXPECT_EQ(side.wanted->take(Pusher, idOf(c.topic, c.msg), 0, now()),
                WantedSet::Take::Unsolicited);  // consumed
    }
  }
}

// Sends five records over one stream. The first three are skipped or refused in different ways,
// and the stream has to survive each of them for the fourth to arrive; the fifth ends it.
TEST(SyncTransferReceive, SessionLimitsAndArchiveAnswers) {
  Side side;
  // Raised so that the validation lets the largest record through and the limit on a record's
  // length is what the last two records test.
  side.maxPayload = 1 << 20;
  side.make();
  // Wanted within a span: any record in it, once archived, queues its identifier.
  auto s = side.wanted->beginSession(Pusher, std::string(NoIpSource));
  side.wanted->record(s, SyncWants{{}, {{0, INT64_MAX}}}, now());
  RavoMessage ephemeral = message(3);
  ephemeral.ephemeral = true;
  // Held by the archive but not listed in `stored`, so the record passes the service's own check
  // and gets as far as the ingress.
  side.archive->held[idOf(Topic, message(4)).hash] = {Topic, message(4)};

  auto [mine, theirs] = bridgedConnections();
  mine->peerId = Pusher;
  auto served = side.service->handlerImpl(mine, std::string(SyncTransferCodec));
  waitFor(theirs->writeLp(Bytes{0x0a, 0x05}));  // does not decode: skipped
  waitFor(theirs->writeLp(encode(RavoMessageAndTopic{Topic, ephemeral}).buffer));
  side.archive->refuseIngress = true;
  waitFor(theirs->writeLp(encode(RavoMessageAndTopic{Topic, message(4)}).buffer));
  side.archive->refuseIngress = false;
  // The largest record read, then one byte more, which ends the session.
  RavoMessage big = message(5, SyncTransfer::MaxRecordBytes);
  Bytes atLimit = encode(RavoMessageAndTopic{Topic, big}).buffer;
  // The first encoding is too long by what the other fields and the length prefixes add, and the
  // payload is cut by that excess. Were the limit 1000 and the first encoding 1070 bytes, the
  // payload would shrink from 1000 to 930. This is exact as long as the shorter payload's length
  // takes as many bytes to encode, hence the assertion.
  big.payload.resize(big.payload.size() - (atLimit.size() - SyncTransfer::MaxRecordBytes));
  atLimit = encode(RavoMessageAndTopic{Topic, big}).buffer;
  ASSERT_EQ(atLimit.size(), static_cast<size_t>(SyncTransfer::MaxRecordBytes));
  waitFor(theirs->writeLp(atLimit));
  RavoMessage bigger = big;
  bigger.payload.push_back(1);
  // Still inside the wanted span, so the record's length is the one thing that speaks against it.
  bigger.timestamp += 1;
  waitFor(theirs->writeLp(encode(RavoMessageAndTopic{Topic, bigger}).buffer));
  // `theirs` has not been closed, so the handler can finish here only because the receiver ended
  // the session itself.
  waitFor(served);
  EXPECT_TRUE(mine->closed());
  // The ephemeral one is not archived, the held one enters the storage anyway,
  // the largest is archived, and nothing of the longer one.
  std::vector<SyncID> queued;
  while (side.ids->len() > 0) queued.push_back(std::get<0>(side.ids->popFirstNoWait()));
  // The identifiers come out in the order of the records. Comparing the whole list also shows that
  // the ephemeral and the undecodable record queued nothing.
  EXPECT_EQ(queued, (std::vector<SyncID>{idOf(Topic, message(4)), idOf(Topic, big)}));
  EXPECT_FALSE(side.archive->held.contains(idOf(Topic, ephemeral).hash));
  EXPECT_FALSE(side.archive->held.contains(idOf(Topic, bigger).hash));
}

// Polls every 5 ms, up to 4000 times, so about 20 seconds at most, and returns as soon as the
// condition holds. The sleeps run the loop, which is what lets the services make progress. `holds`
// is called once more for the result, so it must not change anything.
bool eventually(const std::function<bool()>& holds) {
  for (int i = 0; i < 4000 && !holds(); ++i) waitFor(sleepAsync(milliseconds(5)));
  return holds();
}

// `theirs` is the end the test writes to, `mine` the one the receiver reads and closes. `served`
// finishes when the receiver is done with the stream, be it refused, timed out or closed.
struct Inbound {
  Rc<BridgeStream> mine, theirs;
  Future<void> served;
};

// A stream of `peer`, from `address` when one is given (else from no IP address).
Inbound openFrom(Side& side, const PeerId& peer, const std::string& address = "") {
  auto [mine, theirs] = bridgedConnections();
  mine->peerId = peer;
  if (!address.empty()) mine->observedAddr = some(MultiAddress::init(address + "/tcp/1").value());
  return {mine, theirs, side.service->handlerImpl(mine, std::string(SyncTransferCodec))};
}

// A peer that stops inside a record, or sends none, loses its stream at the
// read time-out; another peer's pushes go on meanwhile.
TEST(SyncTransferReceive, StalledStreamsAreClosed) {
  Side side;
  side.readTimeout = seconds(1);
  side.make();
  Inbound cut = openFrom(side, PeerId{Bytes{0, 5, 5}});
  waitFor(cut.theirs->write(Bytes{0x40, 0x0a}));  // a record of 64 bytes, 1 of them sent
  Inbound silent = openFrom(side, PeerId{Bytes{0, 6, 6}});
  want(side, Pusher, {idOf(Topic, message(1))});
  Inbound honest = openFrom(side, Pusher);
  waitFor(honest.theirs->writeLp(encode(RavoMessageAndTopic{Topic, message(1)}).buffer));
  EXPECT_TRUE(eventually([&] { return side.ids->len() == 1; }));
  // The honest stream, once idle, goes the same way; its sender replaces a
  // stream it finds closed.
  for (auto* s : {&cut, &silent, &honest}) {
    EXPECT_TRUE(eventually([&] { return s->served.finished(); }));
    EXPECT_TRUE(s->mine->closed());
  }
  // Just the honest peer's record: the piece of a record from the cut stream left nothing behind.
  EXPECT_EQ(side.archive->held.size(), 1u);
}

// A peer opening streams without end is refused beyond its own few, the peer
// ids of one address beyond that address's few, and all beyond the total; a
// freed slot takes a stream again.
TEST(SyncTransferReceive, InboundStreamsAreLimited) {
  Side side;
  side.make();
  const double peerShare = testing::sampleOf(totalSyncStreamsRefused(),
                                             "total_sync_streams_refused_total",
                                             {"transfer", "peer_share"});
  const PeerId flooding{Bytes{0, 6, 6}};
  Inbound first = openFrom(side, flooding, "/ip4/127.0.0.6");
  // With this one the peer has used up its own share, two streams, so the third is refused while
  // these two stay open.
  Inbound second = openFrom(side, flooding, "/ip4/127.0.0.6");
  Inbound third = openFrom(side, flooding, "/ip4/127.0.0.6");
  EXPECT_TRUE(eventually([&] { return third.served.finished(); }));
  EXPECT_TRUE(third.mine->closed());
  EXPECT_FALSE(second.served.finished());
  EXPECT_EQ(testing::sampleOf(totalSyncStreamsRefused(), "total_sync_streams_refused_total",
                              {"transfer", "peer_share"}),
            peerShare + 1);

  want(side, Pusher, {idOf(Topic, message(1))});
  Inbound honest = openFrom(side, Pusher, "/ip4/127.0.0.7");
  waitFor(honest.theirs->writeLp(encode(RavoMessageAndTopic{Topic, message(1)}).buffer));
  EXPECT_TRUE(eventually([&] { return side.ids->len() == 1; }));

  // Fresh peer ids from one address: each within its own share, together
  // refused past the address's.
  std::vector<Inbound> oneHost;
  for (uint8_t p = 0; oneHost.size() < SyncTransfer::MaxInboundPerAddress; ++p)
    oneHost.push_back(openFrom(side, PeerId{Bytes{3, p}}, "/ip4/127.0.0.8"));
  // A peer id with no other stream, so its own share cannot be the cause of the refusal.
  Inbound overAddress = openFrom(side, PeerId{Bytes{3, 99}}, "/ip4/127.0.0.8");
  EXPECT_TRUE(eventually([&] { return overAddress.served.finished(); }));
  for (const auto& s : oneHost) EXPECT_FALSE(s.served.finished());

  std::vector<Inbound> all;
  // Fills the total up to one free slot. The 4 stands for the three streams still open from above
  // (`first`, `second` and `honest`) and the one added after the loop. With a total of 64 and 8
  // per address, the loop would stop at 52 streams, and 52 + 3 + 8 leaves one slot. Streams are
  // added in pairs, so the sum is exact when the difference of the two limits is even.
  for (uint8_t p = 0; all.size() + 4 + SyncTransfer::MaxInboundPerAddress < SyncTransfer::MaxInboundStreams; ++p) {
    // A new address for each pair, so these streams stay clear of the address limit and count
    // against the total.
    const std::string address = "/ip4/127.0.1." + std::to_string(p);
    all.push_back(openFrom(side, PeerId{Bytes{1, p}}, address));
    all.push_back(openFrom(side, PeerId{Bytes{1, p}}, address));
  }
  all.push_back(openFrom(side, PeerId{Bytes{2, 1}}, "/ip4/127.0.2.1"));
  // Neither this peer nor its address has another stream, so the total alone can refuse it.
  Inbound over = openFrom(side, PeerId{Bytes{2, 2}}, "/ip4/127.0.2.2");
  EXPECT_TRUE(eventually([&] { return over.served.finished(); }));
  for (const auto& s : all) EXPECT_FALSE(s.served.finished());
  // Frees one slot. The peer that was just refused then gets it, which shows that a refusal is not
  // held against a peer.
  waitFor(honest.theirs->close());
  EXPECT_TRUE(eventually([&] { return honest.served.finished(); }));
  Inbound later = openFrom(side, PeerId{Bytes{2, 2}}, "/ip4/127.0.2.2");
  EXPECT_FALSE(later.served.finished());
  // Has to end the handlers of streams that are still open and idle, and close those streams,
  // without waiting for their read time-out.
  waitFor(side.service->stopWait());
  for (auto* s : {&first, &second, &later}) {
    EXPECT_TRUE(s->served.finished());
    EXPECT_TRUE(s->mine->closed());
  }
}

TEST(SyncTransferSend, PushesOnOneReusedStreamPerPeer) {
  Side receiver;
  receiver.make();
  Side sender;
  const PeerId to{Bytes{0, 3, 3}};
  bool dialFails = false;
  // Connects the sender straight to the receiver's handler. `dialFails` is captured by reference,
  // so the test can make later dials fail while the service runs.
  sender.make([&](PeerId) -> Future<std::optional<Rc<Connection>>, CancelOnly> {
    ++sender.dials;
    if (dialFails) co_return std::nullopt;
    auto [mine, theirs] = bridgedConnections();
    mine->peerId = to;
    // The receiver looks up wants by this id. It has to be the peer given to `want` below, or the
    // records would be refused as unsolicited.
    theirs->peerId = Pusher;
    (void)receiver.service->handlerImpl(theirs, std::string(SyncTransferCodec));
    co_return std::optional<Rc<Connection>>{mine};
  });
  std::vector<SyncID> ids;
  for (uint8_t i = 1; i <= 3; ++i) {
    sender.archive->held[idOf(Topic, message(i)).hash] = {Topic, message(i)};
    ids.push_back(idOf(Topic, message(i)));
  }
  // Recorded before the sender starts, since a record that arrives before its want is unsolicited.
  want(receiver, Pusher, ids);
  waitFor(sender.service->startSync());
  for (const auto& id : ids) sender.needs->addLastNoWait({to, id.hash});
  sender.needs->addLastNoWait({to, RavoMessageHash{}});  // pruned since: dropped
  for (int i = 0; i < 2000 && receiver.ids->len() < 3; ++i) waitFor(sleepAsync(milliseconds(5)));
  EXPECT_EQ(receiver.ids->len(), 3u);
  // Three records and one dial: the stream opened for the first one served the others too.
  EXPECT_EQ(sender.dials, 1);

  // A peer whose dial failed is left alone for a minute.
  const PeerId dead{Bytes{0, 4, 4}};
  dialFails = true;
  sender.needs->addLastNoWait({dead, ids[0].hash});
  sender.needs->addLastNoWait({dead, ids[1].hash});
  for (int i = 0; i < 2000 && sender.needs->len() > 0; ++i) waitFor(sleepAsync(milliseconds(5)));
  // An empty `needs` shows that the entries were taken, not that the service is done with them.
  // The pause leaves time for a second dial, which must not happen: the count goes from 1 to 2 for
  // two entries.
  waitFor(sleepAsync(milliseconds(20)));
  EXPECT_EQ(sender.dials, 2);
  waitFor(sender.service->stopWait());
  waitFor(receiver.service->stopWait());
}

// The receiver closes a stream that idles past its read time-out; the sender
// finds it closed at its next push and opens another, so nothing is lost.
TEST(SyncTransferSend, AStreamClosedByTheReceiverIsReplaced) {
  Side receiver;
  // Set before `make`, which copies it. It is short so that the idle stream is closed soon after
  // the first record.
  receiver.readTimeout = milliseconds(200);
  receiver.make();
  Side sender;
  const PeerId to{Bytes{0, 3, 3}};
  // Keeps the handler of each dialled stream, so the test can tell when the receiver has given up
  // the first one.
  std::vector<Future<void>> served;
  sender.make([&](PeerId) -> Future<std::optional<Rc<Connection>>, CancelOnly> {
    ++sender.dials;
    auto [mine, theirs] = bridgedConnections();
    mine->peerId = to;
    theirs->peerId = Pusher;
    served.push_back(receiver.service->handlerImpl(theirs, std::string(SyncTransferCodec)));
    co_return std::optional<Rc<Connection>>{mine};
  });
  std::vector<SyncID> ids;
  for (uint8_t i = 1; i <= 2; ++i) {
    sender.archive->held[idOf(Topic, message(i)).hash] = {Topic, message(i)};
    ids.push_back(idOf(Topic, message(i)));
  }
  want(receiver, Pusher, ids);
  waitFor(sender.service->startSync());
  sender.needs->addLastNoWait({to, ids[0].hash});
  EXPECT_TRUE(eventually([&] { return receiver.ids->len() == 1; }));
  ASSERT_EQ(served.size(), 1u);
  // The second entry has to wait for this. Queued earlier, it could go out on the stream that is
  // still open, and there would be no second dial.
  EXPECT_TRUE(eventually([&] { return served[0].finished(); }));
  sender.needs->addLastNoWait({to, ids[1].hash});
  EXPECT_TRUE(eventually([&] { return receiver.ids->len() == 2; }));
  EXPECT_EQ(sender.dials, 2);
  waitFor(sender.service->stopWait());
  waitFor(receiver.service->stopWait());
}

// "bytes" selects the byte counter and puts the label "transfer" first, so {"sent"} becomes
// {"transfer", "sent"}. Other names read the message counter with the labels as given. A sample
// that does not exist yet reads as 0, so a value taken before the first transfer can be used as
// the base.
double transferCount(const char* metric, std::vector<std::string> labels) {
  if (std::string_view(metric) == "bytes") {
    labels.insert(labels.begin(), "transfer");
    return testing::sampleOf(totalBytesExchanged(), "total_bytes_exchanged_total", labels);
  }
  return testing::sampleOf(totalTransferMessagesExchanged(),
                           "total_transfer_messages_exchanged_total", labels);
}

// Counts captured lines whose whole message is `msg`, as the quotes on both sides are part of the
// search. `msg` is not escaped, so it must not hold characters that JSON escapes.
size_t recordsOf(const LogCapture& capture, const std::string& msg) {
  size_t n = 0;
  for (const auto& line : capture.json())
    n += line.find("\"msg\":\"" + msg + "\"") != std::string::npos ? 1 : 0;
  return n;
}

// A write that fails drops its stream, which is closed, and the entry; the
// next entry opens a new stream. A hash the archive no longer holds is logged
// and dropped. Bytes count before the write, messages only once it succeeded.
TEST(SyncTransferSend, AFailedWriteDropsItsStream) {
  Side receiver;
  receiver.make();
  Side sender;
  const PeerId to{Bytes{0, 3, 3}};
  std::vector<Rc<BridgeStream>> opened;
  sender.make([&](PeerId) -> Future<std::optional<Rc<Connection>>, CancelOnly> {
    auto [mine, theirs] = bridgedConnections();
    mine->peerId = to;
    theirs->peerId = Pusher;
    // Only the first stream fails. It is not connected to the receiver, so nothing can arrive
    // through it.
    if (opened.empty())
      mine->writeHandler = [](Bytes) -> Future<void, LPStreamErrors> {
        // The `co_return` below makes this lambda a coroutine, so the error reaches the sender
        // through the returned future, as that of a real write does, and is not thrown out of the
        // call itself.
        throw LPStreamClosedError();
        co_return;
      };
    else
      (void)receiver.service->handlerImpl(theirs, std::string(SyncTransferCodec));
    opened.push_back(mine);
    co_return std::optional<Rc<Connection>>{mine};
  });
  std::vector<SyncID> ids;
  for (uint8_t i = 1; i <= 2; ++i) {
    sender.archive->held[idOf(Topic, message(i)).hash] = {Topic, message(i)};
    ids.push_back(idOf(Topic, message(i)));
  }
  want(receiver, Pusher, ids);
  LogCapture capture;
  // Set before the service starts, so that the messages counted below are not filtered out by
  // their level.
  setLogLevel(LogLevel::DEBUG);
  const double bytesSent = transferCount("bytes", {"sent"}), sent = transferCount("messages", {"sent"});
  // The size of the encoded record without the length prefix that goes before it on the stream;
  // the byte counter is expected to rise by exactly this much.
  const double recordBytes =
      static_cast<double>(encode(RavoMessageAndTopic{Topic, message(1)}).buffer.size());
  waitFor(sender.service->startSync());
  sender.needs->addLastNoWait({to, ids[0].hash});
  EXPECT_TRUE(eventually([&] { return recordsOf(capture, "failed to send message") == 1; }));
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_TRUE(opened[0]->closed());
  EXPECT_EQ(transferCount("bytes", {"sent"}), bytesSent + recordBytes);
  EXPECT_EQ(transferCount("messages", {"sent"}), sent);

  sender.needs->addLastNoWait({to, RavoMessageHash{}});
  sender.needs->addLastNoWait({to, ids[1].hash});
  EXPECT_TRUE(eventually([&] { return receiver.ids->len() == 1; }));
  EXPECT_EQ(recordsOf(capture, "failed to fetch message from db"), 1u);
  EXPECT_EQ(opened.size(), 2u);
  EXPECT_EQ(transferCount("messages", {"sent"}), sent + 1);
  // The record whose write failed is not sent again on the new stream.
  EXPECT_FALSE(receiver.archive->held.contains(ids[0].hash));
  waitFor(sender.service->stopWait());
  waitFor(receiver.service->stopWait());
}

// A record's bytes count as soon as it is read, the message once it decodes,
// whether or not it is then archived.
TEST(SyncTransferReceive, CountersFollowTheSteps) {
  Side side;
  side.make();
  const double bytes = transferCount("bytes", {"receive"}),
               received = transferCount("messages", {"receive"});
  auto in = openFrom(side, Pusher);
  const Bytes undecodable{0x0a, 0x05};
  const Bytes unwanted = encode(RavoMessageAndTopic{Topic, message(7)}).buffer;
  waitFor(in.theirs->writeLp(undecodable));
  waitFor(in.theirs->writeLp(unwanted));
  waitFor(in.theirs->close());
  waitFor(in.served);
  // Both records count here, without their length prefixes, while the message counter below rises
  // by one, for the record that decodes but is not wanted.
  EXPECT_EQ(transferCount("bytes", {"receive"}),
            bytes + static_cast<double>(undecodable.size() + unwanted.size()));
  EXPECT_EQ(transferCount("messages", {"receive"}), received + 1);
  waitFor(side.service->stopWait());
}

double streamsRefused(const char* reason) {
  return testing::sampleOf(totalSyncStreamsRefused(), "total_sync_streams_refused_total",
                           {"transfer", reason});
}

double entriesDropped(const char* queue) {
  return testing::sampleOf(totalSyncEntriesDropped(), "total_sync_entries_dropped_total", {queue});
}

// Peers whose streams take no record, from four addresses, next to an honest
// peer of a fifth: the stalled ones hold at most their addresses' shares of
// the senders, half of them, the honest peer is sent all it lacks meanwhile, and at the
// write deadline each stalled stream is reset and its peer's queue dropped;
// the peer is then left alone.
TEST(SyncTransferSend, PeersThatStopReadingStallOnlyThemselves) {
  Side receiver;
  receiver.make();
  Side sender;
  const PeerId honest{Bytes{0, 3, 3}};
  constexpr uint8_t Stalled = 20;
  std::unordered_map<PeerId, std::string> stalledFrom;
  for (uint8_t p = 0; p < Stalled; ++p)
    stalledFrom[PeerId{Bytes{5, p}}] = "/ip4/127.0.0." + std::to_string(9 + p % 4);
  sender.addressOf = [&](const PeerId& peer) {
    if (auto it = stalledFrom.find(peer); it != stalledFrom.end()) return it->second;
    return std::string(peer == honest ? "/ip4/127.0.0.3" : "/ip4/127.0.0.9");
  };
  std::vector<Rc<BridgeStream>> stalledStreams;
  sender.make([&](PeerId peer) -> Future<std::optional<Rc<Connection>>, CancelOnly> {
    ++sender.dials;
    auto [mine, theirs] = bridgedConnections();
    mine->peerId = peer;
    theirs->peerId = Pusher;
    if (peer == honest) {
      (void)receiver.service->handlerImpl(theirs, std::string(SyncTransferCodec));
    } else {
      mine->writeHandler = [](Bytes) -> Future<void, LPStreamErrors> {
        // Longer than both write time-outs used below, so a write ends by the deadline or by the
        // stop, not by itself.
        co_await sleepAsync(seconds(100));
      };
      stalledStreams.push_back(mine);
    }
    co_return std::optional<Rc<Connection>>{mine};
  });
  std::vector<SyncID> ids;
  for (uint8_t i = 1; i <= 3; ++i) {
    sender.archive->held[idOf(Topic, message(i)).hash] = {Topic, message(i)};
    ids.push_back(idOf(Topic, message(i)));
  }
  want(receiver, Pusher, ids);
  const double timedOut = streamsRefused("write_timeout"), stalled = entriesDropped("transfer_stalled");
  // Long enough that the honest peer's records could not wait for it.
  sender.service->writeTimeout = seconds(30);
  waitFor(sender.service->startSync());
  // The stalled peers are queued first, so they can take their senders before the honest peer asks
  // for one.
  for (uint8_t p = 0; p < Stalled; ++p)
    for (const auto& id : ids) sender.needs->addLastNoWait({PeerId{Bytes{5, p}}, id.hash});
  for (const auto& id : ids) sender.needs->addLastNoWait({honest, id.hash});
  // `eventually` gives up after about 20 seconds, before the write time-out of 30. The honest
  // records therefore have to arrive while the stalled writes still hold their senders.
  EXPECT_TRUE(eventually([&] { return receiver.ids->len() == 3; }));
  // One stream for each sender allowed: the other stalled peers were not even dialled, as their
  // addresses had no sender left.
  EXPECT_EQ(stalledStreams.size(), 4 * SyncTransfer::MaxSendersPerAddress);
  EXPECT_EQ(streamsRefused("write_timeout"), timedOut);
  waitFor(sender.service->stopWait());

  // At the deadline: reset, queue dropped, peer left alone.
  stalledStreams.clear();
  sender.service->writeTimeout = milliseconds(100);
  waitFor(sender.service->startSync());
  const PeerId slow{Bytes{5, 99}};
  for (const auto& id : ids) sender.needs->addLastNoWait({slow, id.hash});
  EXPECT_TRUE(eventually([&] { return streamsRefused("write_timeout") == timedOut + 1; }));
  ASSERT_EQ(stalledStreams.size(), 1u);
  EXPECT_TRUE(stalledStreams[0]->closed());
  // Two of the three entries: the first was the one being written when the deadline passed, the
  // other two were still queued.
  EXPECT_EQ(entriesDropped("transfer_stalled"), stalled + 2);
  // Waits for the sender to end, so that the dial count read next is settled and the new entry
  // meets a peer with no sender.
  EXPECT_TRUE(eventually([&] { return sender.service->sendersRunning() == 0; }));
  const int dials = sender.dials;
  sender.needs->addLastNoWait({slow, ids[0].hash});
  EXPECT_TRUE(eventually([&] { return sender.needs->len() == 0; }));
  EXPECT_EQ(sender.service->queued(), 0u);
  // The entry was taken from `needs`, yet it is neither queued nor did it cause a dial.
  EXPECT_EQ(sender.dials, dials);
  waitFor(sender.service->stopWait());
  waitFor(receiver.service->stopWait());
}

// The peers of four addresses, two of each, queue all their peer's share of
// entries, their senders' dials never answering: an honest peer of a fifth
// address still queues all it lacks, up to a peer's share. What each address
// had dropped is logged once for it.
TEST(SyncTransferSend, FourAddressesAtTheirSharesLeaveAFifthItsQueue) {
  // The premise of the test: four addresses at their full shares fill at most half of the total,
  // so the total cannot be what turns the fifth away.
  static_assert(4 * SyncTransfer::MaxQueuedPerAddress <= SyncTransfer::MaxQueued / 2);
  LogCapture capture;
  setLogLevel(LogLevel::INFO);
  Side sender;
  const PeerId honest{Bytes{0, 3, 3}};
  sender.addressOf = [&](const PeerId& peer) {
    // Two peers for each address: the second byte of the id runs from 0 to 7, so 0 and 4 both give
    // 127.0.0.9.
    return peer == honest ? std::string("/ip4/127.0.0.3")
                          : "/ip4/127.0.0." + std::to_string(9 + peer.data[1] % 4);
  };
  sender.make([](PeerId) -> Future<std::optional<Rc<Connection>>, CancelOnly> {
    // Keeps each sender waiting in its dial, so entries stay in the queues and the shares fill up.
    co_await sleepAsync(seconds(100));
    co_return std::nullopt;
  });
  waitFor(sender.service->startSync());
  // `addLast` is awaited, so a full queue holds this loop back instead of losing entries. The peer
  // is taken by reference; the temporaries passed below live until `waitFor` returns.
  auto queueAll = [&](const PeerId& peer) -> Future<void> {
    for (size_t i = 0; i < SyncTransfer::MaxQueuedPerPeer; ++i)
      co_await sender.needs->addLast({peer, RavoMessageHash{}});
  };
  const double addressBefore = entriesDropped("transfer_address");
  for (uint8_t p = 0; p < 8; ++p) waitFor(queueAll(PeerId{Bytes{5, p}}));
  // The service has taken over the entries by now, so the drop counters can serve as the base for
  // the honest peer.
  EXPECT_TRUE(eventually([&] { return sender.needs->len() == 0; }));
  const double total = entriesDropped("transfer_total"),
               address = entriesDropped("transfer_address");
  EXPECT_GT(address, addressBefore) << "the second peer of each address is past its share";
  waitFor(queueAll(honest));
  EXPECT_TRUE(eventually([&] { return sender.needs->len() == 0; }));
  // Neither counter moved while the honest peer queued a full peer's share, so none of its entries
  // was dropped for the total or for its address.
  EXPECT_EQ(entriesDropped("transfer_total"), total);
  EXPECT_EQ(entriesDropped("transfer_address"), address);
  // One line for each of the four addresses, however many entries each of them lost.
  EXPECT_EQ(recordsOf(capture, "Dropping entries beyond an address's share of the transfer queues"),
            4u);
  waitFor(sender.service->stopWait());
}

}  // namespace
}  // namespace ravo
