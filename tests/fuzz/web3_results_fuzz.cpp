// The Ethereum result readers on arbitrary bytes: a receipt, a quantity, a
// 256-bit integer, fixed-size data and a byte sequence. None may crash; what a
// reader accepts, written back and read again, gives the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "web3/conversions.h"

namespace {

template <class T>
void roundTrip(std::string_view text) {
  std::optional<T> v;
  try {
    v = ravo::decodeWeb3<T>(text);
  } catch (const ravo::SerializationError&) {
    return;
  }
  if (ravo::decodeWeb3<T>(ravo::encodeJsonRpc(*v)) != *v) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    (void)ravo::decodeWeb3<std::optional<ravo::ReceiptObject>>(text);
  } catch (const ravo::SerializationError&) {
  }
  roundTrip<ravo::Quantity>(text);
  roundTrip<ravo::UInt256>(text);
  roundTrip<ravo::EthAddress>(text);
  roundTrip<ravo::Hash32>(text);
  roundTrip<ravo::EthBytes>(text);
  return 0;
}
