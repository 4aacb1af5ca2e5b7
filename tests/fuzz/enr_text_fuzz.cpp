// Node records arrive as "enr:" texts from configuration, DNS node lists and
// operators. Decoding any text must never crash, and a record that decodes
// must print as a text that decodes to an equal record.
//
// Random texts almost never carry a valid signature, so the input also builds
// a signed record (its bytes as one value) whose text is then cut at a place
// the input chooses: that takes the decoder past the signature check.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "discovery/eth/p2p/discoveryv5/enr.h"

namespace {

void roundTrip(const ravo::EnrResult<ravo::Record>& rec) {
  if (rec.isErr()) return;
  std::string uri = ravo::toURI(rec.value());
  auto again = ravo::Record::fromURI(uri);
  if (again.isErr() || !(again.value() == rec.value())) std::abort();
  auto fromText = ravo::Record::fromBase64(ravo::toBase64(rec.value()));
  if (fromText.isErr() || !(fromText.value() == rec.value())) std::abort();
  (void)ravo::toString(rec.value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  roundTrip(ravo::Record::fromURI(text));
  roundTrip(ravo::Record::fromBase64(text));
  ravo::Record filled;
  if (ravo::fromURI(filled, text) != ravo::Record::fromURI(text).isOk()) std::abort();

  static const ravo::EthPrivateKey key = ravo::EthPrivateKey::fromRaw(ravo::Bytes(32, 9)).value();
  size_t cut = size > 0 ? data[0] : 0;
  auto built = ravo::Record::init(
      1, key, std::nullopt, std::nullopt, std::nullopt,
      {{"x", ravo::Field::ofBytes(ravo::Bytes(data, data + std::min<size_t>(size, 200)))}});
  if (built.isOk()) {
    std::string uri = ravo::toURI(built.value());
    roundTrip(ravo::Record::fromURI(uri.substr(0, uri.size() - std::min(cut % 8, uri.size()))));
  }
  return 0;
}
