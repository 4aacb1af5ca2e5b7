// Helpers of the name-resolution tests: a DNS server of the test's own on a
// loopback address, scripted per test, and the wire form of the replies it
// sends.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "dravent/dravent.h"
#include "dravent/transports/datagram.h"
#include "foundation/bytes.h"
#include "libp2p/nameresolving/dnsmessage.h"

namespace ravo::testing {

// One answer record: its type and its data in wire form.
struct ZoneRecord {
  DnsType type;
  Bytes rdata;
};

inline ZoneRecord aRecord(std::string_view ip) {
  auto a = parseIpAddress(ip);
  return {DnsType::A, Bytes(a.address_v4.begin(), a.address_v4.end())};
}
inline ZoneRecord aaaaRecord(std::string_view ip) {
  auto a = parseIpAddress(ip);
  return {DnsType::AAAA, Bytes(a.address_v6.begin(), a.address_v6.end())};
}
inline ZoneRecord txtRecord(std::vector<std::string> strings) {
  Bytes data;
  for (const auto& s : strings) {
    data.push_back(static_cast<uint8_t>(s.size()));
    data.insert(data.end(), s.begin(), s.end());
  }
  return {DnsType::TXT, data};
}
inline Bytes wireName(std::string_view name) {
  Bytes out;
  while (!name.empty()) {
    size_t dot = name.find('.');
    auto label = name.substr(0, dot);
    out.push_back(static_cast<uint8_t>(label.size()));
    out.insert(out.end(), label.begin(), label.end());
    name = dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
  }
  out.push_back(0);
  return out;
}
inline ZoneRecord cnameRecord(std::string_view target) {
  return {DnsType::CNAME, wireName(target)};
}

// The reply to `query` (its id and question copied) with the records as
// answers, each owned by the question's name through a compression pointer.
inline Bytes replyTo(const Bytes& query, const std::vector<ZoneRecord>& records, uint8_t rcode = 0,
                     bool truncated = false) {
  Bytes out(query.begin(), query.end());
  out[2] = static_cast<uint8_t>(0x81 | (truncated ? 0x02 : 0));  // QR, RD
  out[3] = static_cast<uint8_t>(0x80 | rcode);                   // RA
  out[6] = static_cast<uint8_t>(records.size() >> 8);
  out[7] = static_cast<uint8_t>(records.size());
  for (const auto& r : records) {
    auto type = static_cast<uint16_t>(r.type);
    Bytes rr = {0xC0,
                0x0C,
                static_cast<uint8_t>(type >> 8),
                static_cast<uint8_t>(type),
                0,
                1,
                0,
                0,
                0x0E,
                0x10,
                static_cast<uint8_t>(r.rdata.size() >> 8),
                static_cast<uint8_t>(r.rdata.size())};
    out.insert(out.end(), rr.begin(), rr.end());
    out.insert(out.end(), r.rdata.begin(), r.rdata.end());
  }
  return out;
}

// How the server treats every query.
enum class Behaviour {
  Answer,      // the zone's records for the question (none when it has none)
  Silent,      // never replies
  ServFail,    // rcode SERVFAIL
  Refused,     // rcode REFUSED
  NXDomain,    // rcode NXDOMAIN, no records
  Truncated,   // the zone's records with the TC bit set
  ShortReply,  // the right id, then the message ends inside the header
  BadValue,    // a complete reply whose answer points forward
  Decoys       // first a reply with another id and one from another socket, both
               // with the decoy records, then the real one, then a decoy again
};

// A DNS server on a loopback address that answers from its zone. It belongs
// to the test thread's loop; `close` it before the test ends.
class TestDnsServer : public RcObject {
 public:
  using Key = std::pair<std::string, DnsType>;

  explicit TestDnsServer(const TransportAddress& local) {
    // A plain pointer: the server outlives its sockets, and a counted one
    // held by the socket's callback would keep both alive forever.
    TestDnsServer* self = this;
    transp_ = newDatagramTransport(
        [self](Rc<DatagramTransport> t, TransportAddress from) { return self->onQuery(t, from); },
        TransportAddress{}, local);
    // Another port of the same host, also when the server has a fixed one.
    TransportAddress foreign = local;
    foreign.port = 0;
    foreign_ = newDatagramTransport(
        [](Rc<DatagramTransport>, TransportAddress) { return Future<void>::completedVoid(); },
        TransportAddress{}, foreign);
    address = boundAddress(transp_->fd);
  }

  Future<void> close() {
    Rc<TestDnsServer> self(this);
    co_await closeWait(transp_);
    co_await closeWait(foreign_);
  }

  std::map<Key, std::vector<ZoneRecord>> zone;
  std::vector<ZoneRecord> decoys = {aRecord("203.0.113.66")};
  Behaviour behaviour = Behaviour::Answer;
  std::vector<Key> questions;  // every query received, in order
  TransportAddress address;

 private:
  static TransportAddress boundAddress(int fd) {
    sockaddr_storage sa{};
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    TransportAddress a;
    fromSAddr(sa, len, a);
    return a;
  }

  Future<void> onQuery(Rc<DatagramTransport> t, TransportAddress from) {
    Rc<TestDnsServer> self(this);
    Bytes query = getMessage(*t);
    DnsMessage msg = decodeDnsMessage(query);
    Key key{msg.questions.at(0).name, msg.questions.at(0).type};
    questions.push_back(key);
    const auto& records = zone[key];
    switch (behaviour) {
      case Behaviour::Answer:
        co_await sendTo(t, from, replyTo(query, records));
        break;
      case Behaviour::Silent:
        break;
      case Behaviour::ServFail:
        co_await sendTo(t, from, replyTo(query, {}, 2));
        break;
      case Behaviour::Refused:
        co_await sendTo(t, from, replyTo(query, {}, 5));
        break;
      case Behaviour::NXDomain:
        co_await sendTo(t, from, replyTo(query, {}, 3));
        break;
      case Behaviour::Truncated:
        co_await sendTo(t, from, replyTo(query, records, 0, true));
        break;
      case Behaviour::ShortReply:
        co_await sendTo(t, from, Bytes(query.begin(), query.begin() + 5));
        break;
      case Behaviour::BadValue: {
        Bytes reply = replyTo(query, {aRecord("192.0.2.1")});
        reply[reply.size() - 16 + 1] = 0xFF;  // the owner name's pointer, now forward
        co_await sendTo(t, from, reply);
        break;
      }
      case Behaviour::Decoys: {
        Bytes wrongId = replyTo(query, decoys);
        wrongId[1] ^= 0x01;
        co_await sendTo(t, from, wrongId);
        co_await sendTo(foreign_, from, replyTo(query, decoys));
        // Lets both decoys arrive, and be looked at, before the real reply.
        co_await sleepAsync(milliseconds(50));
        co_await sendTo(t, from, replyTo(query, records));
        co_await sendTo(t, from, replyTo(query, decoys));
        break;
      }
    }
  }

  Rc<DatagramTransport> transp_;
  Rc<DatagramTransport> foreign_;
};

}  // namespace ravo::testing
