/*
 * Turns DNS messages into bytes and back. The encoder writes a header and questions into one
 * growing buffer, throwing on a name that does not fit the wire limits. The decoder moves a single
 * bounds-checked cursor over the whole message: header first, then questions, answers and
 * authorities, since each entry starts where the one before it ended. Names need the full message
 * rather than a slice, because a compression pointer is an offset from the message start. Nothing
 * is kept between calls.
 */
#include "libp2p/nameresolving/dnsmessage.h"

#include <algorithm>

#include "dravent/transports/common.h"

namespace ravo {
namespace {

constexpr size_t kHeaderSize = 12;
constexpr size_t kMaxLabel = 63;
constexpr size_t kMaxName = 255;  // encoded, final zero byte included

// ---- writing ----

void put16(Bytes& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

// Each label goes out as a length byte and its characters, and a zero byte closes the name: "a.bc"
// becomes 1 'a' 2 'b' 'c' 0. One final dot is dropped first, so "a.bc." encodes the same, and an
// empty name or "." gives just the zero byte.
void putName(Bytes& out, std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  size_t start = out.size();
  while (!name.empty()) {
    size_t dot = name.find('.');
    std::string_view label = name.substr(0, dot);
    if (label.empty()) throw ValueError("DNS name has an empty label");
    if (label.size() > kMaxLabel) throw ValueError("DNS label longer than 63 bytes");
    out.push_back(static_cast<uint8_t>(label.size()));
    out.insert(out.end(), label.begin(), label.end());
    name = dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
    // Catches a dot left at the end after one was stripped, as in "a..". The loop would otherwise
    // stop on the empty rest and accept the name.
    if (dot != std::string_view::npos && name.empty())
      throw ValueError("DNS name has an empty label");
  }
  out.push_back(0);
  // Measured from start, so bytes already in the buffer do not count. The throw leaves the name
  // half written in the buffer; encodeDnsMessage drops its local buffer with it.
  if (out.size() - start > kMaxName) throw ValueError("DNS name longer than 255 bytes");
}

// ---- reading ----

class Reader {
 public:
  explicit Reader(ByteView msg) : msg_(msg) {}

  size_t pos() const { return pos_; }
  void rewind(size_t at) { pos_ = at; }
  // Relies on the position never passing the end, which keeps the unsigned subtraction from
  // wrapping. Comparing what is left also avoids an overflow in position plus n.
  void need(size_t n) const {
    if (msg_.size() - pos_ < n) throw IOError("DNS message ends early");
  }
  uint8_t u8() {
    need(1);
    return msg_[pos_++];
  }
  uint16_t u16() {
    need(2);
    uint16_t v = static_cast<uint16_t>(msg_[pos_] << 8 | msg_[pos_ + 1]);
    pos_ += 2;
    return v;
  }
  uint32_t u32() {
    // The high half is read in its own statement because the operands of | have no fixed
    // evaluation order.
    uint32_t hi = u16();
    return hi << 16 | u16();
  }
  ByteView take(size_t n) {
    need(n);
    ByteView v = msg_.subspan(pos_, n);
    pos_ += n;
    return v;
  }

  // A name at the current position, following compression pointers; the
  // position moves past the name's own bytes.
  std::string name() {
    std::string text;
    // The local cursor follows the jumps, while the reader's own position is set once, where the
    // name's bytes end at the place it was called.
    size_t at = pos_, encoded = 0;
    bool jumped = false;
    for (;;) {
      if (at >= msg_.size()) throw IOError("DNS message ends early");
      uint8_t len = msg_[at];
      if ((len & 0xC0) == 0xC0) {
        if (at + 1 >= msg_.size()) throw IOError("DNS message ends early");
        // The pointer's low 14 bits are the offset: C0 0C leads to byte 12, right after the
        // header.
        size_t target = static_cast<size_t>(len & 0x3F) << 8 | msg_[at + 1];
        // Pointing strictly backwards makes every chain end: no loops.
        if (target >= at) throw ValueError("DNS compression pointer does not point backwards");
        // Two pointer bytes end the name in place, so the first jump fixes where reading resumes;
        // later jumps must not move it.
        if (!jumped) pos_ = at + 2;
        jumped = true;
        at = target;
        continue;
      }
      if ((len & 0xC0) != 0) throw ValueError("DNS label of an unknown kind");
      // Counts length bytes and the final zero as putName does, and keeps counting across jumps. A
      // name whose labels run forward into the same pointer again therefore stops at this limit
      // too.
      encoded += len + 1;
      if (encoded > kMaxName) throw ValueError("DNS name longer than 255 bytes");
      if (len == 0) {
        if (!jumped) pos_ = at + 1;
        return text;
      }
      // The cursor is below the size here, so subtracting one more cannot wrap.
      if (msg_.size() - at - 1 < len) throw IOError("DNS message ends early");
      if (!text.empty()) text += '.';
      appendLabel(text, msg_.subspan(at + 1, len));
      at += 1 + len;
    }
  }

 private:
  static void appendLabel(std::string& text, ByteView label) {
    for (uint8_t b : label) {
      // A space is below 0x21 and is escaped as well. The three digits are decimal: a dot inside a
      // label (46) becomes \046, byte 255 becomes \255.
      if (b == '.' || b == '\\' || b < 0x21 || b > 0x7E) {
        text += '\\';
        text += static_cast<char>('0' + b / 100);
        text += static_cast<char>('0' + b / 10 % 10);
        text += static_cast<char>('0' + b % 10);
      } else {
        text += static_cast<char>(b);
      }
    }
  }

  ByteView msg_;
  size_t pos_ = 0;
};

std::string addressText(const DnsRecord& rr) {
  IpAddress ip;
  if (rr.type == DnsType::A) {
    // The length must match exactly before the copy, as the target holds a fixed number of bytes.
    // The else branch takes every type but A as AAAA, so the caller must pass no other.
    if (rr.rdata.size() != 4) throw ValueError("DNS A record of a wrong size");
    ip.family = AddressFamily::IPv4;
    std::copy(rr.rdata.begin(), rr.rdata.end(), ip.address_v4.begin());
  } else {
    if (rr.rdata.size() != 16) throw ValueError("DNS AAAA record of a wrong size");
    ip.family = AddressFamily::IPv6;
    std::copy(rr.rdata.begin(), rr.rdata.end(), ip.address_v6.begin());
  }
  return toString(ip);
}

// Walks length-prefixed strings: 3 "abc" 2 "de" gives "abcde". Empty data gives empty text, and a
// length reaching past the record throws instead of reading on.
std::string txtText(const DnsRecord& rr) {
  std::string text;
  size_t at = 0;
  while (at < rr.rdata.size()) {
    size_t len = rr.rdata[at];
    if (rr.rdata.size() - at - 1 < len) throw ValueError("DNS TXT string overruns its record");
    text.append(reinterpret_cast<const char*>(rr.rdata.data()) + at + 1, len);
    at += 1 + len;
  }
  return text;
}

DnsRecord record(Reader& r) {
  DnsRecord rr;
  rr.name = r.name();
  rr.type = static_cast<DnsType>(r.u16());
  rr.rclass = r.u16();
  rr.ttl = r.u32();
  uint16_t rdlength = r.u16();
  size_t start = r.pos();
  ByteView data = r.take(rdlength);
  // Copied out, so the record does not depend on the message buffer after decoding.
  rr.rdata.assign(data.begin(), data.end());
  // A type without a case keeps its raw data and an empty text. The reader already stands after
  // the data, so the next record is found whatever the type.
  switch (rr.type) {
    case DnsType::A:
    case DnsType::AAAA:
      rr.text = addressText(rr);
      break;
    case DnsType::TXT:
      rr.text = txtText(rr);
      break;
    case DnsType::CNAME: {
      // The name may point anywhere before it, but its own bytes must be the
      // record's data exactly.
      Reader inner = r;
      // The copy is rewound, leaving the outer reader past the record. It still sees the whole
      // message, which pointers inside the name need.
      inner.rewind(start);
      rr.text = inner.name();
      if (inner.pos() != start + rdlength) throw ValueError("DNS CNAME record of a wrong size");
      break;
    }
  }
  return rr;
}

}  // namespace

DnsMessage dnsQuery(uint16_t id, std::string_view name, DnsType type) {
  DnsMessage msg;
  msg.header.id = id;
  msg.header.rd = true;
  // The encoder writes the real number of questions and does not read this field; it keeps the
  // struct consistent for other readers.
  msg.header.qdcount = 1;
  msg.questions.push_back(DnsQuestion{std::string(name), type, DnsClassIN});
  return msg;
}

Bytes encodeDnsMessage(const DnsMessage& msg) {
  const DnsHeader& h = msg.header;
  Bytes out;
  out.reserve(kHeaderSize + 32);
  put16(out, h.id);
  // Each field is masked to its width so an oversized value cannot spill into its neighbours. A
  // plain query with recursion desired gives 0x01 here and 0 in the next byte.
  out.push_back(static_cast<uint8_t>((h.qr ? 0x80 : 0) | (h.opcode & 0x0F) << 3 |
                                     (h.aa ? 0x04 : 0) | (h.tc ? 0x02 : 0) | (h.rd ? 0x01 : 0)));
  out.push_back(static_cast<uint8_t>((h.ra ? 0x80 : 0) | (h.z & 0x07) << 4 | (h.rcode & 0x0F)));
  put16(out, static_cast<uint16_t>(msg.questions.size()));
  // The answer, authority and additional counts are zero because no records are written.
  for (int i = 0; i < 3; ++i) put16(out, 0);
  for (const auto& q : msg.questions) {
    putName(out, q.name);
    put16(out, static_cast<uint16_t>(q.type));
    put16(out, q.qclass);
  }
  return out;
}

DnsMessage decodeDnsMessage(ByteView bytes) {
  Reader r(bytes);
  DnsMessage msg;
  DnsHeader& h = msg.header;
  h.id = r.u16();
  uint8_t b2 = r.u8(), b3 = r.u8();
  h.qr = b2 & 0x80;
  h.opcode = (b2 >> 3) & 0x0F;
  h.aa = b2 & 0x04;
  h.tc = b2 & 0x02;
  h.rd = b2 & 0x01;
  h.ra = b3 & 0x80;
  h.z = (b3 >> 4) & 0x07;
  h.rcode = b3 & 0x0F;
  h.qdcount = r.u16();
  h.ancount = r.u16();
  h.nscount = r.u16();
  h.arcount = r.u16();
  // The counts are not trusted for reservations: each entry is read from
  // bytes that are there, or the message ends early.
  for (uint16_t i = 0; i < h.qdcount; ++i) {
    // An entry takes at least five bytes (an empty name, type and class), so a large count in a
    // short message soon fails with IOError.
    DnsQuestion q;
    q.name = r.name();
    q.type = static_cast<DnsType>(r.u16());
    q.qclass = r.u16();
    msg.questions.push_back(std::move(q));
  }
  for (uint16_t i = 0; i < h.ancount; ++i) msg.answers.push_back(record(r));
  for (uint16_t i = 0; i < h.nscount; ++i) msg.authorities.push_back(record(r));
  return msg;
}

}  // namespace ravo
