// The records of the RLN credentials keystore: a stored membership
// (`KeystoreMembership`: its contract, tree index, identity and message limit)
// and its credential key (`hash`), the application tags a keystore file
// carries (`AppInfo`, the node's `RLNAppInfo`), and the keystore's error
// (`AppKeystoreError`, shown as its kind's text, ": " and the details).
//
// Plain values; every function here is pure and may run on any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "foundation/bytes.h"

namespace ravo::keystore {

struct IdentityCredential {
  Bytes idTrapdoor;
  Bytes idNullifier;
  Bytes idSecretHash;  // the secret proofs are made from
  Bytes idCommitment;  // the public leaf value
  friend bool operator==(const IdentityCredential&, const IdentityCredential&) = default;
};

struct MembershipContract {
  std::string chainId;
  std::string address;
  friend bool operator==(const MembershipContract&, const MembershipContract&) = default;
};

// The index of a membership's leaf in the RLN tree.
using MembershipIndex = uint64_t;

struct KeystoreMembership {
  MembershipContract membershipContract;
  MembershipIndex treeIndex = 0;
  IdentityCredential identityCredential;
  uint64_t userMessageLimit = 0;
  friend bool operator==(const KeystoreMembership&, const KeystoreMembership&) = default;
};

// The credential key an entry is filed under: SHA-256 over chainId, address
// and the tree index in decimal, as 64 upper-case hex digits. The identity and
// the limit do not enter it.
std::string hash(const KeystoreMembership& m);

struct AppInfo {
  std::string application;
  std::string appIdentifier;
  std::string version;
};

inline const AppInfo RLNAppInfo{"ravo-rln-relay", "01234567890abcdef", "0.2"};

// A keystore file when it is created: the tags and no credentials.
struct AppKeystore {
  std::string application;
  std::string appIdentifier;
  std::map<std::string, KeystoreMembership> credentials;
  std::string version;
};

enum class AppKeystoreErrorKind : uint8_t {
  OsSpecificError,
  IoSpecificError,
  FieldsNotPresent,
  JsonValueMismatch,
  JsonCodecError,
  FileDoesNotExist,
  CreatingKeystoreFailed,
  LoadingKeystoreFailed,
  CreatingKeyfileFailed,
  SavingKeyfileFailed,
  ReadingKeyfileFailed,
  CredentialAlreadyPresent,
  CredentialNotFound,
};

// "keystore error: OS specific error", …, "Error while searching credentials
// in keystore: credential not found".
std::string toString(AppKeystoreErrorKind kind);

struct AppKeystoreError {
  AppKeystoreErrorKind kind = AppKeystoreErrorKind::OsSpecificError;
  std::string msg;
  friend bool operator==(const AppKeystoreError&, const AppKeystoreError&) = default;
};

// The kind's text, ": ", then the details.
std::string toString(const AppKeystoreError& e);

}  // namespace ravo::keystore
