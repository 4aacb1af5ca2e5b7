// `Peer`: one of our test peers running in a topology's namespace, read
// line by line: the next line that holds a text, its address lists and its
// connections to a peer; and the listen address every such peer takes.
// Belongs to the test's thread; the topology owns the child.
#pragma once

#include <chrono>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "netns/child.h"

namespace ravo::netns {

// The port every peer of ours listens on in a topology.
inline constexpr int kPort = 4001;

inline std::string listenOn(const std::string& ip) {
  return "/ip4/" + ip + "/tcp/" + std::to_string(kPort);
}

// One of our peers in the topology.
struct Peer {
  Child* child = nullptr;
  std::string address;  // the full /p2p/ address it printed

  // The next line whose text holds `needle`, within `limit`; "" otherwise.
  std::string await(const std::string& needle, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      auto line = child->readLine(left);
      if (!line) return "";
      if (line->find(needle) != std::string::npos) return *line;
    }
    return "";
  }
  // The addresses of the next answer to `command`, {"event":COMMAND,
  // "addrs":[...]}: "addrs" gives the announced ones.
  std::vector<std::string> addrsOf(const std::string& command) {
    child->send(command);
    std::string line = await("\"event\":\"" + command + "\"", std::chrono::seconds(10));
    std::vector<std::string> out;
    static const std::regex item(R"re("(/[^"]+)")re");
    for (auto it = std::sregex_iterator(line.begin(), line.end(), item);
         it != std::sregex_iterator(); ++it)
      out.push_back((*it)[1]);
    return out;
  }
  std::vector<std::string> announced() { return addrsOf("addrs"); }
};

inline std::string peerIdOf(const std::string& fullAddress) {
  return fullAddress.substr(fullAddress.rfind('/') + 1);
}

// One connection of a "conns" line.
struct Conn {
  bool relayed;
  std::string dir, local, remote;
};

inline std::ostream& operator<<(std::ostream& out, const std::vector<Conn>& conns) {
  for (const auto& c : conns)
    out << "\n  " << (c.relayed ? "relayed " : "direct ") << c.dir << " " << c.local << " -> "
        << c.remote;
  return out;
}

// The peer's connections to `remoteId`, from its answer to "conns".
inline std::vector<Conn> connsOf(Peer& p, const std::string& remoteId) {
  p.child->send("conns " + remoteId);
  std::string line = p.await("\"event\":\"conns\"", std::chrono::seconds(10));
  std::vector<Conn> out;
  static const std::regex item(
      R"re(\{"relayed":(true|false),"dir":"(\w+)","local":"([^"]*)","remote":"([^"]*)"\})re");
  for (auto it = std::sregex_iterator(line.begin(), line.end(), item);
       it != std::sregex_iterator(); ++it)
    out.push_back({(*it)[1] == "true", (*it)[2], (*it)[3], (*it)[4]});
  return out;
}

}  // namespace ravo::netns
