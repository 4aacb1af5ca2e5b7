// The key files and keystores of tests/vectors/keystore, written by
// tests/oracle/keystore_writer.mjs with @noble/hashes and @noble/ciphers,
// ethers and keythereum, and small edits of them for the tables.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "foundation/bytes.h"
#include "foundation/json_serialization/json_node.h"
#include "test_support.h"

namespace ravo::testing {

inline std::string keystoreVector(const std::string& name) {
  return testdataPath("../vectors/keystore/" + name);
}

inline JsonNode keystoreVectorJson(const std::string& name) {
  return JsonNode::parse(readFile(keystoreVector(name)));
}

// The entry of entries.json named `name`: its password, plaintext and key file.
struct KeyFileVector {
  std::string name, password;
  Bytes plaintext;
  JsonNode keyfile;
};

inline std::vector<KeyFileVector> keyFileVectors() {
  std::vector<KeyFileVector> out;
  const JsonNode file = keystoreVectorJson("entries.json");
  for (const auto& e : file.find("entries")->items())
    out.push_back({e.find("name")->text(), e.find("password")->text(),
                   hexToSeqByte(e.find("plaintext")->text()), *e.find("keyfile")});
  return out;
}

inline KeyFileVector keyFileVector(const std::string& name) {
  for (auto& v : keyFileVectors())
    if (v.name == name) return v;
  ADD_FAILURE() << "no vector " << name;
  return {};
}

// The member `name` of an object, added as null when missing.
inline JsonNode& memberRef(JsonNode& obj, std::string_view name) {
  for (auto& [k, v] : obj.members())
    if (k == name) return v;
  obj.add(std::string(name), JsonNode());
  return obj.members().back().second;
}

inline void removeMember(JsonNode& obj, std::string_view name) {
  std::erase_if(obj.members(), [&](const auto& m) { return m.first == name; });
}

}  // namespace ravo::testing
