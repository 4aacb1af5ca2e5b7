// Extension offers from a peer: the reader never looks past the value, and a
// negotiation over any offers ends with an answer our own reader accepts, or
// with the syntax error, never a crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "websocket/deflate.h"
#include "websocket/extensions.h"

using namespace ravo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Header lines split at NUL bytes, as several lines of one field.
  std::vector<std::string> offers(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0)
      offers.emplace_back();
    else
      offers.back() += static_cast<char>(data[i]);
  }
  for (const auto& o : offers) {
    std::vector<AppExt> list;
    (void)parseExt(o, list);
  }
  const std::vector<ExtFactory> factories{deflateFactory()};
  for (bool isServer : {true, false}) {
    std::vector<ExtRef> exts;
    try {
      const std::string answer = selectExt(isServer, exts, factories, offers);
      std::vector<AppExt> again;
      if (!parseExt(answer, again) || again.size() != exts.size()) std::abort();
    } catch (const WSExtError&) {
      if (!exts.empty()) std::abort();
    }
  }
  return 0;
}
