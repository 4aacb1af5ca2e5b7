// Runs one of the JavaScript peers of tests/interop/records (black boxes over
// npm packages) on a JSON array of requests and returns its array of answers.
// Tests skip themselves when node or the packages are missing.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "json_lite.h"
#include "test_support.h"

namespace ravo::testing {

inline std::string jsPeerDir() {
  return testdataPath("../interop/records");
}

// node is on the path and every named package is installed.
inline bool jsPeerAvailable(const std::vector<std::string>& packages) {
  if (std::system("command -v node >/dev/null 2>&1") != 0) return false;
  struct stat st;
  for (const auto& p : packages)
    if (stat((jsPeerDir() + "/node_modules/" + p).c_str(), &st) != 0) return false;
  return true;
}

inline std::string jsonText(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

inline Json askJsPeer(const std::string& script, const std::vector<std::string>& requests) {
  std::string in = "[";
  for (size_t i = 0; i < requests.size(); ++i) in += (i ? "," : "") + requests[i];
  in += "]";
  // One file per process: CTest runs tests side by side.
  std::string inPath = ::testing::TempDir() + "js_peer_" + std::to_string(getpid()) + ".json";
  std::ofstream(inPath) << in;
  std::string cmd = "node " + jsPeerDir() + "/" + script + " < " + inPath;
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  EXPECT_EQ(pclose(p), 0) << out;
  std::remove(inPath.c_str());
  Json answers = Json::parse(out);
  EXPECT_EQ(answers.size(), requests.size()) << out;
  return answers;
}

}  // namespace ravo::testing
