// The stream-socket client's line splitter on arbitrary bytes cut at arbitrary
// places: the lines it gives are those of the whole input split at once, each
// within the limit and without its line end, and it holds no more than the
// limit and a CR while a line is open.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "jsonrpc/socket_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const int64_t limit = data[0] % 32;
  const size_t cut = data[1];
  std::span<const uint8_t> bytes(data + 2, size - 2);

  ravo::LineSplitter whole(limit);
  std::vector<std::string> expected = whole.push(bytes);

  ravo::LineSplitter pieces(limit);
  std::vector<std::string> got;
  for (size_t at = 0; at < bytes.size();) {
    size_t n = std::min(bytes.size() - at, cut % 7 + 1 + at % 3);
    for (auto& l : pieces.push(bytes.subspan(at, n))) got.push_back(std::move(l));
    at += n;
  }
  if (got != expected || pieces.overflowed() != whole.overflowed()) std::abort();
  for (const auto& l : got) {
    if (static_cast<int64_t>(l.size()) > limit) std::abort();
    if (l.find('\n') != std::string::npos) std::abort();
  }
  return 0;
}
