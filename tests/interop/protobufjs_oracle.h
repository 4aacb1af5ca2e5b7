// protobufjs (the record peer of tests/interop/records, a black box over npm
// packages) as the oracle of a codec, on a schema of that folder: it decodes
// our bytes to its object form and encodes objects of that form for our
// decoders. Tests skip themselves when `jsPeerAvailable({"protobufjs"})` is
// false.
#pragma once

#include <string>
#include <vector>

#include "foundation/bytes.h"
#include "js_peer.h"

namespace ravo::testing {

// The object form (one JSON text each, the fields present in field order) of
// each record decoded as `type`, and the bytes it encodes from each object
// form. A record protobufjs refuses fails the test.
inline std::vector<std::string> protobufjsDecode(const std::string& proto, const std::string& type,
                                                 const std::vector<Bytes>& records) {
  std::vector<std::string> requests, out;
  for (const auto& r : records)
    requests.push_back(R"({"op":"pbDecodeAs","proto":)" + jsonText(proto) + R"(,"type":)" +
                       jsonText(type) + R"(,"hex":)" + jsonText(toHex(r)) + "}");
  for (const auto& a : askJsPeer("records_peer.mjs", requests)) {
    EXPECT_FALSE(a.has("error")) << a["error"].str;
    out.push_back(a["json"].str);
  }
  return out;
}
inline std::vector<Bytes> protobufjsEncode(const std::string& proto, const std::string& type,
                                           const std::vector<std::string>& objects) {
  std::vector<std::string> requests;
  std::vector<Bytes> out;
  for (const auto& o : objects)
    requests.push_back(R"({"op":"pbEncodeAs","proto":)" + jsonText(proto) + R"(,"type":)" +
                       jsonText(type) + R"(,"obj":)" + o + "}");
  for (const auto& a : askJsPeer("records_peer.mjs", requests)) {
    EXPECT_FALSE(a.has("error")) << a["error"].str;
    out.push_back(hexToSeqByte(a["hex"].str));
  }
  return out;
}

}  // namespace ravo::testing
