// Helpers of the discovery protocol tests: protocols on their own 127.0.0.N
// with free ports, a scripted peer (a codec of ours behind a UDP socket that the
// test drives packet by packet), a manual clock for the loops and timers, and a
// loop driver that waits for a condition.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "discovery/eth/p2p/discoveryv5/messages_encoding.h"
#include "discovery/eth/p2p/discoveryv5/protocol.h"
#include "discv5_support.h"
#include "dravent/asyncfutures.h"
#include "dravent/loop_support.h"
#include "dravent/port_support.h"

namespace ravo::testing {

using discv5::DiscoveryClock;
using discv5::DiscoveryConfig;
using discv5::Protocol;

// Runs the loop until `done` holds or `limit` has passed; the final value.
inline bool spinUntil(const std::function<bool()>& done, Duration limit = seconds(3)) {
  return eventually(done, limit);
}
inline void spinFor(Duration d) {
  waitFor(sleepAsync(d));
}

// A clock the test moves: sleeps complete when `advance` passes their moment.
class ManualClock : public RcObject {
 public:
  Moment at = Moment::fromNanos(1'000'000'000'000);

  DiscoveryClock clock() {
    Rc<ManualClock> self(this);
    return DiscoveryClock{[self] { return self->at; },
                          [self](Duration d) {
                            auto f = Future<void, CancelOnly>::init("test.sleep");
                            self->sleeps_.push_back({self->at + d, f});
                            return f;
                          }};
  }
  // Moves time in steps of `step`; at each, `between` runs (a peer answers
  // what it got), then the sleeps due complete and the loop runs what they wake.
  void advance(Duration d, Duration step = milliseconds(100),
               const std::function<void()>& between = {}) {
    const Moment end = at + d;
    while (at < end) {
      // The exchanges started so far get some real time before their timers
      // can expire.
      spinFor(milliseconds(4));
      if (between) between();
      at = std::min(at + step, end);
      fireDue(between);
    }
  }
  size_t sleeping() const {
    size_t n = 0;
    for (const auto& s : sleeps_) n += s.second.finished() ? 0 : 1;
    return n;
  }

 private:
  void fireDue(const std::function<void()>& between) {
    for (int round = 0; round < 4; ++round) {
      std::vector<Future<void, CancelOnly>> due;
      std::erase_if(sleeps_, [&](auto& s) {
        if (s.second.finished()) return true;
        if (s.first > at) return false;
        due.push_back(s.second);
        return true;
      });
      for (auto& f : due) f.complete();
      spinFor(milliseconds(2));
      if (between) between();
    }
  }
  std::vector<std::pair<Moment, Future<void, CancelOnly>>> sleeps_;
};

inline DiscoveryConfig fastConfig(ProtocolId id = ravo::protocolId) {
  auto c = DiscoveryConfig::init(10, 2, 5, milliseconds(300), milliseconds(300), 256);
  c.protocolId = id;
  return c;
}

struct ProtocolOptions {
  std::vector<Record> bootstrap;
  bool banNodes = false;
  bool enrAutoUpdate = false;
  DiscoveryConfig config = fastConfig();
  std::optional<DiscoveryClock> clock;
  uint64_t seed = 1;
};

// A protocol bound to ip with a free port, announcing both in its record.
inline Rc<Protocol> makeProtocol(const std::string& ip, ProtocolOptions o = {}) {
  auto rng = seededRng(o.seed * 7919 + std::hash<std::string>{}(ip));
  EthPrivateKey key = EthKeyPair::random(rng).seckey;
  uint16_t port = freeUdpPort(ip);
  IpAddress a = parseIpAddress(ip);
  return Protocol::newProtocol(key, a, std::nullopt, port, {}, o.bootstrap, std::nullopt, port, a,
                               o.enrAutoUpdate, o.banNodes, o.config, rng,
                               o.clock ? *o.clock : discv5::systemClock());
}

// A peer the test drives: every datagram it receives is kept, and it sends
// what the test builds with its codec.
class ScriptedPeer : public RcObject {
 public:
  ScriptedPeer(const std::string& ip, uint64_t seed, ProtocolId pid = ravo::protocolId,
               uint64_t seq = 1)
      : rng(seededRng(seed)),
        key(EthKeyPair::random(rng).seckey),
        address{parseIpAddress(ip), freeUdpPort(ip)},
        node(Node::fromRecord(makeRecord(key, seq, address.ip, address.port))),
        codec(node, key, 16, pid) {
    // A plain pointer: a reference here would keep the peer alive through its
    // own socket. Every test closes the peer before dropping it.
    ScriptedPeer* self = this;
    transp = newDatagramTransport(
        [self](Rc<DatagramTransport> t, TransportAddress from) -> Future<void> {
          try {
            self->inbox.push_back(getMessage(*t));
            self->senders.push_back(Address{toIpAddress(from), from.port});
          } catch (const TransportError&) {
          }
          return Future<void>::completedVoid();
        },
        AnyAddress, initTAddress(address.ip, address.port));
  }
  void close() { waitFor(ravo::closeWait(transp)); }

  void sendRaw(const Address& to, Bytes bytes) {
    waitFor(ravo::sendTo(transp, initTAddress(to.ip, to.port), std::move(bytes)));
  }
  // An ordinary packet of `message` to the protocol, sealed when a session exists.
  Nonce sendMessage(const Protocol& p, const Bytes& message) {
    auto e = codec.encodeMessagePacket(rng, p.localNode->id, addressOf(p), message);
    sendRaw(addressOf(p), e.packet);
    return e.nonce;
  }
  // Waits for the next datagram and decodes it.
  Result<Packet, std::string> next(const Protocol& p, Duration limit = seconds(2)) {
    if (!spinUntil([&] { return read_ < inbox.size(); }, limit))
      return err(std::string("nothing received"));
    return codec.decodePacket(addressOf(p), inbox[read_++]);
  }
  size_t unread() const { return inbox.size() - read_; }
  // Runs the whole exchange for `message` without a session: the random
  // packet, the WHOAREYOU, and the handshake carrying the message.
  void handshake(const Protocol& p, const Bytes& message) {
    sendMessage(p, message);
    auto w = next(p);
    ASSERT_TRUE(w.isOk()) << w.error();
    ASSERT_EQ(w.value().flag, Flag::Whoareyou);
    Bytes hs = codec.encodeHandshakePacket(rng, p.localNode->id, addressOf(p), message,
                                           w.value().whoareyou(), p.localNode->pubkey);
    sendRaw(addressOf(p), hs);
  }
  static Address addressOf(const Protocol& p) { return *p.localNode->address; }

  SkRngFill rng;
  EthPrivateKey key;
  Address address;
  Rc<Node> node;
  Codec codec;
  Rc<DatagramTransport> transp;
  std::vector<Bytes> inbox;
  std::vector<Address> senders;
  size_t read_ = 0;
};

}  // namespace ravo::testing
