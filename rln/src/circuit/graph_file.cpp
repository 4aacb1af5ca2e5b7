/*
 * Converts the witness graph between memory and its binary form: a magic, a 64-bit little-endian
 * node count, one length-prefixed protobuf record per node, a metadata record with signals and
 * named inputs, and the offset of that record. Reading pulls records through a byte reader with a
 * small push-back store, tries a fast in-place decoder on each node and falls back to a strict
 * one. Reading ends after the metadata record and does not use the trailing offset. Writing builds
 * the same layout in one buffer and leaves out zero fields, which the decoders read back as zero.
 */
#include "rln/src/circuit/graph_file.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "libp2p/protobuf/minprotobuf.h"
#include "libp2p/varint.h"

namespace ravo::rln {

namespace {

using Kind = GraphReadError::Kind;

GraphReadError unexpectedEof(const char* text = "Unexpected EOF") {
  return {Kind::UnexpectedEof, text};
}
GraphReadError decodeError(std::string text) {
  return {Kind::Decode, std::move(text)};
}
GraphReadError protoError(ProtoError e) {
  return decodeError("protobuf decode error: " + enumName(e));
}

// A field that a message knows: its number and wire type.
struct Known {
  uint64_t field;
  ProtoFieldKind wire;
};

// Walks the fields of one message strictly. `take` reads the value of a known
// field (the header's wire type checked); unknown fields are skipped.
template <size_t N, class Take>
Result<void, GraphReadError> decodeMessage(ProtoBuffer& pb, const std::array<Known, N>& known, Take& take) {
  while (static_cast<size_t>(pb.offset) < pb.buffer.size()) {
    ProtoHeader h{};
    if (auto r = getHeader(pb, h); r.isErr()) return err(protoError(r.error()));
    // Protobuf has no field number 0, and NodeFields relies on this refusal to use 0 for "no
    // member seen".
    if (h.index == 0) return err(decodeError("protobuf decode error: invalid tag value: 0"));
    auto k = std::find_if(known.begin(), known.end(), [&](const Known& f) { return f.field == h.index; });
    if (k == known.end()) {
      // Unknown fields are stepped over by wire type, so a file with additional fields still
      // loads.
      if (auto r = skipValue(pb, h); r.isErr()) return err(protoError(r.error()));
      continue;
    }
    // Packed repeated varints also come one by one.
    const bool singleOfPacked = k->wire == ProtoFieldKind::Length && h.wire == ProtoFieldKind::Varint &&
                                take.acceptsSingle(h.index);
    if (h.wire != k->wire && !singleOfPacked)
      return err(decodeError("protobuf decode error: invalid wire type " + enumName(h.wire) + " for field " +
                             std::to_string(h.index)));
    if (auto r = take(pb, h); r.isErr()) return r;
  }
  return ok();
}

Result<uint64_t, GraphReadError> varintValue(ProtoBuffer& pb, const ProtoHeader& h) {
  uint64_t v = 0;
  if (auto r = getValue(pb, h, v); r.isErr()) return err(protoError(r.error()));
  return ok(v);
}
// A reader that owns the bytes, without another copy of them.
ProtoBuffer readerOf(Bytes bytes) {
  ProtoBuffer pb;
  pb.buffer = std::move(bytes);
  return pb;
}

// The nested bytes get a reader of their own, so walking them does not move the outer reader any
// further.
Result<ProtoBuffer, GraphReadError> nestedValue(ProtoBuffer& pb, const ProtoHeader& h) {
  Bytes b;
  if (auto r = getValue(pb, h, b); r.isErr()) return err(protoError(r.error()));
  return ok(readerOf(std::move(b)));
}

// The scalar fields of a message, all varints, as a list of values.
struct VarintFields {
  // Starts at zero because proto3 omits default values: a field absent from the message reads as
  // 0.
  std::array<uint64_t, 4> values{};
  bool acceptsSingle(uint64_t) const { return false; }
  Result<void, GraphReadError> operator()(ProtoBuffer& pb, const ProtoHeader& h) {
    auto v = varintValue(pb, h);
    if (v.isErr()) return err(v.error());
    // decodeMessage passes on only known fields, here numbered 1 to at most 4, so the index is in
    // range. A repeated field overwrites the earlier value.
    values[h.index - 1] = v.value();
    return ok();
  }
};

template <size_t N>
Result<std::array<uint64_t, 4>, GraphReadError> decodeVarints(ProtoBuffer& pb) {
  std::array<Known, N> known{};
  // Field numbers run from 1 to N without gaps; N may not exceed the four slots of VarintFields.
  for (size_t i = 0; i < N; ++i) known[i] = {i + 1, ProtoFieldKind::Varint};
  VarintFields f;
  if (auto r = decodeMessage(pb, known, f); r.isErr()) return err(r.error());
  return ok(f.values);
}

// `value_le` of any length, reduced modulo r: 32-byte limbs from the top one,
// which may be short.
Fr reducedLittleEndian(std::span<const uint8_t> bytes) {
  // This is 2^256 modulo r, the weight of one limb. It is computed once and kept for later calls.
  static const Fr kLimb = Fr::fromU64(2).pow(u256(256));
  Fr acc = Fr::zero();
  size_t end = bytes.size();
  while (end > 0) {
    // Rounds down to a limb boundary. With 40 bytes the first round takes bytes 32 to 39 and the
    // second bytes 0 to 31, giving top · 2^256 + low. Empty input skips the loop and yields zero.
    const size_t begin = (end - 1) / 32 * 32;
    acc = acc * kLimb + Fr::fromReduced(UInt256::fromBytesLE(bytes.subspan(begin, end - begin)));
    end = begin;
  }
  return acc;
}

struct BigUIntField {
  Bytes value;
  bool acceptsSingle(uint64_t) const { return false; }
  Result<void, GraphReadError> operator()(ProtoBuffer& pb, const ProtoHeader& h) {
    if (auto r = getValue(pb, h, value); r.isErr()) return err(protoError(r.error()));
    return ok();
  }
};

struct ConstantField {
  // Being optional, it tells a missing value, which decodeNode refuses, from a present one that is
  // empty and decodes to zero.
  std::optional<Fr> value;
  bool acceptsSingle(uint64_t) const { return false; }
  Result<void, GraphReadError> operator()(ProtoBuffer& pb, const ProtoHeader& h) {
    auto nested = nestedValue(pb, h);
    if (nested.isErr()) return err(nested.error());
    BigUIntField big;
    if (auto r = decodeMessage(nested.value(), std::array{Known{1, ProtoFieldKind::Length}}, big); r.isErr())
      return r;
    value = reducedLittleEndian(big.value);
    return ok();
  }
};

// The last member of the one-of group wins.
struct NodeFields {
  uint64_t member = 0;
  Bytes body;
  bool acceptsSingle(uint64_t) const { return false; }
  Result<void, GraphReadError> operator()(ProtoBuffer& pb, const ProtoHeader& h) {
    if (auto r = getValue(pb, h, body); r.isErr()) return err(protoError(r.error()));
    member = h.index;
    return ok();
  }
};

GraphReadError invalidNode(const std::string& what) {
  return decodeError("invalid graph node: " + what);
}

// The strict decoder works in two steps: it finds which member the record holds, then decodes that
// member's body by its own layout. It settles all records the fast path declines, so the errors
// for bad nodes come from here.
Result<Node, GraphReadError> decodeNode(Bytes record) {
  ProtoBuffer pb = readerOf(std::move(record));
  NodeFields fields;
  std::array<Known, 5> known{};
  for (uint64_t i = 0; i < 5; ++i) known[i] = {i + 1, ProtoFieldKind::Length};
  if (auto r = decodeMessage(pb, known, fields); r.isErr()) return err(r.error());
  ProtoBuffer body = readerOf(std::move(fields.body));
  auto codeOf = [](uint64_t raw, uint64_t count) -> Result<uint8_t, GraphReadError> {
    // int32 on the wire: a negative code is its 64-bit two's complement.
    const auto code = static_cast<int32_t>(static_cast<uint32_t>(raw));
    // Only the low 32 bits count, read as signed: a raw value of 2^64 − 1 becomes −1 and is
    // refused. The upper bound keeps the later cast to the operation enumerations within their
    // named values.
    if (code < 0 || static_cast<uint64_t>(code) >= count)
      return err(invalidNode("unknown operation code " + std::to_string(code)));
    return ok(static_cast<uint8_t>(code));
  };
  // Indices are 32-bit on the wire, so higher bits are dropped. Whether an index names an earlier
  // node is not checked here; evaluate and assert_valid do that.
  auto index = [](uint64_t raw) { return static_cast<size_t>(static_cast<uint32_t>(raw)); };
  switch (fields.member) {
    case 0: return err(invalidNode("no member set"));
    case 1: {
      auto v = decodeVarints<1>(body);
      if (v.isErr()) return err(v.error());
      return ok(Node::input(index(v.value()[0])));
    }
    case 2: {
      ConstantField c;
      if (auto r = decodeMessage(body, std::array{Known{1, ProtoFieldKind::Length}}, c); r.isErr())
        return err(r.error());
      if (!c.value) return err(invalidNode("constant without value"));
      return ok(Node::montConstant(*c.value));
    }
    default: break;
  }
  // UnoOp, DuoOp and TresOp: the code, then one, two or three operands.
  const size_t operands = fields.member - 2;
  // Only a placeholder: members 3, 4 and 5 give 1, 2 or 3 operands, so exactly one of the next
  // three lines replaces it.
  Result<std::array<uint64_t, 4>, GraphReadError> v = err(GraphReadError{});
  if (operands == 1) v = decodeVarints<2>(body);
  if (operands == 2) v = decodeVarints<3>(body);
  if (operands == 3) v = decodeVarints<4>(body);
  if (v.isErr()) return err(v.error());
  const auto& f = v.value();
  // Number of valid codes by operand count: 2 for one operand, 20 for two, 1 for three. It must
  // grow with the enumerations in graph.h, and so must the copy in decodeCommonNode.
  static constexpr uint64_t kCodes[] = {0, 2, 20, 1};
  auto code = codeOf(f[0], kCodes[operands]);
  if (code.isErr()) return err(code.error());
  Node n;
  n.kind = operands == 1 ? Node::Kind::UnoOp : operands == 2 ? Node::Kind::Op : Node::Kind::TresOp;
  n.code = code.value();
  // Slot 0 holds the operation code, so operand k is found in slot k + 1.
  for (size_t k = 0; k < operands; ++k) n.args[k] = index(f[k + 1]);
  return ok(n);
}

// A minimal varint of at most five bytes, which every index and operation
// code of a real graph is; longer or padded forms are left to the strict path.
bool shortVarint(ByteView& in, uint64_t& v) {
  v = 0;
  for (size_t i = 0; i < in.size() && i < 5; ++i) {
    // Each byte adds seven bits, lowest first: 0xAC 0x02 gives 44 + (2 << 7) = 300.
    v |= uint64_t{in[i] & 0x7fu} << (7 * i);
    if ((in[i] & 0x80) == 0) {
      // A final zero byte after the first adds nothing, so the form is padded, as in 0x80 0x00 for
      // 0. A lone 0x00 is the minimal zero and passes.
      if (i > 0 && in[i] == 0) return false;
      in = in.subspan(i + 1);
      return true;
    }
  }
  return false;
}

// The shape the writer gives every node but constants, read in place: one
// member (input, or an operation of one to three operands) whose body holds
// its varint fields in increasing order, each at most once. Anything else
// (constants, repeated or unknown fields, other wire types, long varints, an
// unknown code) is left to `decodeNode`, which gives the same node or the error.
std::optional<Node> decodeCommonNode(ByteView record) {
  // The low three bits of a tag are the wire type, and 2 means length-delimited, the form of every
  // node member.
  if (record.empty() || (record[0] & 7) != 2) return std::nullopt;
  const uint64_t member = record[0] >> 3;
  // Member 2, the constant, needs the modular reduction and goes to the strict path. A tag with
  // its high bit set gives 16 or more here and is declined as well.
  if (member != 1 && (member < 3 || member > 5)) return std::nullopt;
  ByteView body = record.subspan(1);
  uint64_t length = 0;
  // The body must fill the rest of the record exactly, which rules out a second member or trailing
  // fields.
  if (!shortVarint(body, length) || length != body.size()) return std::nullopt;
  // An input has one field; an operation has its code plus its operands, so member 4 has three.
  const size_t fields = member == 1 ? 1 : member - 1;
  std::array<uint64_t, 4> f{};
  uint64_t last = 0;
  // Example: after the header 0x22 0x04, the body 08 02 18 05 sets field 1 to 2 and field 3 to 5.
  // Field 2 is absent and stays 0, so the node is an Add on nodes 0 and 5.
  while (!body.empty()) {
    const uint64_t tag = body[0];
    // Requiring strictly rising field numbers from last = 0 rejects repeats, reordering and field
    // 0 in one test, and the upper bound keeps the write to f in range.
    if ((tag & 0x80) || (tag & 7) != 0 || (tag >> 3) <= last || (tag >> 3) > fields) return std::nullopt;
    last = tag >> 3;
    body = body.subspan(1);
    if (!shortVarint(body, f[last - 1])) return std::nullopt;
  }
  auto index = [](uint64_t raw) { return static_cast<size_t>(static_cast<uint32_t>(raw)); };
  if (member == 1) return Node::input(index(f[0]));
  static constexpr uint64_t kCodes[] = {0, 2, 20, 1};
  const size_t operands = member - 2;
  // An unknown code is not an error here; decodeNode sees the record again and words the failure.
  if (f[0] >= kCodes[operands]) return std::nullopt;
  Node n;
  n.kind = operands == 1 ? Node::Kind::UnoOp : operands == 2 ? Node::Kind::Op : Node::Kind::TresOp;
  n.code = static_cast<uint8_t>(f[0]);
  for (size_t k = 0; k < operands; ++k) n.args[k] = index(f[k + 1]);
  return n;
}

struct SignalsAndInputs {
  std::vector<size_t> signals;
  std::map<std::string, SignalDescription> inputs;
  // Only the signal list may arrive as single varints. For the inputs map, a varint is a wire type
  // error.
  bool acceptsSingle(uint64_t field) const { return field == 1; }
  Result<void, GraphReadError> operator()(ProtoBuffer& pb, const ProtoHeader& h) {
    if (h.index == 1 && h.wire == ProtoFieldKind::Varint) {
      auto v = varintValue(pb, h);
      if (v.isErr()) return err(v.error());
      // Appends, so packed and single occurrences of field 1 can mix and the signals keep the
      // order of the file.
      signals.push_back(static_cast<uint32_t>(v.value()));
      return ok();
    }
    auto nested = nestedValue(pb, h);
    if (nested.isErr()) return err(nested.error());
    ProtoBuffer& body = nested.value();
    if (h.index == 1) {
      // Packed: each varint is at least one byte, so the list grows with the bytes.
      while (static_cast<size_t>(body.offset) < body.buffer.size()) {
        uint64_t v = 0;
        int len = 0;
        if (getUVarint(VarintKind::PB, body.rest(), len, v).isErr())
          return err(protoError(ProtoError::VarintDecode));
        body.offset += len;
        signals.push_back(static_cast<uint32_t>(v));
      }
      return ok();
    }
    return entry(body);
  }

  // A map entry: the key as field 1, the description as field 2.
  struct Entry {
    std::string key;
    SignalDescription value;
    bool acceptsSingle(uint64_t) const { return false; }
    Result<void, GraphReadError> operator()(ProtoBuffer& pb, const ProtoHeader& h) {
      if (h.index == 1) {
        if (auto r = getValue(pb, h, key); r.isErr()) return err(protoError(r.error()));
        return ok();
      }
      auto nested = nestedValue(pb, h);
      if (nested.isErr()) return err(nested.error());
      auto v = decodeVarints<2>(nested.value());
      if (v.isErr()) return err(v.error());
      value = {static_cast<uint32_t>(v.value()[0]), static_cast<uint32_t>(v.value()[1])};
      return ok();
    }
  };
  // One map entry per call. A repeated name replaces the earlier description, and an entry without
  // a key is stored under the empty string.
  Result<void, GraphReadError> entry(ProtoBuffer& body) {
    Entry e;
    if (auto r = decodeMessage(body, std::array{Known{1, ProtoFieldKind::Length}, Known{2, ProtoFieldKind::Length}},
                               e);
        r.isErr())
      return r;
    inputs[e.key] = e.value;
    return ok();
  }
};

// Exactly `length` bytes into `out`, or "Unexpected EOF" before anything is
// allocated.
Result<void, GraphReadError> takeExactlyInto(GraphByteReader& reader, uint64_t length, const char* eofText,
                                             Bytes& out) {
  // The check covers pushed-back bytes as well as the source, and it makes sure the take below
  // fills the whole buffer, so its count need not be tested.
  if (length > reader.remaining()) return err(unexpectedEof(eofText));
  out.resize(static_cast<size_t>(length));
  reader.take(out.data(), out.size());
  return ok();
}

Result<Bytes, GraphReadError> takeExactly(GraphByteReader& reader, uint64_t length, const char* eofText) {
  Bytes out;
  if (auto r = takeExactlyInto(reader, length, eofText, out); r.isErr()) return err(r.error());
  return ok(std::move(out));
}

// The next length-prefixed record into `out`, whose capacity is reused.
Result<void, GraphReadError> readRecordInto(GraphByteReader& reader, Bytes& out) {
  auto length = read_message_length(reader);
  if (length.isErr()) return err(length.error());
  return takeExactlyInto(reader, length.value(), "Unexpected EOF", out);
}


void putVarint(Bytes& out, uint64_t v) {
  uint8_t buf[10];
  int len = 0;
  (void)putUVarint(VarintKind::PB, buf, len, v);  // 10 bytes hold any value
  out.insert(out.end(), buf, buf + len);
}

void appendRecord(Bytes& out, const ProtoBuffer& message) {
  putVarint(out, message.buffer.size());
  out.insert(out.end(), message.buffer.begin(), message.buffer.end());
}

// Proto3 leaves defaults out.
void writeNonZero(ProtoBuffer& pb, uint64_t field, uint64_t v) {
  if (v != 0) write(pb, field, v);
}

Result<ProtoBuffer, std::string> storedNode(const Node& n) {
  ProtoBuffer body = initProtoBuffer();
  uint64_t member = 0;
  switch (n.kind) {
    case Node::Kind::Input:
      member = 1;
      writeNonZero(body, 1, n.args[0]);
      break;
    // Plain constants have no stored form. They must be turned into field constants first,
    // otherwise the whole write fails.
    case Node::Kind::Constant:
      return err(std::string("We are not supposed to write Constant to the witnesscalc graph. All Constant "
                             "should be converted to MontConstant."));
    case Node::Kind::MontConstant: {
      member = 2;
      auto le = n.field.value().toBytesLE();
      // Trailing zero bytes of the little-endian value are dropped: 300 is stored as 2C 01. At
      // least one byte stays, so zero is stored as a single 00.
      size_t len = 32;
      while (len > 1 && le[len - 1] == 0) --len;
      ProtoBuffer big = initProtoBuffer();
      write(big, 1, ByteView(le.data(), len));
      write(body, 1, big);
      break;
    }
    case Node::Kind::UnoOp:
    case Node::Kind::Op:
    case Node::Kind::TresOp: {
      member = n.kind == Node::Kind::UnoOp ? 3 : n.kind == Node::Kind::Op ? 4 : 5;
      // Code 0, which is Mul or Neg, is left out of the record and comes back as 0 from the
      // decoders' zeroed slots.
      writeNonZero(body, 1, n.code);
      auto ops = n.operands();
      // Operands start at field 2 because field 1 is the code.
      for (size_t k = 0; k < ops.size(); ++k) writeNonZero(body, k + 2, ops[k]);
      break;
    }
  }
  ProtoBuffer node = initProtoBuffer();
  write(node, member, body);
  return ok(std::move(node));
}

void putU64(Bytes& out, uint64_t v) {
  // Lowest byte first, matching the loop in read_witness_graph that rebuilds the node count.
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

}  // namespace

size_t GraphByteReader::take(uint8_t* out, size_t max) {
  // Returns early because an empty vector's data pointer may be null, which memcpy must not be
  // given even for zero bytes.
  if (max == 0) return 0;
  // Pushed-back bytes come before the source, since they were read earlier and stand ahead of it
  // in the stream.
  size_t n = std::min(max, pushed_);
  std::memcpy(out, store_.data(), n);
  // The regions can overlap, so this needs memmove. Whatever was not taken moves to the front of
  // the store.
  std::memmove(store_.data(), store_.data() + n, pushed_ - n);
  pushed_ -= n;
  // Near the end the result may be shorter than max; callers must look at the count or check
  // remaining() beforehand.
  const size_t fromSource = std::min(max - n, source_.size() - pos_);
  if (fromSource > 0) std::memcpy(out + n, source_.data() + pos_, fromSource);
  pos_ += fromSource;
  return n + fromSource;
}

void GraphByteReader::pushBack(std::span<const uint8_t> bytes) {
  RAVO_ASSERT(pushed_ + bytes.size() <= store_.size(), "push-back store overflow");
  // Older bytes shift back to make room in front: with c in the store, pushing back a b leaves a b
  // c, the original reading order.
  std::memmove(store_.data() + bytes.size(), store_.data(), pushed_);
  std::memcpy(store_.data(), bytes.data(), bytes.size());
  pushed_ += bytes.size();
}

Result<uint64_t, GraphReadError> read_message_length(GraphByteReader& reader) {
  // Ten bytes are the longest encoding of a 64-bit varint. Near the end of the data fewer may come
  // back, and the decoder sees only those.
  std::array<uint8_t, 10> look{};
  const size_t taken = reader.take(look.data(), look.size());
  if (taken == 0) return err(unexpectedEof());
  uint64_t v = 0;
  int len = 0;
  if (getUVarint(VarintKind::PB, ByteView(look.data(), taken), len, v).isErr())
    return err(decodeError("invalid varint"));
  // Returns what the varint did not use: a one-byte length out of ten taken gives nine back. The
  // ten-byte take has already emptied a store of up to nine bytes, so the surplus does not pile up
  // from record to record.
  reader.pushBack(std::span(look.data() + len, taken - static_cast<size_t>(len)));
  return ok(v);
}

Result<WitnessGraph, GraphReadError> read_witness_graph(std::span<const uint8_t> bytes) {
  GraphByteReader reader(bytes);
  auto magic = takeExactly(reader, kWitnessGraphMagic.size(), "failed to fill whole buffer");
  if (magic.isErr()) return err(magic.error());
  if (!std::equal(magic.value().begin(), magic.value().end(), kWitnessGraphMagic.begin()))
    return err(GraphReadError{Kind::InvalidData, "Invalid magic"});
  auto count = takeExactly(reader, 8, "failed to fill whole buffer");
  if (count.isErr()) return err(count.error());
  uint64_t n = 0;
  // Goes from the last byte to the first, since the count is stored little-endian.
  for (int i = 7; i >= 0; --i) n = (n << 8) | count.value()[i];

  WitnessGraph g;
  // The shortest node record takes three bytes (its length, a member's tag and
  // its empty body), so a claimed count reserves no more than the bytes left
  // could fill.
  g.nodes.reserve(static_cast<size_t>(std::min<uint64_t>(n, reader.remaining() / 3)));
  Bytes record;
  for (uint64_t i = 0; i < n; ++i) {
    if (auto r = readRecordInto(reader, record); r.isErr()) return err(r.error());
    // Tries the fast decoder first. An empty result only means that the shape is not one it
    // handles, so the record is not yet considered bad.
    if (auto common = decodeCommonNode(record)) {
      g.nodes.push_back(*common);
      continue;
    }
    // decodeNode takes its argument by value, so this passes a copy and record keeps its buffer
    // for the next round.
    auto node = decodeNode(record);
    if (node.isErr()) return err(node.error());
    g.nodes.push_back(node.value());
  }
  if (auto r = readRecordInto(reader, record); r.isErr()) return err(r.error());
  // The metadata is the last record, so the buffer can be moved out instead of copied.
  ProtoBuffer meta = readerOf(std::move(record));
  SignalsAndInputs fields;
  if (auto r = decodeMessage(meta, std::array{Known{1, ProtoFieldKind::Length}, Known{2, ProtoFieldKind::Length}},
                             fields);
      r.isErr())
    return err(r.error());
  g.witness_signals = std::move(fields.signals);
  g.inputs = std::move(fields.inputs);
  return ok(std::move(g));
}

// Returns nothing but an error if any node cannot be stored; the partly built buffer is dropped.
Result<std::vector<uint8_t>, std::string> write_witness_graph(const WitnessGraph& graph) {
  Bytes out(kWitnessGraphMagic.begin(), kWitnessGraphMagic.end());
  putU64(out, graph.nodes.size());
  for (const Node& n : graph.nodes) {
    auto stored = storedNode(n);
    if (stored.isErr()) return err(stored.error());
    appendRecord(out, stored.value());
  }
  ProtoBuffer meta = initProtoBuffer();
  if (!graph.witness_signals.empty()) {
    std::vector<uint32_t> signals(graph.witness_signals.begin(), graph.witness_signals.end());
    writePacked(meta, 1, signals);
  }
  for (const auto& [name, at] : graph.inputs) {
    ProtoBuffer desc = initProtoBuffer(), entry = initProtoBuffer();
    writeNonZero(desc, 1, at.offset);
    writeNonZero(desc, 2, at.len);
    write(entry, 1, std::string_view(name));
    write(entry, 2, desc);
    write(meta, 2, entry);
  }
  // Taken before the record is appended, so the offset points at the length prefix of the
  // metadata, counted from the start of the magic.
  const uint64_t metaOffset = out.size();
  appendRecord(out, meta);
  putU64(out, metaOffset);
  return ok(std::move(out));
}

}  // namespace ravo::rln
