/*
 * Wraps BearSSL's HMAC-DRBG: a context starts unseeded, is handed out by newRng only after its
 * seeder succeeds, and is wiped when destroyed.
 */
#include "libp2p/crypto/rng.h"

#include <unistd.h>

#include "libp2p/crypto/util.h"

namespace ravo {

HmacDrbgContext::HmacDrbgContext() {
  br_hmac_drbg_init(&ctx_, &br_sha256_vtable, nullptr, 0);
}

// The state determines every future draw, so it is secret.
HmacDrbgContext::~HmacDrbgContext() {
  burnMem(&ctx_, sizeof ctx_);
}

void HmacDrbgContext::generate(std::span<uint8_t> out) noexcept {
  if (!out.empty()) br_hmac_drbg_generate(&ctx_, out.data(), out.size());
}

Opt<HmacDrbgRef> newRng() {
  return newRng(br_prng_seeder_system(nullptr));
}

Opt<HmacDrbgRef> newRng(br_prng_seeder seeder) {
  if (seeder == nullptr) return none();
  auto rng = makeRc<HmacDrbgContext>();
  if (!seeder(rng->prng())) return none();
  return some(std::move(rng));
}

HmacDrbgContext* threadRng() {
  struct Seeded {
    HmacDrbgRef rng;
    pid_t pid = 0;
  };
  thread_local Seeded seeded;
  const pid_t pid = ::getpid();
  // A forked child inherits a copy of the parent's state; the changed process id forces a new
  // seed, so their outputs differ.
  if (!seeded.rng || seeded.pid != pid) {
    auto made = newRng();
    if (made.isErr()) return nullptr;
    seeded.rng = made.value();
    seeded.pid = pid;
  }
  return seeded.rng.get();
}

}  // namespace ravo
