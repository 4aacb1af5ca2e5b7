// The proving-key reader on arbitrary bytes must never crash, read past its
// input or reserve more than the bytes could hold; a key it reads writes back
// to bytes that read as the same key.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "rln/src/circuit/zkey.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ravo::rln;
  auto k = zkey_from_raw({data, size});
  if (k.isOk()) {
    auto bytes = write_proving_key_uncompressed(k.value().key(), k.value().matrices());
    auto again = read_proving_key_uncompressed(bytes);
    if (again.isErr() || !(again.value().key() == k.value().key()) ||
        !(again.value().matrices() == k.value().matrices()))
      std::abort();
  }
  return 0;
}
