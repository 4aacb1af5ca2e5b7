// The random generator of the key and channel layer: an HMAC-DRBG over SHA-256,
// seeded once from the system's entropy source and never reseeded.
//
// Each owner (the switch, the node, the configuration builder, ...) makes its own
// generator and hands it by reference to the components that draw from it. It is
// not locked: it belongs to the event loop of its owner's thread and must never be
// used from two threads at once.
#pragma once

#include <bearssl.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "foundation/rc.h"
#include "foundation/results.h"

namespace ravo {

class HmacDrbgContext : public RcObject {
 public:
  HmacDrbgContext();
  ~HmacDrbgContext() override;

  // The generator as BearSSL's random source, for the operations that take one
  // (RSA and EC key generation).
  const br_prng_class** prng() noexcept { return &ctx_.vtable; }
  // Fills the whole buffer; an empty buffer draws nothing.
  void generate(std::span<uint8_t> out) noexcept;
  template <size_t N>
  std::array<uint8_t, N> generate() noexcept {
    std::array<uint8_t, N> out;
    generate(out);
    return out;
  }

 private:
  br_hmac_drbg_context ctx_;
};

using HmacDrbgRef = Rc<HmacDrbgContext>;

// A new generator seeded from the system, or none when there is no entropy source
// or seeding fails.
Opt<HmacDrbgRef> newRng();
// The same with a given seeder (`nullptr`: none available); the system's seeder is
// what `newRng` uses, other seeders serve tests.
Opt<HmacDrbgRef> newRng(br_prng_seeder seeder);
// The calling thread's own generator, for a caller that draws once (a node key
// when none is configured), where seeding a generator of its own would cost
// more than the draw. Seeded at its first use in the thread, and again in a
// child process, which must not repeat its parent's draws; nullptr when the
// system gives no seed. It belongs to the calling thread: never keep it or hand
// it to another thread.
HmacDrbgContext* threadRng();

inline void generate(HmacDrbgContext& rng, std::span<uint8_t> out) noexcept {
  rng.generate(out);
}

}  // namespace ravo
