/*
 * Derives key blocks by running BearSSL's HKDF in its required order: inject the input key, flip
 * to output mode, then produce.
 */
#include "libp2p/crypto/hkdf.h"

#include <bearssl.h>

#include "foundation/errors.h"
#include "libp2p/crypto/util.h"

namespace ravo {

namespace {
const void* ptr(ByteView b) {
  return b.empty() ? nullptr : b.data();
}
}  // namespace

void hkdf(ByteView salt, ByteView ikm, ByteView info, std::span<HkdfOutput> outputs) {
  RAVO_ASSERT(outputs.size() <= 255, "HKDF-SHA256 gives at most 255 blocks");
  br_hkdf_context hc;
  br_hkdf_init(&hc, &br_sha256_vtable, ptr(salt), salt.size());
  br_hkdf_inject(&hc, ptr(ikm), ikm.size());
  br_hkdf_flip(&hc);
  // Successive calls continue one output stream, so block order matters.
  for (auto& out : outputs) br_hkdf_produce(&hc, ptr(info), info.size(), out.data(), out.size());
  burnMem(&hc, sizeof hc);
}

}  // namespace ravo
