// The pub/sub RPC codec: byte-exact encodings, the malformed-frame table with
// its error precedence, round trips, protoc's reading of our bytes, and the
// fast decoder against the field-by-field reference reader.
#include "libp2p/protocols/pubsub/rpc/protobuf.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "libp2p/key_test_support.h"
#include "libp2p/protocols/pubsub/rpc_reference.h"

namespace ravo {
namespace {

using testing::hex;

PeerId peerOf(std::string_view label) {
  return PeerId::init(PrivateKey::random(*testing::testRng(label))).value();
}

Message fullMessage() {
  Message m;
  m.fromPeer = peerOf("author");
  m.data = hex("0102");
  m.seqno = hex("0000000000000001");
  m.topic = "t";
  m.signature = hex("aabb");
  m.key = hex("0801");
  return m;
}

// One RPC with something in every field.
RPCMsg fullRpc() {
  RPCMsg rpc;
  rpc.subscriptions = {{true, "a"}, {false, ""}};
  rpc.messages = {fullMessage(), Message{{}, {}, {}, "", {}, {}}};
  ControlMessage c;
  c.ihave = {{"t", {hex("01"), {}}}, {"", {}}};
  c.iwant = {{{hex("02")}}};
  c.graft = {{"g"}};
  c.prune = {{"p", {{peerOf("offered"), hex("ee")}, {peerOf("other"), {}}}, 60}};
  c.idontwant = {{{hex("03"), hex("04")}}};
  rpc.control = c;
  rpc.ping = hex("07");
  rpc.pong = hex("08");
  return rpc;
}

TEST(PubSubProtobuf, EncodingsAreByteExact) {
  RPCMsg ping;
  ping.ping = hex("0102");
  RPCMsg pong;
  pong.pong = hex("0102");
  RPCMsg emptyControl;
  emptyControl.control = ControlMessage{};
  RPCMsg idsless;
  idsless.control = ControlMessage{{}, {ControlIWant{}}, {}, {}, {ControlIWant{}, ControlIWant{}}};
  struct Row {
    const char* name;
    RPCMsg rpc;
    const char* bytes;
  } rows[] = {
      {"subscribe abc", withSubs({"abc"}, true), "0a0708011203616263"},
      {"unsubscribe abc", withSubs({"abc"}, false), "0a0708001203616263"},
      {"ping", ping, "e203020102"},
      {"pong alone", pong, "ea03020102"},
      {"empty", RPCMsg{}, ""},
      {"empty control", emptyControl, ""},
      {"control of IWANT/IDONTWANT without ids", idsless, ""},
  };
  for (const auto& row : rows)
    EXPECT_EQ(toHex(encodeRpcMsg(row.rpc, false)), row.bytes) << row.name;

  EXPECT_EQ(toHex(encodeMessage(Message{}, false)), "12002200");
  ProtoBuffer prune = initProtoBuffer();
  write(prune, 1, ControlPrune{});
  EXPECT_EQ(toHex(prune.buffer), "0a040a001800");
  ProtoBuffer info = initProtoBuffer();
  write(info, 1, PeerInfoMsg{});
  EXPECT_EQ(toHex(info.buffer), "0a040a001200");
  // An IHAVE without ids keeps its topic; an IWANT without ids leaves nothing.
  ProtoBuffer ihave = initProtoBuffer();
  write(ihave, 1, ControlIHave{});
  write(ihave, 2, ControlIWant{});
  EXPECT_EQ(toHex(ihave.buffer), "0a020a00");
}

TEST(PubSubProtobuf, AnonymizedMessagesKeepOnlyDataAndTopic) {
  Message m = fullMessage();
  EXPECT_EQ(toHex(encodeMessage(m, true)), "120201022201" + toHex(byteView("t")));
  EXPECT_EQ(encodeMessage(m, true), encodeMessage(Message{{}, m.data, {}, m.topic, {}, {}}, false));
  RPCMsg rpc;
  rpc.messages = {m};
  auto decoded = decodeRpcMsg(encodeRpcMsg(rpc, true)).value();
  EXPECT_EQ(decoded.messages[0], (Message{{}, m.data, {}, m.topic, {}, {}}));
}

TEST(PubSubProtobuf, MalformedFramesYieldTheirError) {
  struct Row {
    const char* frame;
    ProtoError error;
  } rows[] = {
      {"0a8000", ProtoError::VarintDecode},    // a non-minimal length
      {"088000", ProtoError::VarintDecode},    // a non-minimal value in a skipped field
      {"09010203", ProtoError::VarintDecode},  // wire type 1 with fewer than 8 bytes left
      {"0d0102", ProtoError::VarintDecode},    // wire type 5 with fewer than 4 bytes left
      {"0b", ProtoError::BadWireType},
      {"0c", ProtoError::BadWireType},
      {"0a0501", ProtoError::MessageIncomplete},
      {"12020a00", ProtoError::IncorrectBlob},     // an empty sender
      {"1200", ProtoError::RequiredFieldMissing},  // no topic
      {"12000b", ProtoError::BadWireType},         // framing beats the missing topic
      // The author is checked before the topic.
      {"12030a01ff", ProtoError::IncorrectBlob},
      // A framing error inside a message beats its missing topic.
      {"12010b", ProtoError::BadWireType},
      // Messages are decoded first: the first message's missing topic is met
      // before the damaged subscription that precedes it on the wire.
      {"0a010b1200", ProtoError::RequiredFieldMissing},
      // A damaged prune peer fails the whole RPC.
      {"1a06220412020a00", ProtoError::IncorrectBlob},
      {"80", ProtoError::VarintDecode},  // a key cut short
  };
  for (const auto& row : rows) {
    auto r = decodeRpcMsg(hex(row.frame));
    ASSERT_TRUE(r.isErr()) << row.frame;
    EXPECT_EQ(r.error(), row.error) << row.frame;
    auto ref = testing::referenceDecodeRpcMsg(hex(row.frame));
    ASSERT_TRUE(ref.isErr()) << row.frame;
    EXPECT_EQ(ref.error(), row.error) << row.frame << " (reference)";
  }
}

TEST(PubSubProtobuf, LenientFramesDecode) {
  // The damaged first control field is only framed: the last one is decoded.
  auto r = decodeRpcMsg(hex("1a01ff1a00"));
  ASSERT_TRUE(r.isOk());
  ASSERT_TRUE(r.value().control.has_value());
  EXPECT_EQ(*r.value().control, ControlMessage{});

  struct Row {
    const char* frame;
    RPCMsg expected;
  };
  RPCMsg sub2;
  sub2.subscriptions = {{true, ""}};
  RPCMsg emptyTopic;
  emptyTopic.messages = {Message{}};
  std::vector<Row> rows = {
      {"", RPCMsg{}},
      {"f8ff0301", RPCMsg{}},  // an unknown field only
      {"0801", RPCMsg{}},      // field 1 as a varint is skipped
      {"0a020802", sub2},      // subscribe 2 reads as true, no topic
      {"02002200"
       "12022200",
       emptyTopic},  // field number 0 is skipped
      {"1202"
       "2200",
       emptyTopic},
  };
  for (const auto& row : rows) {
    auto d = decodeRpcMsg(hex(row.frame));
    ASSERT_TRUE(d.isOk()) << row.frame;
    EXPECT_EQ(d.value(), row.expected) << row.frame;
  }
}

TEST(PubSubProtobuf, RoundTripsEveryField) {
  RPCMsg rpc = fullRpc();
  Bytes bytes = encodeRpcMsg(rpc, false);
  auto decoded = decodeRpcMsg(bytes);
  ASSERT_TRUE(decoded.isOk());
  EXPECT_EQ(decoded.value(), rpc);
  EXPECT_EQ(testing::referenceDecodeRpcMsg(bytes).value(), rpc);

  // The same bytes through the `write` family.
  ProtoBuffer pb = initProtoBuffer();
  for (const auto& s : rpc.subscriptions) write(pb, 1, s);
  for (const auto& m : rpc.messages) write(pb, 2, m, false);
  write(pb, 3, *rpc.control);
  write(pb, 60, ByteView(rpc.ping));
  write(pb, 61, ByteView(rpc.pong));
  EXPECT_EQ(toHex(pb.buffer), toHex(bytes));
}

TEST(PubSubProtobuf, LargePayloadsAndManyIds) {
  RPCMsg rpc;
  Message m;
  m.topic = "big";
  m.data.assign(150 * 1024, 0x5a);
  rpc.messages = {m};
  ControlIHave ihave{"t", {}};
  for (int i = 0; i < 5000; ++i) ihave.messageIDs.push_back(Bytes(40, static_cast<uint8_t>(i)));
  rpc.control = ControlMessage{{ihave}, {}, {}, {}, {}};
  auto decoded = decodeRpcMsg(encodeRpcMsg(rpc, false));
  ASSERT_TRUE(decoded.isOk());
  EXPECT_EQ(decoded.value(), rpc);
}

// The frame for the peers' streams: the varint length, then exactly the bytes
// of `encodeRpcMsg`, for an empty RPC, a small one and one whose length takes
// three bytes.
TEST(PubSubProtobuf, FramesAreTheLengthThenTheEncoding) {
  RPCMsg big;
  big.messages = {Message{{}, Bytes(20000, 0x33), {}, "t", {}, {}}};
  struct Row {
    const char* name;
    RPCMsg rpc;
    bool anonymize;
  } rows[] = {{"empty", RPCMsg{}, false},
              {"every field", fullRpc(), false},
              {"every field, anonymous", fullRpc(), true},
              {"20000-byte message", big, false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Bytes encoded = encodeRpcMsg(row.rpc, row.anonymize);
    auto frame = encodeRpcFrame(row.rpc, row.anonymize);
    EXPECT_EQ(Bytes(frame->payload().begin(), frame->payload().end()), encoded);
    EXPECT_EQ(toHex(frame->wire()), toHex(LpFrame::of(encoded)->wire()));
  }
  EXPECT_EQ(toHex(encodeRpcFrame(withSubs({"abc"}, true), false)->wire()), "090a0708011203616263");
}

std::string decodeRaw(const Bytes& bytes) {
  char path[] = "/tmp/ravo-pubsub-protoc-XXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
  std::string cmd = std::string("protoc --decode_raw < ") + path + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[256];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  EXPECT_EQ(pclose(p), 0) << out;
  unlink(path);
  return out;
}

TEST(PubSubProtobuf, ProtocReadsOurBytes) {
  RPCMsg rpc;
  rpc.subscriptions = {{true, "abc"}};
  Message m;
  m.data = toBytes("hi!");
  m.seqno = hex("0000000000000001");
  m.topic = "abc";
  rpc.messages = {m};
  rpc.control = ControlMessage{{{"abc", {toBytes("id1")}}},
                               {{{toBytes("id2")}}},
                               {{"abc"}},
                               {{"abc", {}, 7}},
                               {{{toBytes("id3")}}}};
  rpc.ping = toBytes("p");
  rpc.pong = toBytes("q");
  EXPECT_EQ(
      decodeRaw(encodeRpcMsg(rpc, false)),
      "1 {\n  1: 1\n  2: \"abc\"\n}\n"
      "2 {\n  2: \"hi!\"\n  3: \"\\000\\000\\000\\000\\000\\000\\000\\001\"\n  4: \"abc\"\n}\n"
      "3 {\n"
      "  1 {\n    1: \"abc\"\n    2: \"id1\"\n  }\n"
      "  2 {\n    1: \"id2\"\n  }\n"
      "  3 {\n    1: \"abc\"\n  }\n"
      "  4 {\n    1: \"abc\"\n    3: 7\n  }\n"
      "  5 {\n    1: \"id3\"\n  }\n"
      "}\n"
      "60: \"p\"\n"
      "61: \"q\"\n");
}

}  // namespace
}  // namespace ravo
