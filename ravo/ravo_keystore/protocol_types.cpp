/*
 * Derives the key a credential is filed under and turns keystore errors into text. `hash` is what
 * `getMembershipCredentials` looks entries up by, so any change to its input or digits makes
 * stored entries unfindable.
 */
#include "ravo/ravo_keystore/protocol_types.h"

#include <array>

#include "libp2p/crypto/util.h"

namespace ravo::keystore {

std::string hash(const KeystoreMembership& m) {
  // Joined without separators: chain "1", address "0xAB" and index 5 give "10xAB5".
  std::string joined =
      m.membershipContract.chainId + m.membershipContract.address + std::to_string(m.treeIndex);
  auto digest = sha256(byteView(joined));
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (uint8_t b : digest) {
    // High half first: the byte 0xAF becomes "AF".
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

std::string toString(AppKeystoreErrorKind kind) {
  // Indexed by the enum's numeric value, so the texts must keep the order of
  // `AppKeystoreErrorKind`; a new kind needs its text at the same position.
  static constexpr std::array<const char*, 13> kTexts = {
      "keystore error: OS specific error",
      "keystore error: IO specific error",
      "keystore error: fields not present in JSON",
      "keystore error: JSON value mismatch",
      "keystore error: JSON encoder/decoder error",
      "keystore error: file does not exist",
      "Error while creating application keystore",
      "Error while loading application keystore",
      "Error while creating keyfile for credentials",
      "Error while saving keyfile for credentials",
      "Error while reading keyfile for credentials",
      "Error while adding credentials to keystore: credential already present",
      "Error while searching credentials in keystore: credential not found",
  };
  return kTexts[static_cast<size_t>(kind)];
}

std::string toString(const AppKeystoreError& e) {
  return toString(e.kind) + ": " + e.msg;
}

}  // namespace ravo::keystore
