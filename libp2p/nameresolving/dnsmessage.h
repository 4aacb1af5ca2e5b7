// The DNS message codec of the node's own resolver: query messages with one
// question are built, and replies are parsed into their header, questions,
// answer and authority records (RFC 1035; AAAA records per RFC 3596).
//
// Each record keeps its raw data and, for the types the resolver reads, a text
// form: an A record as dotted decimal, an AAAA record as compressed IPv6 text,
// a TXT record as its character strings joined without separator, a CNAME
// record as the canonical name. Names are written as dot-separated labels
// without the final dot; a byte that would make the text ambiguous (a dot or a
// backslash inside a label, a control byte or a byte above 0x7E) is written as
// "\DDD" with its three decimal digits.
//
// Replies come from the network: no count or length in them is trusted before
// the bytes are there, compression pointers must point backwards, and a reply
// that ends early fails with `IOError` while malformed values fail with
// `ValueError`. Plain values and pure functions, usable from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/bytes.h"
#include "foundation/enums.h"
#include "foundation/errors.h"

namespace ravo {

// An input or output failure: a reply that ended early, a server that timed
// out or reported a failure.
RAVO_ERROR_CLASS(IOError, CatchableError);

// Record types; other values pass through parsing untouched.
enum class DnsType : uint16_t { A = 1, CNAME = 5, TXT = 16, AAAA = 28 };
RAVO_ENUM_NAMES(DnsType, A, CNAME, TXT, AAAA)

inline constexpr uint16_t DnsClassIN = 1;

enum class DnsRcode : uint8_t {
  NoError = 0,
  FormErr = 1,
  ServFail = 2,
  NXDomain = 3,
  NotImp = 4,
  Refused = 5
};
RAVO_ENUM_NAMES(DnsRcode, NoError, FormErr, ServFail, NXDomain, NotImp, Refused)

struct DnsHeader {
  uint16_t id = 0;
  bool qr = false;  // a response
  uint8_t opcode = 0;
  bool aa = false;
  bool tc = false;  // truncated
  bool rd = false;
  bool ra = false;
  uint8_t z = 0;
  uint8_t rcode = 0;
  uint16_t qdcount = 0;
  uint16_t ancount = 0;
  uint16_t nscount = 0;
  uint16_t arcount = 0;
};

struct DnsQuestion {
  std::string name;
  DnsType type = DnsType::A;
  uint16_t qclass = DnsClassIN;
};

struct DnsRecord {
  std::string name;
  DnsType type = DnsType::A;
  uint16_t rclass = DnsClassIN;
  uint32_t ttl = 0;
  Bytes rdata;
  std::string text;  // empty for types without a text form
};

struct DnsMessage {
  DnsHeader header;
  std::vector<DnsQuestion> questions;
  std::vector<DnsRecord> answers;
  std::vector<DnsRecord> authorities;
};

// A standard query with recursion desired and the one question (class IN).
DnsMessage dnsQuery(uint16_t id, std::string_view name, DnsType type);

// The header and the questions in wire form (records are never sent).
// `ValueError` for a name that cannot be encoded: an empty label, a label over
// 63 bytes or a name over 255 bytes.
Bytes encodeDnsMessage(const DnsMessage& msg);

// The header, the questions, the answer and the authority records; whatever
// follows them (the additional section) is not read.
DnsMessage decodeDnsMessage(ByteView bytes);

}  // namespace ravo
