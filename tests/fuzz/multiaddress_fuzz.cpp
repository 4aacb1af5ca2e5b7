// Multiaddress parsing from text and from bytes must never crash. The first
// input byte picks the form. An address parsed from text prints and re-parses
// to the same bytes; one accepted from bytes prints and takes apart.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "libp2p/multiaddress.h"
#include "libp2p/wire.h"

using namespace ravo;

namespace {

void exercise(const MultiAddress& ma) {
  auto n = ma.len();
  if (n.isErr()) std::abort();
  for (int i = 0; i < n.value(); ++i)
    if (ma.getPart(i).isErr()) std::abort();
  (void)ma.protoAddress();
  (void)initTAddress(ma);
  (void)isPublicMA(ma);
  (void)match(WebSockets, ma);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  ByteView rest(data + 1, size - 1);
  if (data[0] & 1) {
    std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());
    auto r = MultiAddress::init(text);
    if (r.isErr()) return 0;
    const MultiAddress& ma = r.value();
    if (!ma.validate()) std::abort();
    auto printed = ma.toString();
    if (printed.isErr()) std::abort();
    if (!ma.data.buffer.empty()) {
      auto again = MultiAddress::init(printed.value());
      if (again.isErr() || again.value() != ma) std::abort();
    }
    exercise(ma);
  } else {
    auto r = MultiAddress::init(rest);
    MultiAddress raw;
    raw.data = initVBuffer(rest);
    (void)raw.toString();
    (void)raw.protocols();
    (void)raw.protoArgument();
    if (r.isErr()) return 0;
    if (r.value().toString().isErr()) std::abort();
    exercise(r.value());
  }
  return 0;
}
