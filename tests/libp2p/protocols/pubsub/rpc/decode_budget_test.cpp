// What a frame may decode into: frames of the relay's size shaped as honest
// traffic decode whole within their budget, into no more memory than the
// budget counts; frames of records that cost two to five bytes on the wire and
// 24 to 150 decoded are refused, although unbounded they decode into many
// times the budget.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "libp2p/key_test_support.h"
#include "libp2p/protocols/pubsub/rpc/protobuf.h"
#include "libp2p/utils/heap_support.h"

namespace ravo {
namespace {

// The relay's frame limit.
constexpr size_t FrameBytes = 153600;
const std::string Topic = "/ravo/2/rs/42/0";

MessageId idOf(size_t i, size_t size = 32) {
  MessageId id(size, 0);
  for (size_t b = 0; b < size && b < 8; ++b) id[b] = static_cast<uint8_t>(i >> (8 * b));
  return id;
}

ControlMessage& control(RPCMsg& rpc) {
  if (!rpc.control) rpc.control = ControlMessage{};
  return *rpc.control;
}

// Adds the `i`th record of a row.
using AddRecord = std::function<void(RPCMsg&, size_t)>;

RPCMsg recordsOf(const AddRecord& add, size_t count) {
  RPCMsg rpc;
  for (size_t i = 0; i < count; ++i) add(rpc, i);
  return rpc;
}

// As many records as fit a frame of the relay's size (a row that adds
// nothing after its first record stops growing).
Bytes frameOf(const AddRecord& add) {
  size_t low = 1, high = 2;
  for (;;) {
    const size_t size = encodedSize(recordsOf(add, high), false);
    if (size > FrameBytes) break;
    if (size == encodedSize(recordsOf(add, low), false)) return encodeRpcMsg(recordsOf(add, low), false);
    low = high;
    high *= 2;
  }
  while (high - low > 1) {
    const size_t mid = (low + high) / 2;
    (encodedSize(recordsOf(add, mid), false) <= FrameBytes ? low : high) = mid;
  }
  return encodeRpcMsg(recordsOf(add, low), false);
}

struct Row {
  const char* name;
  AddRecord add;
};

const Row rows[] = {
    // Relayed messages of a few bytes of payload, as small as the relay's
    // messages come.
    {"short relayed messages",
     [](RPCMsg& r, size_t i) { r.messages.push_back({{}, idOf(i, 24), {}, Topic, {}, {}}); }},
    {"signed messages",
     [](RPCMsg& r, size_t i) {
       r.messages.push_back({{}, idOf(i, 32), idOf(i, 8), Topic, Bytes(64, 1), Bytes(36, 2)});
     }},
    {"one large message",
     [](RPCMsg& r, size_t i) {
       if (i == 0) r.messages.push_back({{}, Bytes(FrameBytes - 64, 7), {}, Topic, {}, {}});
     }},
    {"subscriptions of the relay's topics",
     [](RPCMsg& r, size_t i) { r.subscriptions.push_back({true, Topic + std::to_string(i)}); }},
    {"gossip of 32-byte ids",
     [](RPCMsg& r, size_t i) {
       auto& c = control(r);
       if (c.ihave.empty()) c.ihave.push_back({Topic, {}});
       c.ihave.front().messageIDs.push_back(idOf(i));
     }},
    {"asks for 32-byte ids",
     [](RPCMsg& r, size_t i) {
       auto& c = control(r);
       if (c.iwant.empty()) c.iwant.emplace_back();
       c.iwant.front().messageIDs.push_back(idOf(i));
     }},
    // A topic of the relay's fits the string's own room: 19 bytes on the
    // wire decode into about 140.
    {"messages of the relay's topic only",
     [](RPCMsg& r, size_t) { r.messages.push_back({{}, {}, {}, Topic, {}, {}}); }},
};

// A length-delimited field.
Bytes field(uint8_t key, const Bytes& body) {
  Bytes out{key};
  for (uint64_t n = body.size(); ; n >>= 7) {
    if (n < 0x80) {
      out.push_back(static_cast<uint8_t>(n));
      break;
    }
    out.push_back(static_cast<uint8_t>(n | 0x80));
  }
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// `record` repeated to about `bytes`: copies of what is there already, so
// that frames of tens of MiB are made at once.
Bytes repeated(const Bytes& record, size_t bytes) {
  Bytes out = record;
  out.reserve(bytes);
  while (out.size() + record.size() <= bytes) {
    const size_t had = out.size();
    const size_t more = std::min(had, (bytes - had) / record.size() * record.size());
    out.resize(had + more);
    std::copy_n(out.begin(), more, out.begin() + static_cast<std::ptrdiff_t>(had));
  }
  return out;
}

// A frame of about `bytes` (the relay's size unless given) whose `inner`
// records sit in the nested fields `keys` (outermost first), built by hand:
// the encoder writes more than the least a record may be.
Bytes nestedFrame(std::vector<uint8_t> keys, const Bytes& inner, size_t bytes = FrameBytes) {
  const size_t wrap = 6 * keys.size();
  Bytes body = repeated(inner, bytes - wrap);
  for (auto k = keys.rbegin(); k != keys.rend(); ++k) body = field(*k, body);
  return body;
}

struct HostileRow {
  const char* name;
  Bytes frame;
};

// Records of nothing, or nearly: two to five bytes on the wire, each a record
// of 24 to 150 bytes decoded; in frames of about `bytes`.
std::vector<HostileRow> hostileRows(size_t bytes = FrameBytes) {
  return {
      {"messages of a one-byte topic", nestedFrame({}, testing::hex("1203220174"), bytes)},
      {"empty subscriptions", nestedFrame({}, testing::hex("0a00"), bytes)},
      {"empty gossip records", nestedFrame({0x1a}, testing::hex("0a00"), bytes)},
      {"gossip of empty ids", nestedFrame({0x1a, 0x0a}, testing::hex("1200"), bytes)},
      {"asks for empty ids", nestedFrame({0x1a, 0x12}, testing::hex("0a00"), bytes)},
      {"empty grafts", nestedFrame({0x1a}, testing::hex("1a00"), bytes)},
      {"prunes of empty peers", nestedFrame({0x1a, 0x22}, testing::hex("1200"), bytes)},
      {"don't-wants of empty ids", nestedFrame({0x1a, 0x2a}, testing::hex("0a00"), bytes)},
  };
}

// What the records of `frame` take when nothing bounds them, with the result.
std::pair<int64_t, ProtoResult<RPCMsg>> unboundedDecode(const Bytes& frame) {
  const size_t before = testing::heapInUse();
  auto decoded = decodeRpcMsg(frame);
  return {static_cast<int64_t>(testing::heapInUse() - before), std::move(decoded)};
}

void printFigures(const char* name, size_t frame, int64_t took, int64_t budget) {
  std::cout << "[ figures  ] " << name << ": " << frame << " bytes decode into " << took << " ("
            << took / static_cast<int64_t>(frame) << " times), budget " << budget << "\n";
}

TEST(DecodeBudget, HonestFramesDecodeWithinIt) {
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const Bytes frame = frameOf(row.add);
    ASSERT_GT(frame.size(), FrameBytes * 9 / 10);
    const int64_t budget = decodeBudget(static_cast<int64_t>(frame.size()));
    auto [took, unbounded] = unboundedDecode(frame);
    ASSERT_TRUE(unbounded.isOk()) << enumName(unbounded.error());
    printFigures(row.name, frame.size(), took, budget);
    EXPECT_LE(took, budget);
    auto bounded = decodeRpcMsg(frame, budget);
    ASSERT_TRUE(bounded.isOk()) << enumName(bounded.error());
    EXPECT_EQ(bounded.value(), unbounded.value());
  }
}

TEST(DecodeBudget, RecordsOfNothingAreRefused) {
  for (const auto& row : hostileRows()) {
    SCOPED_TRACE(row.name);
    ASSERT_GT(row.frame.size(), FrameBytes * 9 / 10);
    ASSERT_LE(row.frame.size(), FrameBytes);
    const int64_t budget = decodeBudget(static_cast<int64_t>(row.frame.size()));
    auto [took, unbounded] = unboundedDecode(row.frame);
    ASSERT_TRUE(unbounded.isOk()) << enumName(unbounded.error());
    printFigures(row.name, row.frame.size(), took, budget);
    EXPECT_GT(took, budget);
    auto bounded = decodeRpcMsg(row.frame, budget);
    ASSERT_TRUE(bounded.isErr());
    EXPECT_EQ(bounded.error(), ProtoError::BufferOverflow);
  }
}

// Frames as large as a `maxMessageSize` of 8192KiB and of 32768KiB let in:
// each is refused within its budget before its records are held, with no
// more in memory meanwhile than a little of the decoder's own. Unbounded,
// the decoder kept a view of each record it would decode (16 bytes for every
// two on the wire) before it counted them.
TEST(DecodeBudget, LargeFramesOfRecordsOfNothingAreRefusedBeforeTheirRecordsAreHeld) {
  for (const size_t bytes : {size_t{8} << 20, size_t{32} << 20}) {
    for (const auto& row : hostileRows(bytes)) {
      // The largest in two shapes, one at the RPC's own level and one in
      // its records' records: every level is scanned alike.
      if (bytes > (size_t{8} << 20) && row.name != std::string("empty subscriptions") &&
          row.name != std::string("prunes of empty peers"))
        continue;
      SCOPED_TRACE(std::string(row.name) + " in " + std::to_string(bytes >> 20) + " MiB");
      const int64_t budget = decodeBudget(static_cast<int64_t>(row.frame.size()));
      testing::resetPeakResident();
      const int64_t before = testing::residentBytes();
      auto refused = decodeRpcMsg(row.frame, budget);
      const int64_t grew = testing::peakResidentBytes() - before;
      ASSERT_TRUE(refused.isErr());
      EXPECT_EQ(refused.error(), ProtoError::BufferOverflow);
      EXPECT_LT(grew, int64_t{4} << 20);
      auto measured = measureRpcMsg(row.frame, budget);
      ASSERT_TRUE(measured.isErr());
      EXPECT_EQ(measured.error(), ProtoError::BufferOverflow);
    }
  }
}

// What measuring finds a frame's records take is what decoding counts them
// at, and its error the one decoding meets, a record's contents included: a
// frame decodes within exactly its measure, and not within a byte less.
TEST(DecodeBudget, MeasuringFindsWhatDecodingTakes) {
  std::vector<HostileRow> frames;
  for (const auto& row : rows) frames.push_back({row.name, frameOf(row.add)});
  for (auto& row : hostileRows()) frames.push_back(std::move(row));
  struct Failing {
    const char* name;
    const char* hex;
    ProtoError error;
  };
  const Failing failing[] = {
      {"a truncated control", "1a05", ProtoError::MessageIncomplete},
      {"a message without topic", "12021200", ProtoError::RequiredFieldMissing},
      {"a message whose author is no peer id", "12060a0100220174", ProtoError::IncorrectBlob},
      {"a prune of a peer whose id is no peer id", "1a06220412020a00", ProtoError::IncorrectBlob},
  };
  for (const auto& f : failing) {
    SCOPED_TRACE(f.name);
    auto measured = measureRpcMsg(testing::hex(f.hex), decodeBudget(64));
    ASSERT_TRUE(measured.isErr());
    EXPECT_EQ(measured.error(), f.error);
    EXPECT_EQ(decodeRpcMsg(testing::hex(f.hex), decodeBudget(64)).error(), f.error);
  }
  frames.push_back({"nothing", {}});
  for (const auto& row : frames) {
    SCOPED_TRACE(row.name);
    const int64_t whole = decodeBudget(static_cast<int64_t>(row.frame.size()));
    int64_t counted = -1;
    auto decoded = decodeRpcMsg(row.frame, whole, &counted);
    auto measured = measureRpcMsg(row.frame, whole);
    ASSERT_EQ(measured.isOk(), decoded.isOk());
    if (decoded.isErr()) {
      EXPECT_EQ(measured.error(), decoded.error());
      continue;
    }
    ASSERT_TRUE(measured.isOk());
    EXPECT_EQ(measured.value(), counted);
    EXPECT_TRUE(decodeRpcMsg(row.frame, measured.value()).isOk());
    auto short1 = decodeRpcMsg(row.frame, measured.value() - 1);
    ASSERT_TRUE(short1.isErr());
    EXPECT_EQ(short1.error(), ProtoError::BufferOverflow);
  }
}

// A malformed frame keeps its own error, and a frame of nothing decodes with
// the budget of its size.
TEST(DecodeBudget, MalformedAndEmptyFramesKeepTheirOutcome) {
  const Bytes truncated = testing::hex("1a05");
  EXPECT_EQ(decodeRpcMsg(truncated, decodeBudget(2)).error(), ProtoError::MessageIncomplete);
  EXPECT_TRUE(decodeRpcMsg({}, decodeBudget(0)).isOk());
  EXPECT_EQ(decodeRpcMsg({}, 0).error(), ProtoError::BufferOverflow);
}

}  // namespace
}  // namespace ravo
