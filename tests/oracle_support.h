// The scripts of tests/oracle (snarkjs, ffjavascript, circomlibjs and the noble
// packages, run as black boxes) as oracles of the proof system's arithmetic and
// hashes: each takes a JSON array of requests and answers each with a JSON
// value. Big numbers cross as decimal strings. Tests skip themselves when
// `oracleAvailable` is false (and fail under CI).
#pragma once

#include <string>
#include <vector>

#include "js_peer.h"

namespace ravo::testing {

inline std::string oracleDir() {
  return testdataPath("../oracle");
}

inline bool oracleAvailable(const std::vector<std::string>& packages) {
  return jsPackagesAvailable(oracleDir(), packages);
}

inline Json askOracle(const std::string& script, const std::vector<std::string>& requests) {
  return askJsScript(oracleDir(), script, requests);
}

}  // namespace ravo::testing
