// The credentials keystore file: one JSON object per application, tagged with
// its application, identifier and version, mapping credential keys to entries
// encrypted under a password. The node only reads it: `getMembershipCredentials`
// loads and checks the file, selects one entry by chain, contract and index,
// and decrypts it into the membership. A missing file is first created empty
// (mode 0600), which is the only write; nothing here writes to a file that
// holds a keystore.
//
// Blocking file I/O on the caller's thread (the group manager's, once, while it
// is mounted); no state between calls. Error texts hold no password or secret.
#pragma once

#include <string>
#include <string_view>

#include "foundation/json_serialization/json_node.h"
#include "foundation/results.h"
#include "ravo/ravo_keystore/keyfile.h"
#include "ravo/ravo_keystore/protocol_types.h"

namespace ravo::keystore {

// Writes a keystore with the tags and no credentials, compact, then the
// separator, replacing any file at the path.
Result<void, AppKeystoreError> createAppKeystore(const std::string& path, const AppInfo& app,
                                                 std::string_view separator = "\n");

// The application's keystore object from the file, created first when no
// regular file is there. Spaces and line feeds outside JSON strings are
// dropped; the text is split at the separator and the first piece that looks
// like an object is parsed and its tags checked.
Result<JsonNode, AppKeystoreError> loadAppKeystore(const std::string& path, const AppInfo& app,
                                                   std::string_view separator = "\n");

// The membership the query selects (by its chain id, contract address and
// tree index; a lone entry whatever the query), decrypted with the password.
Result<KeystoreMembership, AppKeystoreError> getMembershipCredentials(
    const std::string& path, std::string_view password, const KeystoreMembership& query,
    const AppInfo& app, const KeyFileLimits& limits = {});

}  // namespace ravo::keystore
