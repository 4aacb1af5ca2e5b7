// A keystore entry's plaintext is whatever the file's writer encrypted: the
// decoder ends with a membership or an `AppKeystoreError`, never a crash, and a
// membership it reads prints to a form that reads back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "ravo/ravo_keystore/conversion_utils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ravo::keystore;
  auto m = decode(ravo::ByteView(data, size));
  if (m.isErr() || !m.value()) return 0;
  const std::string text = toJson(*m.value()).toJson();
  auto again = decode(ravo::byteView(text));
  if (again.isErr() || !again.value() || !(*again.value() == *m.value())) std::abort();
  return 0;
}
