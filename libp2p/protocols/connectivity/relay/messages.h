// The vocabulary of the circuit relay: protocol ids, the records of the hop and
// stop exchanges (v2) and of the older single-protocol exchange (v1), their
// enumerations and status codes, their protobuf codecs, and the reservation
// voucher a relay signs for the peer holding a reservation.
//
// One message is one protobuf body sent as one varint-length-prefixed frame; the
// codec sets no size limit, the reader of each stream passes its own to the
// frame read.
//
// Writing: fields in ascending number; `msgType` of the v2 messages always (also
// `Reserve`, 0), a `Limit` only when one of its values is not 0, and a
// reservation's `expire` always. Reading: the last occurrence of a field with
// the expected wire type wins, other wire types and unknown fields are skipped,
// enumerations hold only their listed numbers. A decoder never raises and
// never returns part of a message: anything malformed gives an absent result
// and the caller picks its answer (as a rule `MalformedMessage`).
//
// Plain values and pure functions; usable from any thread.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "foundation/bytes.h"
#include "foundation/enums.h"
#include "foundation/fields.h"
#include "foundation/results.h"
#include "libp2p/crypto/crypto.h"
#include "libp2p/multiaddress.h"
#include "libp2p/peerid.h"
#include "libp2p/protobuf/minprotobuf.h"
#include "libp2p/signed_envelope.h"

namespace ravo::relay {

inline constexpr std::string_view RelayV2HopCodec = "/libp2p/circuit/relay/0.2.0/hop";
inline constexpr std::string_view RelayV2StopCodec = "/libp2p/circuit/relay/0.2.0/stop";
inline constexpr std::string_view RelayV1Codec = "/libp2p/circuit/relay/0.1.0";

enum class HopMessageType : uint8_t { Reserve = 0, Connect = 1, Status = 2 };
RAVO_ENUM_NAMES(HopMessageType, Reserve, Connect, Status)

enum class StopMessageType : uint8_t { Connect = 0, Status = 1 };
RAVO_ENUM_NAMES(StopMessageType, Connect, Status)

enum class StatusV2 : uint16_t {
  Ok = 100,
  ReservationRefused = 200,
  ResourceLimitExceeded = 201,
  PermissionDenied = 202,
  ConnectionFailed = 203,
  NoReservation = 204,
  MalformedMessage = 400,
  UnexpectedMessage = 401
};
RAVO_ENUM_NAMES(StatusV2, Ok, ReservationRefused, ResourceLimitExceeded, PermissionDenied,
                ConnectionFailed, NoReservation, MalformedMessage, UnexpectedMessage)

// Starts at 1: a v1 message may carry no type at all.
enum class RelayType : uint8_t { Hop = 1, Stop = 2, Status = 3, CanHop = 4 };
RAVO_ENUM_NAMES(RelayType, Hop, Stop, Status, CanHop)

enum class StatusV1 : uint16_t {
  Success = 100,
  HopSrcAddrTooLong = 220,
  HopDstAddrTooLong = 221,
  HopSrcMultiaddrInvalid = 250,
  HopDstMultiaddrInvalid = 251,
  HopNoConnToDst = 260,
  HopCantDialDst = 261,
  HopCantOpenDstStream = 262,
  HopCantSpeakRelay = 270,
  HopCantRelayToSelf = 280,
  StopSrcAddrTooLong = 320,
  StopDstAddrTooLong = 321,
  StopSrcMultiaddrInvalid = 350,
  StopDstMultiaddrInvalid = 351,
  StopRelayRefused = 390,
  MalformedMessage = 400
};
RAVO_ENUM_NAMES(StatusV1, Success, HopSrcAddrTooLong, HopDstAddrTooLong, HopSrcMultiaddrInvalid,
                HopDstMultiaddrInvalid, HopNoConnToDst, HopCantDialDst, HopCantOpenDstStream,
                HopCantSpeakRelay, HopCantRelayToSelf, StopSrcAddrTooLong, StopDstAddrTooLong,
                StopSrcMultiaddrInvalid, StopDstMultiaddrInvalid, StopRelayRefused,
                MalformedMessage)

// A v2 peer: its id is required on the wire.
struct Peer {
  PeerId peerId;
  std::vector<MultiAddress> addrs;  // in wire order
  friend bool operator==(const Peer&, const Peer&) = default;
};
RAVO_FIELDS(Peer, peerId, addrs)

// What a relayed connection may carry; 0 means no limit of that kind.
struct Limit {
  uint32_t duration = 0;  // seconds
  uint64_t data = 0;      // bytes
  friend bool operator==(const Limit&, const Limit&) = default;
};
RAVO_FIELDS(Limit, duration, data)

struct Reservation {
  uint64_t expire = 0;              // Unix seconds, UTC
  std::vector<MultiAddress> addrs;  // the relay's addresses as it announces them
  Opt<Bytes> svoucher;              // an encoded `SignedVoucher`, passed through unchecked
  friend bool operator==(const Reservation&, const Reservation&) = default;
};
RAVO_FIELDS(Reservation, expire, addrs, svoucher)

struct HopMessage {
  HopMessageType msgType = HopMessageType::Reserve;
  Opt<Peer> peer;
  Opt<Reservation> reservation;
  Limit limit;  // {0, 0}: none given
  Opt<StatusV2> status;
  friend bool operator==(const HopMessage&, const HopMessage&) = default;
};
RAVO_FIELDS(HopMessage, msgType, peer, reservation, limit, status)

struct StopMessage {
  StopMessageType msgType = StopMessageType::Connect;
  Opt<Peer> peer;
  Limit limit;
  Opt<StatusV2> status;
  friend bool operator==(const StopMessage&, const StopMessage&) = default;
};
RAVO_FIELDS(StopMessage, msgType, peer, limit, status)

// A v1 peer: an absent id reads as an empty one and is written as an empty field.
struct RelayPeer {
  PeerId peerId;
  std::vector<MultiAddress> addrs;
  friend bool operator==(const RelayPeer&, const RelayPeer&) = default;
};
RAVO_FIELDS(RelayPeer, peerId, addrs)

// Every field of a v1 message is optional, its type included.
struct RelayMessage {
  Opt<RelayType> msgType;
  Opt<RelayPeer> srcPeer;
  Opt<RelayPeer> dstPeer;
  Opt<StatusV1> status;
  friend bool operator==(const RelayMessage&, const RelayMessage&) = default;
};
RAVO_FIELDS(RelayMessage, msgType, srcPeer, dstPeer, status)

ProtoBuffer encode(const HopMessage& msg);
ProtoBuffer encode(const StopMessage& msg);
ProtoBuffer encode(const RelayMessage& msg);

Opt<HopMessage> decodeHopMessage(ByteView bytes);
Opt<StopMessage> decodeStopMessage(ByteView bytes);
// A body without any field is a message with every field absent.
Opt<RelayMessage> decodeRelayMessage(ByteView bytes);

// The payload of a reservation's envelope. The relay puts the reservation's
// `expire` in `expiration`.
struct Voucher {
  PeerId relayPeerId;
  PeerId reservingPeerId;
  uint64_t expiration = 0;  // Unix seconds
  friend bool operator==(const Voucher&, const Voucher&) = default;

  static constexpr std::string_view payloadDomain() { return "libp2p-relay-rsvp"; }
  // The raw two bytes, not a varint of a codec number.
  static ByteView payloadType();
};
RAVO_FIELDS(Voucher, relayPeerId, reservingPeerId, expiration)

Bytes encode(const Voucher& v);
// The first failing field's error: `RequiredFieldMissing`, `IncorrectBlob` for
// bytes that are not a peer id, otherwise the reader's.
ProtoResult<Voucher> decodeVoucher(ByteView bytes);

// A voucher with the envelope that carries and signs it.
struct SignedVoucher {
  Envelope envelope;
  Voucher data;

  // Signs `voucher` with the relay's key.
  static CryptoResult<SignedVoucher> init(const PrivateKey& key, const Voucher& voucher);
  // Verifies the envelope under the voucher domain, then reads its payload
  // (`EnvelopeInvalidProtobuf` when it is no voucher, checked before the
  // payload type: `EnvelopeWrongType`), then `checkValid`.
  static Result<SignedVoucher, EnvelopeError> decode(ByteView bytes);
  // The voucher names the relay whose key signed it (`EnvelopeInvalidSignature`
  // otherwise). Whether that relay is the one that was asked is the client's check.
  Result<void, EnvelopeError> checkValid() const;
};

// The envelope's wire form, which goes into `Reservation::svoucher`.
CryptoResult<Bytes> encode(const SignedVoucher& sv);

}  // namespace ravo::relay
