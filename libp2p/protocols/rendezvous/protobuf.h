// The rendezvous messages and their protobuf form. An exchange is one stream
// negotiated for `RendezVousCodec`: one framed `Message` from the requester, at
// most one framed `Message` back, then the close. A `Message` names its kind in
// `msgType` and carries the matching sub-record; the codec does not tie the two
// together: a receiver checks the type and the presence of what it needs.
//
// Writing: fields in table order, required fields always (also when zero or
// empty), optional ones only when present, each sub-record and registration
// encoded on its own and written as a length-delimited field.
// Reading: the last occurrence of a field with the expected wire type wins and
// other wire types are skipped, unknown fields are skipped, enumerations hold
// only their listed values, and a required field must occur. Any failure, in
// the record or in one of its nested ones, makes the whole result absent:
// a decoder never returns part of a record.
//
// The bytes of a signed peer record and of a cookie pass through untouched.
//
// Plain values and pure functions; usable from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/bytes.h"
#include "foundation/enums.h"
#include "foundation/fields.h"
#include "foundation/results.h"
#include "libp2p/protobuf/minprotobuf.h"

namespace ravo::rendezvous {

inline constexpr std::string_view RendezVousCodec = "/rendezvous/1.0.0";

enum class MessageType : uint8_t {
  Register = 0,
  RegisterResponse = 1,
  Unregister = 2,
  Discover = 3,
  DiscoverResponse = 4
};
RAVO_ENUM_NAMES(MessageType, Register, RegisterResponse, Unregister, Discover, DiscoverResponse)

enum class ResponseStatus : uint16_t {
  Ok = 0,
  InvalidNamespace = 100,
  InvalidSignedPeerRecord = 101,
  InvalidTTL = 102,
  InvalidCookie = 103,
  NotAuthorized = 200,
  InternalError = 300,
  Unavailable = 400
};
RAVO_ENUM_NAMES(ResponseStatus, Ok, InvalidNamespace, InvalidSignedPeerRecord, InvalidTTL,
                InvalidCookie, NotAuthorized, InternalError, Unavailable)

// Times to live are whole seconds.
struct Register {
  std::string ns;
  Bytes signedPeerRecord;
  Opt<uint64_t> ttl;
  friend bool operator==(const Register&, const Register&) = default;
};

struct RegisterResponse {
  ResponseStatus status = ResponseStatus::Ok;
  Opt<std::string> text;
  Opt<uint64_t> ttl;
  friend bool operator==(const RegisterResponse&, const RegisterResponse&) = default;
};
// Logged as "(status: Ok, text: none(), ttl: ok(120))".
RAVO_FIELDS(RegisterResponse, status, text, ttl)

struct Unregister {
  std::string ns;
  friend bool operator==(const Unregister&, const Unregister&) = default;
};

struct Discover {
  Opt<std::string> ns;
  Opt<uint64_t> limit;
  Opt<Bytes> cookie;
  friend bool operator==(const Discover&, const Discover&) = default;
};

struct DiscoverResponse {
  std::vector<Register> registrations;
  Opt<Bytes> cookie;
  ResponseStatus status = ResponseStatus::Ok;
  Opt<std::string> text;
  friend bool operator==(const DiscoverResponse&, const DiscoverResponse&) = default;
};
RAVO_FIELDS(DiscoverResponse, registrations, cookie, status, text)
RAVO_FIELDS(Register, ns, signedPeerRecord, ttl)

// The point's paging position, opaque to a client.
struct Cookie {
  uint64_t offset = 0;
  Opt<std::string> ns;
  friend bool operator==(const Cookie&, const Cookie&) = default;
};

struct Message {
  MessageType msgType = MessageType::Register;
  // `register` is a keyword.
  Opt<Register> register_;
  Opt<RegisterResponse> registerResponse;
  Opt<Unregister> unregister;
  Opt<Discover> discover;
  Opt<DiscoverResponse> discoverResponse;
  friend bool operator==(const Message&, const Message&) = default;
};

// The record's body; a `Discover` with every field absent is the one empty body.
ProtoBuffer encode(const Message& m);
ProtoBuffer encode(const Register& r);
ProtoBuffer encode(const RegisterResponse& r);
ProtoBuffer encode(const Unregister& u);
ProtoBuffer encode(const Discover& d);
ProtoBuffer encode(const DiscoverResponse& d);
ProtoBuffer encode(const Cookie& c);
// `encode(m).buffer`.
Bytes encodeMessage(const Message& m);

// A registration of a discover answer as the point holds it: the record stays
// where it is stored, and the answer gives it `ttl`.
struct HeldRegistration {
  const Register* record;
  uint64_t ttl;
};
// The bytes of a `DiscoverResponse` message with status `Ok`, these
// registrations with their `ttl` and `cookie`, written straight from where the
// point holds them rather than from copies.
Bytes encodeDiscoverPage(std::span<const HeldRegistration> registrations, ByteView cookie);

// The record, or absent when the bytes are not a valid encoding of it.
Opt<Message> decodeMessage(ByteView bytes);
Opt<Register> decodeRegister(ByteView bytes);
Opt<RegisterResponse> decodeRegisterResponse(ByteView bytes);
Opt<Unregister> decodeUnregister(ByteView bytes);
Opt<Discover> decodeDiscover(ByteView bytes);
Opt<DiscoverResponse> decodeDiscoverResponse(ByteView bytes);
Opt<Cookie> decodeCookie(ByteView bytes);

}  // namespace ravo::rendezvous
