// `JsLightPeer`: the interop suite's JavaScript light peer
// (tests/interop/light_peer.mjs, js-libp2p and protobufjs used as black boxes)
// as a child process driven by its JSON commands; see that script's header for
// the commands. Its stdout lines are read while the test's loop runs, so our
// nodes on the same loop keep serving it; closing its stdin ends it.
//
// Belongs to the test's thread and loop; `available` tells a test to skip
// when node or the packages are missing.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "js_peer.h"
#include "libp2p/switch_support.h"
#include "ravo/common/base64.h"
#include "ravo/ravo_core/message/codec.h"

namespace ravo::testing {

class JsLightPeer {
 public:
  JsLightPeer() : child_(scriptPath()) {
    Json ready = next("ready");
    peerId = ready["peerId"].str;
    addr = ready["addr"].str;
  }
  static std::string scriptPath() { return testdataPath("../interop/light_peer.mjs"); }
  // Its process, for a test that pauses it (SIGSTOP) and resumes it (SIGCONT).
  pid_t pid() const { return child_.pid(); }
  // node, the libp2p packages and protobufjs are installed, and the named
  // packages of the record peers too.
  static bool available(const std::vector<std::string>& recordPackages = {}) {
    struct stat st;
    return jsPeerAvailable(recordPackages) &&
           stat(testdataPath("../interop/node_modules/protobufjs").c_str(), &st) == 0 &&
           stat(testdataPath("../interop/node_modules/libp2p").c_str(), &st) == 0;
  }

  // Sends `fields` (the members of a JSON object, without braces) as the
  // command `cmd` and returns its answer, failing the test when it failed.
  Json command(const std::string& cmd, const std::string& fields = "") {
    Json answer = attempt(cmd, fields);
    EXPECT_TRUE(answer["ok"].b) << cmd << ": " << answer["error"].str;
    return answer;
  }
  // The same, for a command that may fail: its answer, "ok" false and
  // "error" then.
  Json attempt(const std::string& cmd, const std::string& fields = "") {
    const std::string id = std::to_string(++lastId_);
    std::string line = "{\"id\":" + id + ",\"cmd\":\"" + cmd + "\"";
    if (!fields.empty()) line += "," + fields;
    line += "}";
    child_.writeLine(line);
    Json answer = take([&](const Json& j) { return j.has("id") && j["id"].integer() == lastId_; },
                       cmd + " answer");
    return answer;
  }
  // The next line whose "event" is `event` (and whose "protocol" is
  // `protocol`, when given), while the loop runs.
  Json next(const std::string& event, const std::string& protocol = "") {
    return take([&](const Json& j) { return matches(j, event, protocol); },
                event + " " + protocol + " line");
  }
  // How many such lines have come and not been taken, without waiting.
  size_t count(const std::string& event, const std::string& protocol = "") {
    readLines();
    size_t n = 0;
    for (const auto& j : seen_) n += matches(j, event, protocol) ? 1 : 0;
    return n;
  }
  // Its peer id, and its full listen address with that id.
  std::string peerId, addr;

 private:
  static bool matches(const Json& j, const std::string& event, const std::string& protocol) {
    return j["event"].str == event && (protocol.empty() || j["protocol"].str == protocol);
  }
  void readLines() {
    child_.readAvailable(pending_);
    for (size_t eol; (eol = pending_.find('\n')) != std::string::npos;) {
      seen_.push_back(Json::parse(pending_.substr(0, eol)));
      pending_.erase(0, eol + 1);
    }
  }
  template <class Match>
  Json take(Match match, const std::string& what) {
    Json found;
    const bool got = eventually(
        [&] {
          readLines();
          for (auto it = seen_.begin(); it != seen_.end(); ++it) {
            EXPECT_NE((*it)["event"].str, "serveError") << (*it)["error"].str;
            if (match(*it)) {
              found = *it;
              seen_.erase(it);
              return true;
            }
          }
          return false;
        },
        // node takes seconds to load js-libp2p on a loaded machine.
        seconds(60));
    EXPECT_TRUE(got) << "no " << what;
    return found;
  }
  NodeChild child_;
  int lastId_ = 0;
  std::string pending_;
  std::vector<Json> seen_;
};

// The "proto", "requestType" and "responseType" members of a command, for a
// schema of tests/interop/records and its request and response types.
inline std::string jsTypes(const std::string& proto, const std::string& requestType,
                           const std::string& responseType) {
  return "\"proto\":" + jsonText(jsPeerDir() + "/" + proto) + ",\"requestType\":\"" + requestType +
         "\",\"responseType\":\"" + responseType + "\"";
}

// A message in protobufjs's object form, every field written.
inline std::string jsMessage(const RavoMessage& m) {
  return "{\"payload\":" + jsonText(base64::encode(m.payload)) +
         ",\"contentTopic\":" + jsonText(m.contentTopic) +
         ",\"version\":" + std::to_string(m.version) + ",\"timestamp\":\"" +
         std::to_string(m.timestamp) + "\",\"meta\":" + jsonText(base64::encode(m.meta)) +
         ",\"proof\":" + jsonText(base64::encode(m.proof)) +
         ",\"ephemeral\":" + (m.ephemeral ? "true" : "false") + "}";
}

// A message from that form; the fields left out take their defaults.
inline RavoMessage fromJsMessage(const Json& j) {
  auto bytes = [&](const char* key) { return base64::decode(j[key].str).value(); };
  RavoMessage m;
  m.payload = bytes("payload");
  m.contentTopic = j["contentTopic"].str;
  m.version = static_cast<uint32_t>(j["version"].integer());
  m.timestamp = j.has("timestamp") ? std::stoll(j["timestamp"].str) : 0;
  m.meta = bytes("meta");
  m.proof = bytes("proof");
  m.ephemeral = j["ephemeral"].b;
  return m;
}

const std::string MetadataTypes =
    jsTypes("metadata.proto", "ravo.RavoMetadata", "ravo.RavoMetadata");

// A metadata record in protobufjs's object form, each shard in both fields.
inline std::string metadataObject(int cluster, const std::string& shards) {
  return "{\"clusterId\":" + std::to_string(cluster) + ",\"shardsPlain\":[" + shards +
         "],\"shards\":[" + shards + "]}";
}

}  // namespace ravo::testing
