// The RLN byte readers and the compressed proof decoder on arbitrary bytes must
// never crash or read past their input; a witness they accept writes back to
// bytes that read as the same witness.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "rln/src/protocol/formats.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  using namespace ravo::rln;
  (void)deserialize_field_element(in);
  (void)deserialize_identity_pair(in);
  (void)deserialize_identity_tuple(in);
  (void)deserialize_proof_values(in);
  if (auto p = deserialize_proof(in); p.isOk()) {
    // A decoded proof encodes to bytes that decode to it again.
    auto again = deserialize_proof(serialize_proof(p.value()));
    if (again.isErr() || !(again.value() == p.value())) std::abort();
  }
  if (auto w = deserialize_witness(in); w.isOk()) {
    auto bytes = serialize_witness(w.value().first);
    if (bytes.isErr() || bytes.value().size() != size) std::abort();
    auto again = deserialize_witness(bytes.value());
    if (again.isErr() || !(again.value().first == w.value().first)) std::abort();
  }
  return 0;
}
