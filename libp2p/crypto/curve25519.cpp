#include "libp2p/crypto/curve25519.h"

#include <bearssl.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/proverr.h>

#include <cstring>
#include <memory>

#include "foundation/errors.h"
#include "libp2p/crypto/util.h"

namespace ravo {

namespace {

// The products run on OpenSSL's libcrypto, three and a half times BearSSL's speed
// here: each side of every Noise handshake computes an ephemeral public key and
// three products. libcrypto takes the scalar and the u-coordinate in RFC 7748's
// byte order, clamps the scalar and ignores the top bit of the u-coordinate, as
// that RFC asks.

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

void check(bool ok) {
  if (!ok) raiseDefect("CryptoDefect", "OpenSSL X25519 call failed");
}

// Imports keys into libcrypto through a context of the X25519 key type, which
// each thread fetches once (a fetch is a lookup under a lock).
class KeyImporter {
 public:
  KeyImporter() : ctx_(EVP_PKEY_CTX_new_from_name(nullptr, "X25519", nullptr)) {
    check(ctx_ && EVP_PKEY_fromdata_init(ctx_.get()) == 1);
  }

  // libcrypto computes the public key of a private key imported alone: a second
  // multiplication that no product reads. Zeros stand in for it.
  Pkey privateKey(const Curve25519Key& k) {
    static const Curve25519Key kStandIn{};
    return import(&k, kStandIn, EVP_PKEY_KEYPAIR);
  }

  Pkey publicKey(const Curve25519Key& u) { return import(nullptr, u, EVP_PKEY_PUBLIC_KEY); }

 private:
  Pkey import(const Curve25519Key* priv, const Curve25519Key& pub, int selection) {
    // libcrypto only reads these buffers; its parameters are not const.
    OSSL_PARAM params[3];
    OSSL_PARAM* p = params;
    if (priv != nullptr)
      *p++ = OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PRIV_KEY,
                                               const_cast<uint8_t*>(priv->data()), priv->size());
    *p++ = OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY,
                                             const_cast<uint8_t*>(pub.data()), pub.size());
    *p = OSSL_PARAM_construct_end();
    EVP_PKEY* key = nullptr;
    check(EVP_PKEY_fromdata(ctx_.get(), &key, selection, params) == 1);
    return Pkey(key);
  }

  PkeyCtx ctx_;
};

// The derivation context of the private key a thread multiplied by last. A
// Noise handshake multiplies by its ephemeral key three times in a row (its
// public key, then two products), and a node's own static key keeps coming
// back: making the context (a method fetch) and importing the key again each
// time cost a tenth of the product. The key is compared in constant time and
// wiped when replaced, when its owner forgets it or when the thread ends;
// libcrypto wipes its own copy.
class LastMultiplier {
 public:
  ~LastMultiplier() { burnMem(key_.data(), key_.size()); }

  void forget(const Curve25519Key& k) noexcept {
    if (!ctx_ || CRYPTO_memcmp(k.data(), key_.data(), k.size()) != 0) return;
    ctx_.reset();
    burnMem(key_.data(), key_.size());
  }

  EVP_PKEY_CTX* contextFor(const Curve25519Key& k, KeyImporter& keys) {
    if (ctx_ && CRYPTO_memcmp(k.data(), key_.data(), k.size()) == 0) return ctx_.get();
    ctx_.reset();
    Pkey priv = keys.privateKey(k);
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, priv.get(), nullptr));
    check(ctx && EVP_PKEY_derive_init(ctx.get()) == 1);
    ctx_ = std::move(ctx);
    key_ = k;
    return ctx_.get();
  }

 private:
  PkeyCtx ctx_;
  Curve25519Key key_{};
};

struct ThreadKeys {
  KeyImporter importer;
  LastMultiplier multiplier;
};

ThreadKeys& threadKeys() {
  thread_local ThreadKeys keys;
  return keys;
}

// BearSSL's key generation draws the 32 bytes from the node's generator.
const br_ec_impl& impl() {
  return *br_ec_get_default();
}

}  // namespace

Curve25519Key intoCurve25519Key(ByteView s) {
  RAVO_ASSERT(s.size() == Curve25519KeySize, "s.len == Curve25519KeySize");
  Curve25519Key k;
  std::memcpy(k.data(), s.data(), k.size());
  return k;
}

Bytes getBytes(const Curve25519Key& key) {
  return Bytes(key.begin(), key.end());
}

Curve25519Key Curve25519::random(HmacDrbgContext& rng) {
  Curve25519Key k;
  size_t len = br_ec_keygen(rng.prng(), &impl(), nullptr, k.data(), BR_EC_curve25519);
  RAVO_ASSERT(len == Curve25519KeySize, "len == Curve25519KeySize Could not generate curve");
  return k;
}

Curve25519Key Curve25519::publicKey(const Curve25519Key& privateKey) {
  // The product with the base point is as fast as libcrypto's own public key
  // computation, and a clamped scalar never gives zero with it.
  Curve25519Key pub{9};
  bool nonZero = mul(pub, privateKey);
  RAVO_ASSERT(nonZero, "the public key is not zero");
  return pub;
}

void Curve25519::forget(const Curve25519Key& multiplier) noexcept {
  threadKeys().multiplier.forget(multiplier);
}

bool Curve25519::mul(Curve25519Key& point, const Curve25519Key& multiplier) {
  ThreadKeys& keys = threadKeys();
  EVP_PKEY_CTX* ctx = keys.multiplier.contextFor(multiplier, keys.importer);
  Pkey peer = keys.importer.publicKey(point);
  // The peer key is a bare u-coordinate; libcrypto has nothing to check in it.
  // Setting it replaces the one of the context's previous product.
  check(EVP_PKEY_derive_set_peer_ex(ctx, peer.get(), 0) == 1);
  size_t size = point.size();
  ERR_set_mark();
  bool derived = EVP_PKEY_derive(ctx, point.data(), &size) == 1;
  // libcrypto refuses a product of zero, and gives this reason for nothing else.
  bool zero = !derived && ERR_GET_LIB(ERR_peek_last_error()) == ERR_LIB_PROV &&
              ERR_GET_REASON(ERR_peek_last_error()) == PROV_R_FAILED_DURING_DERIVATION;
  ERR_pop_to_mark();
  uint32_t res = derived || zero;
  RAVO_ASSERT(res == 1, "res == 1");
  RAVO_ASSERT(size == Curve25519KeySize, "size == Curve25519KeySize");
  if (zero) point.fill(0);
  return derived;
}

}  // namespace ravo
