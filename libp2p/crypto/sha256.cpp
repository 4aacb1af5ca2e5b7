/*
 * Computes SHA-256 through OpenSSL, with each object owning one digest context. Bytes are absorbed
 * by `update` and closed by one of the finishing calls, and a copy duplicates the state reached so
 * far. A moved-from object may hold no context, and updating or finishing it then is a defect.
 */
#include "libp2p/crypto/sha256.h"

#include <openssl/evp.h>

#include <utility>

#include "foundation/errors.h"

namespace ravo {

namespace {

const EVP_MD* sha256Md() {
  // Fetched once: an implicit fetch per EVP_DigestInit costs a table lookup
  // with a lock on every message.
  static const EVP_MD* md = [] {
    // The fetched digest is kept for the life of the process and shared by all contexts, so it is
    // not freed.
    const EVP_MD* m = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
    if (m == nullptr) raiseDefect("OpenSSLDefect", "digest not available: SHA2-256");
    return m;
  }();
  return md;
}

void check(int rc, const char* what) {
  if (rc != 1) raiseDefect("OpenSSLDefect", what);
}

EVP_MD_CTX* newContext() {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr) raiseDefect("OpenSSLDefect", "cannot allocate a digest context");
  return ctx;
}

}  // namespace

Sha256::Sha256() : ctx_(newContext()) {
  check(EVP_DigestInit_ex2(ctx_, sha256Md(), nullptr), "SHA-256 init failed");
}

Sha256::Sha256(const Sha256& other) : ctx_(newContext()) {
  check(EVP_MD_CTX_copy_ex(ctx_, other.ctx_), "SHA-256 state copy failed");
}

Sha256& Sha256::operator=(const Sha256& other) {
  if (this != &other) check(EVP_MD_CTX_copy_ex(ctx_, other.ctx_), "SHA-256 state copy failed");
  return *this;
}

Sha256::Sha256(Sha256&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)) {}

// Swapping hands the old context to `other`, whose destructor frees it.
Sha256& Sha256::operator=(Sha256&& other) noexcept {
  std::swap(ctx_, other.ctx_);
  return *this;
}

Sha256::~Sha256() {
  EVP_MD_CTX_free(ctx_);
}

void Sha256::update(ByteView data) {
  if (ctx_ == nullptr) raiseDefect("Sha256Defect", "update of a moved-from SHA-256 state");
  check(EVP_DigestUpdate(ctx_, data.data(), data.size()), "SHA-256 update failed");
}

Sha256::Digest Sha256::finish() {
  if (ctx_ == nullptr) raiseDefect("Sha256Defect", "finish of a moved-from SHA-256 state");
  Digest out;
  unsigned int n = 0;
  check(EVP_DigestFinal_ex(ctx_, out.data(), &n), "SHA-256 final failed");
  // Starts the context again, which OpenSSL requires before further updates; `digest` relies on
  // this to reuse its state.
  check(EVP_DigestInit_ex2(ctx_, sha256Md(), nullptr), "SHA-256 init failed");
  return out;
}

Sha256::Digest Sha256::finishSpent() {
  if (ctx_ == nullptr) raiseDefect("Sha256Defect", "finish of a moved-from SHA-256 state");
  Digest out;
  unsigned int n = 0;
  check(EVP_DigestFinal_ex(ctx_, out.data(), &n), "SHA-256 final failed");
  return out;
}

Sha256::Digest Sha256::digest(ByteView data) {
  // One state per thread saves allocating a context on each call and needs no lock.
  thread_local Sha256 state;
  state.update(data);
  return state.finish();
}

}  // namespace ravo
