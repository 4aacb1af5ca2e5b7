/*
 * Checks that password-encrypted key files decode to the expected plaintext, and that each
 * malformed or unsupported one yields a particular error. Stored entries are decrypted as they
 * stand, then edited one member at a time to pin down the decoding rules and the order in which
 * they apply. Further tests place the memory and iteration ceilings exactly, and rebuild the
 * keystream by hand where the counter overflows. The last ones cover the small helpers for hex,
 * algorithm names and MAC comparison.
 */
#include "ravo/ravo_keystore/keyfile.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <functional>

#include "keystore_vectors.h"

namespace ravo::keystore {
namespace {

using ravo::testing::KeyFileVector;
using ravo::testing::keyFileVector;
using ravo::testing::memberRef;
using ravo::testing::removeMember;

// Returns a reference into kf, so an assignment through it edits the document itself. It must not
// be used after kf is gone.
JsonNode& crypto(JsonNode& kf) {
  return memberRef(kf, "crypto");
}
JsonNode& params(JsonNode& kf) {
  return memberRef(crypto(kf), "kdfparams");
}

TEST(KeyFile, IndependentEntriesDecrypt) {
  auto vectors = ravo::testing::keyFileVectors();
  // Guards against a shortened vector file, with which the loop would pass after checking little
  // or nothing.
  ASSERT_GE(vectors.size(), 19u);
  for (const auto& v : vectors) {
    SCOPED_TRACE(v.name);
    auto right = decodeKeyFileJson(v.keyfile, v.password);
    ASSERT_TRUE(right.isOk()) << toString(right.error());
    EXPECT_EQ(right.value(), v.plaintext);
    // Another password derives another key, and the mismatch shows in the MAC, so the caller gets
    // an error and not garbled plaintext.
    auto wrong = decodeKeyFileJson(v.keyfile, v.password + "!");
    ASSERT_TRUE(wrong.isErr());
    EXPECT_EQ(wrong.error(), KeyFileError::KfMacMismatch);
  }
}

TEST(KeyFile, Web3FilesOfEthersAndKeythereum) {
  JsonNode writers = ravo::testing::keystoreVectorJson("writers.json");
  struct Row {
    const char* file;
    const char* writer;
  };
  for (Row r : {Row{"keythereum-keyfile.json", "keythereum"},
                Row{"ethers-keyfile-crypto.json", "ethers"}}) {
    SCOPED_TRACE(r.file);
    const JsonNode& w = *writers.find(r.writer);
    JsonNode kf = ravo::testing::keystoreVectorJson(r.file);
    auto right = decodeKeyFileJson(kf, w.find("password")->text());
    ASSERT_TRUE(right.isOk()) << toString(right.error());
    EXPECT_EQ(toHex(right.value()), w.find("plaintext")->text());
    EXPECT_EQ(decodeKeyFileJson(kf, "another").error(), KeyFileError::KfMacMismatch);
  }
  // ethers names the member "Crypto"; names match exactly.
  JsonNode asWritten = ravo::testing::keystoreVectorJson("ethers-keyfile.json");
  // The password is right here; the lookup of "crypto" fails before it could matter.
  EXPECT_EQ(decodeKeyFileJson(asWritten, writers.find("ethers")->find("password")->text()).error(),
            KeyFileError::KfBadStructure);
}

TEST(KeyFile, ErrorTexts) {
  const std::pair<KeyFileError, const char*> rows[] = {
      {KeyFileError::KfBadDklen, "keyfile error: `dklen` parameter is 0 or more then MaxDKLen"},
      {KeyFileError::KfBadStructure, "keyfile error: JSON has incorrect structure"},
      {KeyFileError::KfFeatureUnsupported, "keyfile error: Feature is not supported"},
      {KeyFileError::KfMissingMac,
       "keyfile error: `mac` parameter is zero length or not in hexadecimal form"},
      {KeyFileError::KfMissingCiphertext,
       "keyfile error: `ciphertext` parameter is zero length or not in hexadecimal format"},
      {KeyFileError::KfMissingSalt,
       "keyfile error: `salt` parameter is zero length or not in hexadecimal format"},
      {KeyFileError::KfMissingIv,
       "keyfile error: `cipherparams.iv` parameter is zero length or not in hexadecimal format"},
      {KeyFileError::KfBadIvSize,
       "keyfile error: Size of IV vector is not equal to cipher block size"},
      {KeyFileError::KfUnsupportedPrf, "keyfile error: PRF algorithm for PBKDF2 is not supported"},
      {KeyFileError::KfUnsupportedKdf, "keyfile error: KDF algorithm is not supported"},
      {KeyFileError::KfUnsupportedCipher, "keyfile error: `cipher` parameter is not supported"},
      {KeyFileError::KfMacMismatch, "keyfile error: `mac` verification failed"},
      {KeyFileError::KfBadScryptParams, "keyfile error: bad scrypt's parameters"},
      {KeyFileError::KfNoSuchFile, "keyfile error: file does not exist"},
  };
  for (const auto& [e, text] : rows) EXPECT_EQ(toString(e), text);
}

// Edits of independent entries: what each rule of the decoding makes of them.
TEST(KeyFile, DecodingRules) {
  using Edit = std::function<void(JsonNode&)>;
  struct Row {
    const char* name;
    const char* entry;
    Edit edit;
    // An empty right means the entry decrypts. An empty wrong means the wrong password meets the
    // same error as the right one, because the fault is found before the password counts. A row
    // that decrypts must therefore fill in wrong.
    std::optional<KeyFileError> right,
        wrong;  // with the right and a wrong password; none: decrypts
  };
  const std::optional<KeyFileError> OK;
  const auto E = [](KeyFileError e) { return std::optional<KeyFileError>(e); };
  // Where right is KfBadIvSize and wrong is this, the row fixes an order: the MAC is checked
  // before the IV size, so a wrong password hides a bad IV. A MAC of 31 or 33 bytes is a mismatch
  // too, not a structure error.
  const auto M = E(KeyFileError::KfMacMismatch);
  // The edit captures by value, since it runs later, in the loop, when this call's arguments are
  // gone.
  const auto S = [](const char* member, JsonNode v) {
    return Edit([=](JsonNode& kf) { memberRef(crypto(kf), member) = v; });
  };
  // The dklen rows accept -1, 16 and 128 with the plaintext unchanged, so the member is checked
  // but doesn't alter the key that is used; 0, 129 and a missing dklen are refused. For c and n,
  // zero or a missing member falls back to a default, which is why those rows start from the
  // default-c and default-n entries.
  const auto P = [](const char* member, JsonNode v) {
    return Edit([=](JsonNode& kf) { memberRef(params(kf), member) = v; });
  };
  const auto dropP = [](const char* member) {
    return Edit([=](JsonNode& kf) { removeMember(params(kf), member); });
  };
  const auto str = JsonNode::string;
  const auto num = [](const char* t) { return JsonNode::number(t); };
  // Names are compared without regard to case for cipher and prf, but not for kdf, where "PBKDF2"
  // is unsupported. A missing object is a structure error, whereas a null kdfparams is taken as
  // present and fails at the first member needed from it, the salt.
  const Row rows[] = {
      {"kdf in capitals", "pbkdf2-one", S("kdf", str("PBKDF2")), E(KeyFileError::KfUnsupportedKdf), {}},
      {"kdf empty", "pbkdf2-one", S("kdf", str("")), E(KeyFileError::KfUnsupportedKdf), {}},
      {"kdf a number", "pbkdf2-one", S("kdf", num("1")), E(KeyFileError::KfUnsupportedKdf), {}},
      {"kdf missing", "pbkdf2-one", [](JsonNode& kf) { removeMember(crypto(kf), "kdf"); },
       E(KeyFileError::KfBadStructure), {}},
      {"crypto missing", "pbkdf2-one", [](JsonNode& kf) { removeMember(kf, "crypto"); },
       E(KeyFileError::KfBadStructure), {}},
      {"crypto a string", "pbkdf2-one", [](JsonNode& kf) { crypto(kf) = JsonNode::string("x"); },
       E(KeyFileError::KfBadStructure), {}},
      {"cipher in capitals", "pbkdf2-one", S("cipher", str("AES-128-CTR")), OK, M},
      {"prf in capitals", "pbkdf2-one", P("prf", str("HMAC-SHA256")), OK, M},
      {"prf sha3 with underscore", "pbkdf2-sha3_256", P("prf", str("hmac-sha3_256")), OK, M},
      {"prf sha3 with hyphen", "pbkdf2-sha3_256", P("prf", str("hmac-sha3-256")), E(KeyFileError::KfUnsupportedPrf), {}},
      {"prf without hmac-", "pbkdf2-one", P("prf", str("sha256")), E(KeyFileError::KfUnsupportedPrf), {}},
      {"cipher aes-256", "pbkdf2-one", S("cipher", str("aes-256-ctr")), E(KeyFileError::KfUnsupportedCipher), {}},
      {"ciphertext empty", "pbkdf2-one", S("ciphertext", str("")), E(KeyFileError::KfMissingCiphertext), {}},
      {"ciphertext not hex", "pbkdf2-one", S("ciphertext", str("zz00")), E(KeyFileError::KfMissingCiphertext), {}},
      {"mac empty", "pbkdf2-one", S("mac", str("0x")), E(KeyFileError::KfMissingMac), {}},
      {"mac of 31 bytes", "pbkdf2-one", S("mac", str(std::string(62, 'a'))), M, M},
      {"mac of 33 bytes", "pbkdf2-one", S("mac", str(std::string(66, 'a'))), M, M},
      {"kdfparams missing", "pbkdf2-one", [](JsonNode& kf) { removeMember(crypto(kf), "kdfparams"); },
       E(KeyFileError::KfBadStructure), {}},
      {"kdfparams null", "pbkdf2-one", [](JsonNode& kf) { params(kf) = JsonNode(); },
       E(KeyFileError::KfMissingSalt), {}},
      {"cipherparams missing", "pbkdf2-one", [](JsonNode& kf) { removeMember(crypto(kf), "cipherparams"); },
       E(KeyFileError::KfBadStructure), {}},
      {"cipherparams null", "pbkdf2-one", S("cipherparams", JsonNode()), E(KeyFileError::KfBadIvSize), M},
      {"iv of 12 bytes", "pbkdf2-one", S("cipherparams", JsonNode::object({{"iv", str(std::string(24, '1'))}})),
       E(KeyFileError::KfBadIvSize), M},
      {"salt a bare prefix", "pbkdf2-one", P("salt", str("0x")), E(KeyFileError::KfMissingSalt), {}},
      {"salt not hex", "pbkdf2-one", P("salt", str("g1")), E(KeyFileError::KfMissingSalt), {}},
      {"dklen 16", "pbkdf2-one", P("dklen", num("16")), OK, M},
      {"dklen -1", "pbkdf2-one", P("dklen", num("-1")), OK, M},
      {"dklen 128", "scrypt", P("dklen", num("128")), OK, M},
      {"dklen 0", "pbkdf2-one", P("dklen", num("0")), E(KeyFileError::KfBadDklen), {}},
      {"dklen 129", "pbkdf2-one", P("dklen", num("129")), E(KeyFileError::KfBadDklen), {}},
      {"dklen 129 for scrypt", "scrypt", P("dklen", num("129")), E(KeyFileError::KfBadDklen), {}},
      {"dklen missing", "pbkdf2-one", dropP("dklen"), E(KeyFileError::KfBadDklen), {}},
      {"c negative: one HMAC", "pbkdf2-one", P("c", num("-5")), OK, M},
      {"c 0", "pbkdf2-default-c", P("c", num("0")), OK, M},
      {"c missing", "pbkdf2-default-c", dropP("c"), OK, M},
      {"c a string", "pbkdf2-default-c", P("c", str("1000000")), OK, M},
      {"c a fraction", "pbkdf2-default-c", P("c", num("2048.0")), OK, M},
      {"c above the ceiling", "pbkdf2-one", P("c", num("10000001")), E(KeyFileError::KfFeatureUnsupported), {}},
      {"n 0", "scrypt-default-n", P("n", num("0")), OK, M},
      {"n missing", "scrypt-default-n", dropP("n"), OK, M},
      {"n 3", "scrypt", P("n", num("3")), E(KeyFileError::KfBadScryptParams), {}},
      {"n 1", "scrypt", P("n", num("1")), E(KeyFileError::KfBadScryptParams), {}},
      {"r missing", "scrypt", dropP("r"), E(KeyFileError::KfBadScryptParams), {}},
      {"p missing", "scrypt", dropP("p"), E(KeyFileError::KfBadScryptParams), {}},
      {"p negative", "scrypt", P("p", num("-1")), E(KeyFileError::KfBadScryptParams), {}},
      {"memory above the ceiling", "scrypt", P("n", num("1048576")), E(KeyFileError::KfBadScryptParams), {}},
      {"memory beyond 64 bits", "scrypt", P("n", num("4611686018427387904")), E(KeyFileError::KfBadScryptParams), {}},
      {"members beside crypto", "pbkdf2-one",
       [](JsonNode& kf) {
         // Members beside crypto are not examined, so a version that is a string and a null id do
         // no harm.
         kf.add("version", JsonNode::string("three"));
         kf.add("id", JsonNode());
       },
       OK, M},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Fetched anew for each row, so that one edit never carries over into the next.
    KeyFileVector v = keyFileVector(r.entry);
    r.edit(v.keyfile);
    auto right = decodeKeyFileJson(v.keyfile, v.password);
    if (r.right) {
      ASSERT_TRUE(right.isErr());
      EXPECT_EQ(toString(right.error()), toString(*r.right));
    } else {
      ASSERT_TRUE(right.isOk()) << toString(right.error());
      EXPECT_EQ(right.value(), v.plaintext);
    }
    auto wrong = decodeKeyFileJson(v.keyfile, v.password + "?");
    // Falls back to the right password's error when the row names no other. One of the two must be
    // set, or this would read an empty optional.
    auto expected = r.wrong ? *r.wrong : *r.right;
    ASSERT_TRUE(wrong.isErr());
    EXPECT_EQ(toString(wrong.error()), toString(expected));
  }
}

TEST(KeyFile, CeilingsAreSharp) {
  KeyFileVector scrypt = keyFileVector("scrypt");
  // N = 1024, r = 8, p = 1: 128·8·1026 + 128·8 bytes.
  const uint64_t memory = 128 * 8 * 1026 + 128 * 8;
  EXPECT_TRUE(decodeKeyFileJson(scrypt.keyfile, scrypt.password, {memory, 10}).isOk());
  EXPECT_EQ(decodeKeyFileJson(scrypt.keyfile, scrypt.password, {memory - 1, 10}).error(),
            KeyFileError::KfBadScryptParams);
  KeyFileVector pbkdf2 = keyFileVector("pbkdf2-sha256");  // 2048 iterations
  // A memory ceiling of 0 doesn't hinder PBKDF2, just as the iteration ceiling of 10 above has no
  // bearing on scrypt. 2048 iterations pass at a ceiling of 2048 and fail at 2047.
  EXPECT_TRUE(decodeKeyFileJson(pbkdf2.keyfile, pbkdf2.password, {0, 2048}).isOk());
  EXPECT_EQ(decodeKeyFileJson(pbkdf2.keyfile, pbkdf2.password, {0, 2047}).error(),
            KeyFileError::KfFeatureUnsupported);
}

// The counter block runs from 16 × 0xFF to 16 zero bytes and on to 00…01:
// the keystream is AES of those three blocks.
TEST(KeyFile, CounterWrapsToZero) {
  KeyFileVector v = keyFileVector("counter-wrap");
  const JsonNode& p = *v.keyfile.find("crypto")->find("kdfparams");
  ASSERT_EQ(v.keyfile.find("crypto")->find("cipherparams")->find("iv")->text(),
            std::string(32, 'f'));
  // Of the 32 derived bytes AES-128 reads only the first 16, so key.data() can be handed to the
  // cipher directly.
  std::array<uint8_t, 32> key;
  ASSERT_TRUE(deriveKey(v.password, hexToSeqByte(p.find("salt")->text()),
                        DerivationKind::DerivePBKDF2, HashKind::HashSHA2_256,
                        std::stoll(p.find("c")->text()), key)
                  .isOk());
  Bytes ciphertext = hexToSeqByte(v.keyfile.find("crypto")->find("ciphertext")->text());
  // More than two blocks are needed, or the data would end before the counter has gone on from
  // zero to one.
  ASSERT_GT(ciphertext.size(), 32u);
  // Three 16-byte counter blocks: bytes 0 to 15 are 0xFF, bytes 16 to 31 stay zero, and byte 47,
  // the last of the third, is 1. Encrypting them in ECB mode gives what CTR mode would use as its
  // keystream.
  Bytes counters(48, 0);
  std::fill_n(counters.begin(), 16, 0xFF);
  counters[47] = 1;
  Bytes stream(48);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  ASSERT_EQ(EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key.data(), nullptr), 1);
  // The input is exactly three whole blocks, so without padding the single update produces all 48
  // bytes and no final call is needed.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  ASSERT_EQ(EVP_EncryptUpdate(ctx, stream.data(), &len, counters.data(), 48), 1);
  EVP_CIPHER_CTX_free(ctx);
  Bytes expected(ciphertext.size());
  for (size_t i = 0; i < ciphertext.size(); ++i) expected[i] = ciphertext[i] ^ stream[i];
  // Checks the hand-made stream against the vector first, so a failure on the next line points to
  // the decoder and not to the entry.
  EXPECT_EQ(expected, v.plaintext);
  EXPECT_EQ(decodeKeyFileJson(v.keyfile, v.password).value(), v.plaintext);
}

TEST(KeyFile, Hex) {
  // Decoding keeps what comes before the first character that isn't hex, so "12zz34" gives one
  // byte. An odd last digit is dropped from "abc" but kept as the high half, 0xc0, in "0xabc".
  // Text without usable digits gives no bytes, which the decoding rules above report as a missing
  // mac, salt or ciphertext.
  const std::pair<const char*, Bytes> rows[] = {
      {"abc", {0xab}},
      {"0xabc", {0xab, 0xc0}},
      {"12zz34", {0x12}},
      {"0XABCD", {0xab, 0xcd}},
      {"abcd", {0xab, 0xcd}},
      {"xab", {0xab}},
      {"Xabc", {0xab, 0xc0}},
      {"1z", {0x10}},
      {"x", {}},
      {"0x", {}},
      {"", {}},
      {"zz", {}},
  };
  for (const auto& [text, bytes] : rows) EXPECT_EQ(decodeHex(text), bytes) << text;
}

TEST(KeyFile, Names) {
  EXPECT_EQ(getCipher("Aes-128-Ctr"), CipherKind::CipherAES128CTR);
  EXPECT_EQ(getCipher("aes-128-cbc"), CipherKind::CipherNoSupport);
  // The "hmac-" prefix is required, case is ignored, and the SHA-3 names take an underscore.
  // Nothing is trimmed, so a trailing space makes the name unknown.
  const std::pair<const char*, HashKind> rows[] = {
      {"hmac-sha224", HashKind::HashSHA2_224},     {"HMAC-SHA512", HashKind::HashSHA2_512},
      {"hmac-keccak384", HashKind::HashKECCAK384}, {"hmac-sha3_512", HashKind::HashSHA3_512},
      {"hmac-sha3-512", HashKind::HashNoSupport},  {"hmac-", HashKind::HashNoSupport},
      {"sha256", HashKind::HashNoSupport},         {"hmac-sha256 ", HashKind::HashNoSupport},
  };
  for (const auto& [name, kind] : rows) EXPECT_EQ(getPrfHash(name), kind) << name;
  // Two empty values do not match, so an absent MAC can't be confirmed by another absent one.
  // Different lengths never match, even when one is the start of the other.
  EXPECT_FALSE(compareMac({}, {}));
  EXPECT_TRUE(compareMac(Bytes{1, 2}, Bytes{1, 2}));
  EXPECT_FALSE(compareMac(Bytes{1, 2}, Bytes{1, 3}));
  EXPECT_FALSE(compareMac(Bytes{1, 2}, Bytes{1, 2, 3}));
}

}  // namespace
}  // namespace ravo::keystore
