// The prover's C core fed hostile inputs of every layout: the first byte picks
// the operation and splits the rest into its two inputs; configuration texts,
// keys and graphs go to the creations. Every call ends with a result or an
// error text, writes its outputs only on success, and never stops the process.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "rln/src/ffi/rln_core.h"

namespace {

RLN* handle() {
  static RLN* h = [] {
    RlnBuffer cfg = {reinterpret_cast<const uint8_t*>("{}"), 2};
    RLN* made = nullptr;
    char* e = rlnCoreNew(20, &cfg, &made);
    if (e != nullptr) std::abort();
    return made;
  }();
  return h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const uint8_t selector = data[0];
  const size_t split = 3 + (size > 3 ? data[1] * (size - 3) / 255 : 0);
  const uint8_t index = data[2];
  RlnBuffer a = {data + 3, split - 3}, b = {data + split, size - split};
  RlnBuffer out = {reinterpret_cast<const uint8_t*>(&a), 12345};
  const RlnBuffer before = out;
  bool verdict = false;
  char* e = nullptr;
  if (selector >= 0xF0) {
    RLN* made = nullptr;
    e = selector & 1 ? rlnCoreNew(20, &a, &made) : rlnCoreNewWithParams(20, &a, &b, nullptr, &made);
    if ((e == nullptr) != (made != nullptr)) std::abort();
    rlnCoreRelease(made);
  } else {
    const auto op = static_cast<RlnCoreOp>(selector % (RlnPoseidonHash + 1));
    // Proofs from hostile witnesses are slow; they are a small share of the runs.
    if ((op == RlnProve || op == RlnGenerateRlnProof || op == RlnGenerateRlnProofWithWitness) && selector < 0xE0)
      return 0;
    e = rlnCoreCall(op, handle(), index, &a, &b, &out, &verdict);
    if (e != nullptr && (out.ptr != before.ptr || out.len != before.len)) std::abort();
    if (e == nullptr && out.ptr != before.ptr) std::free(const_cast<uint8_t*>(out.ptr));
  }
  std::free(e);
  return 0;
}
