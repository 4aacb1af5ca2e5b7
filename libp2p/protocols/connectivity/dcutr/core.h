// The vocabulary of DCUtR, the upgrade of a relayed connection to a direct one
// by a synchronised dial from both ends: the one message record `DcutrMsg`
// (a `Connect` carrying the sender's candidate addresses, or the `Sync` that
// tells the receiver to dial now), its protobuf codec, the framed `send`, and
// the filter that picks the addresses of a list worth dialling.
//
// Each message travels as one varint-length-prefixed frame on the
// "/libp2p/dcutr" stream; both ends read it with `DcutrMaxMessageSize`, and a
// sender trims its address list so that the other end never refuses its frame.
//
// Plain values and pure functions, except `send`, which runs on the loop of
// the stream it writes to.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dravent/futures.h"
#include "dravent/loopclock.h"
#include "foundation/bytes.h"
#include "foundation/enums.h"
#include "foundation/fields.h"
#include "libp2p/errors.h"
#include "libp2p/utils/future.h"
#include "libp2p/multiaddress.h"
#include "libp2p/protobuf/minprotobuf.h"
#include "libp2p/stream/connection.h"

namespace ravo::dcutr {

inline constexpr std::string_view DcutrCodec = "/libp2p/dcutr";
// The longest payload either end reads, and the most a sender writes.
inline constexpr int64_t DcutrMaxMessageSize = 1024;

enum class MsgType : uint16_t { Connect = 100, Sync = 300 };
RAVO_ENUM_NAMES(MsgType, Connect, Sync)

struct DcutrMsg {
  MsgType msgType = MsgType::Connect;
  std::vector<MultiAddress> addrs;  // in the sender's order; empty in a `Sync`
  friend bool operator==(const DcutrMsg&, const DcutrMsg&) = default;
};
RAVO_FIELDS(DcutrMsg, msgType, addrs)

// The form of a message in log records, with its addresses as text.
namespace logform {
struct DcutrMsg {
  MsgType msgType = MsgType::Connect;
  std::vector<std::string> addrs;
};
RAVO_FIELDS(DcutrMsg, msgType, addrs)
}  // namespace logform
logform::DcutrMsg logForm(const DcutrMsg& msg);

// Every failure of an exchange reported to its caller; a wrapped failure is the parent.
RAVO_ERROR_CLASS(DcutrError, LPError);

// The payload of one frame, without a length prefix.
ProtoBuffer encode(const DcutrMsg& msg);
// The payload of one frame. An address entry that does not parse is skipped;
// a list none of whose entries parse, a broken payload, or a type other than
// `Connect` and `Sync` (also a missing one) is `DcutrError` "Received
// malformed message".
DcutrMsg decode(ByteView payload);

// Reads one frame of at most `DcutrMaxMessageSize` bytes and decodes it,
// within `limit` on `clock`, so that a peer that goes silent holds the
// exchange no longer than its dials may take. Fails with the stream's error,
// `DcutrError` "Received malformed message", or `DcutrError` "Timeout
// exceeded while reading a Dcutr message" (the read then cancelled and ended).
Future<DcutrMsg, Raises<CancelledError, LPStreamError, DcutrError>> receive(Rc<Connection> conn,
                                                                           LoopClock clock,
                                                                           Duration limit);

// Writes one frame. A list whose message would exceed `DcutrMaxMessageSize`
// loses its trailing addresses until it fits. Fails only with the stream's
// error; leaves the stream open.
Future<void, LPStreamErrors> send(Rc<Connection> conn, MsgType msgType,
                                  std::vector<MultiAddress> addrs);

// The addresses worth a hole punch, in input order and reduced to host and
// port: IP or DNS hosts with a tcp port and nothing after but a /p2p id.
// Hosts that no peer can be reached at (unspecified, multicast, broadcast) and
// port 0 are dropped; loopback and private hosts stay, since peers behind one
// NAT reach each other at them. Duplicates are kept.
std::vector<MultiAddress> getHolePunchableAddrs(std::span<const MultiAddress> addrs);

}  // namespace ravo::dcutr
