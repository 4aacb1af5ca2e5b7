// The answers our runners that hold a switch (ravo_test_peer and the
// namespace tests' ravo_app_peer) give about it, in the line protocol of
// peer_support.h: address lists, and the connections to one peer with both
// endpoints. Runs on the runner's loop.
#pragma once

#include <string>
#include <vector>

#include "foundation/json_serialization/writer.h"
#include "libp2p/multiaddress.h"
#include "libp2p/protocols/connectivity/relay/rconn.h"
#include "libp2p/switch.h"
#include "tests/interop/peer_support.h"

namespace ravo::interop {

// {"event":EVENT,"addrs":[...]}
inline void printAddrs(const char* event, const std::vector<MultiAddress>& addrs) {
  printLine(jsonLine([&](JsonWriter& w) {
    w.writeMember("event", event);
    w.writeName("addrs");
    w.beginArray();
    for (const auto& a : addrs) w.writeValue(toString(a));
    w.endArray();
  }));
}

// {"event":"conns","peer":ID,"conns":[{"relayed":BOOL,"dir":DIR,"local":ADDR,
// "remote":ADDR}...]}; an endpoint that is not known is "".
inline void printConns(Switch& sw, const PeerId& remote, const std::string& id) {
  auto conns = sw.connManager->getConnections();
  printLine(jsonLine([&](JsonWriter& w) {
    w.writeMember("event", "conns");
    w.writeMember("peer", id);
    w.writeName("conns");
    w.beginArray();
    if (auto it = conns.find(remote); it != conns.end())
      for (const auto& m : it->second) {
        const auto& c = m->connection;
        w.beginObject();
        w.writeMember("relayed", relay::isRelayed(c));
        w.writeMember("dir", toString(c->transportDir));
        w.writeMember("local", c->localAddr.isOk() ? toString(c->localAddr.value()) : "");
        w.writeMember("remote", c->observedAddr.isOk() ? toString(c->observedAddr.value()) : "");
        w.endObject();
      }
    w.endArray();
  }));
}

}  // namespace ravo::interop
