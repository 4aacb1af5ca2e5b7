/*
 * Decrypts a password-protected key file held as JSON. decodeKeyFileJson drives it: it looks up
 * the members, derives a 32-byte key from the password with PBKDF2 or scrypt, checks the MAC with
 * the key's second half, and then decrypts with AES-128-CTR under the first half. The lookups and
 * the hex decoder don't fail by themselves but give an empty or zero value, which later checks
 * turn into a specific KeyFileError. PBKDF2 runs on Hmac, which runs on the Hash interface, so one
 * loop serves the SHA-2, SHA-3 and Keccak variants. The caller's limits are tested before the
 * costly derivation starts.
 */
#include "ravo/ravo_keystore/keyfile.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <memory>
#include <optional>

#include "httputils/httputils.h"
#include "libp2p/crypto/keccak.h"

namespace ravo::keystore {

std::string toString(KeyFileError e) {
  // Indexed by the value of KeyFileError, so the texts must stay in the enum's order, and a new
  // enumerator needs its text at the same position or the lookup runs past the array.
  static constexpr std::array<const char*, 21> kTexts = {
      "Random generator error",
      "UUID generator error",
      "Supplied buffer is too small",
      "`dklen` parameter is 0 or more then MaxDKLen",
      "JSON has incorrect structure",
      "Feature is not implemented",
      "Feature is not supported",
      "`mac` parameter is zero length or not in hexadecimal form",
      "`ciphertext` parameter is zero length or not in hexadecimal format",
      "`salt` parameter is zero length or not in hexadecimal format",
      "`cipherparams.iv` parameter is zero length or not in hexadecimal format",
      "Size of IV vector is not equal to cipher block size",
      "PRF algorithm for PBKDF2 is not supported",
      "KDF algorithm is not supported",
      "`cipher` parameter is not supported",
      "`mac` verification failed",
      "bad scrypt's parameters",
      "OS specific error",
      "IO specific error",
      "JSON encoder/decoder error",
      "file does not exist",
  };
  return std::string("keyfile error: ") + kTexts[static_cast<size_t>(e)];
}

namespace {

// Bounds the dklen stated in the file; the derivation itself fills 32 bytes. For both functions
// those equal the first 32 bytes of a longer output.
constexpr size_t kMaxDkLen = 128;
// Taken when the iteration count reads as 0, which includes a missing one.
constexpr int64_t kDefaultIterations = 1'000'000;
// 2^18, taken when n reads as 0.
constexpr int64_t kDefaultScryptN = 262144;

// Bytes that are overwritten with zeros when they go: derived keys, padded
// HMAC keys, plaintext on its way out.
struct Wiped {
  // Sized once by the constructor. Growing it later could leave the old buffer behind, out of
  // reach of the wipe in the destructor.
  Bytes bytes;
  explicit Wiped(size_t n = 0) : bytes(n) {}
  ~Wiped() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
  Wiped(const Wiped&) = delete;
  Wiped& operator=(const Wiped&) = delete;
};

// A hash in progress whose state can be copied into another of its kind, so
// that HMAC absorbs its padded key blocks once and restarts from them for
// every message. The block size is the hash's block, or the sponge's rate.
class Hash {
 public:
  // Must be virtual: objects are deleted through Hash pointers, and the derived destructors are
  // what clear the key-dependent state.
  virtual ~Hash() = default;
  virtual size_t blockSize() const = 0;
  virtual size_t digestSize() const = 0;
  // A new, empty hash of the same kind; the data absorbed so far is not carried over.
  virtual std::unique_ptr<Hash> fresh() const = 0;
  // The other hash must have the same concrete type, as the overrides cast without a check. Hmac
  // meets this by making its three hashes from one kind.
  virtual void assign(const Hash& other) = 0;
  virtual void update(ByteView data) = 0;
  // digestSize() bytes; the state must be assigned before further use.
  virtual void finish(std::span<uint8_t> out) = 0;
};

// SHA-2 and SHA-3 through OpenSSL's EVP; freeing the context cleanses it.
class EvpHash : public Hash {
 public:
  EvpHash(const EVP_MD* md, size_t block) : md_(md), block_(block), ctx_(EVP_MD_CTX_new()) {
    EVP_DigestInit_ex(ctx_, md_, nullptr);
  }
  ~EvpHash() override { EVP_MD_CTX_free(ctx_); }
  size_t blockSize() const override { return block_; }
  size_t digestSize() const override { return size_t(EVP_MD_get_size(md_)); }
  std::unique_ptr<Hash> fresh() const override { return std::make_unique<EvpHash>(md_, block_); }
  void assign(const Hash& other) override {
    EVP_MD_CTX_copy_ex(ctx_, static_cast<const EvpHash&>(other).ctx_);
  }
  void update(ByteView data) override { EVP_DigestUpdate(ctx_, data.data(), data.size()); }
  void finish(std::span<uint8_t> out) override { EVP_DigestFinal_ex(ctx_, out.data(), nullptr); }

 private:
  const EVP_MD* md_;
  size_t block_;
  EVP_MD_CTX* ctx_;
};

// Keccak with its original padding, on the system's one sponge.
class KeccakHash : public Hash {
 public:
  explicit KeccakHash(size_t rate) : rate_(rate), sponge_(rate) {}
  ~KeccakHash() override { OPENSSL_cleanse(static_cast<void*>(&sponge_), sizeof sponge_); }
  size_t blockSize() const override { return rate_; }
  // The sponge's state is 200 bytes and its capacity, 200 minus the rate, is twice the digest:
  // rate 136 leaves 64, hence 32 bytes.
  size_t digestSize() const override { return (200 - rate_) / 2; }
  std::unique_ptr<Hash> fresh() const override { return std::make_unique<KeccakHash>(rate_); }
  void assign(const Hash& other) override {
    sponge_ = static_cast<const KeccakHash&>(other).sponge_;
  }
  void update(ByteView data) override { sponge_.update(data); }
  void finish(std::span<uint8_t> out) override { sponge_.finish(out.first(digestSize())); }

 private:
  size_t rate_;
  KeccakSponge sponge_;
};

// Returns null for HashNoSupport, which deriveKey reports as an unsupported PRF. The block size
// matters for correctness, because Hmac pads the key to it.
std::unique_ptr<Hash> makeHash(HashKind kind) {
  switch (kind) {
    case HashKind::HashSHA2_224:
      return std::make_unique<EvpHash>(EVP_sha224(), 64);
    case HashKind::HashSHA2_256:
      return std::make_unique<EvpHash>(EVP_sha256(), 64);
    case HashKind::HashSHA2_384:
      return std::make_unique<EvpHash>(EVP_sha384(), 128);
    case HashKind::HashSHA2_512:
      return std::make_unique<EvpHash>(EVP_sha512(), 128);
    case HashKind::HashKECCAK224:
      return std::make_unique<KeccakHash>(144);
    case HashKind::HashKECCAK256:
      return std::make_unique<KeccakHash>(136);
    case HashKind::HashKECCAK384:
      return std::make_unique<KeccakHash>(104);
    case HashKind::HashKECCAK512:
      return std::make_unique<KeccakHash>(72);
    case HashKind::HashSHA3_224:
      // SHA-3 shares the rates of the Keccak cases above but pads differently, so the digests
      // differ and the two families can't replace each other.
      return std::make_unique<EvpHash>(EVP_sha3_224(), 144);
    case HashKind::HashSHA3_256:
      return std::make_unique<EvpHash>(EVP_sha3_256(), 136);
    case HashKind::HashSHA3_384:
      return std::make_unique<EvpHash>(EVP_sha3_384(), 104);
    case HashKind::HashSHA3_512:
      return std::make_unique<EvpHash>(EVP_sha3_512(), 72);
    case HashKind::HashNoSupport:
      break;
  }
  return nullptr;
}

// HMAC (RFC 2104) over any `Hash`: the states after the inner and the outer
// padded key are kept, and each message restarts from them.
class Hmac {
 public:
  Hmac(const Hash& kind, ByteView key)
      : inner_(kind.fresh()), outer_(kind.fresh()), work_(kind.fresh()) {
    // The given hash supplies the type and the block size; its own state is not used.
    const size_t block = kind.blockSize();
    Wiped k(block);
    // A key longer than the block is replaced by its digest. With SHA-256 a 100-byte password
    // becomes 32 digest bytes followed by 32 zeros, while a 64-byte one is used as it is.
    if (key.size() > block) {
      auto h = kind.fresh();
      h->update(key);
      h->finish(k.bytes);
    } else {
      std::copy(key.begin(), key.end(), k.bytes.begin());
    }
    for (auto& b : k.bytes) b ^= 0x36;
    inner_->update(k.bytes);
    // XOR with both constants at once removes the inner pad and applies the outer one, so no
    // second copy of the key is needed.
    for (auto& b : k.bytes) b ^= 0x36 ^ 0x5C;
    outer_->update(k.bytes);
  }

  size_t size() const { return work_->digestSize(); }

  // The MAC of the parts, joined, into out (size() bytes).
  void mac(std::initializer_list<ByteView> parts, std::span<uint8_t> out) {
    // The parts are fully absorbed before anything is written, so out may overlap a part; pbkdf2
    // depends on this when it passes the same buffer as input and output.
    work_->assign(*inner_);
    for (ByteView p : parts) work_->update(p);
    work_->finish(out);
    work_->assign(*outer_);
    // Here out briefly holds the inner digest, which the outer hash absorbs before it is
    // overwritten with the MAC.
    work_->update(out.first(size()));
    work_->finish(out);
  }

 private:
  std::unique_ptr<Hash> inner_, outer_, work_;
};

// PBKDF2 (RFC 8018) with `hmac` as pseudo-random function.
void pbkdf2(Hmac& hmac, ByteView salt, int64_t iterations, std::span<uint8_t> out) {
  const size_t h = hmac.size();
  Wiped u(h), t(h);
  // Blocks are numbered from 1, and at counts the bytes written. For 32 bytes of output, SHA-224
  // needs two blocks, giving 28 and then 4 bytes; SHA-512 needs one, cut to 32.
  for (uint32_t block = 1, at = 0; at < out.size(); ++block) {
    // The block number is hashed after the salt as four big-endian bytes, as the standard lays
    // down.
    const uint8_t index[4] = {uint8_t(block >> 24), uint8_t(block >> 16), uint8_t(block >> 8),
                              uint8_t(block)};
    hmac.mac({salt, ByteView(index, 4)}, u.bytes);
    t.bytes = u.bytes;
    // Starts at 1 because the MAC over the salt was the first iteration; with a count of 1 that
    // MAC is the block itself.
    for (int64_t j = 1; j < iterations; ++j) {
      hmac.mac({u.bytes}, u.bytes);
      for (size_t k = 0; k < h; ++k) t.bytes[k] ^= u.bytes[k];
    }
    const size_t n = std::min(h, out.size() - at);
    std::copy_n(t.bytes.begin(), n, out.begin() + at);
    at += n;
  }
}

// Member lookups of the key-file object: exact names; a value that is not an
// object has no members; a member counts as present whatever it holds.
const JsonNode* member(const JsonNode* obj, std::string_view name) {
  return obj && obj->isObject() ? obj->find(name) : nullptr;
}

// Absent or not a string: the empty text.
std::string_view textMember(const JsonNode* obj, std::string_view name) {
  const JsonNode* n = member(obj, name);
  // The view borrows the node's text, so the JSON tree must outlive it.
  return n && n->isString() ? std::string_view(n->text()) : std::string_view();
}

// Absent or not an integer (a fraction, an exponent, a string, or beyond 64
// bits): 0.
int64_t intMember(const JsonNode* obj, std::string_view name) {
  const JsonNode* n = member(obj, name);
  // What 0 leads to depends on the member: c and n fall back to their defaults, while dklen, r and
  // p are refused.
  if (!n || !n->isNumber() || !n->isInteger()) return 0;
  int64_t v = 0;
  const std::string& t = n->text();
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // The whole text must be consumed; a number too large for int64_t gives 0, not a clamped value.
  return ec == std::errc() && end == t.data() + t.size() ? v : 0;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool badDklen(int64_t dklen) {
  return dklen == 0 || dklen > int64_t(kMaxDkLen);
}

// 128·r·(N + 2) + 128·r·p, or none when it does not fit 63 bits.
std::optional<uint64_t> scryptMemory(int64_t n, int64_t r, int64_t p) {
  // Every step is checked for overflow because the factors come from the file. For n = 262144, r =
  // 8, p = 1 the result is 262146·1024 + 1024 = 268438528 bytes.
  int64_t v, b, sum;
  if (__builtin_add_overflow(n, 2, &v) || __builtin_mul_overflow(v, r, &v) ||
      __builtin_mul_overflow(v, 128, &v))
    return std::nullopt;
  if (__builtin_mul_overflow(r, p, &b) || __builtin_mul_overflow(b, 128, &b)) return std::nullopt;
  if (__builtin_add_overflow(v, b, &sum)) return std::nullopt;
  return uint64_t(sum);
}

}  // namespace

// Reads hex leniently: an optional 0x or x prefix is skipped, and decoding stops at the first
// character that is not a hex digit, keeping the bytes so far. Text that starts with such a
// character gives empty bytes, which the caller reports as a missing field.
Bytes decodeHex(std::string_view text) {
  size_t i = 0;
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    i = 2;
  } else if (text.size() >= 2 && (text[0] == 'x' || text[0] == 'X')) {
    i = 1;
  }
  // Half the length of the whole text, prefix included, caps the output. So "abc" gives ab, since
  // there is room for one byte, while "0xabc" has room for two and gives ab c0.
  const size_t room = text.size() / 2;
  Bytes out;
  while (out.size() < room && i < text.size()) {
    int hi = hexValue(text[i]);
    if (hi < 0) break;
    int lo = i + 1 < text.size() ? hexValue(text[i + 1]) : -1;
    // A lone digit becomes the high half of a last byte.
    if (lo < 0) {
      out.push_back(uint8_t(hi << 4));
      break;
    }
    out.push_back(uint8_t(hi << 4 | lo));
    i += 2;
  }
  return out;
}

CipherKind getCipher(std::string_view name) {
  // The case of the name is ignored, unlike that of the kdf name, which decodeKeyFileJson compares
  // exactly.
  return toLowerAscii(name) == "aes-128-ctr" ? CipherKind::CipherAES128CTR : CipherKind::CipherNoSupport;
}

HashKind getPrfHash(std::string_view name) {
  static constexpr std::array<std::string_view, 12> SupportedHashes = {
      "sha224",    "sha256",    "sha384",   "sha512",   "keccak224", "keccak256",
      "keccak384", "keccak512", "sha3_224", "sha3_256", "sha3_384",  "sha3_512",
  };
  const std::string l = toLowerAscii(name);
  if (l.rfind("hmac-", 0) != 0) return HashKind::HashNoSupport;
  // The position in the list plus one is the HashKind value, so the list must follow the enum.
  // "HMAC-SHA256" is lowered, loses its five-character prefix, matches index 1 and gives value 2.
  for (size_t k = 0; k < SupportedHashes.size(); ++k)
    if (std::string_view(l).substr(5) == SupportedHashes[k]) return HashKind(k + 1);
  return HashKind::HashNoSupport;
}

bool compareMac(ByteView a, ByteView b) {
  // CRYPTO_memcmp takes the same time wherever the first difference lies. The size test must come
  // first, as it reads the same length from both sides; two empty MACs do not match.
  return !a.empty() && a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Result<void, KeyFileError> deriveKey(std::string_view password, ByteView salt, DerivationKind kind,
                                     HashKind prf, int64_t c, std::span<uint8_t, 32> out,
                                     const KeyFileLimits& limits) {
  if (kind != DerivationKind::DerivePBKDF2) return err(KeyFileError::KfFeatureUnimplemented);
  // The default is set before the limit is tested, so a caller with a limit below 1000000 also
  // refuses files that leave the count out.
  if (c == 0) c = kDefaultIterations;
  auto hash = makeHash(prf);
  if (!hash) return err(KeyFileError::KfUnsupportedPrf);
  if (c > limits.pbkdf2Iterations) return err(KeyFileError::KfFeatureUnsupported);
  Hmac hmac(*hash, byteView(password));
  pbkdf2(hmac, salt, c, out);
  return ok();
}

Result<void, KeyFileError> deriveKey(std::string_view password, ByteView salt, int64_t n, int64_t r,
                                     int64_t p, std::span<uint8_t, 32> out,
                                     const KeyFileLimits& limits) {
  if (n == 0) n = kDefaultScryptN;
  // N must also be a power of two; that is left to EVP_PBE_scrypt, whose refusal ends in the same
  // error.
  if (n < 2 || r < 1 || p < 1) return err(KeyFileError::KfBadScryptParams);
  auto memory = scryptMemory(n, r, p);
  if (!memory || *memory > limits.scryptMemory) return err(KeyFileError::KfBadScryptParams);
  // OpenSSL's own bound (32 MiB unless given) would refuse the common
  // N = 2^18, r = 8; ours is passed instead.
  static const char kEmpty = 0;
  if (EVP_PBE_scrypt(password.empty() ? &kEmpty : password.data(), password.size(), salt.data(),
                     salt.size(), uint64_t(n), uint64_t(r), uint64_t(p), *memory, out.data(),
                     out.size()) != 1)
    return err(KeyFileError::KfBadScryptParams);
  return ok();
}

// The order of the checks decides which error a file with several defects gets, so moving one
// changes what callers see.
Result<Bytes, KeyFileError> decodeKeyFileJson(const JsonNode& keyfile, std::string_view password,
                                              const KeyFileLimits& limits) {
  const JsonNode* crypto = member(&keyfile, "crypto");
  if (!crypto) return err(KeyFileError::KfBadStructure);
  const JsonNode* kdf = member(crypto, "kdf");
  if (!kdf) return err(KeyFileError::KfBadStructure);
  // A missing kdf was a structure error above; one that is not a string reads as empty here and
  // ends as an unsupported KDF.
  const std::string_view kdfName = textMember(crypto, "kdf");
  DerivationKind kind;
  if (kdfName == "pbkdf2") {
    kind = DerivationKind::DerivePBKDF2;
  } else if (kdfName == "scrypt") {
    kind = DerivationKind::DeriveSCRYPT;
  } else {
    return err(KeyFileError::KfUnsupportedKdf);
  }
  const JsonNode* cipherParams = member(crypto, "cipherparams");
  if (!cipherParams) return err(KeyFileError::KfBadStructure);
  const CipherKind cipher = getCipher(textMember(crypto, "cipher"));
  // Bad hex is not reported here. The ciphertext and the MAC are tested for emptiness below, the
  // IV for its exact size just before decryption.
  const Bytes iv = decodeHex(textMember(cipherParams, "iv"));
  const Bytes ciphertext = decodeHex(textMember(crypto, "ciphertext"));
  const Bytes mac = decodeHex(textMember(crypto, "mac"));
  const JsonNode* params = member(crypto, "kdfparams");
  if (cipher == CipherKind::CipherNoSupport) return err(KeyFileError::KfUnsupportedCipher);
  if (ciphertext.empty()) return err(KeyFileError::KfMissingCiphertext);
  if (mac.empty()) return err(KeyFileError::KfMissingMac);
  if (!params) return err(KeyFileError::KfBadStructure);

  const Bytes salt = decodeHex(textMember(params, "salt"));
  if (salt.empty()) return err(KeyFileError::KfMissingSalt);
  const int64_t dklen = intMember(params, "dklen");
  // Wiped on every return from here on, early errors included; dk is a view of the same 32 bytes.
  Wiped key(32);
  std::span<uint8_t, 32> dk(key.bytes.data(), 32);
  if (kind == DerivationKind::DerivePBKDF2) {
    const int64_t c = intMember(params, "c");
    const HashKind prf = getPrfHash(textMember(params, "prf"));
    if (prf == HashKind::HashNoSupport) return err(KeyFileError::KfUnsupportedPrf);
    if (badDklen(dklen)) return err(KeyFileError::KfBadDklen);
    auto derived = deriveKey(password, salt, kind, prf, c, dk, limits);
    if (derived.isErr()) return err(derived.error());
  } else {
    const int64_t n = intMember(params, "n"), p = intMember(params, "p"),
                  r = intMember(params, "r");
    if (badDklen(dklen)) return err(KeyFileError::KfBadDklen);
    auto derived = deriveKey(password, salt, n, r, p, dk, limits);
    if (derived.isErr()) return err(derived.error());
  }

  // The MAC proves the password before anything is decrypted.
  std::array<uint8_t, 32> expected;
  // Rate 136 makes this Keccak-256. It covers key bytes 16 to 31 followed by the ciphertext as
  // stored, so a wrong password and an altered ciphertext both end as KfMacMismatch.
  KeccakSponge sponge(136);
  sponge.update(ByteView(key.bytes).subspan(16, 16));
  sponge.update(ciphertext);
  sponge.finish(expected);
  // The sponge has absorbed half of the key, so its state is cleared as well.
  OPENSSL_cleanse(static_cast<void*>(&sponge), sizeof sponge);
  if (!compareMac(expected, mac)) return err(KeyFileError::KfMacMismatch);
  if (cipher != CipherKind::CipherAES128CTR) return err(KeyFileError::KfFeatureUnimplemented);
  if (iv.size() != 16) return err(KeyFileError::KfBadIvSize);

  // OpenSSL's CTR mode counts the whole 16-byte block as one big-endian
  // number, wrapping from all ones to zero.
  Bytes plaintext(ciphertext.size());
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  // The && chain stops at the first failure, so a null context is not used. AES-128 reads just the
  // first 16 bytes of the key buffer, and CTR keeps the length of the input, so no finalizing call
  // is needed.
  const bool done =
      ctx &&
      EVP_DecryptInit_ex(ctx, EVP_aes_128_ctr(), nullptr, key.bytes.data(), iv.data()) == 1 &&
      EVP_DecryptUpdate(ctx, plaintext.data(), &len, ciphertext.data(), int(ciphertext.size())) ==
          1;
  // Accepts null, so it also serves the path where the context could not be created.
  EVP_CIPHER_CTX_free(ctx);
  if (!done) {
    // A failed update may have written part of the plaintext.
    OPENSSL_cleanse(plaintext.data(), plaintext.size());
    return err(KeyFileError::KfOsFailure);
  }
  // The plaintext moves to the caller and is not wiped here; clearing it after use is up to the
  // caller.
  return ok(std::move(plaintext));
}

}  // namespace ravo::keystore
