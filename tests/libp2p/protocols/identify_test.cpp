// Identify: the answer byte for byte, the decoder against malformed and hostile
// messages and what it keeps of them, the asking side's checks, what it
// records of observed addresses and counts of what it dropped, the answering
// handler's failures, and a whole exchange over a bridged pair.
#include "libp2p/protocols/identify.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "foundation/metrics_support.h"
#include "libp2p/peer_support.h"
#include "libp2p/routing_record.h"
#include "libp2p/stream/stream_support.h"
#include "libp2p/varint.h"

namespace ravo {
namespace {

using testing::logged;
using testing::ma;
using testing::outcome;
using testing::ScriptedStream;
using testing::TestPeer;
using testing::texts;

using IdentifyTest = testing::StreamTest;

// Encodes `v` as an unsigned LEB128 number, seven bits a byte and the lowest first: 300 becomes ac
// 02. `toBytes` gives a buffer with its used length beside it, so only the first `len` bytes are
// taken.
Bytes varint(uint64_t v) {
  auto b = Leb128<uint64_t>::toBytes(v);
  return Bytes(b.data.begin(), b.data.begin() + b.len);
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes bytesOf(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

// One length-delimited field: the key byte as given, the length, the bytes.
Bytes fld(uint8_t key, const Bytes& value) {
  // The key byte holds the field number times eight plus the wire type, and 2 is the type for
  // length-delimited: 0x0a is field 1, 0x42 is field 8. `fld(0x3a, "ignored")` gives 3a 07 and the
  // seven letters. One key byte is enough for fields up to 15.
  return cat({Bytes{key}, varint(value.size()), value});
}
Bytes fld(uint8_t key, std::string_view value) {
  return fld(key, bytesOf(value));
}

Bytes keyBytes(const PublicKey& key) {
  return getBytes(key).value();
}

Bytes envelopeBytes(const Envelope& env) {
  return encode(env).value();
}

// Builds each expected message by hand from `fld` and `cat` instead of decoding the result, so a
// change in field order or in a default shows up even if encoder and decoder would still agree
// with each other.
TEST(IdentifyMessage, EncodesFieldsInOrder) {
  TestPeer peer("encode", {"/ip4/10.0.0.1/tcp/4001", "/ip6/::1/tcp/4001"},
                {"/ipfs/id/1.0.0", "/ipfs/ping/1.0.0"}, "ravo/1.0");
  auto unsigned_ = PeerInfo::create(peer.key, {}, {}, "other/9", "");  // never updated: no record
  const Bytes key = fld(0x0a, keyBytes(peer.info->publicKey));
  // A repeated field is written as one entry for each value, each with its own key byte, in the
  // order of the peer's list.
  const Bytes addrs =
      cat({fld(0x12, peer.info->addrs[0].data.buffer), fld(0x12, peer.info->addrs[1].data.buffer)});
  const Bytes protos = cat({fld(0x1a, "/ipfs/id/1.0.0"), fld(0x1a, "/ipfs/ping/1.0.0")});
  const Bytes observed = fld(0x22, ma("/ip4/1.2.3.4/tcp/5").data.buffer);
  const Bytes version = fld(0x2a, "ipfs/0.1.0");
  // The record travels as the whole signed envelope, already encoded, inside one length-delimited
  // field.
  const Bytes record = fld(0x42, envelopeBytes(peer.info->signedPeerRecord.envelope));
  struct Case {
    const char* name;
    const PeerInfo* info;
    Opt<MultiAddress> observed;
    bool sendRecord;
    Bytes expected;
  } cases[] = {
      {"everything", peer.info.get(), some(ma("/ip4/1.2.3.4/tcp/5")), true,
       cat({key, addrs, protos, observed, version, fld(0x32, "ravo/1.0"), record})},
      {"no observed address", peer.info.get(), none(), true,
       cat({key, addrs, protos, version, fld(0x32, "ravo/1.0"), record})},
      {"record not asked for", peer.info.get(), none(), false,
       cat({key, addrs, protos, version, fld(0x32, "ravo/1.0")})},
      {"no record to send, default agent, own protocol version ignored", unsigned_.get(), none(),
       true, cat({key, version, fld(0x32, "yem-libp2p/0.0.1")})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Compared as hex text so that a mismatch prints as readable bytes.
    EXPECT_EQ(toHex(encodeMsg(*c.info, c.observed, c.sendRecord).buffer), toHex(c.expected));
  }
}

// A peer with a key, an address, two protocols and a signed record, and a second peer whose key
// and record are genuine but belong to someone else. `key` and `record` are ready-made fields, so
// a case can combine them with malformed ones.
struct DecodeFixture {
  TestPeer peer{"decode", {"/ip4/10.0.0.1/tcp/4001"}, {"/a/1", "/b/2"}, "ravo/1.0"};
  TestPeer other{"other"};
  Bytes key = fld(0x0a, keyBytes(peer.info->publicKey));
  Bytes record = fld(0x42, envelopeBytes(peer.info->signedPeerRecord.envelope));

  // The peer's record with `change` applied to its envelope, then re-encoded.
  template <class F>
  Bytes recordWith(F change) {
    // Works on a copy, which leaves the fixture's own record intact for the other cases. Nothing
    // is signed again after `change`, so a flipped bit in the signature stays wrong.
    Envelope env = peer.info->signedPeerRecord.envelope;
    change(env);
    return fld(0x42, envelopeBytes(env));
  }
  // A record that the peer's key signs, with the given payload type and peer id.
  Bytes signedRecord(Bytes payloadType, const PeerId& named) {
    // The signature is made over whatever type and peer id are given, so it comes from the right
    // key in each case. A rejection then has to come from the named peer or the payload type, not
    // from the signing.
    auto payload = encode(PeerRecord::init(named, peer.info->addrs, 7));
    auto env = Envelope::init(peer.key, payloadType, payload, PeerRecord::payloadDomain());
    return fld(0x42, envelopeBytes(env.value()));
  }
};

// Separates three outcomes: the whole message is refused, one field is left out while the rest is
// kept, or all is kept. An unreadable listed address or a record signed by another key costs only
// itself, while an unreadable key or observed address, or a bad signature, refuses the message.
TEST(IdentifyMessage, Decodes) {
  DecodeFixture f;
  const Bytes goodAddr = fld(0x12, ma("/ip4/10.0.0.1/tcp/4001").data.buffer);
  const Bytes badAddr = fld(0x12, Bytes{0xff, 0x01});
  struct Case {
    const char* name;
    Bytes message;
    bool valid;
    // The fields from here on default to "absent", so a case states only what it expects to find,
    // and a refused message needs none of them.
    bool pubkey = false;
    bool record = false;
    std::vector<std::string> addrs = {};
  } cases[] = {
      {"what the peer answers",
       encodeMsg(*f.peer.info, none(), true).buffer,
       true,
       true,
       true,
       {"/ip4/10.0.0.1/tcp/4001"}},
      {"nothing at all", {}, true},
      {"a record without key is not looked at", f.record, true},
      {"a key that does not decode", fld(0x0a, Bytes{0x08, 0x01, 0x12, 0x01, 0x00}), false},
      {"a key field of a group wire type", cat({Bytes{0x0b}, f.key}), false},
      {"a key field cut short", Bytes{0x0a, 0x05, 0x08}, false},
      {"an address that does not parse is skipped",
       cat({f.key, badAddr, goodAddr}),
       true,
       true,
       false,
       {"/ip4/10.0.0.1/tcp/4001"}},
      {"no address parses", cat({f.key, badAddr}), true, true},
      {"an observed address that does not parse", cat({f.key, fld(0x22, Bytes{0xff, 0x01})}),
       false},
      {"a protocol field cut short", cat({f.key, Bytes{0x1a, 0x09, 'x'}}), false},
      {"field 7 and unknown fields are skipped",
       cat({f.key, fld(0x3a, "ignored"), Bytes{0x48, 0x05}, fld(0x52, "x")}), true, true},
      {"a record whose signature does not verify",
       cat({f.key, f.recordWith([](Envelope& e) { e.signature.data.back() ^= 1; })}), false},
      {"a record signed by another key is dropped",
       cat({f.key, goodAddr, fld(0x42, envelopeBytes(f.other.info->signedPeerRecord.envelope))}),
       true,
       true,
       false,
       {"/ip4/10.0.0.1/tcp/4001"}},
      {"a record naming another peer", cat({f.key, f.signedRecord({0x03, 0x01}, f.other.id())}),
       false},
      {"a record of another payload type", cat({f.key, f.signedRecord({0x03, 0x02}, f.peer.id())}),
       false},
      {"the peer's own signed record", cat({f.key, f.signedRecord({0x03, 0x01}, f.peer.id())}),
       true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto info = decodeMsg(c.message);
    // An assertion that stops the test, because the lines below read the decoded value, which a
    // refused message does not have.
    ASSERT_EQ(info.isOk(), c.valid);
    if (!c.valid) continue;
    EXPECT_EQ(info.value().pubkey.isOk(), c.pubkey);
    if (c.pubkey) {
      EXPECT_TRUE(info.value().pubkey.value() == f.peer.info->publicKey);
    }
    EXPECT_EQ(info.value().signedPeerRecord.isOk(), c.record);
    EXPECT_EQ(texts(info.value().addrs), c.addrs);
    // Decoding leaves the peer id empty even when a key came with the message. It is filled in on
    // the asking side, where `identify` compares the key with the expected peer.
    EXPECT_TRUE(info.value().peerId.data.empty());
  }
  // Every field of a full answer comes back.
  auto full = decodeMsg(encodeMsg(*f.peer.info, some(ma("/ip4/1.2.3.4/tcp/5")), true).buffer);
  // The table looks at key, record and addresses only, so this part covers the protocols, the
  // observed address and both versions.
  ASSERT_TRUE(full.isOk());
  const IdentifyInfo& info = full.value();
  EXPECT_EQ(info.protos, (std::vector<std::string>{"/a/1", "/b/2"}));
  EXPECT_EQ(toString(info.observedAddr.value()), "/ip4/1.2.3.4/tcp/5");
  EXPECT_EQ(info.protoVersion.value(), "ipfs/0.1.0");
  EXPECT_EQ(info.agentVersion.value(), "ravo/1.0");
  // Comparing the encoded envelopes covers all that is encoded of them at once.
  EXPECT_EQ(envelopeBytes(info.signedPeerRecord.value()),
            envelopeBytes(f.peer.info->signedPeerRecord.envelope));
}

// `n` entries of `field`, made by `entry`.
template <class Entry>
Bytes entries(uint8_t field, size_t n, Entry entry) {
  // Each entry repeats the key byte and carries its own length, which is how a repeated field of
  // strings or bytes looks on the wire.
  Bytes out;
  for (size_t i = 0; i < n; ++i) {
    Bytes one = fld(field, entry(i));
    out.insert(out.end(), one.begin(), one.end());
  }
  return out;
}

// A record of the key of `f` and such entries.
template <class Entry>
Bytes withEntries(const DecodeFixture& f, uint8_t field, size_t n, Entry entry) {
  // The key comes first in the message, so a decoded result must still hold a key however many
  // entries follow it.
  return cat({f.key, entries(field, n, entry)});
}

// Spreads `i` over the last two parts of the address, so entries differ from each other: 300 gives
// 10.0.1.44. This works for `i` below 65536.
Bytes addrOf(size_t i) {
  return ma("/ip4/10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256) + "/tcp/4001")
      .data.buffer;
}

// An address of `bytes` bytes in all: a DNS name padded to fit.
Bytes addrOfSize(size_t bytes, char fill = 'a') {
  // "/dns4/" is one code byte and the name's length prefix (2 bytes from 128);
  // "/tcp/1" is three bytes.
  const size_t name = bytes - 1 - (bytes - 6 >= 128 ? 2 : 1) - 3;
  // For 500 bytes the name gets 494 letters: one code byte, two for the length, 494 for the name
  // and three for the port make 500.
  auto a = ma("/dns4/" + std::string(name, fill) + "/tcp/1").data.buffer;
  // Checks the sum above against the real encoding. A case at a length bound would mean nothing if
  // the address were one byte off.
  EXPECT_EQ(a.size(), bytes);
  return a;
}

// The number keeps ids of the same length apart, and the rest is padded with the letter p: size 10
// and `i` 12 give "/12/pppppp". `resize` would cut an id longer than `bytes`, so the size has to
// leave room for the number.
Bytes protoOfSize(size_t bytes, size_t i = 0) {
  std::string id = "/" + std::to_string(i) + "/";
  id.resize(bytes, 'p');
  return bytesOf(id);
}

// What is kept of a record's lists and texts, and what is left out: within
// each bound all is kept, past it the rest is dropped and counted.
TEST(IdentifyMessage, KeepsWhatFitsTheBounds) {
  DecodeFixture f;
  // Three bounds apply to each list: how many entries, how long one entry may be, and how many
  // bytes the kept ones may have together. The expected numbers are worked out from these
  // constants, so the cases follow when a bound changes.
  const auto& A = IdentifyAddrsKept;
  const auto& P = IdentifyProtocolsKept;
  // Sizes picked to reach the bound on total bytes before the one on entries: 20 addresses make
  // 10000 bytes and 30 protocols 12000. If the constants are raised, check that this still holds
  // and that one entry of this size is still within `entryBytes`, or these cases test another
  // bound.
  const size_t bigAddr = 500, bigProto = 400;
  struct Case {
    const char* name;
    Bytes message;
    size_t addrs = 0, protos = 0;
    // Filled by position: addresses, protocols, observed address, versions, signed record. So `{0,
    // 0, 0, 2}` stands for two versions dropped and nothing else.
    IdentifyInfo::Dropped dropped = {};
    bool agent = false;
  } cases[] = {
      {"as many addresses as kept", withEntries(f, 0x12, A.entries, addrOf), A.entries},
      {"one address more", withEntries(f, 0x12, A.entries + 1, addrOf), A.entries, 0, {1}},
      {"13,000 tiny addresses",
       withEntries(f, 0x12, 13000,
                   [](size_t i) {
                     // A TCP part alone: code 6 and a two-byte port, high byte first, so entry 300
                     // is 06 01 2c. At three bytes each, it is the number of entries that runs out
                     // and not their bytes.
                     return Bytes{0x06, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
                   }),
       A.entries,
       0,
       {13000 - A.entries}},
      {"addresses that do not parse are skipped in the room they took",
       cat({withEntries(f, 0x12, 10,
                        [](size_t) {
                          // These ten come first and use up ten places without being kept. The
                          // next `A.entries - 10` addresses take the remaining places, and the
                          // last ten are dropped. The unreadable ones themselves are not counted
                          // as dropped.
                          return Bytes{0xff, 0x01};
                        }),
            entries(0x12, A.entries, addrOf)}),
       A.entries - 10,
       0,
       {10}},
      {"an address of the longest length kept, and one byte longer",
       cat({f.key, fld(0x12, addrOfSize(A.entryBytes)), fld(0x12, addrOfSize(A.entryBytes + 1))}),
       1,
       0,
       {1}},
      {"addresses up to their bytes together",
       withEntries(f, 0x12, 20, [&](size_t i) { return addrOfSize(bigAddr, 'a' + i % 26); }),
       A.totalBytes / bigAddr,
       0,
       {20 - A.totalBytes / bigAddr}},
      {"as many protocols as kept",
       withEntries(f, 0x1a, P.entries, [](size_t i) { return protoOfSize(10, i); }), 0, P.entries},
      {"21,000 one-byte protocols",
       withEntries(f, 0x1a, 21000, [](size_t) { return Bytes{'p'}; }),
       0,
       P.entries,
       {0, 21000 - P.entries}},
      {"a protocol of the longest length kept, and one byte longer",
       cat({f.key, fld(0x1a, protoOfSize(P.entryBytes)), fld(0x1a, protoOfSize(P.entryBytes + 1))}),
       0,
       1,
       {0, 1}},
      {"protocols up to their bytes together",
       withEntries(f, 0x1a, 30, [&](size_t i) { return protoOfSize(bigProto, i); }),
       0,
       P.totalBytes / bigProto,
       {0, 30 - P.totalBytes / bigProto}},
      {"versions of the longest length kept",
       cat({f.key, fld(0x2a, std::string(IdentifyMaxVersionBytes, 'v')),
            fld(0x32, std::string(IdentifyMaxVersionBytes, 'a'))}),
       0,
       0,
       {},
       true},
      {"versions one byte longer",
       cat({f.key, fld(0x2a, std::string(IdentifyMaxVersionBytes + 1, 'v')),
            fld(0x32, std::string(IdentifyMaxVersionBytes + 1, 'a'))}),
       0,
       0,
       {0, 0, 0, 2}},
      {"an observed address longer than an address kept",
       cat({f.key, fld(0x22, addrOfSize(A.entryBytes + 1))}),
       0,
       0,
       {0, 0, 1}},
      {"a signed record larger than kept is dropped unverified",
       cat({f.key, fld(0x42, Bytes(IdentifyMaxSignedRecordBytes + 1, 0x00))}),
       0,
       0,
       {0, 0, 0, 0, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = decodeMsg(c.message);
    // Going past a bound is no decoding error: each message here is accepted, and what did not fit
    // shows only in `dropped`.
    ASSERT_TRUE(decoded.isOk());
    const IdentifyInfo& info = decoded.value();
    EXPECT_EQ(info.addrs.size(), c.addrs);
    EXPECT_EQ(info.protos.size(), c.protos);
    EXPECT_EQ(info.dropped.addrs, c.dropped.addrs);
    EXPECT_EQ(info.dropped.protos, c.dropped.protos);
    EXPECT_EQ(info.dropped.observedAddr, c.dropped.observedAddr);
    EXPECT_EQ(info.dropped.versions, c.dropped.versions);
    EXPECT_EQ(info.dropped.signedPeerRecord, c.dropped.signedPeerRecord);
    // One flag serves both versions, since each case that sends them sends both at the same
    // length.
    EXPECT_EQ(info.agentVersion.isOk(), c.agent);
    EXPECT_EQ(info.protoVersion.isOk(), c.agent);
    // Holds for the whole table: the only observed address and the only signed record sent here
    // are too large to keep.
    EXPECT_TRUE(info.observedAddr.isErr());
    EXPECT_TRUE(info.signedPeerRecord.isErr());
    EXPECT_TRUE(info.pubkey.isOk());
  }
}

// The asking side reading `message` from a peer expected to be `expected`, on
// a stream whose remote address is `remoteAddr`.
struct Asked {
  // Empty when the exchange succeeded, otherwise the error's name and text. `info` holds an answer
  // only when this is empty.
  std::string error;
  IdentifyInfo info;
};
Asked ask(Identify& asker, const Bytes& message, const PeerId& expected,
          Opt<MultiAddress> remoteAddr = none()) {
  // A single scripted read hands over all of `message`, and the stream then ends. An empty or
  // shortened message therefore shows up as an end of stream, not as a wait.
  auto conn = ScriptedStream::make({{message, nullptr, false}});
  conn->observedAddr = remoteAddr;
  auto fut = asker.identify(conn, expected);
  Asked out{outcome(fut), {}};
  // A failed future has no value to take, so `info` stays at its defaults after an error.
  if (out.error.empty()) out.info = fut.value();
  // Closed here whatever the outcome, so one case leaves no open stream behind for the next.
  waitFor(conn->close());
  return out;
}

Bytes lp(const Bytes& payload) {
  // The framing `identify` reads: a length, then that many bytes. An empty payload becomes the
  // single byte 00, which is how the case of an empty message is made.
  return cat({varint(payload.size()), payload});
}

// An answer has to pass the size limit, decode, carry a key and match the expected peer before its
// observed address counts. Each failing case therefore expects no observation, even where the
// message held a valid observed address.
TEST_F(IdentifyTest, AskingChecksTheAnswer) {
  DecodeFixture f;
  TestPeer asker("asker");
  const Bytes answer = encodeMsg(*f.peer.info, some(ma("/ip4/1.2.3.4/tcp/5")), true).buffer;
  // Field 7 pads a valid answer to the largest size read, or one byte beyond.
  auto padded = [&](size_t total) {
    // Four bytes go to the key byte and the length. The length takes three bytes while the padding
    // is between 16384 and 2097151 bytes long, which holds for the totals near 65536 used here.
    size_t pad = total - answer.size() - 4;  // key byte and a 3-byte length
    return cat({answer, Bytes{0x3a}, varint(pad), Bytes(pad, 0x00)});
  };
  // Ties the constant to the literal sizes in the table and checks the padding sum at the same
  // time.
  ASSERT_EQ(padded(IdentifyMaxMessageSize).size(), 65536u);
  struct Case {
    const char* name;
    Bytes stream;  // what the asker reads
    PeerId expected;
    std::string error;
    size_t observations;
  } cases[] = {
      {"the peer's answer", lp(answer), f.peer.id(), "", 1},
      {"an answer of 65536 bytes", lp(padded(65536)), f.peer.id(), "", 1},
      {"an answer of 65537 bytes", lp(padded(65537)), f.peer.id(),
       "MaxSizeError: Message exceeds maximum length", 0},
      {"an empty message", lp({}), f.peer.id(), "IdentityInvalidMsgError: Empty message received!",
       0},
      {"a message that does not decode", lp(fld(0x0a, Bytes{0x01})), f.peer.id(),
       "IdentityInvalidMsgError: Incorrect message received!", 0},
      {"no key, though a valid record", lp(f.record), f.peer.id(),
       "IdentityInvalidMsgError: No pubkey in identify", 0},
      {"the key of another peer", lp(answer), f.other.id(),
       "IdentityNoMatchError: Peer ids don't match", 0},
      {"the stream ends first", {}, f.peer.id(), "LPStreamEOFError: Stream EOF!", 0},
      {"the stream ends in the message", Bytes{0x05, 0x0a}, f.peer.id(),
       "LPStreamIncompleteError: Incomplete data received", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one asker, so earlier observations have to go first or the counts would add
    // up.
    asker.identify->observedAddrManager->observations.clear();
    auto got = ask(*asker.identify, c.stream, c.expected);
    EXPECT_EQ(got.error, c.error);
    EXPECT_EQ(asker.identify->observedAddrManager->observations.size(), c.observations);
    if (c.error.empty()) {
      EXPECT_EQ(got.info.peerId, f.peer.id());
      EXPECT_TRUE(got.info.signedPeerRecord.isOk());
    }
  }
}

// What a peer's answer held beyond the bounds is counted each time and logged
// once per peer.
TEST_F(IdentifyTest, AskingCountsWhatWasDroppedAndLogsItOncePerPeer) {
  DecodeFixture f;
  TestPeer asker("asker");
  const TestPeer& other = f.other;
  auto tiny = [](size_t i) {
    return Bytes{0x06, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
  };
  // Five addresses and three protocols too many, so that each peer's answer goes past a different
  // bound and moves a different sample of the metric.
  const Bytes mine = withEntries(f, 0x12, IdentifyAddrsKept.entries + 5, tiny);
  const Bytes theirs =
      cat({fld(0x0a, keyBytes(other.info->publicKey)),
           entries(0x1a, IdentifyProtocolsKept.entries + 3, [](size_t) { return bytesOf("/p"); })});
  auto dropped = [](const char* field) {
    // The registry is shared by the whole process and other tests may have added to the metric
    // already, so the test compares differences. A metric not found reads as zero.
    for (const auto& c : defaultRegistry().collectors)
      if (c->name == "libp2p_identify_dropped") return testing::metricSample(*c, field);
    return 0.0;
  };
  testing::LogCapture capture;
  setLogLevel(LogLevel::INFO);
  const double addrsBefore = dropped("address"), protosBefore = dropped("protocol");
  // Asking twice tells the two rules apart: the counters grow each round, to 2 x 5 addresses and 2
  // x 3 protocols, while the log gets one line for each of the two peers.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(ask(*asker.identify, lp(mine), f.peer.id()).error, "");
    EXPECT_EQ(ask(*asker.identify, lp(theirs), other.id()).error, "");
  }
  // A message whose key is not the peer's counts nothing.
  EXPECT_NE(ask(*asker.identify, lp(mine), other.id()).error, "");
  // The answer with the wrong key had five addresses too many as well. It would make this 15 if it
  // were counted before the key is checked.
  EXPECT_EQ(dropped("address") - addrsBefore, 10);
  EXPECT_EQ(dropped("protocol") - protosBefore, 6);
  auto lines = capture.text();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) {
                            return l.find("beyond what is kept of a peer") != std::string::npos;
                          }),
            2);
}

// Only an address that names a host and port directly is recorded. The exchange itself succeeds in
// each case, so an unsuitable observed address is ignored rather than treated as an error.
TEST_F(IdentifyTest, RecordsOnlyDirectObservedAddresses) {
  TestPeer peer("observed");
  TestPeer asker("asker");
  const std::string relay = "/ip4/1.2.3.4/tcp/5/p2p/" + toString(peer.id());
  struct Case {
    const char* name;
    Opt<MultiAddress> observed;
    bool recorded;
  } cases[] = {
      {"an IPv4 address and TCP port", some(ma("/ip4/1.2.3.4/tcp/5")), true},
      {"an IPv6 address and TCP port", some(ma("/ip6/2001:db8::1/tcp/5")), true},
      {"through a relay", some(ma(relay + "/p2p-circuit")), false},
      {"a peer, not a host", some(ma("/p2p/" + toString(peer.id()))), false},
      {"none reported", none(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A reference to the manager's own list, so clearing it resets the asker and the size read
    // later is the live one.
    auto& observations = asker.identify->observedAddrManager->observations;
    observations.clear();
    auto got = ask(*asker.identify, lp(encodeMsg(*peer.info, c.observed, false).buffer), peer.id(),
                   some(ma("/ip4/5.5.5.5/tcp/4001")));
    EXPECT_EQ(got.error, "");
    // Has to stop the test on a mismatch, since the lines below index the first element.
    ASSERT_EQ(observations.size(), c.recorded ? 1u : 0u);
    if (!c.recorded) continue;
    EXPECT_TRUE(observations[0].address == c.observed.value());
    // The vote is the reporting host's: the IP part of the stream's remote address.
    EXPECT_EQ(toString(observations[0].reporterIp.value()), "/ip4/5.5.5.5");
  }
}

// The answer goes out as one write holding both the length and the message, and the handler then
// closes the stream itself. The observed address in it is the stream's remote address, left out
// when there is none, and the signed record is included.
TEST_F(IdentifyTest, HandlerAnswersOnceAndCloses) {
  TestPeer peer("answer", {"/ip4/10.0.0.1/tcp/4001"}, {"/ipfs/id/1.0.0"}, "ravo/1.0");
  struct Case {
    const char* name;
    Opt<MultiAddress> remote;
  } cases[] = {
      {"with a remote address", some(ma("/ip4/1.2.3.4/tcp/5"))},
      {"without one", none()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = ScriptedStream::make({});
    conn->observedAddr = c.remote;
    EXPECT_EQ(outcome(peer.identify->handle(conn, "/ipfs/id/1.0.0")), "");
    ASSERT_EQ(conn->writes.size(), 1u);
    EXPECT_EQ(toHex(conn->writes[0]), toHex(lp(encodeMsg(*peer.info, c.remote, true).buffer)));
    EXPECT_TRUE(conn->closed());
  }
  EXPECT_EQ(peer.identify->codecs, std::vector<std::string>{"/ipfs/id/1.0.0"});
}

TEST_F(IdentifyTest, HandlerFailuresStayInside) {
  TestPeer peer("answer");
  testing::LogCapture capture;
  // The asker is gone: the write fails, the handler ends normally.
  auto [local, remote] = bridgedConnections(false);
  // Closed before the handler starts, so its write has nobody to go to.
  waitFor(remote->close());
  EXPECT_EQ(outcome(peer.identify->handle(local, "")), "");
  EXPECT_TRUE(logged(capture, "exception in identify handler"));
  EXPECT_TRUE(local->closed());

  // Cancelled while the asker does not read: the stream is closed, then the
  // cancellation is passed on.
  auto [busy, idle] = bridgedConnections(false);
  auto queued = busy->write(Bytes{1});  // fills the one-chunk hand-off
  auto answering = peer.identify->handle(busy, "");
  // Gives the handler a few turns of the loop to reach its write, where it waits behind the chunk
  // already queued. The next line makes sure it is still waiting, as cancelling a finished handler
  // would prove nothing.
  testing::steps(3);
  ASSERT_FALSE(answering.finished());
  waitFor(cancelAndWait(answering));
  EXPECT_TRUE(answering.cancelled());
  EXPECT_TRUE(logged(capture, "cancelled identify handler"));
  EXPECT_TRUE(busy->closed());
  // The other end is closed and the earlier write waited for, so that nothing started here is
  // still pending when the test ends.
  waitFor(idle->close());
  pollFor(queued);
}

TEST_F(IdentifyTest, ExchangeOverABridgedPair) {
  TestPeer server("server", {"/ip4/10.0.0.1/tcp/4001", "/ip4/10.0.0.1/tcp/4002/ws"},
                  {"/ipfs/id/1.0.0", "/ipfs/ping/1.0.0"}, "ravo-server/2");
  TestPeer client("client");
  // The two addresses differ so that the directions cannot be mixed up: the server reports the
  // first one back as observed, and the second is the server's own.
  auto pair = testing::streamPair(client.id(), server.id(), some(ma("/ip4/7.7.7.7/tcp/1234")),
                                  some(ma("/ip4/10.0.0.1/tcp/4001")));
  // Started without waiting, because negotiation needs both ends at work: the server has to be
  // reading while the client selects the codec. The same future then carries on into the identify
  // handler.
  auto served = server.ms->handle(pair.remote);
  ASSERT_TRUE(waitFor(MultistreamSelect::select(pair.local, std::string(IdentifyCodec))));
  IdentifyInfo info = waitFor(client.identify->identify(pair.local, server.id()));
  // Done before waiting for `served`, so that the client's end is finished and the server's side
  // can run to its end.
  waitFor(pair.local->closeWithEOF());
  EXPECT_EQ(outcome(served), "");

  EXPECT_EQ(info.peerId, server.id());
  EXPECT_TRUE(info.pubkey.value() == server.info->publicKey);
  EXPECT_EQ(texts(info.addrs), texts(server.info->addrs));
  EXPECT_EQ(info.protos, server.info->protocols);
  EXPECT_EQ(info.protoVersion.value(), "ipfs/0.1.0");
  EXPECT_EQ(info.agentVersion.value(), "ravo-server/2");
  EXPECT_EQ(envelopeBytes(info.signedPeerRecord.value()),
            envelopeBytes(server.info->signedPeerRecord.envelope));
  // The server saw the client at its address, and the client took that as a vote.
  EXPECT_EQ(toString(info.observedAddr.value()), "/ip4/7.7.7.7/tcp/1234");
  ASSERT_EQ(client.identify->observedAddrManager->observations.size(), 1u);
}

}  // namespace
}  // namespace ravo
