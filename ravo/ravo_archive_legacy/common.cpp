/*
 * Computes the digest of a message or of a stored row's bytes through one shared routine, so both
 * agree for equal content.
 */
#include "ravo/ravo_archive_legacy/common.h"

#include <algorithm>

#include "libp2p/crypto/sha256.h"

namespace ravo::legacy_archive {

MessageDigest computeDigest(const RavoMessage& msg) {
  return computeDigest(byteView(msg.contentTopic), ByteView(msg.payload));
}

MessageDigest computeDigest(ByteView contentTopic, ByteView payload) {
  Sha256 ctx;
  ctx.update(contentTopic);
  // No separator or length goes in between: topic "ab" with payload "c" digests like "a" with
  // "bc".
  ctx.update(payload);
  return ctx.finish();
}

MessageDigest fromBytes(ByteView bytes) {
  MessageDigest d{};
  std::copy_n(bytes.begin(), std::min(bytes.size(), d.size()), d.begin());
  return d;
}

}  // namespace ravo::legacy_archive
