// `MultiAddress`: a self-describing network address, an ordered list of
// components, each a protocol (its multicodec code) with an optional value, as
// in /ip4/127.0.0.1/tcp/4001/p2p/<peer id>. Transports, the dialer, identify,
// the peer store, node records and the REST layer carry addresses in this form.
//
// The binary form is the components back to back: the code as an LP varint,
// then the value by the protocol's kind in `CodeAddresses` (fixed-size raw
// bytes, length-prefixed bytes, or nothing). Component values are interpreted
// only by the per-protocol transcoders of that table.
//
// Fallible operations return `MaResult` with a fixed error text; only `&` and
// `&=` raise (`MaError`). Every address a constructor hands out has passed
// `validate`. A length prefix is never trusted: a value shorter than announced
// is a decoding error.
//
// Patterns (`MaPattern`) classify addresses by their protocol stack; the named
// ones are what the transports and services match against.
//
// Plain values; the tables are constants. Usable from any thread.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dravent/transports/common.h"
#include "foundation/results.h"
#include "libp2p/errors.h"
#include "libp2p/multicodec.h"
#include "libp2p/protobuf/minprotobuf.h"
#include "libp2p/vbuffer.h"

namespace ravo {

template <class T>
using MaResult = Result<T, std::string>;

RAVO_ERROR_CLASS(MaError, LPError);

// ---- the protocol table ----

enum class MaValueKind : uint8_t {
  Unlisted = 0,
  FixedSize = 1,
  LengthPrefixed = 2,
  TrailingPath = 3,
  NoValue = 4
};
RAVO_ENUM_NAMES(MaValueKind, Unlisted, FixedSize, LengthPrefixed, TrailingPath, NoValue)

// One protocol's value coders; all absent for `NoValue` protocols. A coder
// never raises: any failure is `false`. `textToBuffer` appends the whole binary
// value (with its length prefix where the kind has one) or nothing; the other
// two read one value at the buffer's position and move past it.
struct MaTranscoder {
  bool (*textToBuffer)(std::string_view text, VBuffer& vb) = nullptr;
  bool (*bufferToText)(VBuffer& vb, std::string& text) = nullptr;
  bool (*checkBuffer)(VBuffer& vb) = nullptr;
};

struct MaProtocolEntry {
  MultiCodec code{0};
  int size = 0;  // the value's byte count for `FixedSize`
  MaValueKind kind = MaValueKind::Unlisted;
  MaTranscoder coder;
};

// The entry of a protocol name (compared exactly) or code; the all-zero
// `Unlisted` entry when it has none.
const MaProtocolEntry& getProtocol(std::string_view name);
const MaProtocolEntry& getProtocol(MultiCodec code);

// An index counted from the end: `fromEnd(1)` is the last component.
struct BackwardsIndex {
  int64_t n;
};
constexpr BackwardsIndex fromEnd(int64_t n) {
  return {n};
}

class MultiAddress {
 public:
  VBuffer data;  // the binary form; position 0

  // The text form; see the grammar in the implementation.
  static MaResult<MultiAddress> init(std::string_view text);
  // A copy of the bytes, which must be a valid address.
  static MaResult<MultiAddress> init(ByteView bytes);
  // One component from a code and its raw value; a fixed-size value must have
  // exactly the protocol's size.
  static MaResult<MultiAddress> init(MultiCodec code, ByteView value = {});
  // /ip4|ip6/<address>/tcp|udp/<port>, or /unix/<path> (the path up to its
  // first NUL); an empty address for the None family. `protocol` is IPPROTO_TCP
  // or IPPROTO_UDP.
  static MaResult<MultiAddress> init(const TransportAddress& address, int protocol = IPPROTO_TCP);

  MaResult<std::string> toString() const;

  // ---- the first component ----
  MaResult<MultiCodec> protoCode() const;
  MaResult<std::string> protoName() const;
  // The value's length; the value is copied into `buffer` only when it fits.
  MaResult<int> protoArgument(std::span<uint8_t> buffer) const;
  MaResult<int> protoArgument() const { return protoArgument({}); }
  // The value without its length prefix (empty for markers).
  MaResult<Bytes> protoAddress() const;

  // ---- components ----
  MaResult<MultiAddress> getPart(int64_t index) const;
  // The first component with the code: "no such codec in multiaddress".
  MaResult<MultiAddress> getPart(MultiCodec code) const;
  MaResult<MultiAddress> operator[](int64_t index) const { return getPart(index); }
  MaResult<MultiAddress> operator[](BackwardsIndex index) const;
  // The first component with the code: "multiaddress: Codec is not present in address".
  MaResult<MultiAddress> operator[](MultiCodec code) const;
  // Components first to last, inclusive.
  MaResult<MultiAddress> getParts(int64_t first, int64_t last) const;
  MaResult<MultiAddress> getParts(int64_t first, BackwardsIndex last) const;
  MaResult<int> len() const;
  MaResult<std::vector<MultiCodec>> protocols() const;
  MaResult<bool> contains(MultiCodec code) const;

  // Appends b's bytes, then checks the whole; on failure the bytes stay.
  MaResult<void> append(const MultiAddress& b);
  // `append`, raising `MaError`.
  MultiAddress& operator&=(const MultiAddress& b);

  bool validate() const;
  size_t hash() const;

  friend bool operator==(const MultiAddress& a, const MultiAddress& b) {
    return a.data.offset == b.data.offset && a.data.buffer == b.data.buffer;
  }
};

MaResult<MultiAddress> concat(const MultiAddress& a, const MultiAddress& b);
// `concat`, raising `MaError`.
MultiAddress operator&(const MultiAddress& a, const MultiAddress& b);
MaError maErr(std::string_view text);

// The text form, or the error text when the address does not print.
std::string toString(const MultiAddress& ma);

// Whether b has a's protocol stack, allowing a host name in b where a has an IP
// address in the first component (not symmetric).
bool areAddrsConsistent(const MultiAddress& a, const MultiAddress& b);

// Protobuf fields holding addresses: the last occurrence (a parse failure is
// `IncorrectBlob`, `out` untouched), or every occurrence that parses
// (`IncorrectBlob` when none does).
ProtoResult<bool> getField(const ProtoBuffer& pb, uint64_t field, MultiAddress& out);
ProtoResult<bool> getRepeatedField(const ProtoBuffer& pb, uint64_t field,
                                   std::vector<MultiAddress>& out);

// ---- patterns ----

enum class MaPatternOp : uint8_t { Eq = 0, Or = 1, And = 2 };
RAVO_ENUM_NAMES(MaPatternOp, Eq, Or, And)

struct MaPattern {
  MaPatternOp op = MaPatternOp::Eq;
  std::vector<MaPattern> args;  // operands of Or and And
  MultiCodec value{0};          // the code an Eq compares

  static MaPattern eq(MultiCodec code) { return MaPattern{MaPatternOp::Eq, {}, code}; }
};

struct MaMatchResult {
  bool matched = false;
  std::vector<MultiCodec> rest;  // the codes after the part that matched
};

template <class... P>
MaPattern mapAnd(const P&... patterns) {
  return MaPattern{MaPatternOp::And, {patterns...}, MultiCodec(0)};
}
template <class... P>
MaPattern mapOr(const P&... patterns) {
  return MaPattern{MaPatternOp::Or, {patterns...}, MultiCodec(0)};
}

// `Or` takes its longest matching operand (the earlier on a tie); `And` matches
// its operands in turn without backtracking.
MaMatchResult matchPart(const MaPattern& pattern, std::span<const MultiCodec> codes);
// The whole protocol list matches; an unreadable address never does.
bool match(const MaPattern& pattern, const MultiAddress& address);
// The address begins with the pattern.
bool matchPartial(const MaPattern& pattern, const MultiAddress& address);

namespace mapattern_detail {
inline MaPattern code(std::string_view name) {
  return MaPattern::eq(codec(name));
}
}  // namespace mapattern_detail

inline const MaPattern IP4 = mapattern_detail::code("ip4");
inline const MaPattern IP6 = mapattern_detail::code("ip6");
inline const MaPattern IP = mapOr(IP4, IP6);
inline const MaPattern DNSADDR = mapattern_detail::code("dnsaddr");
inline const MaPattern DNS = mapOr(mapattern_detail::code("dns"), mapattern_detail::code("dns4"),
                                   mapattern_detail::code("dns6"), DNSADDR);
inline const MaPattern DNS_OR_IP = mapOr(DNS, IP);
inline const MaPattern TCP_DNS = mapAnd(DNS, mapattern_detail::code("tcp"));
inline const MaPattern TCP_IP = mapAnd(IP, mapattern_detail::code("tcp"));
inline const MaPattern TCP = mapOr(TCP_DNS, TCP_IP);
inline const MaPattern UDP_IP = mapAnd(IP, mapattern_detail::code("udp"));
inline const MaPattern QUIC_V1_IP = mapAnd(UDP_IP, mapattern_detail::code("quic-v1"));
inline const MaPattern UNIX = mapattern_detail::code("unix");
inline const MaPattern WSS =
    mapAnd(TCP, mapOr(mapattern_detail::code("wss"),
                      mapAnd(mapattern_detail::code("tls"), mapattern_detail::code("ws"))));
inline const MaPattern WebSockets = mapOr(mapAnd(TCP, mapattern_detail::code("ws")), WSS);
inline const MaPattern WebSockets_IP = mapOr(
    mapAnd(TCP_IP, mapattern_detail::code("ws")),
    mapAnd(TCP_IP, mapOr(mapattern_detail::code("wss"),
                         mapAnd(mapattern_detail::code("tls"), mapattern_detail::code("ws")))));
inline const MaPattern P2PPattern = mapattern_detail::code("p2p");
inline const MaPattern CircuitRelay = mapattern_detail::code("p2p-circuit");
inline const MaPattern Memory = mapattern_detail::code("memory");

}  // namespace ravo

template <>
struct std::hash<ravo::MultiAddress> {
  size_t operator()(const ravo::MultiAddress& ma) const noexcept { return ma.hash(); }
};
