// The rendezvous point: registration over real streams with the exact answer
// bytes, the registry's bounds, expiry and lifecycle on a test clock, discover
// paging, and a scripted hostile peer whose bad input is answered or dropped
// while everyone else goes on being served.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "foundation/metrics_support.h"
#include "libp2p/muxers/yamux/yamux.h"
#include "libp2p/protocols/rendezvous/rendezvous_support.h"

namespace ravo::testing {
namespace {

using ::testing::HasSubstr;

double gaugeOf(std::string_view name) {
  return sampleOf(name, name);
}

// A failed exchange turns into plain text that can't equal a hex string, so a byte comparison
// fails and prints why the stream ended.
std::string hexOfAnswer(const Exchange& e) {
  return e.answer.isOk() ? toHex(e.answer.value()) : "no answer: " + e.ended;
}

// Holds the low 16 bits of `n`, low byte first, so records differ for all `n` below 65,536: 1000
// is 0x03E8 and gives AB E8 03. It is no signed envelope, so it only suits tests that put entries
// in with `save`; a Register request with such bytes would be refused.
Bytes fakeRecord(size_t n) {
  return Bytes{0xAB, static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8)};
}

// A record of `size` bytes that starts as `fakeRecord(n)`.
Bytes bigRecord(size_t n, size_t size) {
  // `size` must be at least 3, or the resize cuts off part of `n` and records stop being distinct.
  Bytes b = fakeRecord(n);
  b.resize(size, 0xCD);
  return b;
}

// Gives 0 when the collector is not found. The default registry is shared by all tests in the
// process, so callers read the count beforehand and compare the difference, never an absolute
// number.
double refusedOf(const char* reason) {
  for (const auto& c : defaultRegistry().collectors)
    if (c->name == "libp2p_rendezvous_refused") return metricSample(*c, reason);
  return 0;
}

// Counts lines that contain `part`, not occurrences: a line that has it twice counts once.
size_t linesWith(const LogCapture& capture, std::string_view part) {
  auto lines = capture.text();
  return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
    return l.find(part) != std::string::npos;
  }));
}

// A point on 127.0.0.2 on a test clock, a client on 127.0.0.3 connected to it.
class RendezvousPoint : public SwitchTest {
 protected:
  void SetUp() override {
    point = rdvPeer("point", "127.0.0.2", true);
    client = rdvPeer("client", "127.0.0.3");
    connectPeers(client.sw, point.sw);
  }
  // The peers are stopped before the base fixture is torn down, and the loop gets a few more turns
  // in between. Tests that create further peers stop those themselves, since only these two are
  // known here.
  void TearDown() override {
    waitFor(client.sw->stop());
    waitFor(point.sw->stop());
    steps(5);
    SwitchTest::TearDown();
  }
  Bytes clientRecord() const { return signedRecord(client.key()); }
  // Without a ttl the point grants its minimum, so a plain `reg(ns)` lives 60 seconds.
  Register reg(std::string ns, Opt<uint64_t> ttl = none()) const {
    return Register{std::move(ns), clientRecord(), ttl};
  }
  Exchange send(const Bytes& body) { return exchangeOne(client.sw, point.id(), body); }
  // Fills the registry with `n` entries of distinct peers under "fill/<i>".
  void fill(size_t n) {
    // Goes through `save`, not through a stream, so these entries count for no address and skip
    // the checks on a Register. A failed ASSERT leaves only this function; the calling test goes
    // on.
    for (size_t i = 0; i < n; ++i)
      ASSERT_TRUE(point.rdv->save("fill/" + std::to_string(i), fakePeerId(i),
                                  Register{"fill/" + std::to_string(i), fakeRecord(i), none()}));
  }
  RdvPeer point, client;
};

TEST_F(RendezvousPoint, RegisterAnswers) {
  const PrivateKey other = testKey("other");
  Bytes broken = clientRecord();
  // Flips one bit at the end of the envelope. It still parses, so the answer is about the
  // signature and not about the protobuf.
  broken.back() ^= 0x01;
  // Properly signed by the client and with a good peer record inside; the payload type bytes alone
  // are wrong, so this reaches the type check.
  auto wrongType = Envelope::init(
      client.key(), Bytes{0x03, 0x02},
      encode(PeerRecord::init(client.id(), {ma("/ip4/127.0.0.3/tcp/1")}, 1)), "libp2p-peer-record");
  // The record names the client, but `other` signs it. This differs from `signedRecord(other)`,
  // which is consistent in itself and is refused only because its peer is not the one on the
  // connection.
  auto otherSigned = SignedPeerRecord::init(
      other, PeerRecord::init(client.id(), {ma("/ip4/127.0.0.3/tcp/1")}, 1));
  struct Case {
    const char* name;
    Register request;
    ResponseStatus status;
    Opt<std::string> text;
    Opt<uint64_t> ttl;
  };
  const uint64_t maxTTL = point.rdv->maxTTL;
  // A refusal by namespace or ttl carries a text that is present but empty, which is not the same
  // as `none()`: it puts two bytes on the wire. An accepted request has no text and returns the
  // ttl granted, 60 where none was asked for.
  const Case cases[] = {
      {"255 bytes", reg(std::string(255, 'n')), ResponseStatus::Ok, none(), some(uint64_t{60})},
      {"256 bytes", reg(std::string(256, 'n')), ResponseStatus::InvalidNamespace,
       some(std::string()), none()},
      {"empty namespace", reg(""), ResponseStatus::InvalidNamespace, some(std::string()), none()},
      {"ttl at the maximum", reg("max", some(maxTTL)), ResponseStatus::Ok, none(), some(maxTTL)},
      {"ttl past the maximum", reg("max+1", some(maxTTL + 1)), ResponseStatus::InvalidTTL,
       some(std::string()), none()},
      {"ttl below the minimum", reg("59", some(uint64_t{59})), ResponseStatus::InvalidTTL,
       some(std::string()), none()},
      {"ttl 2^64 - 1", reg("huge", some(UINT64_MAX)), ResponseStatus::InvalidTTL,
       some(std::string()), none()},
      {"empty record", Register{"e", {}, none()}, ResponseStatus::InvalidSignedPeerRecord,
       some(std::string("Empty peer record")), none()},
      {"another peer's record", Register{"o", signedRecord(other), none()},
       ResponseStatus::InvalidSignedPeerRecord, some(std::string("Bad Peer ID")), none()},
      {"signed by another key", Register{"k", encode(otherSigned.value()).value(), none()},
       ResponseStatus::InvalidSignedPeerRecord, some(std::string("EnvelopeInvalidSignature")),
       none()},
      {"broken signature", Register{"b", broken, none()}, ResponseStatus::InvalidSignedPeerRecord,
       some(std::string("EnvelopeInvalidSignature")), none()},
      {"wrong payload type", Register{"w", encode(wrongType.value()).value(), none()},
       ResponseStatus::InvalidSignedPeerRecord, some(std::string("EnvelopeWrongType")), none()},
      {"not an envelope", Register{"g", Bytes{1, 2, 3}, none()},
       ResponseStatus::InvalidSignedPeerRecord, some(std::string("EnvelopeInvalidProtobuf")),
       none()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = registerAt(client.sw, point.id(), c.request);
    ASSERT_TRUE(got.isOk());
    EXPECT_EQ(got.value(), (RegisterResponse{c.status, c.text, c.ttl}));
  }
  // The accepted ones and nothing else.
  EXPECT_EQ(point.rdv->registrySize(), 2u);
  // These are the 255-byte namespace and the one with the maximum ttl.
  EXPECT_EQ(point.rdv->countRegister(client.id()), 2);
  // The answers byte for byte.
  EXPECT_EQ(hexOfAnswer(send(registerRequest(reg("bytes")))), "08011a040800183c");
  // Here 08 66 is status 102 and 12 00 the empty text; no ttl field follows.
  EXPECT_EQ(hexOfAnswer(send(registerRequest(reg("bytes", some(uint64_t{1}))))),
            "08011a0408661200");
}

TEST_F(RendezvousPoint, EachPeerHoldsAtMostAThousandEntries) {
  // Signed once and reused, as all the entries belong to the same peer. The first 999 go in by
  // `save` and only the thousandth by a stream, which keeps the test short but still has the limit
  // met by a real request.
  const Bytes record = clientRecord();
  for (int i = 0; i < 999; ++i)
    point.rdv->save("ns/" + std::to_string(i), client.id(), Register{"x", record, none()});
  EXPECT_EQ(registerAt(client.sw, point.id(), reg("ns/999")).value().status, ResponseStatus::Ok);
  EXPECT_EQ(point.rdv->countRegister(client.id()), 1000);
  // At the limit even "ns/5", which the client already holds, is refused: the count is looked at
  // before the earlier entry would be replaced. So a peer with 1,000 entries can't renew until one
  // has left.
  for (const char* ns : {"ns/1000", "ns/5"}) {
    SCOPED_TRACE(ns);
    EXPECT_EQ(registerAt(client.sw, point.id(), reg(ns)).value(),
              (RegisterResponse{ResponseStatus::NotAuthorized,
                                some(std::string("Registration limit reached")), none()}));
  }
  // A renewal replaces the earlier entry at once: it leaves and stops counting.
  point.rdv->unregister(client.id(), "ns/999");
  EXPECT_EQ(registerAt(client.sw, point.id(), reg("ns/5", some(uint64_t{120}))).value().status,
            ResponseStatus::Ok);
  auto entries = point.rdv->entriesOf("ns/5");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]->data.ttl, some(uint64_t{120}));
  // One entry left with "ns/999", which gives 999; the renewal then took one out and put one in.
  // Had the replaced entry still counted, this would be 1,000.
  EXPECT_EQ(point.rdv->countRegister(client.id()), 999);
  EXPECT_EQ(gaugeOf("libp2p_rendezvous_registered"), 999);
}

TEST(RendezVousConstruction, Bounds) {
  struct Case {
    Duration min, max;
    const char* error;
  };
  // Both limits are inclusive: one minute and 72 hours are accepted together in the last row. One
  // nanosecond over 72 hours is refused, so the durations are compared before they are cut to
  // whole seconds. Equal bounds are refused as well, although the error text says "longer".
  const Case cases[] = {
      {seconds(59), hours(1), "TTL too short: 1 minute minimum"},
      {minutes(1), hours(72) + nanoseconds(1), "TTL too long: 72 hours maximum"},
      {hours(2), hours(2), "Minimum TTL longer than maximum"},
      {hours(3), hours(2), "Minimum TTL longer than maximum"},
      {minutes(1), hours(72), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // Both ways out check the row: a bad row that constructs fails on the first comparison after
    // `create`, and the good row fails in the catch if it throws, as its expected text is empty.
    try {
      auto rdv = RendezVous::create(testRng("bounds"), c.min, c.max);
      EXPECT_STREQ(c.error, "");
      EXPECT_EQ(rdv->minTTL, 60u);
      // 72 hours in seconds: 72 * 3600 = 259,200.
      EXPECT_EQ(rdv->maxTTL, 259200u);
      EXPECT_EQ(rdv->codecs, std::vector<std::string>{"/rendezvous/1.0.0"});
      EXPECT_EQ(rdv->salt.size(), 8u);
    } catch (const RendezVousError& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
  }
}

// ---- expiry and lifecycle on the test clock ----

struct ClockedPoint {
  // Has to stay declared before `rdv`: members are initialized in this order, and `rdv` takes its
  // clock from here.
  Rc<ManualLoopClock> manual = makeRc<ManualLoopClock>();
  Rc<RendezVous> rdv = RendezVous::create(testRng("clocked"), RendezVousMinDuration,
                                          RendezVousMaxDuration, manual->clock());
  // Stops the expiry loop before the clock it sleeps on goes away. A point that was never started
  // may be stopped too; that only logs a line.
  ~ClockedPoint() { waitFor(rdv->stop()); }
};

TEST(RendezVousExpiry, RegistrationsLeaveWithinAnInterval) {
  // The gauges are shared by every point in the process. This one leaves a 1 behind, so the zeros
  // read after `p` starts show that `start` sets them from the starting point's own registry.
  ClockedPoint other;
  other.rdv->save("b", fakePeerId(2), Register{"b", fakeRecord(2), none()});
  EXPECT_EQ(gaugeOf("libp2p_rendezvous_registered"), 1);
  ClockedPoint p;
  waitFor(p.rdv->start());
  EXPECT_EQ(gaugeOf("libp2p_rendezvous_registered"), 0);
  EXPECT_EQ(gaugeOf("libp2p_rendezvous_namespaces"), 0);

  // Puts the registration between two passes. Passes run at 60, 120 and so on; the entry is saved
  // at 30 and ends at 90.
  p.manual->advance(seconds(30));
  p.rdv->save("a", fakePeerId(1), Register{"a", fakeRecord(1), some(uint64_t{60})});
  auto discovered = [&] {
    auto m = rendezvous::decodeMessage(
        p.rdv->discoverAnswer(fakePeerId(9), Discover{some(std::string("a")), none(), none()}));
    return m.value().discoverResponse.value().registrations.size();
  };
  // Now at 89 seconds, one second before the entry ends. The pass at 60 has run and left it alone.
  p.manual->advance(seconds(59));
  EXPECT_EQ(discovered(), 1u);
  // Expired, not yet removed: never served.
  p.manual->advance(seconds(2));
  // At 91 seconds the entry has ended, but the next pass is not due until 120. Discover therefore
  // has to check the time itself instead of relying on removal.
  EXPECT_EQ(p.rdv->registrySize(), 1u);
  EXPECT_EQ(discovered(), 0u);
  // Reaches 151 seconds, past the pass at 120 that removes the entry.
  p.manual->advance(seconds(60));
  EXPECT_EQ(p.rdv->registrySize(), 0u);
  EXPECT_EQ(gaugeOf("libp2p_rendezvous_registered"), 0);
  // The namespace keeps its key, and answers Ok with nothing.
  EXPECT_EQ(gaugeOf("libp2p_rendezvous_namespaces"), 1);
  EXPECT_EQ(discovered(), 0u);
}

TEST(RendezVousExpiry, LatePassesAreLogged) {
  struct Case {
    Duration late;
    const char* message;  // "" for none
    const char* delay;
  };
  // Lateness is counted from the moment the pass was due, and the logged delay is what exceeds one
  // more interval: 90 seconds late gives 90 - 60 = 30s. 150 seconds late gives 1m30s, more than a
  // whole interval again, hence the other message.
  const Case cases[] = {
      {seconds(30), "", ""},
      {seconds(90), "Missed heartbeat", "delay=30s"},
      {seconds(150), "Missed multiple heartbeats", "delay=1m30s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.late.nanos());
    LogCapture capture;
    ClockedPoint p;
    waitFor(p.rdv->start());
    // Lets the loop reach its sleep on the test clock first; the lateness is measured against a
    // pass that is already waiting.
    steps(3);
    // One leap past the due time, so the pass wakes late. Moving there by `advance` would be the
    // ordinary way to let passes run; the zero advance after it lets the waiting one go on.
    p.manual->jump(minutes(1) + c.late);
    p.manual->advance(ZeroDuration);
    auto lines = capture.text();
    bool missed = false;
    for (const auto& l : lines) {
      if (l.find("Missed") == std::string::npos) continue;
      missed = true;
      EXPECT_THAT(l, HasSubstr(c.message));
      EXPECT_THAT(l, HasSubstr(c.delay));
      EXPECT_THAT(l, HasSubstr("heartbeat=\"Register timeout\""));
      EXPECT_THAT(l, HasSubstr("hinterval=1m"));
    }
    // Needed because the checks in the loop run only for lines with "Missed": without this flag a
    // row that logs nothing would pass, and in the quiet row an empty substring would match any
    // line.
    EXPECT_EQ(missed, std::string(c.message) != "");
  }
}

TEST(RendezVousExpiry, StartAndStop) {
  LogCapture capture;
  ClockedPoint p;
  waitFor(p.rdv->stop());
  EXPECT_TRUE(logged(capture, "Stopping rendezvous without starting it"));
  waitFor(p.rdv->start());
  waitFor(p.rdv->start());
  EXPECT_TRUE(logged(capture, "Starting rendezvous twice"));
  steps(3);
  // One sleeper after two starts: the second call logs and adds no second expiry loop.
  EXPECT_EQ(p.manual->sleeping(), 1u);
  EXPECT_TRUE(p.rdv->started);
  p.rdv->save("kept", fakePeerId(1), Register{"kept", fakeRecord(1), some(uint64_t{600})});
  waitFor(p.rdv->stop());
  EXPECT_FALSE(p.rdv->started);
  // `stop` ends the sleep at once; it does not wait for the interval to run out.
  EXPECT_EQ(p.manual->sleeping(), 0u);
  waitFor(p.rdv->start());
  steps(3);
  EXPECT_EQ(p.manual->sleeping(), 1u);
  // Stopping ends the loop but leaves the registry as it was. The clock has not moved, so the
  // 600-second entry is still live.
  EXPECT_EQ(p.rdv->registrySize(), 1u);
}

// One long-lived entry at the head does not keep the entries behind it.
TEST(RendezVousExpiry, RenewalsBehindALongLivedEntryStayFlat) {
  ClockedPoint p;
  waitFor(p.rdv->start());
  const PrivateKey head = testKey("head"), renewing = testKey("renewing");
  const PeerId headId = PeerId::init(head).value(), renewingId = PeerId::init(renewing).value();
  const Bytes renewingRecord = signedRecord(renewing);
  auto status = [](const Bytes& answer) {
    return rendezvous::decodeMessage(answer).value().registerResponse.value().status;
  };
  // Lives for 72 hours and so sits at the lowest offset for the whole run of six.
  EXPECT_EQ(status(p.rdv->registerAnswer(headId, Register{"head", signedRecord(head),
                                                          some(p.rdv->maxTTL)})),
            ResponseStatus::Ok);
  int refused = 0;
  size_t largest = 0;
  // 2,160 rounds of eight registrations. If replaced entries stayed in the registry until the head
  // had gone, the peer would reach its 1,000 entries after 125 rounds, about 21 minutes, and
  // `refused` would start to grow.
  for (Duration t = ZeroDuration; t < hours(6); t += seconds(10)) {
    for (int ns = 0; ns < 8; ++ns)
      if (status(p.rdv->registerAnswer(
              renewingId, Register{"rs/1/" + std::to_string(ns), renewingRecord, none()})) !=
          ResponseStatus::Ok)
        ++refused;
    largest = std::max(largest, p.rdv->registrySize());
    p.manual->advance(seconds(10));
  }
  EXPECT_EQ(refused, 0);
  // The head and one entry for each of the eight namespaces, at every round.
  EXPECT_EQ(largest, 9u);
  EXPECT_EQ(p.rdv->countRegister(renewingId), 8);
}

// ---- discover ----

class RendezVousDiscover : public ::testing::Test {
 protected:
  // Never started in these tests, so no pass runs by itself; a test that wants expired entries
  // gone calls `expire` after moving the clock.
  ClockedPoint p;
  // Goes through the encoded answer, so what a test sees is what a requester could decode. The
  // requester's id lies outside the numbers given to `add`.
  DiscoverResponse ask(Discover d) {
    auto m = rendezvous::decodeMessage(p.rdv->discoverAnswer(fakePeerId(99999), std::move(d)));
    return m.value().discoverResponse.value();
  }
  // Only for Ok answers: a refusal carries no cookie to decode.
  static Cookie cookieOf(const DiscoverResponse& r) {
    return rendezvous::decodeCookie(r.cookie.value()).value();
  }
  // The offset is the next one to be read, not the last one served.
  static Bytes cookie(uint64_t offset, Opt<std::string> ns = none()) {
    return rendezvous::encode(Cookie{offset, std::move(ns)}).buffer;
  }
  void add(size_t n, const std::string& ns, uint64_t ttl = 600) {
    p.rdv->save(ns, fakePeerId(n), Register{ns, fakeRecord(n), some(ttl)});
  }
  static const Opt<std::string> noNs;
};
const Opt<std::string> RendezVousDiscover::noNs = none();

TEST_F(RendezVousDiscover, PagesFollowTheCookie) {
  // Offsets follow the order of saving, 0 to 1499, over both namespaces together: "even" has the
  // 750 even ones and "odd" the 750 odd ones.
  for (size_t i = 0; i < 1500; ++i) add(i, i % 2 ? "odd" : "even");
  auto first = ask(Discover{});
  EXPECT_EQ(first.registrations.size(), 1000u);
  // A full page covers offsets 0 to 999, so reading goes on at 1000.
  EXPECT_EQ(cookieOf(first), (Cookie{1000, none()}));
  auto second = ask(Discover{noNs, none(), first.cookie});
  EXPECT_EQ(second.registrations.size(), 500u);
  EXPECT_EQ(cookieOf(second), (Cookie{1500, none()}));
  // At the end: nothing, and a cookie that starts again.
  auto third = ask(Discover{noNs, none(), second.cookie});
  EXPECT_TRUE(third.registrations.empty());
  EXPECT_EQ(cookieOf(third), (Cookie{0, none()}));

  struct Case {
    const char* name;
    Discover request;
    size_t records;
    Cookie next;
  };
  // Offsets count all entries, also within a namespace. From 801, "odd" has 801, 803 up to 1499,
  // which is 350 records, and the next offset is 1500. Ten of "even" from 0 end at 18, so the
  // cookie says 19; from 1400 they end at 1418, so 1419. A cookie that names another namespace is
  // ignored, one that names none still counts.
  const Case cases[] = {
      {"a namespace's second page",
       Discover{some(std::string("odd")), some(uint64_t{400}), some(cookie(801, some(std::string("odd"))))},
       350, Cookie{1500, some(std::string("odd"))}},
      {"all of a namespace below the cookie",
       Discover{some(std::string("odd")), none(), some(cookie(1500))}, 0,
       Cookie{1500, some(std::string("odd"))}},
      {"limit 0 keeps the offset", Discover{noNs, some(uint64_t{0}), some(cookie(700))}, 0,
       Cookie{700, none()}},
      {"limit 5000 is 1000", Discover{noNs, some(uint64_t{5000}), none()}, 1000,
       Cookie{1000, none()}},
      {"limit 2^64 - 1 is 1000", Discover{noNs, some(UINT64_MAX), none()}, 1000,
       Cookie{1000, none()}},
      {"a cookie of another namespace starts over",
       Discover{some(std::string("even")), some(uint64_t{10}), some(cookie(1400, some(std::string("odd"))))},
       10, Cookie{19, some(std::string("even"))}},
      {"a cookie without a namespace keeps its offset",
       Discover{some(std::string("even")), some(uint64_t{10}), some(cookie(1400))}, 10,
       Cookie{1419, some(std::string("even"))}},
      {"an offset far past the end", Discover{noNs, none(), some(cookie(UINT64_MAX))}, 0,
       Cookie{0, none()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ask(c.request);
    EXPECT_EQ(got.status, ResponseStatus::Ok);
    EXPECT_EQ(got.registrations.size(), c.records);
    EXPECT_EQ(cookieOf(got), c.next);
  }
}

TEST_F(RendezVousDiscover, OffsetsBelowTheLowestEntryAreRaised) {
  // Offsets 0 to 3 end after 60 seconds and 4 to 9 stay.
  for (size_t i = 0; i < 10; ++i) add(i, "ns", i < 4 ? 60 : 600);
  p.manual->advance(seconds(61));
  p.rdv->expire();
  EXPECT_EQ(p.rdv->low(), 4u);
  // The cookie points at offset 1, which has gone. Reading starts at 4 instead, takes 4, 5 and 6,
  // and goes on at 7. A requester with an old cookie thus loses nothing that is still held.
  auto got = ask(Discover{noNs, some(uint64_t{3}), some(cookie(1))});
  EXPECT_EQ(got.registrations.size(), 3u);
  EXPECT_EQ(cookieOf(got), (Cookie{7, none()}));
}

TEST_F(RendezVousDiscover, Refusals) {
  add(1, "gone", 60);
  p.manual->advance(seconds(61));
  // Removes the entry but keeps the namespace's key, which is what separates the first row from
  // the second.
  p.rdv->expire();
  add(2, "here");
  struct Case {
    const char* name;
    Discover request;
    std::string answer;
  };
  // 08 04 is the type and 32 the body. The first answer holds a cookie of two bytes, 08 00 for
  // offset 0, then 18 00 for Ok. In the others 18 64 is status 100, for the namespace, and 18 67
  // is 103, for the cookie, each with an empty text after it. The row with both faults gets 103:
  // the cookie is checked first.
  const Case cases[] = {
      {"every entry gone: Ok, empty", Discover{some(std::string("gone")), none(), none()},
       "0804320612020800" "1800"},
      {"never registered", Discover{some(std::string("never")), none(), none()},
       "08043204186422" "00"},
      {"256-byte namespace", Discover{some(std::string(256, 'n')), none(), none()},
       "08043204186422" "00"},
      {"an empty cookie before the namespace",
       Discover{some(std::string("never")), none(), some(Bytes{})}, "08043204186722" "00"},
      {"a cookie that does not decode", Discover{noNs, none(), some(Bytes{0x08})},
       "08043204186722" "00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(toHex(p.rdv->discoverAnswer(fakePeerId(9), c.request)), c.answer);
  }
}

TEST_F(RendezVousDiscover, RecordsCarryWhatIsLeftOfTheirTime) {
  add(1, "ttl", 7200);
  add(2, "swap");
  add(3, "swap");
  add(4, "replaced");
  // Same peer and same namespace as the line above, so it takes that entry's place; only the new
  // record may come back.
  p.rdv->save("replaced", fakePeerId(4), Register{"replaced", Bytes{0x42}, some(uint64_t{600})});
  p.manual->advance(milliseconds(100500));
  auto ttl = ask(Discover{some(std::string("ttl")), none(), none()});
  ASSERT_EQ(ttl.registrations.size(), 1u);
  // 7200 - 100.5 leaves 7099.5 seconds, cut down to whole ones, so an answer never promises more
  // time than the entry has.
  EXPECT_EQ(ttl.registrations[0].ttl, some(uint64_t{7099}));
  EXPECT_EQ(ttl.registrations[0].signedPeerRecord, fakeRecord(1));
  auto swapped = ask(Discover{some(std::string("swap")), none(), none()});
  ASSERT_EQ(swapped.registrations.size(), 2u);
  // Entry 3 was saved after entry 2 yet comes first. Within a page the order is not the order of
  // registration, so nothing should be read from it.
  EXPECT_EQ(swapped.registrations[0].signedPeerRecord, fakeRecord(3));
  EXPECT_EQ(swapped.registrations[1].signedPeerRecord, fakeRecord(2));
  auto replaced = ask(Discover{some(std::string("replaced")), none(), none()});
  ASSERT_EQ(replaced.registrations.size(), 1u);
  EXPECT_EQ(replaced.registrations[0].signedPeerRecord, Bytes{0x42});
}

// ---- a hostile peer ----

TEST_F(RendezvousPoint, BadInputIsAnsweredOrDroppedAndNothingElseIsLost) {
  LogCapture capture;
  // A bystander's registration, which every row must leave served.
  RdvPeer bystander = rdvPeer("bystander", "127.0.0.4");
  connectPeers(bystander.sw, point.sw);
  ASSERT_EQ(registerAt(bystander.sw, point.id(),
                       Register{"kept", signedRecord(bystander.key()), none()})
                .value()
                .status,
            ResponseStatus::Ok);
  // Bounds the wait for a request that never comes whole, so the row that sends nothing ends soon.
  point.rdv->requestTimeout = milliseconds(300);
  // Has the type but no body; reading the body is what fails in the handler.
  Message registerWithoutBody = typedMessage(MessageType::Register);
  // The two answer types are valid messages, but only a point sends them; a point that receives
  // one logs it and answers nothing.
  Message answerSent = typedMessage(MessageType::RegisterResponse);
  answerSent.registerResponse = some(RegisterResponse{});
  Message discoverAnswerSent = typedMessage(MessageType::DiscoverResponse);
  discoverAnswerSent.discoverResponse = some(DiscoverResponse{});

  struct Case {
    const char* name;
    Bytes raw;
    // The answer's hex, or "" for none.
    std::string answer;
    const char* logged;
  };
  // Adds a correct length prefix, so the fault of a row lies in the message and not in its
  // framing.
  auto lp = [](const Bytes& b) { return framed(b); };
  // An Unregister has no answer even when it is handled, so for those rows the log line is the
  // only sign that it was received. The one for "kept" names the bystander's namespace but comes
  // from the client, and must not touch the bystander's entry. 0x13 is field 2 with wire type 3,
  // and 80 00 is a zero spelled in two bytes.
  const Case cases[] = {
      {"a frame announcing 4,097 bytes", [&] {
         // The prefix announces 4,097 bytes but only 64 follow: the frame is dropped for the
         // length it claims, before a body of that size has come.
         Bytes b = leb128(4097);
         b.insert(b.end(), 64, 0x08);
         return b;
       }(),
       "", "Message exceeds maximum length"},
      {"type 5", lp({0x08, 0x05}), "", "exception in rendezvous handler"},
      {"an overlong varint", lp({0x08, 0x80, 0x00}), "", "exception in rendezvous handler"},
      {"wire type 3", lp({0x08, 0x00, 0x13}), "", "exception in rendezvous handler"},
      {"a Register without its record", lp(rendezvous::encodeMessage(registerWithoutBody)), "",
       "Trying to access value with err"},
      {"a RegisterResponse", lp(rendezvous::encodeMessage(answerSent)), "",
       "Got an unexpected Register Response"},
      {"a DiscoverResponse", lp(rendezvous::encodeMessage(discoverAnswerSent)), "",
       "Got an unexpected Discover Response"},
      {"ttl 2^64 - 1", lp(registerRequest(reg("huge", some(UINT64_MAX)))), "08011a0408661200",
       "Received Register"},
      {"a garbage cookie", lp(discoverRequest(Discover{none(), none(), some(Bytes{0xFF, 0xFF})})),
       "0804320418672200", "Received Discover"},
      {"an unregister of a namespace never registered", lp(unregisterRequest("never")), "",
       "Received Unregister"},
      {"an unregister by a peer without entries", lp(unregisterRequest("kept")), "",
       "Received Unregister"},
      {"nothing at all", {}, "", "exception in rendezvous handler"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this a line logged by an earlier row could satisfy the check of a later one, as
    // several rows expect the same text.
    capture.clear();
    auto got = exchangeRaw(client.sw, point.id(), c.raw);
    EXPECT_EQ(got.answer.isOk() ? toHex(got.answer.value()) : "", c.answer) << got.ended;
    EXPECT_TRUE(logged(capture, c.logged));
    // Checked after each row: the one entry is the bystander's, so nothing was lost and nothing
    // bad was stored.
    EXPECT_EQ(point.rdv->registrySize(), 1u);
    EXPECT_EQ(gaugeOf("libp2p_rendezvous_registered"), 1);
  }

  // Many peer ids fill the registry; the next one is refused, and the earlier
  // ones stay served.
  fill(RegistryCapacity - 1);
  EXPECT_EQ(registerAt(client.sw, point.id(), reg("late")).value(),
            (RegisterResponse{ResponseStatus::Unavailable, some(std::string("Registry full")),
                              none()}));
  EXPECT_EQ(gaugeOf("libp2p_rendezvous_registered"), double(RegistryCapacity));
  // The limit asked for is cut to 1,000, however full the registry is.
  auto page = discoverAt(client.sw, point.id(), Discover{none(), some(UINT64_MAX), none()});
  EXPECT_EQ(page.value().registrations.size(), 1000u);
  auto kept = discoverAt(client.sw, point.id(), Discover{some(std::string("kept")), none(), none()});
  ASSERT_EQ(kept.value().registrations.size(), 1u);
  // Works as a comparison because `signedRecord` gives the same bytes each time for the same key.
  EXPECT_EQ(kept.value().registrations[0].signedPeerRecord, signedRecord(bystander.key()));
  // `fill` ends at index `RegistryCapacity - 2`, while the number here is written out; if the
  // capacity changes, this name has to follow to stay the last entry.
  auto last = discoverAt(client.sw, point.id(),
                         Discover{some(std::string("fill/9998")), none(), none()});
  EXPECT_EQ(last.value().registrations.size(), 1u);
  waitFor(bystander.sw->stop());
}

// Peer ids cost nothing: two keys from one address hold that address's share
// of the registry and no more, and a peer from another address still gets in.
TEST_F(RendezvousPoint, OneAddressHoldsOnlyItsShareOfTheRegistry) {
  LogCapture capture;
  setLogLevel(LogLevel::INFO);
  // The two keys dial in, from 127.0.0.1 as the kernel picks; the honest
  // peer's streams go on the connection the point made to it at 127.0.0.4.
  RdvPeer second = rdvPeer("second key", "127.0.0.3");
  RdvPeer honest = rdvPeer("honest", "127.0.0.4");
  connectPeers(second.sw, point.sw);
  connectPeers(point.sw, honest.sw);
  // Others hold the rest of the registry but for one place.
  fill(RegistryCapacity - RegistrationsPerAddress - 1);
  const Bytes secondRecord = signedRecord(second.key());
  // Half the share for each key, so the share has to be even for the two to fill it exactly.
  for (int64_t i = 0; i < RegistrationsPerAddress / 2; ++i) {
    const std::string n = std::to_string(i);
    ASSERT_EQ(registerAt(client.sw, point.id(), reg("a/" + n)).value().status, ResponseStatus::Ok);
    ASSERT_EQ(
        registerAt(second.sw, point.id(), Register{"b/" + n, secondRecord, none()}).value().status,
        ResponseStatus::Ok);
  }
  const double before = refusedOf("address_share");
  const RegisterResponse atLimit{ResponseStatus::NotAuthorized,
                                 some(std::string("Registration limit of the address reached")),
                                 none()};
  EXPECT_EQ(registerAt(client.sw, point.id(), reg("a/more")).value(), atLimit);
  EXPECT_EQ(registerAt(second.sw, point.id(), Register{"b/more", secondRecord, none()}).value(),
            atLimit);
  EXPECT_EQ(refusedOf("address_share"), before + 2);
  // Two refusals but one line: refusals are counted one by one, while the log does not grow with
  // them.
  EXPECT_EQ(linesWith(capture, "holds its share of the registry"), 1u);
  // A renewal replaces its entry, so it is still taken.
  EXPECT_EQ(registerAt(client.sw, point.id(), reg("a/0", some(uint64_t{120}))).value().status,
            ResponseStatus::Ok);
  EXPECT_EQ(registerAt(honest.sw, point.id(), Register{"c", signedRecord(honest.key()), none()})
                .value()
                .status,
            ResponseStatus::Ok);
  // Neither refusal left a trace in the count, and the renewal of "a/0" replaced its entry without
  // adding one.
  EXPECT_EQ(point.rdv->countFrom("/ip4/127.0.0.1"), RegistrationsPerAddress);
  EXPECT_EQ(point.rdv->registrySize(), RegistryCapacity);
  waitFor(second.sw->stop());
  waitFor(honest.sw->stop());
}

// A Discover of a few bytes draws a page of at most the byte budget, whatever
// the registry holds; following the cookie gives every record once.
TEST_F(RendezvousPoint, DiscoverAnswersKeepToTheirByteBudget) {
  constexpr size_t records = 1000;
  // About 3 MB of records in all, and distinct by their first three bytes, which the set below
  // relies on.
  for (size_t i = 0; i < records; ++i)
    point.rdv->save("big", fakePeerId(i), Register{"big", bigRecord(i, 3000), none()});
  for (const Opt<std::string>& ns : {Opt<std::string>(none()), some(std::string("big"))}) {
    SCOPED_TRACE(ns.isOk() ? "one namespace" : "every namespace");
    std::set<Bytes> seen;
    size_t pages = 0;
    Opt<Bytes> cookie = none();
    for (;;) {
      auto got = exchangeOne(client.sw, point.id(), discoverRequest(Discover{ns, none(), cookie}));
      ASSERT_TRUE(got.answer.isOk()) << got.ended;
      // The budget is held against the whole encoded answer, not just the records in it.
      EXPECT_LE(got.answer.value().size(), DiscoverAnswerBudget);
      auto page = rendezvous::decodeMessage(got.answer.value()).value().discoverResponse.value();
      // The loop has to end on the empty page, before its cookie is taken: across all namespaces
      // that cookie says 0 and would start the reading over.
      if (page.registrations.empty()) break;
      ++pages;
      // `insert` reports false for a record already seen, so an overlap between two pages fails
      // here.
      for (const auto& r : page.registrations) EXPECT_TRUE(seen.insert(r.signedPeerRecord).second);
      cookie = page.cookie;
    }
    EXPECT_EQ(seen.size(), records);
    // The limit of 1,000 records alone would allow all of them in one page, so more than one page
    // shows that the bytes cut it.
    EXPECT_GT(pages, 1u);
  }
}

// A requester that asks and never reads: its answer, larger than the stream's
// window, cannot all be written, and the stream is reset at the answer's time
// limit instead of holding the answer in the node.
TEST_F(RendezvousPoint, AnAnswerNotTakenInTimeIsDropped) {
  LogCapture capture;
  setLogLevel(LogLevel::INFO);
  // A page of about 400,000 bytes, so that it can't go out whole while nobody reads.
  for (size_t i = 0; i < 400; ++i)
    point.rdv->save("big", fakePeerId(i), Register{"big", bigRecord(i, 1000), none()});
  point.rdv->answerTimeout = milliseconds(300);
  const double before = refusedOf("answer_timeout");
  std::vector<Rc<Connection>> silent;
  // Two of them, to tell the counter, which rises for each, from the log, which gets one line.
  for (int i = 0; i < 2; ++i) {
    silent.push_back(waitFor(client.sw->dial(point.id(), std::string(RendezVousCodec))));
    waitFor(silent.back()->write(framed(discoverRequest(Discover{}))));
  }
  EXPECT_TRUE(eventually([&] { return refusedOf("answer_timeout") == before + 2; }, seconds(20)));
  EXPECT_EQ(linesWith(capture, "whose answer is not taken in time"), 1u);
  // The requester finds its stream reset before a whole answer came.
  auto read = silent[0]->readLp(RendezVousMaxDiscoverAnswerBytes);
  pollFor(baseOf(read));
  EXPECT_TRUE(read.failed());
  for (auto& c : silent) waitFor(c->close());
  // One that reads is served.
  auto page = discoverAt(client.sw, point.id(), Discover{some(std::string("big")), none(), none()});
  // The short time limit still applies here; it is met because this requester takes the bytes as
  // they come.
  ASSERT_TRUE(page.isOk());
  EXPECT_FALSE(page.value().registrations.empty());
}

// Peer ids cost nothing: three keys from one address ask for a page on four
// streams each and never read. Their pages not yet taken hold that address's
// share and no more, the rest are refused in a few bytes with one log line,
// and a peer from another address (on the connection the point made to
// 127.0.0.4) is given its whole page meanwhile.
TEST_F(RendezvousPoint, OneAddressHoldsOnlyItsShareOfTheUnreadAnswers) {
  LogCapture capture;
  setLogLevel(LogLevel::INFO);
  for (size_t i = 0; i < 400; ++i)
    point.rdv->save("big", fakePeerId(i), Register{"big", bigRecord(i, 1000), none()});
  // Nothing is cut at the time limit while the test looks.
  point.rdv->answerTimeout = seconds(60);
  const std::string attacker = "/ip4/127.0.0.1";
  RdvPeer honest = rdvPeer("honest", "127.0.0.4");
  connectPeers(point.sw, honest.sw);
  auto pageFor = [&](const Rc<Switch>& from) {
    // A lambda that returns a value can't use ASSERT, so a failure gives empty bytes; the size
    // check after the first call then stops the test.
    auto got = exchangeOne(from, point.id(), discoverRequest(Discover{}));
    EXPECT_TRUE(got.answer.isOk()) << got.ended;
    return got.answer.isOk() ? got.answer.value() : Bytes{};
  };
  // Whole pages, too large for a stream's window: each stays in its write
  // until taken.
  const size_t page = pageFor(honest.sw).size();
  // A page that fits the window would be written at once and its share given back, and nothing
  // would pile up.
  ASSERT_GT(page, static_cast<size_t>(YamuxDefaultWindow));
  // Rounds down to whole pages: a page that would fit only in part is refused.
  const size_t fit = DiscoverAnswerBytesPerAddress / page;
  std::vector<RdvPeer> keys;
  for (int k = 0; k < 3; ++k) {
    keys.push_back(rdvPeer("key " + std::to_string(k), "127.0.0.3", false, false));
    connectPeers(keys.back().sw, point.sw);
  }
  const double before = refusedOf("answer_share");
  constexpr size_t StreamsPerKey = 4;
  std::vector<Rc<Connection>> silent;
  for (auto& key : keys)
    for (size_t i = 0; i < StreamsPerKey; ++i) {
      silent.push_back(waitFor(key.sw->dial(point.id(), std::string(RendezVousCodec))));
      waitFor(silent.back()->write(framed(discoverRequest(Discover{}))));
    }
  // Twelve requests less those that fit. `fit` has to stay below twelve for the test to see a
  // refusal at all.
  const double refusals = static_cast<double>(keys.size() * StreamsPerKey - fit);
  EXPECT_TRUE(eventually([&] { return refusedOf("answer_share") == before + refusals; }));
  // Exactly the sizes of the encoded pages; refused requests add nothing to what is held.
  EXPECT_EQ(point.rdv->answerBytesHeldFrom(attacker), fit * page);
  EXPECT_LE(point.rdv->answerBytesHeldFrom(attacker), DiscoverAnswerBytesPerAddress);
  EXPECT_EQ(linesWith(capture, "whose unread answers hold its share"), 1u);
  // A refused requester reads a refusal of a few bytes.
  auto refused = exchangeOne(keys[0].sw, point.id(), discoverRequest(Discover{}));
  ASSERT_TRUE(refused.answer.isOk()) << refused.ended;
  // A refusal has to be tiny, or refusing would itself make the node hold bytes for the address.
  EXPECT_LT(refused.answer.value().size(), 16u);
  EXPECT_EQ(
      rendezvous::decodeMessage(refused.answer.value()).value().discoverResponse.value().status,
      ResponseStatus::Unavailable);
  // The honest peer's page, whole, while the keys hold theirs.
  EXPECT_EQ(pageFor(honest.sw).size(), page);
  // Once the keys are gone, what their pages held is given back.
  for (auto& key : keys) waitFor(key.sw->stop());
  // Polled, as the point learns of the closed connections only after the keys have stopped.
  EXPECT_TRUE(eventually([&] { return point.rdv->answerBytesHeldFrom(attacker) == 0; }));
  waitFor(honest.sw->stop());
}

// What an address's registrations and its answers not yet taken hold is
// charged to the account of what each address makes the node hold over all
// its rooms: past the address's share a new registration and a page are
// refused, and what they held is given back as they go.
TEST_F(RendezvousPoint, RegistrationsAndAnswersChargeTheAddresssAccount) {
  const std::string source = "/ip4/127.0.0.1";
  // What one registration is charged: the bytes of its namespace and of its record. The names
  // "a/0", "a/1" and "a/2" are equally long, so each costs the same.
  const int64_t entry = static_cast<int64_t>(std::string("a/0").size() + clientRecord().size());
  // Room for two registrations and half of another.
  auto account =
      makeRc<SourceAccount>(SourceAccountLimits{2 * entry + entry / 2, int64_t{1} << 30});
  point.rdv->account = account;
  ASSERT_EQ(registerAt(client.sw, point.id(), reg("a/0")).value().status, ResponseStatus::Ok);
  ASSERT_EQ(registerAt(client.sw, point.id(), reg("a/1")).value().status, ResponseStatus::Ok);
  EXPECT_EQ(account->of(source), 2 * entry);
  // A third entry would make 3 against a limit of 2.5. The text is the one used for the address's
  // share of the registry, so a requester can't tell the two limits apart.
  EXPECT_EQ(
      registerAt(client.sw, point.id(), reg("a/2")).value(),
      (RegisterResponse{ResponseStatus::NotAuthorized,
                        some(std::string("Registration limit of the address reached")), none()}));
  EXPECT_EQ(point.rdv->countFrom(source), 2);
  // A renewal holds no more, so it is still taken.
  EXPECT_EQ(registerAt(client.sw, point.id(), reg("a/0", some(uint64_t{120}))).value().status,
            ResponseStatus::Ok);
  EXPECT_EQ(account->of(source), 2 * entry);
  // A page of both records does not fit what is left; one of one record does.
  auto refused = discoverAt(client.sw, point.id(), Discover{});
  ASSERT_TRUE(refused.isOk());
  EXPECT_EQ(refused.value().status, ResponseStatus::Unavailable);
  // Leaves one and a half entries free, enough for one record and the fields around it.
  point.rdv->unregister(client.id(), "a/1");
  EXPECT_EQ(account->of(source), entry);
  auto page = discoverAt(client.sw, point.id(), Discover{});
  ASSERT_TRUE(page.isOk());
  EXPECT_EQ(page.value().status, ResponseStatus::Ok);
  EXPECT_EQ(page.value().registrations.size(), 1u);
  // The page's charge is given back when the point has finished with its write, which may be just
  // after the client has read it, so this polls.
  EXPECT_TRUE(eventually([&] { return account->of(source) == entry; }));
  point.rdv->unregister(client.id(), "a/0");
  // Nothing may stay behind once registrations and pages are gone; a remainder would shrink the
  // address's share for good.
  EXPECT_EQ(account->total(), 0);
}

TEST(RendezVousKeys, EmptyNamespaceKeysGoOnceTooMany) {
  ClockedPoint p;
  // Each round leaves a key with no entry under it, until the keys are at their capacity while the
  // registry is empty.
  for (size_t i = 0; i < NamespaceKeyCapacity; ++i) {
    const std::string ns = "k/" + std::to_string(i);
    p.rdv->save(ns, fakePeerId(i), Register{ns, fakeRecord(i), none()});
    p.rdv->unregister(fakePeerId(i), ns);
  }
  EXPECT_EQ(p.rdv->namespaceKeys(), NamespaceKeyCapacity);
  EXPECT_EQ(p.rdv->registrySize(), 0u);
  // A new key drops the empty ones first.
  p.rdv->save("new", fakePeerId(1), Register{"new", fakeRecord(1), none()});
  EXPECT_EQ(p.rdv->namespaceKeys(), 1u);
  auto never = p.rdv->discoverAnswer(fakePeerId(2), Discover{some(std::string("k/1")), none(), none()});
  // Status 100, as for a namespace never registered. While its key was held, the same request
  // would have been answered Ok with no records.
  EXPECT_EQ(toHex(never), "0804320418642200");
}

}  // namespace
}  // namespace ravo::testing
