// A key file is read from a file anyone may have written: whatever its JSON,
// the decoder ends with bytes or a `KeyFileError`, never a crash, and never
// derives beyond its ceilings (small ones here, so that each run is quick).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "foundation/serialization.h"
#include "ravo/ravo_keystore/keyfile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ravo;
  JsonNode doc;
  try {
    doc = JsonNode::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const JsonReaderError&) {
    return 0;
  }
  const keystore::KeyFileLimits limits{uint64_t(1) << 16, 64};
  for (std::string_view password : {"", "pw"}) {
    auto r = keystore::decodeKeyFileJson(doc, password, limits);
    if (r.isErr()) (void)keystore::toString(r.error());
  }
  return 0;
}
