// `Peer`: one of our test peers running in a topology's namespace, read
// line by line: the next line that holds a text, and its announced addresses;
// and the listen address every such peer takes.
// Belongs to the test's thread; the topology owns the child.
#pragma once

#include <chrono>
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
  std::vector<std::string> announced() {
    child->send("addrs");
    std::string line = await("\"addrs\"", std::chrono::seconds(10));
    std::vector<std::string> out;
    static const std::regex item(R"re("(/[^"]+)")re");
    for (auto it = std::sregex_iterator(line.begin(), line.end(), item);
         it != std::sregex_iterator(); ++it)
      out.push_back((*it)[1]);
    return out;
  }
};

}  // namespace ravo::netns
