/*
 * Checks the binary witness graph format from both sides: hand-made byte strings go through
 * read_witness_graph and must give exact nodes or exact error texts, and graphs go through
 * write_witness_graph and must give exact bytes or read back equal. A stream is the magic, an
 * eight-byte little-endian node count, the nodes and then the metadata, with a varint length
 * before each node and before the metadata; the writer adds an eight-byte trailer. Small helpers
 * build these pieces so that a table row need hold only the bytes under test.
 */
#include "rln/src/circuit/graph_file.h"

#include <gtest/gtest.h>

#include <random>

namespace ravo::rln {
namespace {

using Bytes = std::vector<uint8_t>;
using Op = Operation;

Bytes header(uint64_t n) {
  Bytes b(kWitnessGraphMagic.begin(), kWitnessGraphMagic.end());
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>(n >> (8 * i)));
  return b;
}
// Takes the left side by value, so a shared prefix can be extended in several rows without being
// changed.
Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
// Gives "ok" only if the whole stream is accepted, metadata included, so one string column can
// hold both outcomes.
std::string readText(const Bytes& b) {
  auto g = read_witness_graph(b);
  return g.isErr() ? g.error().message : "ok";
}

// The graph of one record and empty metadata.
Result<Node, GraphReadError> oneNode(const Bytes& record) {
  // The closing 0x00 is a metadata length of zero. Without it a good record would still fail with
  // "Unexpected EOF", as the reader expects metadata after the last node.
  auto g = read_witness_graph(cat(cat(header(1), record), {0x00}));
  if (g.isErr()) return err(g.error());
  return ok(g.value().nodes.at(0));
}

// The first byte of a record is its length. In the 960 row, 0x22 is field 4 with a length, 0x08
// 0x02 gives code 2 (Add), and 0x10 0xC0 0x07 gives 0x40 + 7 * 128 = 960; the absent third field
// reads as 0. The Mul row has no code field at all, since Mul is code 0.
TEST(WitnessGraphReader, Records) {
  struct Row {
    Bytes record;
    Node want;
  } rows[] = {
      {{0x02, 0x0A, 0x00}, Node::input(0)},
      {{0x04, 0x0A, 0x02, 0x08, 0x01}, Node::input(1)},
      {{0x07, 0x22, 0x05, 0x08, 0x02, 0x10, 0xC0, 0x07}, Node::op(Op::Add, 960, 0)},
      {{0x08, 0x22, 0x06, 0x10, 0xEB, 0x07, 0x18, 0xEB, 0x07}, Node::op(Op::Mul, 1003, 1003)},
      {{0x06, 0x1A, 0x04, 0x08, 0x01, 0x10, 0x03}, Node::uno(UnoOperation::Id, 3)},
      {{0x08, 0x2A, 0x06, 0x10, 0x01, 0x18, 0x02, 0x20, 0x03}, Node::tres(TresOperation::TernCond, 1, 2, 3)},
      // Constants: zero as one byte, an empty BigUInt, r reduced, 33 bytes reduced.
      {{0x07, 0x12, 0x05, 0x0A, 0x03, 0x0A, 0x01, 0x00}, Node::montConstant(Fr::zero())},
      {{0x04, 0x12, 0x02, 0x0A, 0x00}, Node::montConstant(Fr::zero())},
      // An unknown field is skipped, and the later one-of member wins.
      {{0x0A, 0x38, 0x05, 0x0A, 0x02, 0x08, 0x07, 0x0A, 0x02, 0x08, 0x04},
       Node::input(4)},
      // Operand fields out of order, repeated (the last wins) and unknown:
      // forms the writer never makes.
      {{0x08, 0x22, 0x06, 0x08, 0x02, 0x18, 0x03, 0x10, 0x02}, Node::op(Op::Add, 2, 3)},
      {{0x08, 0x22, 0x06, 0x10, 0x05, 0x10, 0x07, 0x08, 0x02}, Node::op(Op::Add, 7, 0)},
      {{0x08, 0x22, 0x06, 0x08, 0x02, 0x10, 0x01, 0x20, 0x09}, Node::op(Op::Add, 1, 0)},
  };
  for (const auto& row : rows) {
    auto n = oneNode(row.record);
    ASSERT_TRUE(n.isOk()) << n.error().message;
    EXPECT_EQ(n.value(), row.want);
  }

  // Wraps the little-endian bytes in three nested messages and a record length. Each length is
  // cast to a single byte, which is a valid varint only below 128; 33 value bytes give 35, 37 and
  // 39.
  auto constantOf = [](Bytes le) {
    Bytes big = cat({0x0A, static_cast<uint8_t>(le.size())}, le);
    Bytes cnode = cat({0x0A, static_cast<uint8_t>(big.size())}, big);
    Bytes node = cat({0x12, static_cast<uint8_t>(cnode.size())}, cnode);
    return oneNode(cat({static_cast<uint8_t>(node.size())}, node));
  };
  auto r = kScalarModulus.toBytesLE();
  EXPECT_EQ(constantOf(Bytes(r.begin(), r.end())).value(), Node::montConstant(Fr::zero()));
  Bytes r33(r.begin(), r.end());
  // Only the lowest byte changes, with no carry: the modulus ends in 0x01, so it becomes 0x06.
  r33[0] += 5;
  r33.push_back(0x01);  // + 2^256
  // The value is r + 5 + 2^256, too wide for 256 bits, so the expected residue is built with field
  // arithmetic instead.
  EXPECT_EQ(constantOf(r33).value(),
            Node::montConstant(Fr::fromU64(5) + Fr::fromU64(2).pow(u256(256))));
}

// The refused codes sit just past the accepted ranges: 20 for two operands, 2 for one, 1 for
// three. The ten-byte varint has all 64 bits set and must be reported as -1, so the code is
// treated as signed. In the last row 0x81 0x00 is the value 1 padded to two bytes, a form expected
// to fail.
TEST(WitnessGraphReader, RefusedRecords) {
  struct Row {
    Bytes record;
    std::string want;
  } rows[] = {
      {{0x00}, "invalid graph node: no member set"},
      {{0x02, 0x12, 0x00}, "invalid graph node: constant without value"},
      {{0x04, 0x22, 0x02, 0x08, 0x14}, "invalid graph node: unknown operation code 20"},
      {{0x04, 0x1A, 0x02, 0x08, 0x02}, "invalid graph node: unknown operation code 2"},
      {{0x04, 0x2A, 0x02, 0x08, 0x01}, "invalid graph node: unknown operation code 1"},
      {{0x0D, 0x22, 0x0B, 0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01},
       "invalid graph node: unknown operation code -1"},
      // A known field with another wire type, at each level.
      {{0x02, 0x08, 0x00}, "protobuf decode error: invalid wire type Varint for field 1"},
      {{0x03, 0x0A, 0x01, 0x0A}, "protobuf decode error: invalid wire type Length for field 1"},
      {{0x05, 0x12, 0x03, 0x0A, 0x01, 0x08}, "protobuf decode error: invalid wire type Varint for field 1"},
      {{0x02, 0x00, 0x00}, "protobuf decode error: invalid tag value: 0"},
      {{0x03, 0x0A, 0x05, 0x08}, "protobuf decode error: MessageIncomplete"},
      {{0x03, 0x0A, 0x01, 0x08}, "protobuf decode error: VarintDecode"},
      {{0x05, 0x0A, 0x03, 0x08, 0x81, 0x00}, "protobuf decode error: VarintDecode"},
  };
  for (const auto& row : rows) {
    auto n = oneNode(row.record);
    ASSERT_TRUE(n.isErr()) << row.want;
    EXPECT_EQ(n.error().message, row.want);
  }
}

// The count alone decides where nodes end and metadata begins. With a count of 2^62 and one byte
// left, the expected result is a plain end-of-data error, so the reader must not allocate by the
// declared count. The last row does the same for a message length of 2^32 - 1.
TEST(WitnessGraphReader, Framing) {
  const Bytes one = cat(header(1), {0x02, 0x0A, 0x00});
  struct Row {
    Bytes bytes;
    std::string want;
  } rows[] = {
      {Bytes(kWitnessGraphMagic.begin(), kWitnessGraphMagic.end() - 1), "failed to fill whole buffer"},
      {Bytes(kWitnessGraphMagic.begin(), kWitnessGraphMagic.end()), "failed to fill whole buffer"},
      {cat(Bytes(kWitnessGraphMagic.begin(), kWitnessGraphMagic.end()), {1, 0, 0}), "failed to fill whole buffer"},
      {header(0), "Unexpected EOF"},
      {cat(header(0), {0x00}), "ok"},
      {cat(header(0), {0x05, 0x0A}), "Unexpected EOF"},
      {cat(header(0), {0x80}), "invalid varint"},
      {one, "Unexpected EOF"},  // ends after the last node
      // N beyond the records: the metadata is taken for a node.
      {cat(header(2), {0x02, 0x0A, 0x00, 0x00}), "invalid graph node: no member set"},
      {cat(header(2), {0x02, 0x0A, 0x00, 0x02, 0x0A, 0x00}), "Unexpected EOF"},
      {cat(header(uint64_t{1} << 62), {0x7F}), "Unexpected EOF"},
      {cat(header(1), {0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x00}), "Unexpected EOF"},
  };
  for (const auto& row : rows) EXPECT_EQ(readText(row.bytes), row.want);
  // The rest of the stream is valid, so a flipped bit in any one magic byte must be enough for
  // refusal.
  for (size_t i = 0; i < kWitnessGraphMagic.size(); ++i) {
    Bytes b = cat(cat(header(1), {0x02, 0x0A, 0x00}), {0x00});
    b[i] ^= 0x01;
    auto g = read_witness_graph(b);
    ASSERT_TRUE(g.isErr());
    EXPECT_EQ(g.error(), (GraphReadError{GraphReadError::Kind::InvalidData, "Invalid magic"}));
  }
}

TEST(WitnessGraphReader, Metadata) {
  // Packed signals, then single ones; two map entries, one given twice.
  Bytes meta = {0x0A, 0x03, 0x00, 0xAC, 0x02,  // [0, 300]
                0x08, 0x07,                    // 7
                0x12, 0x07, 0x0A, 0x01, 'x', 0x12, 0x02, 0x08, 0x01,
                0x12, 0x09, 0x0A, 0x01, 'p', 0x12, 0x04, 0x08, 0x06, 0x10, 0x14,
                0x12, 0x07, 0x0A, 0x01, 'x', 0x12, 0x02, 0x10, 0x01,
                0x18, 0x05};  // unknown field 3
  auto g = read_witness_graph(cat(cat(header(0), {static_cast<uint8_t>(meta.size())}), meta));
  ASSERT_TRUE(g.isOk()) << g.error().message;
  // Packed and single signals go into one list in order of arrival; 0xAC 0x02 is 44 + 2 * 128 =
  // 300.
  EXPECT_EQ(g.value().witness_signals, (std::vector<size_t>{0, 300, 7}));
  // The later "x" entry replaces the earlier one whole: {1, 0} then {0, 1} gives {0, 1}, where
  // merging the fields would give {1, 1}.
  EXPECT_EQ(g.value().inputs, (std::map<std::string, SignalDescription>{{"p", {6, 20}}, {"x", {0, 1}}}));
  EXPECT_EQ(readText(cat(header(0), {0x02, 0x10, 0x01})), "protobuf decode error: invalid wire type Varint for field 2");
  EXPECT_EQ(readText(cat(header(0), {0x03, 0x0A, 0x01, 0x80})), "protobuf decode error: VarintDecode");

  // Neither the trailer nor anything after the metadata is read.
  Bytes written = write_witness_graph(g.value()).value();
  Bytes corrupted = written;
  // Size minus 8 is the lowest byte of the trailer, so the metadata itself stays intact.
  corrupted[corrupted.size() - 8] ^= 0xFF;
  EXPECT_EQ(read_witness_graph(corrupted).value(), g.value());
  EXPECT_EQ(read_witness_graph(Bytes(written.begin(), written.end() - 8)).value(), g.value());
  EXPECT_EQ(read_witness_graph(cat(written, {1, 2, 3})).value(), g.value());
}

// Pins the exact bytes: operand fields equal to zero are left out, 65536 takes three bytes, and a
// zero constant still takes one.
TEST(WitnessGraphWriter, ShortestFormsAndTrailer) {
  WitnessGraph g;
  g.nodes = {Node::input(0), Node::input(1), Node::montConstant(Fr::zero()), Node::montConstant(Fr::fromU64(65536)),
             Node::op(Op::Add, 960, 0), Node::op(Op::Mul, 1003, 1003)};
  g.witness_signals = {0, 5};
  g.inputs = {{"x", {1, 1}}};
  Bytes want = cat(header(6), {0x02, 0x0A, 0x00, 0x04, 0x0A, 0x02, 0x08, 0x01,
                               0x07, 0x12, 0x05, 0x0A, 0x03, 0x0A, 0x01, 0x00,
                               0x09, 0x12, 0x07, 0x0A, 0x05, 0x0A, 0x03, 0x00, 0x00, 0x01,
                               0x07, 0x22, 0x05, 0x08, 0x02, 0x10, 0xC0, 0x07,
                               0x08, 0x22, 0x06, 0x10, 0xEB, 0x07, 0x18, 0xEB, 0x07});
  // Taken before the metadata is appended: the trailer holds the offset from the start of the
  // stream, magic included, of the metadata's length byte.
  const uint64_t metaAt = want.size();
  want = cat(want, {0x0F, 0x0A, 0x02, 0x00, 0x05, 0x12, 0x09, 0x0A, 0x01, 'x', 0x12, 0x04, 0x08, 0x01, 0x10, 0x01});
  for (int i = 0; i < 8; ++i) want.push_back(static_cast<uint8_t>(metaAt >> (8 * i)));
  EXPECT_EQ(write_witness_graph(g).value(), want);

  // One plain constant makes the whole write fail, even after six nodes that can be written.
  g.nodes.push_back(Node::constant(u256(1)));
  EXPECT_EQ(write_witness_graph(g).error(),
            "We are not supposed to write Constant to the witnesscalc graph. All Constant should be converted to "
            "MontConstant.");
}

TEST(WitnessGraphWriter, RandomGraphsReadBack) {
  // The fixed seed makes a failing round repeatable in the same build. Another compiler may build
  // other graphs, because the order in which the arguments of one call draw from rng is
  // unspecified.
  std::mt19937_64 rng(51);
  for (int round = 0; round < 50; ++round) {
    WitnessGraph g;
    const size_t n = 1 + rng() % 300;
    for (size_t i = 0; i < n; ++i) {
      switch (rng() % 5) {
        case 0: g.nodes.push_back(Node::input(rng() % 100)); break;
        case 1: {
          // The shift keeps the top limb below 2^61 and the value below 2^253, hence under the
          // modulus, as fromReduced does no reduction by its name's contract.
          UInt256 v{{rng(), rng(), rng(), rng() >> 3}};
          g.nodes.push_back(Node::montConstant(Fr::fromReduced(v)));
          break;
        }
        case 2: g.nodes.push_back(Node::uno(static_cast<UnoOperation>(rng() % 2), rng() % n)); break;
        // Covers codes 0 to 19. Operands are drawn below n, not below i, so a node may refer to
        // itself or to a later one, and the round trip must accept that.
        case 3: g.nodes.push_back(Node::op(static_cast<Op>(rng() % 20), rng() % n, rng() % n)); break;
        default: g.nodes.push_back(Node::tres(TresOperation::TernCond, rng() % n, rng() % n, rng() % n)); break;
      }
    }
    // Counting down draws the length once; a draw in the loop condition would change the bound on
    // each pass. Signals may exceed the node count.
    for (size_t i = rng() % 40; i > 0; --i) g.witness_signals.push_back(rng() % (1u << 31));
    for (size_t i = rng() % 5; i > 0; --i) g.inputs["in" + std::to_string(rng() % 9)] = {rng() % 50, rng() % 50};
    auto bytes = write_witness_graph(g).value();
    ASSERT_EQ(read_witness_graph(bytes).value(), g) << "round " << round;
  }
}

// Bytes after a length belong to the message, so any read ahead must be given back. Reading 5 uses
// one byte of 14, reading 300 uses two more, and take must then start at 0x01.
TEST(WitnessGraphReader, MessageLengthPushBack) {
  const Bytes b = {0x05, 0xAC, 0x02, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B};
  GraphByteReader reader(b);
  EXPECT_EQ(read_message_length(reader).value(), 5u);
  EXPECT_EQ(reader.remaining(), b.size() - 1);
  EXPECT_EQ(read_message_length(reader).value(), 300u);
  uint8_t next[3];
  EXPECT_EQ(reader.take(next, 3), 3u);
  EXPECT_EQ(Bytes(next, next + 3), (Bytes{0x01, 0x02, 0x03}));
  GraphByteReader empty({});
  EXPECT_EQ(read_message_length(empty).error().message, "Unexpected EOF");
}

}  // namespace
}  // namespace ravo::rln
