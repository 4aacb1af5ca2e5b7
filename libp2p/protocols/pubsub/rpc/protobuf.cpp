/*
 * Turns pub/sub records into protobuf bytes and back. Encoding takes two passes over a record:
 * `innerSize` computes the exact length, then `put` writes through an unchecked pointer, so the
 * two functions of a record must keep the same fields under the same conditions. Decoding first
 * frames a whole record into views of the input, then charges a budget, and then copies. Nested
 * records go through `decodeAll`, which hands the same `Budget` down by reference, so one limit
 * covers the whole tree. The public decoders without a limit run the same code with a budget of
 * the largest `int64_t`.
 */
#include "libp2p/protocols/pubsub/rpc/protobuf.h"

#include <cstring>
#include <initializer_list>
#include <limits>

#include "foundation/quillspire/log.h"
#include "libp2p/utility.h"
#include "libp2p/varint.h"

namespace ravo {

RAVO_LOG_TOPICS("libp2p pubsubprotobuf");

namespace {

// ---- encoding: every record is sized, then written once ----

constexpr uint64_t kLengthWire = 2;

// A varint carries seven bits per byte: 127 takes one byte, 128 and 300 take two, the largest
// 64-bit value takes ten. Zero still takes one byte, hence the start at 1.
size_t varintLen(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// The wire type fills the three low bits that the shift leaves free, so it cannot change the
// length. Fields 1 to 15 need one byte; field 60 gives 480 and needs two.
size_t keyLen(uint64_t field) {
  return varintLen(field << 3);
}

// Bytes of a length-delimited field holding `n` bytes.
size_t fieldLen(uint64_t field, size_t n) {
  // Five bytes in field 2 take 1 for the key, 1 for the length and 5 for the content, 7 in all.
  return keyLen(field) + varintLen(n) + n;
}

// Writes protobuf primitives at a moving pointer. It neither owns the memory nor knows its end:
// the caller must provide as much room as `innerSize` reports, and compares `pos()` with the end
// afterwards.
class Writer {
 public:
  explicit Writer(uint8_t* p) : p_(p) {}
  uint8_t* pos() const { return p_; }

  void varint(uint64_t v) {
    // Low groups go first, with the top bit set while more follow; the cast drops everything above
    // the low byte. 300 becomes 0xAC 0x02.
    while (v >= 0x80) {
      *p_++ = static_cast<uint8_t>(v | 0x80);
      v >>= 7;
    }
    *p_++ = static_cast<uint8_t>(v);
  }
  void header(uint64_t field, size_t n) {
    // The shift binds tighter than the `|`: field 2 gives 2 * 8 + 2 = 0x12.
    varint(field << 3 | kLengthWire);
    varint(n);
  }
  void bytes(uint64_t field, ByteView v) {
    header(field, v.size());
    // `memcpy` must not be given a null pointer, even for zero bytes, and an empty view may hold
    // one.
    if (!v.empty()) std::memcpy(p_, v.data(), v.size());
    p_ += v.size();
  }
  void text(uint64_t field, const std::string& s) { bytes(field, byteView(s)); }
  void number(uint64_t field, uint64_t v) {
    // The wire type of a varint is 0, so the shifted number is already the whole key: field 3
    // gives 0x18.
    varint(field << 3);
    varint(v);
  }

 private:
  uint8_t* p_;
};

// Every record's encoded size and writer, declared up front so the templates
// below find each of them.
size_t innerSize(const SubOpts& s);
size_t innerSize(const Message& m, bool anon);
size_t innerSize(const ControlIHave& c);
size_t innerSize(const ControlIWant& c);
size_t innerSize(const ControlGraft& c);
size_t innerSize(const PeerInfoMsg& p);
size_t innerSize(const ControlPrune& c);
size_t innerSize(const ControlMessage& c);
size_t innerSize(const RPCMsg& r, bool anon);
void put(Writer& w, const SubOpts& s);
void put(Writer& w, const Message& m, bool anon);
void put(Writer& w, const ControlIHave& c);
void put(Writer& w, const ControlIWant& c);
void put(Writer& w, const ControlGraft& c);
void put(Writer& w, const PeerInfoMsg& p);
void put(Writer& w, const ControlPrune& c);
void put(Writer& w, const ControlMessage& c);
void put(Writer& w, const RPCMsg& r, bool anon);

size_t innerSize(const SubOpts& s) {
  // The lone 1 is the flag's value, a one-byte varint. Both fields are written even when false or
  // empty, so a three-letter topic gives 1 + 1 + 5 = 7.
  return keyLen(1) + 1 + fieldLen(2, s.topic.size());
}
void put(Writer& w, const SubOpts& s) {
  w.number(1, s.subscribe ? 1 : 0);
  w.text(2, s.topic);
}

// Data and topic count even when empty; `decodeMessageIn` refuses a message without a topic field.
// The other four fields are left out when empty, and `anon` drops them altogether: author,
// sequence number, signature and key.
size_t innerSize(const Message& m, bool anon) {
  size_t n = fieldLen(2, m.data.size()) + fieldLen(4, m.topic.size());
  if (!anon) {
    if (!m.fromPeer.data.empty()) n += fieldLen(1, m.fromPeer.data.size());
    if (!m.seqno.empty()) n += fieldLen(3, m.seqno.size());
    if (!m.signature.empty()) n += fieldLen(5, m.signature.size());
    if (!m.key.empty()) n += fieldLen(6, m.key.size());
  }
  return n;
}
// Fields go out in ascending number. Signatures cover these bytes, so another order, or another
// choice of which empty fields to write, would make signatures fail between peers that encode
// differently.
void put(Writer& w, const Message& m, bool anon) {
  if (!anon && !m.fromPeer.data.empty()) w.bytes(1, m.fromPeer.data);
  w.bytes(2, m.data);
  if (!anon && !m.seqno.empty()) w.bytes(3, m.seqno);
  w.text(4, m.topic);
  if (!anon && !m.signature.empty()) w.bytes(5, m.signature);
  if (!anon && !m.key.empty()) w.bytes(6, m.key);
}

// An empty id still costs its key and length, two bytes for the field numbers used here, and so
// survives a round trip as an empty id.
size_t idsSize(uint64_t field, const std::vector<MessageId>& ids) {
  size_t n = 0;
  for (const auto& id : ids) n += fieldLen(field, id.size());
  return n;
}
void putIds(Writer& w, uint64_t field, const std::vector<MessageId>& ids) {
  for (const auto& id : ids) w.bytes(field, id);
}

size_t innerSize(const ControlIHave& c) {
  return fieldLen(1, c.topicID.size()) + idsSize(2, c.messageIDs);
}
void put(Writer& w, const ControlIHave& c) {
  w.text(1, c.topicID);
  putIds(w, 2, c.messageIDs);
}

// The one record here besides the control part and the RPC that can encode to zero bytes: it has
// no field outside the list. `skipEmpty` exists for such records.
size_t innerSize(const ControlIWant& c) {
  return idsSize(1, c.messageIDs);
}
void put(Writer& w, const ControlIWant& c) {
  putIds(w, 1, c.messageIDs);
}

size_t innerSize(const ControlGraft& c) {
  return fieldLen(1, c.topicID.size());
}
void put(Writer& w, const ControlGraft& c) {
  w.text(1, c.topicID);
}

// Both fields are written even when empty, so an entry without a signed record carries a
// zero-length field 2.
size_t innerSize(const PeerInfoMsg& p) {
  return fieldLen(1, p.peerId.data.size()) + fieldLen(2, p.signedPeerRecord.size());
}
void put(Writer& w, const PeerInfoMsg& p) {
  w.bytes(1, p.peerId.data);
  w.bytes(2, p.signedPeerRecord);
}

// The size of a nested field around a record, and the writer of one; records
// whose encoding is empty are left out where `skipEmpty` says so.
template <class R, class... A>
size_t nestedSize(uint64_t field, const R& r, bool skipEmpty, A... a) {
  size_t n = innerSize(r, a...);
  // Zero stands for "no field at all". It cannot be mistaken for a written one, since a nested
  // field takes at least two bytes, key and length, even around an empty record.
  if (skipEmpty && n == 0) return 0;
  return fieldLen(field, n);
}
template <class R, class... A>
void putNested(Writer& w, uint64_t field, const R& r, bool skipEmpty, A... a) {
  // The length precedes the content on the wire, so the record is sized again before it is
  // written; sizes are not cached between nesting levels. The skip test must match the one in
  // `nestedSize`, or the total and the bytes written drift apart.
  size_t n = innerSize(r, a...);
  if (skipEmpty && n == 0) return;
  w.header(field, n);
  put(w, r, a...);
}

// The backoff is written even when it is 0; 60 seconds take two bytes, key and value.
size_t innerSize(const ControlPrune& c) {
  size_t n = fieldLen(1, c.topicID.size()) + keyLen(3) + varintLen(c.backoff);
  for (const auto& p : c.peers) n += nestedSize(2, p, false);
  return n;
}
void put(Writer& w, const ControlPrune& c) {
  w.text(1, c.topicID);
  for (const auto& p : c.peers) putNested(w, 2, p, false);
  w.number(3, c.backoff);
}

// Want and don't-want entries without ids vanish. The other three kinds hold at least a topic
// field, so they cannot be empty. When nothing but empty entries is present the sum is 0, and the
// RPC then omits its control field.
size_t innerSize(const ControlMessage& c) {
  size_t n = 0;
  for (const auto& e : c.ihave) n += nestedSize(1, e, false);
  for (const auto& e : c.iwant) n += nestedSize(2, e, true);
  for (const auto& e : c.graft) n += nestedSize(3, e, false);
  for (const auto& e : c.prune) n += nestedSize(4, e, false);
  for (const auto& e : c.idontwant) n += nestedSize(5, e, true);
  return n;
}
void put(Writer& w, const ControlMessage& c) {
  for (const auto& e : c.ihave) putNested(w, 1, e, false);
  for (const auto& e : c.iwant) putNested(w, 2, e, true);
  for (const auto& e : c.graft) putNested(w, 3, e, false);
  for (const auto& e : c.prune) putNested(w, 4, e, false);
  for (const auto& e : c.idontwant) putNested(w, 5, e, true);
}

// Ping and pong have two-byte keys, field 60 being 0xE2 0x03, so a five-byte ping takes 2 + 1 + 5
// = 8 bytes. An RPC with nothing in it has size 0.
size_t innerSize(const RPCMsg& r, bool anon) {
  size_t n = 0;
  for (const auto& s : r.subscriptions) n += nestedSize(1, s, false);
  // Anonymizing reaches the published messages alone; subscriptions, control, ping and pong encode
  // the same either way.
  for (const auto& m : r.messages) n += nestedSize(2, m, false, anon);
  if (r.control) n += nestedSize(3, *r.control, true);
  if (!r.ping.empty()) n += fieldLen(60, r.ping.size());
  if (!r.pong.empty()) n += fieldLen(61, r.pong.size());
  return n;
}
void put(Writer& w, const RPCMsg& r, bool anon) {
  for (const auto& s : r.subscriptions) putNested(w, 1, s, false);
  for (const auto& m : r.messages) putNested(w, 2, m, false, anon);
  if (r.control) putNested(w, 3, *r.control, true);
  // A pong goes out without a ping too: an RPC answering a ping carries only
  // its pong.
  if (!r.ping.empty()) w.bytes(60, r.ping);
  if (!r.pong.empty()) w.bytes(61, r.pong);
}

template <class R, class... A>
Bytes encodeRecord(const R& r, A... a) {
  // Sized exactly once here, so the pointer held by the writer stays valid throughout.
  Bytes out(innerSize(r, a...));
  Writer w(out.data());
  put(w, r, a...);
  // A field that `innerSize` counts and `put` skips, or the reverse, shows up here. Change both
  // functions together.
  RAVO_ASSERT(w.pos() == out.data() + out.size(), "pub/sub record size mismatch");
  return out;
}

// Appends one nested record to a `ProtoBuffer`.
template <class R, class... A>
void appendNested(ProtoBuffer& pb, uint64_t field, const R& r, bool skipEmpty, A... a) {
  checkFieldNumber(field);
  // The size includes the record's own key and length, unlike the `innerSize` used by
  // `encodeRecord`. A skipped record returns before the buffer is touched.
  size_t n = nestedSize(field, r, skipEmpty, a...);
  if (n == 0) return;
  // A write buffer grows at its offset, as `ProtoBuffer`'s own writers do.
  pb.buffer.resize(pb.buffer.size() + n);
  // Taken after the resize, which may move the storage. Writing starts at the offset, so the `n`
  // added bytes are enough as long as the offset is not beyond the old end.
  Writer w(pb.buffer.data() + pb.offset);
  putNested(w, field, r, skipEmpty, a...);
  // Moving the offset past the record lets the next write append behind it.
  pb.offset += static_cast<int64_t>(n);
}

// ---- decoding: one framing pass per record, then its fields ----

struct Cursor {
  ByteView data;
  size_t pos = 0;
  // `pos` must not pass the end, or this unsigned difference wraps to a huge number. The readers
  // therefore compare with `left()` before they advance.
  size_t left() const { return data.size() - pos; }
};

ProtoResult<uint64_t> readVarint(Cursor& c) {
  // One-byte values, which include the keys of fields 1 to 15 and lengths below 128, skip the
  // general decoder.
  if (c.pos < c.data.size() && c.data[c.pos] < 0x80) return ok(uint64_t(c.data[c.pos++]));
  uint64_t v = 0;
  int n = 0;
  if (getUVarint(VarintKind::PB, c.data.subspan(c.pos), n, v).isErr())
    return err(ProtoError::VarintDecode);
  // The cursor moves only after a successful read; every failure of the general decoder is
  // reported as `VarintDecode`.
  c.pos += static_cast<size_t>(n);
  return ok(v);
}

// One field of a record: its number and wire type, and its value (the number
// of a varint, the bytes of a length-delimited value).
struct Field {
  uint64_t number = 0;
  ProtoFieldKind wire = ProtoFieldKind::Varint;
  uint64_t varint = 0;
  ByteView bytes;
};

// Calls `take(field)` for every field of the record, in order, after checking
// its framing; stops at the first malformed key or value.
template <class F>
ProtoResult<void> scanFields(ByteView data, F&& take) {
  Cursor c{data};
  while (c.left() > 0) {
    auto key = readVarint(c);
    if (key.isErr()) return err(key.error());
    // A fresh `Field` per round keeps a value from an earlier field out of one with another wire
    // type.
    Field f;
    // Key 0x12 is field 2 with wire type 2. The number is handed on whatever it is; the callbacks
    // pass over those they do not know, so unknown fields are tolerated.
    f.number = key.value() >> 3;
    switch (key.value() & 7) {
      case 0: {
        auto v = readVarint(c);
        if (v.isErr()) return err(v.error());
        f.wire = ProtoFieldKind::Varint;
        f.varint = v.value();
        break;
      }
      case 1:
      case 5: {
        // Fixed-width values are stepped over and their content is not kept, as no record here
        // uses them. They still have to fit into the rest of the input.
        size_t n = (key.value() & 7) == 1 ? 8 : 4;
        if (c.left() < n) return err(ProtoError::VarintDecode);
        f.wire = (key.value() & 7) == 1 ? ProtoFieldKind::Fixed64 : ProtoFieldKind::Fixed32;
        c.pos += n;
        break;
      }
      case 2: {
        auto n = readVarint(c);
        if (n.isErr()) return err(n.error());
        // The claimed length may be any 64-bit number. Comparing it with what is left, instead of
        // adding it to the position, avoids a sum that wraps around.
        if (c.left() < n.value()) return err(ProtoError::MessageIncomplete);
        f.wire = ProtoFieldKind::Length;
        f.bytes = c.data.subspan(c.pos, n.value());
        c.pos += n.value();
        break;
      }
      // Wire types 3 and 4, the old groups, end the scan here, as do the undefined 6 and 7.
      default:
        return err(ProtoError::BadWireType);
    }
    // Called as the scan proceeds, so fields ahead of a malformed one have already been delivered.
    // Callers must throw away what they collected when the scan fails.
    take(f);
  }
  return ok();
}

// The wire type is part of the match: a known number with another type is treated like an unknown
// field and passed over, not reported as an error.
bool isBytes(const Field& f, uint64_t number) {
  return f.number == number && f.wire == ProtoFieldKind::Length;
}
bool isVarint(const Field& f, uint64_t number) {
  return f.number == number && f.wire == ProtoFieldKind::Varint;
}

// The last occurrence of a single field.
struct Last {
  ByteView bytes;
  bool found = false;
  void take(ByteView b) {
    bytes = b;
    found = true;
  }
};

Bytes copyOf(ByteView v) {
  return Bytes(v.begin(), v.end());
}
std::string textOf(ByteView v) {
  return std::string(reinterpret_cast<const char*>(v.data()), v.size());
}

// Bytes that `init` does not take as a peer id fail the record that holds them, and through it the
// whole frame.
ProtoResult<PeerId> peerIdOf(ByteView v) {
  PeerId pid;
  if (!init(pid, v)) return err(ProtoError::IncorrectBlob);
  return ok(std::move(pid));
}

// What the records decoded from one frame may still take: each record's
// fixed size, and each copy it keeps on the heap at its bytes and the
// allocator's `DecodedPieceOverhead`. A decoder charges a record's copies
// before it makes them and a list's records before it reserves them, so a
// frame past its budget is refused before it is held.
struct Budget {
  // Signed, so overspending shows as a negative number instead of wrapping.
  int64_t left = 0;

  bool spend(int64_t n) {
    // The amount is deducted even when it is refused: 100 left and 120 asked gives -20 and false,
    // and later charges fail as well. Spending exactly what is left succeeds.
    left -= n;
    return left >= 0;
  }
  bool records(size_t count, size_t size) {
    return spend(static_cast<int64_t>(count) * static_cast<int64_t>(size));
  }
  // Copies of the given sizes.
  bool copies(std::initializer_list<size_t> sizes) {
    int64_t n = 0;
    // Empty pieces are free, since an empty copy needs no heap memory. Sizes 0, 8 and 64 cost 72
    // bytes plus twice `DecodedPieceOverhead`.
    for (size_t s : sizes)
      if (s > 0) n += static_cast<int64_t>(s) + DecodedPieceOverhead;
    return spend(n);
  }
  // A text, which a string keeps in place up to the room of an empty one.
  bool text(size_t size) { return size <= std::string().capacity() || copies({size}); }
};

// The accounting still runs, against a limit that real input does not come near.
Budget unlimited() {
  return Budget{std::numeric_limits<int64_t>::max()};
}

// Decodes every element of `views` with `decode`, in order, into `out`.
template <class T, class D>
ProtoResult<void> decodeAll(const std::vector<ByteView>& views, std::vector<T>& out,
                            Budget& budget, D decode) {
  // An element may take just two bytes on the wire, key and zero length, yet occupy a whole `T` in
  // memory. Charging the list by `sizeof(T)` before `reserve` keeps a small frame from claiming a
  // large allocation.
  if (!budget.records(views.size(), sizeof(T))) return err(ProtoError::BufferOverflow);
  out.reserve(views.size());
  for (const auto& v : views) {
    auto r = decode(v, budget);
    // The first bad element ends the work and leaves `out` partly filled; callers return the error
    // and drop the record around it.
    if (r.isErr()) return err(r.error());
    out.push_back(std::move(r.value()));
  }
  return ok();
}

// The ids of field `number` of a record, copied once the whole record is
// framed and their room charged: a framing error anywhere in the record
// discards them with the rest.
ProtoResult<std::vector<MessageId>> decodeIds(ByteView data, uint64_t number, Budget& budget) {
  // The first pass only counts and adds up sizes, so the charge and the reservation are exact. An
  // empty id adds to `count` but not to `bytes`.
  size_t count = 0;
  int64_t bytes = 0;
  auto framed = scanFields(data, [&](const Field& f) {
    if (!isBytes(f, number)) return;
    ++count;
    if (!f.bytes.empty()) bytes += static_cast<int64_t>(f.bytes.size()) + DecodedPieceOverhead;
  });
  if (framed.isErr()) return err(framed.error());
  if (!budget.records(count, sizeof(MessageId)) || !budget.spend(bytes))
    return err(ProtoError::BufferOverflow);
  std::vector<MessageId> ids;
  ids.reserve(count);
  (void)scanFields(data, [&](const Field& f) {
    // The second pass reads the same bytes that were framed successfully above, so its result can
    // be ignored and it finds exactly `count` ids.
    if (isBytes(f, number)) ids.push_back(copyOf(f.bytes));
  });
  return ok(std::move(ids));
}

}  // namespace

// ---- encoders ----

Bytes encodeRpcMsg(const RPCMsg& msg, bool anonymize) {
  RAVO_TRACE("encodeRpcMsg: encoding message", (payload, msg));
  return encodeRecord(msg, anonymize);
}

// Gives the length of what `encodeRpcMsg` would return for the same arguments, without allocating
// or writing it.
size_t encodedSize(const RPCMsg& msg, bool anonymize) {
  return innerSize(msg, anonymize);
}

Rc<LpFrame> encodeRpcFrame(const RPCMsg& msg, bool anonymize) {
  RAVO_TRACE("encodeRpcMsg: encoding message", (payload, msg));
  // The record is written straight into the frame's payload, which saves the copy that framing the
  // result of `encodeRpcMsg` would take.
  auto frame = LpFrame::withPayloadSize(innerSize(msg, anonymize));
  std::span<uint8_t> out = frame->payloadRoom();
  Writer w(out.data());
  put(w, msg, anonymize);
  // Also relies on `payloadRoom` spanning exactly the size asked for, since its end is what the
  // writer's position is compared with.
  RAVO_ASSERT(w.pos() == out.data() + out.size(), "pub/sub record size mismatch");
  return frame;
}

// The bare record without an outer key or length, which is the form that `sign` puts behind its
// prefix.
Bytes encodeMessage(const Message& msg, bool anonymize) {
  return encodeRecord(msg, anonymize);
}

void write(ProtoBuffer& pb, uint64_t field, const SubOpts& subs) {
  appendNested(pb, field, subs, false);
}
void write(ProtoBuffer& pb, uint64_t field, const Message& msg, bool anonymize) {
  appendNested(pb, field, msg, false, anonymize);
}
void write(ProtoBuffer& pb, uint64_t field, const ControlIHave& ihave) {
  appendNested(pb, field, ihave, false);
}
// A record without ids leaves the buffer unchanged, so a reader sees no entry at all. The same
// holds for a control part that encodes to nothing; the other record kinds write a field in every
// case.
void write(ProtoBuffer& pb, uint64_t field, const ControlIWant& iwant) {
  appendNested(pb, field, iwant, true);
}
void write(ProtoBuffer& pb, uint64_t field, const ControlGraft& graft) {
  appendNested(pb, field, graft, false);
}
void write(ProtoBuffer& pb, uint64_t field, const ControlPrune& prune) {
  appendNested(pb, field, prune, false);
}
void write(ProtoBuffer& pb, uint64_t field, const PeerInfoMsg& info) {
  appendNested(pb, field, info, false);
}
void write(ProtoBuffer& pb, uint64_t field, const ControlMessage& control) {
  appendNested(pb, field, control, true);
}

// ---- decoders ----

namespace {

// Works in three steps: frame the record into views, charge for the copies, then copy. Nothing is
// copied out of a message that is malformed or too large for the budget.
ProtoResult<Message> decodeMessageIn(ByteView data, Budget& budget) {
  RAVO_TRACE("decodeMessage: decoding message");
  Last from, body, seqno, topic, sig, key;
  auto framed = scanFields(data, [&](const Field& f) {
    if (f.wire != ProtoFieldKind::Length) return;
    switch (f.number) {
      case 1:
        from.take(f.bytes);
        break;
      case 2:
        body.take(f.bytes);
        break;
      case 3:
        seqno.take(f.bytes);
        break;
      case 4:
        topic.take(f.bytes);
        break;
      case 5:
        sig.take(f.bytes);
        break;
      case 6:
        key.take(f.bytes);
        break;
      default:
        break;
    }
  });
  if (framed.isErr()) return err(framed.error());
  // Fields that were not found have empty views and cost nothing. The topic is charged apart
  // because a short string needs no heap memory.
  if (!budget.copies({from.bytes.size(), body.bytes.size(), seqno.bytes.size(), sig.bytes.size(),
                      key.bytes.size()}) ||
      !budget.text(topic.bytes.size()))
    return err(ProtoError::BufferOverflow);
  Message m;
  // A missing author leaves `fromPeer` empty and is accepted, while an author field that is
  // present but not a valid id is an error.
  if (from.found) {
    auto pid = peerIdOf(from.bytes);
    if (pid.isErr()) return err(pid.error());
    m.fromPeer = std::move(pid.value());
    RAVO_TRACE("decodeMessage: read fromPeer", (fromPeer, shortLog(m.fromPeer)));
  } else {
    RAVO_TRACE("decodeMessage: fromPeer is missing");
  }
  if (body.found) {
    m.data = copyOf(body.bytes);
    RAVO_TRACE("decodeMessage: read data", (data, shortLog(ByteView(m.data))));
  } else {
    RAVO_TRACE("decodeMessage: data is missing");
  }
  if (seqno.found) {
    m.seqno = copyOf(seqno.bytes);
    RAVO_TRACE("decodeMessage: read seqno", (seqno, toHex(m.seqno)));
  } else {
    RAVO_TRACE("decodeMessage: seqno is missing");
  }
  // The topic is the one field a message must have. The test is for presence, so a topic sent with
  // zero length passes, which is why the encoder writes the field even when empty.
  if (!topic.found) {
    RAVO_TRACE("decodeMessage: topic is required");
    return err(ProtoError::RequiredFieldMissing);
  }
  m.topic = textOf(topic.bytes);
  RAVO_TRACE("decodeMessage: read topic", (topic, m.topic));
  if (sig.found) {
    m.signature = copyOf(sig.bytes);
    RAVO_TRACE("decodeMessage: read signature", (signature, shortLog(ByteView(m.signature))));
  } else {
    RAVO_TRACE("decodeMessage: signature is missing");
  }
  if (key.found) {
    m.key = copyOf(key.bytes);
    RAVO_TRACE("decodeMessage: read public key", (key, shortLog(ByteView(m.key))));
  } else {
    RAVO_TRACE("decodeMessage: public key is missing");
  }
  return ok(std::move(m));
}

ProtoResult<SubOpts> decodeSubscriptionIn(ByteView data, Budget& budget) {
  RAVO_TRACE("decodeSubscription: decoding message");
  SubOpts s;
  bool haveSubscribe = false;
  Last topic;
  auto framed = scanFields(data, [&](const Field& f) {
    if (isVarint(f, 1)) {
      // Any non-zero number means subscribe. Without the field the flag keeps its default, false,
      // so such an entry reads as an unsubscription; a missing topic is accepted too and stays
      // empty.
      s.subscribe = f.varint != 0;
      haveSubscribe = true;
    } else if (isBytes(f, 2)) {
      topic.take(f.bytes);
    }
  });
  if (framed.isErr()) return err(framed.error());
  if (!budget.text(topic.bytes.size())) return err(ProtoError::BufferOverflow);
  if (haveSubscribe)
    RAVO_TRACE("decodeSubscription: read subscribe", (subscribe, s.subscribe));
  else
    RAVO_TRACE("decodeSubscription: subscribe is missing");
  if (topic.found) {
    s.topic = textOf(topic.bytes);
    RAVO_TRACE("decodeSubscription: read topic", (topic, s.topic));
  } else {
    RAVO_TRACE("decodeSubscription: topic is missing");
  }
  return ok(std::move(s));
}

ProtoResult<ControlIHave> decodeIHaveIn(ByteView data, Budget& budget) {
  RAVO_TRACE("decodeIHave: decoding message");
  ControlIHave c;
  Last topic;
  auto framed = scanFields(data, [&](const Field& f) {
    if (isBytes(f, 1)) topic.take(f.bytes);
  });
  if (framed.isErr()) return err(framed.error());
  if (!budget.text(topic.bytes.size())) return err(ProtoError::BufferOverflow);
  // `decodeIds` goes over the same record again, so the topic and the ids may come in any order on
  // the wire.
  auto ids = decodeIds(data, 2, budget);
  if (ids.isErr()) return err(ids.error());
  c.messageIDs = std::move(ids.value());
  if (topic.found) {
    c.topicID = textOf(topic.bytes);
    RAVO_TRACE("decodeIHave: read topicID", (topic, c.topicID));
  } else {
    RAVO_TRACE("decodeIHave: topicID is missing");
  }
  if (!c.messageIDs.empty())
    RAVO_TRACE("decodeIHave: read messageIDs", (message_ids, shortLog(ControlIWant{c.messageIDs})));
  else
    RAVO_TRACE("decodeIHave: no messageIDs");
  return ok(std::move(c));
}

// Also decodes IDONTWANT entries, which have the same layout.
ProtoResult<ControlIWant> decodeIWantIn(ByteView data, Budget& budget) {
  RAVO_TRACE("decodeIWant: decoding message");
  auto ids = decodeIds(data, 1, budget);
  if (ids.isErr()) return err(ids.error());
  ControlIWant c{std::move(ids.value())};
  if (!c.messageIDs.empty())
    RAVO_TRACE("decodeIWant: read messageIDs", (message_ids, shortLog(c)));
  else
    RAVO_TRACE("decodeIWant: no messageIDs");
  return ok(std::move(c));
}

ProtoResult<ControlGraft> decodeGraftIn(ByteView data, Budget& budget) {
  RAVO_TRACE("decodeGraft: decoding message");
  Last topic;
  auto framed = scanFields(data, [&](const Field& f) {
    if (isBytes(f, 1)) topic.take(f.bytes);
  });
  if (framed.isErr()) return err(framed.error());
  if (!budget.text(topic.bytes.size())) return err(ProtoError::BufferOverflow);
  ControlGraft c;
  if (topic.found) {
    c.topicID = textOf(topic.bytes);
    RAVO_TRACE("decodeGraft: read topicID", (topicID, c.topicID));
  } else {
    RAVO_TRACE("decodeGraft: topicID is missing");
  }
  return ok(std::move(c));
}

ProtoResult<PeerInfoMsg> decodePeerInfoMsgIn(ByteView data, Budget& budget) {
  RAVO_TRACE("decodePeerInfoMsg: decoding message");
  Last pid, record;
  auto framed = scanFields(data, [&](const Field& f) {
    if (isBytes(f, 1)) pid.take(f.bytes);
    if (isBytes(f, 2)) record.take(f.bytes);
  });
  if (framed.isErr()) return err(framed.error());
  // Charged before the id is parsed and before either copy is made. Either field may be missing
  // and then stays empty.
  if (!budget.copies({pid.bytes.size(), record.bytes.size()})) return err(ProtoError::BufferOverflow);
  PeerInfoMsg p;
  if (pid.found) {
    auto id = peerIdOf(pid.bytes);
    if (id.isErr()) return err(id.error());
    p.peerId = std::move(id.value());
    RAVO_TRACE("decodePeerInfoMsg: read peerId", (peerId, shortLog(p.peerId)));
  } else {
    RAVO_TRACE("decodePeerInfoMsg: peerId is missing");
  }
  if (record.found) {
    p.signedPeerRecord = copyOf(record.bytes);
    RAVO_TRACE("decodePeerInfoMsg: read signedPeerRecord",
               (signedPeerRecord, shortLog(ByteView(p.signedPeerRecord))));
  } else {
    RAVO_TRACE("decodePeerInfoMsg: signedPeerRecord is missing");
  }
  return ok(std::move(p));
}

ProtoResult<ControlPrune> decodePruneIn(ByteView data, Budget& budget) {
  RAVO_TRACE("decodePrune: decoding message");
  Last topic;
  // Views of the peer entries, held back until the whole record is framed, so that their number is
  // known when `decodeAll` charges and reserves.
  std::vector<ByteView> peers;
  bool haveBackoff = false;
  ControlPrune c;
  auto framed = scanFields(data, [&](const Field& f) {
    if (isBytes(f, 1)) topic.take(f.bytes);
    if (isBytes(f, 2)) peers.push_back(f.bytes);
    if (isVarint(f, 3)) {
      // Taken as sent, with no upper bound applied; without the field it stays 0.
      c.backoff = f.varint;
      haveBackoff = true;
    }
  });
  if (framed.isErr()) return err(framed.error());
  if (!budget.text(topic.bytes.size())) return err(ProtoError::BufferOverflow);
  if (topic.found) {
    c.topicID = textOf(topic.bytes);
    RAVO_TRACE("decodePrune: read topicID", (topic, c.topicID));
  } else {
    RAVO_TRACE("decodePrune: topicID is missing");
  }
  if (auto r = decodeAll(peers, c.peers, budget, decodePeerInfoMsgIn); r.isErr())
    return err(r.error());
  if (haveBackoff) RAVO_TRACE("decodePrune: read backoff", (backoff, c.backoff));
  return ok(std::move(c));
}

ProtoResult<ControlMessage> decodeControlIn(ByteView data, Budget& budget) {
  RAVO_TRACE("decodeControl: decoding message");
  // One list of views per entry kind, indexed by field number minus one. Entries keep their order
  // within a kind, but how the kinds were interleaved on the wire is lost.
  std::vector<ByteView> parts[5];
  auto framed = scanFields(data, [&](const Field& f) {
    // The range test keeps the array index between 0 and 4; other fields are passed over.
    if (f.wire == ProtoFieldKind::Length && f.number >= 1 && f.number <= 5)
      parts[f.number - 1].push_back(f.bytes);
  });
  if (framed.isErr()) return err(framed.error());
  ControlMessage c;
  if (auto r = decodeAll(parts[0], c.ihave, budget, decodeIHaveIn); r.isErr())
    return err(r.error());
  if (auto r = decodeAll(parts[1], c.iwant, budget, decodeIWantIn); r.isErr())
    return err(r.error());
  if (auto r = decodeAll(parts[2], c.graft, budget, decodeGraftIn); r.isErr())
    return err(r.error());
  if (auto r = decodeAll(parts[3], c.prune, budget, decodePruneIn); r.isErr())
    return err(r.error());
  if (auto r = decodeAll(parts[4], c.idontwant, budget, decodeIWantIn); r.isErr())
    return err(r.error());
  RAVO_TRACE("decodeControl: message statistics", (graft_count, c.graft.size()),
             (prune_count, c.prune.size()), (ihave_count, c.ihave.size()),
             (iwant_count, c.iwant.size()));
  return ok(std::move(c));
}

ProtoResult<RPCMsg> decodeRpcMsgIn(ByteView data, Budget& budget) {
  RAVO_TRACE("decodeRpcMsg: decoding message", (payload, shortLog(data)));
  std::vector<ByteView> messages, subscriptions;
  Last control, ping, pong;
  auto framed = scanFields(data, [&](const Field& f) {
    if (f.wire != ProtoFieldKind::Length) return;
    switch (f.number) {
      case 1:
        subscriptions.push_back(f.bytes);
        break;
      case 2:
        messages.push_back(f.bytes);
        break;
      case 3:
        control.take(f.bytes);
        break;
      case 60:
        ping.take(f.bytes);
        break;
      case 61:
        pong.take(f.bytes);
        break;
      default:
        break;
    }
  });
  if (framed.isErr()) return err(framed.error());
  // The RPC itself, its ping and its pong are charged first, although the two copies are made
  // last. What remains is shared by messages, subscriptions and control, in that order.
  if (!budget.records(1, sizeof(RPCMsg)) || !budget.copies({ping.bytes.size(), pong.bytes.size()}))
    return err(ProtoError::BufferOverflow);
  RPCMsg rpc;
  RAVO_TRACE("decodeMessages: decoding message");
  if (messages.empty())
    RAVO_TRACE("decodeMessages: no messages found");
  else
    RAVO_TRACE("decodeMessages: read messages", (count, messages.size()));
  // One undecodable message, for instance one without a topic, fails the whole RPC; its other
  // messages are not delivered.
  if (auto r = decodeAll(messages, rpc.messages, budget, decodeMessageIn); r.isErr())
    return err(r.error());
  RAVO_TRACE("decodeSubscriptions: decoding message");
  if (!subscriptions.empty())
    RAVO_TRACE("decodeSubscriptions: read subscriptions", (count, subscriptions.size()));
  if (auto r = decodeAll(subscriptions, rpc.subscriptions, budget, decodeSubscriptionIn);
      r.isErr())
    return err(r.error());
  if (rpc.subscriptions.empty()) RAVO_TRACE("decodeSubscription: no subscriptions found");
  // If the field was sent several times, the last one counts. A control field of zero length still
  // sets `control`, to an empty part, which keeps it apart from an RPC without one.
  if (control.found) {
    if (!budget.records(1, sizeof(ControlMessage))) return err(ProtoError::BufferOverflow);
    auto c = decodeControlIn(control.bytes, budget);
    if (c.isErr()) return err(c.error());
    rpc.control = std::move(c.value());
  }
  if (ping.found) rpc.ping = copyOf(ping.bytes);
  if (pong.found) rpc.pong = copyOf(pong.bytes);
  return ok(std::move(rpc));
}

}  // namespace

ProtoResult<RPCMsg> decodeRpcMsg(ByteView data, int64_t maxDecodedBytes, int64_t* decoded) {
  Budget budget{maxDecodedBytes};
  auto rpc = decodeRpcMsgIn(data, budget);
  // Written on success alone, so after an error the caller's variable keeps its old value. With a
  // limit of 1000 and 400 left, it becomes 600.
  if (decoded != nullptr && rpc.isOk()) *decoded = maxDecodedBytes - budget.left;
  return rpc;
}

namespace {

// Gives one decode call its own budget, so nothing carries over between calls; `T` is deduced from
// the decoder passed in.
template <class T>
ProtoResult<T> unbounded(ProtoResult<T> (*decode)(ByteView, Budget&), ByteView data) {
  Budget budget = unlimited();
  return decode(data, budget);
}

}  // namespace

ProtoResult<RPCMsg> decodeRpcMsg(ByteView data) {
  return unbounded(decodeRpcMsgIn, data);
}
ProtoResult<Message> decodeMessage(ByteView data) {
  return unbounded(decodeMessageIn, data);
}
ProtoResult<SubOpts> decodeSubscription(ByteView data) {
  return unbounded(decodeSubscriptionIn, data);
}
ProtoResult<ControlMessage> decodeControl(ByteView data) {
  return unbounded(decodeControlIn, data);
}
ProtoResult<ControlIHave> decodeIHave(ByteView data) {
  return unbounded(decodeIHaveIn, data);
}
ProtoResult<ControlIWant> decodeIWant(ByteView data) {
  return unbounded(decodeIWantIn, data);
}
ProtoResult<ControlGraft> decodeGraft(ByteView data) {
  return unbounded(decodeGraftIn, data);
}
ProtoResult<ControlPrune> decodePrune(ByteView data) {
  return unbounded(decodePruneIn, data);
}
ProtoResult<PeerInfoMsg> decodePeerInfoMsg(ByteView data) {
  return unbounded(decodePeerInfoMsgIn, data);
}

}  // namespace ravo
namespace ravo {
// Performs the full decoding and discards the record, so it costs as much time and, for a while,
// as much memory as `decodeRpcMsg`. The result is the amount charged to the budget, not the length
// on the wire; a frame beyond the limit gives an error instead of a number.
ProtoResult<int64_t> measureRpcMsg(ByteView data, int64_t maxDecodedBytes) {
  int64_t n = 0;
  auto r = decodeRpcMsg(data, maxDecodedBytes, &n);
  if (r.isErr()) return err(r.error());
  return ok(n);
}
}  // namespace ravo
