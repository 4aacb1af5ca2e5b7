/*
 * Turns the rendezvous records into protobuf bodies and back. Encoding starts from a `Message` and
 * writes each sub-record that is present by encoding it on its own and embedding the bytes;
 * decoding runs the same nesting the other way, each level passing a failure up as an absent
 * result. Small helpers hold the rules for optional, required, enumerated and nested fields, so an
 * encoder or decoder is little more than its list of field numbers. A full discover page has its
 * own writer, which builds the body in one buffer and sets the message's head in front of it last.
 */
#include "libp2p/protocols/rendezvous/protobuf.h"

#include <algorithm>
#include <utility>

#include "libp2p/varint.h"

namespace ravo::rendezvous {

namespace {

// An absent value writes nothing rather than a default, so a reader can tell a missing field from
// one that is zero or empty.
void writeOpt(ProtoBuffer& pb, uint64_t field, const Opt<std::string>& v) {
  if (v.isOk()) write(pb, field, std::string_view(v.value()));
}
void writeOpt(ProtoBuffer& pb, uint64_t field, const Opt<uint64_t>& v) {
  if (v.isOk()) write(pb, field, v.value());
}
void writeOpt(ProtoBuffer& pb, uint64_t field, const Opt<Bytes>& v) {
  if (v.isOk()) write(pb, field, ByteView(v.value()));
}
template <class R>
void writeNested(ProtoBuffer& pb, uint64_t field, const Opt<R>& v) {
  // The sub-record gets a buffer of its own because its length goes before its bytes. A `Discover`
  // without any field is still written, with length zero, so its presence survives.
  if (v.isOk()) write(pb, field, ByteView(encode(v.value()).buffer));
}

// `finish` refuses an empty body, which only a `Discover` can have.
ProtoBuffer finished(ProtoBuffer pb) {
  if (!pb.buffer.empty()) finish(pb);
  return pb;
}

// One field read into an optional: true when the message was well formed.
template <class T>
bool readOpt(const ProtoBuffer& pb, uint64_t field, Opt<T>& out) {
  // Reads into a local so that `out` stays as it was when the field does not occur. Absence counts
  // as success; only a read that fails returns false.
  T value{};
  auto got = getField(pb, field, value);
  if (got.isErr()) return false;
  if (got.value()) out = some(std::move(value));
  return true;
}

template <class T>
bool readRequired(const ProtoBuffer& pb, uint64_t field, T& out) {
  return getRequiredField(pb, field, out).isOk();
}

template <NamedEnum E>
bool readEnum(const ProtoBuffer& pb, uint64_t field, E& out) {
  // The number is read at full width and checked before it is narrowed: 256 cast straight to the
  // one-byte `MessageType` would become 0 and pass for `Register`.
  uint64_t raw = 0;
  return readRequired(pb, field, raw) && checkedEnumAssign(out, raw);
}

// A nested record that occurred must decode.
template <class R, class Decode>
bool readNested(const ProtoBuffer& pb, uint64_t field, Opt<R>& out, Decode decode) {
  Bytes bytes;
  auto got = getField(pb, field, bytes);
  if (got.isErr()) return false;
  // A sub-record that does not occur leaves `out` absent and is no failure.
  if (!got.value()) return true;
  auto decoded = decode(ByteView(bytes));
  if (decoded.isErr()) return false;
  out = some(std::move(decoded.value()));
  return true;
}

// Into `pb`, emptied first, so that one buffer can serve a whole page.
void encodeRegister(const Register& r, const Opt<uint64_t>& ttl, ProtoBuffer& pb) {
  // The time to live comes apart from `r` because a discover page sends the time left, not the
  // value in the stored record. `offset` goes back together with the bytes so that the two agree.
  pb.buffer.clear();
  pb.offset = 0;
  write(pb, 1, std::string_view(r.ns));
  write(pb, 2, ByteView(r.signedPeerRecord));
  writeOpt(pb, 3, ttl);
}

}  // namespace

ProtoBuffer encode(const Register& r) {
  ProtoBuffer pb = initProtoBuffer();
  // Fields 1 and 2 are written even when empty, so this body never is and needs no `finished`.
  encodeRegister(r, r.ttl, pb);
  return pb;
}

ProtoBuffer encode(const RegisterResponse& r) {
  ProtoBuffer pb = initProtoBuffer();
  write(pb, 1, static_cast<uint64_t>(r.status));
  writeOpt(pb, 2, r.text);
  writeOpt(pb, 3, r.ttl);
  return finished(std::move(pb));
}

ProtoBuffer encode(const Unregister& u) {
  ProtoBuffer pb = initProtoBuffer();
  write(pb, 1, std::string_view(u.ns));
  return finished(std::move(pb));
}

ProtoBuffer encode(const Discover& d) {
  ProtoBuffer pb = initProtoBuffer();
  writeOpt(pb, 1, d.ns);
  writeOpt(pb, 2, d.limit);
  writeOpt(pb, 3, d.cookie);
  return finished(std::move(pb));
}

ProtoBuffer encode(const DiscoverResponse& d) {
  ProtoBuffer pb = initProtoBuffer();
  for (const auto& r : d.registrations) write(pb, 1, ByteView(encode(r).buffer));
  writeOpt(pb, 2, d.cookie);
  write(pb, 3, static_cast<uint64_t>(d.status));
  writeOpt(pb, 4, d.text);
  return finished(std::move(pb));
}

ProtoBuffer encode(const Cookie& c) {
  ProtoBuffer pb = initProtoBuffer();
  write(pb, 1, c.offset);
  writeOpt(pb, 2, c.ns);
  return finished(std::move(pb));
}

ProtoBuffer encode(const Message& m) {
  ProtoBuffer pb = initProtoBuffer();
  write(pb, 1, static_cast<uint64_t>(m.msgType));
  writeNested(pb, 2, m.register_);
  writeNested(pb, 3, m.registerResponse);
  writeNested(pb, 4, m.unregister);
  writeNested(pb, 5, m.discover);
  writeNested(pb, 6, m.discoverResponse);
  return finished(std::move(pb));
}

Bytes encodeMessage(const Message& m) {
  return std::move(encode(m).buffer);
}

Bytes encodeDiscoverPage(std::span<const HeldRegistration> registrations, ByteView cookie) {
  // A page runs to hundreds of kilobytes, so it is written once, into a buffer
  // sized up front: each registration takes at most its two byte fields and
  // six varints (keys, lengths, time to live). The message's own fields go in
  // room kept ahead of the answer, once its length is known.
  constexpr size_t Head = 16;
  // The 32 cover the keys and lengths around the cookie and the status. A registration with a
  // 10-byte namespace and a 200-byte record adds 10 + 200 + 60 = 270.
  size_t bound = Head + cookie.size() + 32;
  for (const auto& r : registrations)
    bound += r.record->ns.size() + r.record->signedPeerRecord.size() + 6 * 10;
  ProtoBuffer d = initProtoBuffer();
  d.buffer.reserve(bound);
  d.buffer.resize(Head);
  d.offset = Head;
  ProtoBuffer one = initProtoBuffer();
  for (const auto& r : registrations) {
    encodeRegister(*r.record, some(r.ttl), one);
    write(d, 1, ByteView(one.buffer));
  }
  write(d, 2, cookie);
  write(d, 3, static_cast<uint64_t>(ResponseStatus::Ok));

  ProtoBuffer head = initProtoBuffer();
  write(head, 1, static_cast<uint64_t>(MessageType::DiscoverResponse));
  // The key that `writeNested` gives `discoverResponse` in a `Message`: field 6, length-delimited,
  // so (6 << 3) | 2 = 50, a single byte.
  const Leb128Buf key = Leb128<uint64_t>::toBytes((6 << 3) | 2);
  const Leb128Buf length = Leb128<uint64_t>::toBytes(d.buffer.size() - Head);
  for (size_t i = 0; i < key.len; ++i) head.buffer.push_back(key.data[i]);
  for (size_t i = 0; i < length.len; ++i) head.buffer.push_back(length.data[i]);
  // Two bytes of message type, one of key and at most ten of length make 13, within the 16 kept.
  RAVO_ASSERT(head.buffer.size() <= Head, "a discover page's head outgrew its room");
  // The head is set flush against the body and the unused front is cut off. A body of 300 bytes
  // has a two-byte length, so the head takes 5 bytes, lands at position 11, and the first 11 bytes
  // go.
  const size_t start = Head - head.buffer.size();
  std::copy(head.buffer.begin(), head.buffer.end(), d.buffer.begin() + static_cast<ptrdiff_t>(start));
  d.buffer.erase(d.buffer.begin(), d.buffer.begin() + static_cast<ptrdiff_t>(start));
  return std::move(d.buffer);
}

Opt<Register> decodeRegister(ByteView bytes) {
  const ProtoBuffer pb = initProtoBuffer(bytes);
  Register r;
  if (!readRequired(pb, 1, r.ns) || !readRequired(pb, 2, r.signedPeerRecord) ||
      !readOpt(pb, 3, r.ttl))
    return none();
  return some(std::move(r));
}

Opt<RegisterResponse> decodeRegisterResponse(ByteView bytes) {
  const ProtoBuffer pb = initProtoBuffer(bytes);
  RegisterResponse r;
  if (!readEnum(pb, 1, r.status) || !readOpt(pb, 2, r.text) || !readOpt(pb, 3, r.ttl))
    return none();
  return some(std::move(r));
}

Opt<Unregister> decodeUnregister(ByteView bytes) {
  const ProtoBuffer pb = initProtoBuffer(bytes);
  Unregister u;
  if (!readRequired(pb, 1, u.ns)) return none();
  return some(std::move(u));
}

Opt<Discover> decodeDiscover(ByteView bytes) {
  const ProtoBuffer pb = initProtoBuffer(bytes);
  Discover d;
  if (!readOpt(pb, 1, d.ns) || !readOpt(pb, 2, d.limit) || !readOpt(pb, 3, d.cookie))
    return none();
  return some(std::move(d));
}

Opt<DiscoverResponse> decodeDiscoverResponse(ByteView bytes) {
  const ProtoBuffer pb = initProtoBuffer(bytes);
  DiscoverResponse d;
  std::vector<Bytes> registrations;
  // The status has to occur, while an answer without registrations, cookie or text is valid.
  if (getRepeatedField(pb, 1, registrations).isErr() || !readOpt(pb, 2, d.cookie) ||
      !readEnum(pb, 3, d.status) || !readOpt(pb, 4, d.text))
    return none();
  d.registrations.reserve(registrations.size());
  for (const auto& bytesOfOne : registrations) {
    auto r = decodeRegister(bytesOfOne);
    if (r.isErr()) return none();
    d.registrations.push_back(std::move(r.value()));
  }
  return some(std::move(d));
}

Opt<Cookie> decodeCookie(ByteView bytes) {
  const ProtoBuffer pb = initProtoBuffer(bytes);
  Cookie c;
  if (!readRequired(pb, 1, c.offset) || !readOpt(pb, 2, c.ns)) return none();
  return some(std::move(c));
}

Opt<Message> decodeMessage(ByteView bytes) {
  const ProtoBuffer pb = initProtoBuffer(bytes);
  Message m;
  if (!readEnum(pb, 1, m.msgType) || !readNested(pb, 2, m.register_, decodeRegister) ||
      !readNested(pb, 3, m.registerResponse, decodeRegisterResponse) ||
      !readNested(pb, 4, m.unregister, decodeUnregister) ||
      !readNested(pb, 5, m.discover, decodeDiscover) ||
      !readNested(pb, 6, m.discoverResponse, decodeDiscoverResponse))
    return none();
  return some(std::move(m));
}

}  // namespace ravo::rendezvous
