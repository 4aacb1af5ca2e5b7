// The scripted JSON-RPC endpoint (scripted_endpoint.mjs, a node process) from
// the tests: started on a table of replies, with the requests it recorded.
// Tests skip themselves when node or the endpoint's package is missing.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "js_peer.h"
#include "json_lite.h"
#include "test_support.h"

namespace ravo::testing {

// node, and the package the endpoint's WebSocket side runs on.
inline bool endpointAvailable() {
  return jsPackagesAvailable(testdataPath("../interop/eth"), {"ws"});
}

class ScriptedEndpoint {
 public:
  explicit ScriptedEndpoint(const std::string& table) {
    path_ = ::testing::TempDir() + "rpc_endpoint_" + std::to_string(getpid()) + "_" +
            std::to_string(++serial()) + ".json";
    std::ofstream(path_) << table;
    child_ = std::make_unique<NodeChild>(testdataPath("../interop/eth/scripted_endpoint.mjs"),
                                         std::vector<std::string>{path_});
    std::string first = nextLine(std::chrono::seconds(30));
    EXPECT_EQ(first.rfind("port ", 0), 0u) << first;
    if (first.rfind("port ", 0) == 0) port_ = std::stoi(first.substr(5));
  }
  ~ScriptedEndpoint() {
    child_.reset();
    std::remove(path_.c_str());
  }

  std::string url(const std::string& scheme = "http", const std::string& rest = "/") const {
    return scheme + "://127.0.0.1:" + std::to_string(port_) + rest;
  }
  int port() const { return port_; }

  // The next request the endpoint recorded, waiting for it up to `limit`.
  Json nextRequest(std::chrono::seconds limit = std::chrono::seconds(30)) {
    std::string line = nextLine(limit);
    if (line.empty()) return Json{};
    return Json::parse(line);
  }

 private:
  std::string nextLine(std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      child_->readAvailable(pending_);
      size_t lf = pending_.find('\n');
      if (lf != std::string::npos) {
        std::string line = pending_.substr(0, lf);
        pending_.erase(0, lf + 1);
        return line;
      }
      if (std::chrono::steady_clock::now() > deadline) return "";
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  static int& serial() {
    static int n = 0;
    return n;
  }

  std::string path_;
  std::unique_ptr<NodeChild> child_;
  std::string pending_;
  int port_ = 0;
};

// The values a recorded request carries under a header name (any case).
inline std::vector<std::string> headerValues(const Json& request, const std::string& name) {
  std::vector<std::string> values;
  const Json& h = request["headers"];
  for (size_t i = 0; i + 1 < h.size(); i += 2) {
    std::string n = h[i].str;
    for (auto& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (n == name) values.push_back(h[i + 1].str);
  }
  return values;
}

}  // namespace ravo::testing
