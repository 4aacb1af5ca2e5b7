// OpenSSL as an independent oracle for the RSA and ECDSA tests: it reads our DER
// encodings, and signs and verifies with SHA-256 so that signatures can be
// checked in both directions.
#pragma once

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

#include "foundation/bytes.h"

namespace ravo::testing {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

inline Pkey opensslPublicKey(ByteView spki) {
  const unsigned char* p = spki.data();
  Pkey k(d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size())));
  if (k && p != spki.data() + spki.size()) k.reset();  // all bytes must be used
  return k;
}

// `type`: EVP_PKEY_RSA for PKCS #1 RSAPrivateKey, EVP_PKEY_EC for SEC 1 ECPrivateKey.
inline Pkey opensslPrivateKey(int type, ByteView der) {
  const unsigned char* p = der.data();
  Pkey k(d2i_PrivateKey(type, nullptr, &p, static_cast<long>(der.size())));
  if (k && p != der.data() + der.size()) k.reset();
  return k;
}

inline Bytes opensslSpki(EVP_PKEY* k) {
  unsigned char* out = nullptr;
  int n = i2d_PUBKEY(k, &out);
  Bytes b(out, out + (n > 0 ? n : 0));
  OPENSSL_free(out);
  return b;
}

inline Bytes opensslSign(EVP_PKEY* k, ByteView msg) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  size_t len = 0;
  Bytes sig;
  if (EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, k) == 1 &&
      EVP_DigestSign(ctx, nullptr, &len, msg.data(), msg.size()) == 1) {
    sig.resize(len);
    if (EVP_DigestSign(ctx, sig.data(), &len, msg.data(), msg.size()) == 1)
      sig.resize(len);
    else
      sig.clear();
  }
  EVP_MD_CTX_free(ctx);
  return sig;
}

inline bool opensslVerify(EVP_PKEY* k, ByteView sig, ByteView msg) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, k) == 1 &&
            EVP_DigestVerify(ctx, sig.data(), sig.size(), msg.data(), msg.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

// A big-number parameter ("n", "e", "priv") as big-endian bytes.
inline Bytes opensslBnParam(EVP_PKEY* k, const char* name) {
  BIGNUM* bn = nullptr;
  Bytes out;
  if (EVP_PKEY_get_bn_param(k, name, &bn) == 1) {
    out.resize(static_cast<size_t>(BN_num_bytes(bn)));
    BN_bn2bin(bn, out.data());
  }
  BN_free(bn);
  return out;
}

}  // namespace ravo::testing
