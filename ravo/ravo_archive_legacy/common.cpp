#include "ravo/ravo_archive_legacy/common.h"

#include "libp2p/crypto/sha256.h"

namespace ravo::legacy_archive {

MessageDigest computeDigest(const RavoMessage& msg) {
  Sha256 ctx;
  ctx.update(byteView(msg.contentTopic));
  ctx.update(ByteView(msg.payload));
  return ctx.finish();
}

}  // namespace ravo::legacy_archive
