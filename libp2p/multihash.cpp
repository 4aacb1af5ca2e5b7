/*
 * Computes, builds and parses multihashes: a hash code and a digest length as varints, followed by
 * the digest. One compile-time table gives each supported code its digest size and function, and
 * creation, decoding and validation all look codes up there, so a code without a row is refused. A
 * table size of 0 means any length, which is how the identity hash carries its input unchanged.
 * The digest functions fill at most the area they are given. Only the EVP-based ones keep state,
 * one context per thread.
 */
#include "libp2p/multihash.h"

#include <blake2.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "foundation/errors.h"
#include "libp2p/crypto/keccak.h"
#include "libp2p/varint.h"

namespace ravo {

namespace {

// ---- digest functions ----

void identhash(ByteView in, std::span<uint8_t> out) {
  size_t n = std::min(in.size(), out.size());
  // An empty view may hold a null pointer, which `memcpy` must not get even for zero bytes.
  if (n > 0) std::memcpy(out.data(), in.data(), n);
}

// Runs a fixed-length digest into a local area and copies as much as `out` holds.
template <size_t N, class F>
void fixedDigest(std::span<uint8_t> out, F compute) {
  if (out.empty()) return;
  // The OpenSSL one-shot functions write all N bytes whatever room the caller has, so a shorter
  // `out` needs this detour: a 20-byte area gets the first 20 of SHA-256's 32 bytes.
  uint8_t md[N];
  compute(md);
  std::memcpy(out.data(), md, std::min(N, out.size()));
}

void sha1hash(ByteView in, std::span<uint8_t> out) {
  fixedDigest<SHA_DIGEST_LENGTH>(out, [&](uint8_t* md) { SHA1(in.data(), in.size(), md); });
}
void sha2_256hash(ByteView in, std::span<uint8_t> out) {
  fixedDigest<SHA256_DIGEST_LENGTH>(out, [&](uint8_t* md) { SHA256(in.data(), in.size(), md); });
}
void sha2_512hash(ByteView in, std::span<uint8_t> out) {
  fixedDigest<SHA512_DIGEST_LENGTH>(out, [&](uint8_t* md) { SHA512(in.data(), in.size(), md); });
}
void dblsha2_256hash(ByteView in, std::span<uint8_t> out) {
  fixedDigest<SHA256_DIGEST_LENGTH>(out, [&](uint8_t* md) {
    SHA256(in.data(), in.size(), md);
    // Hashes the 32 raw bytes of the first pass. Input and output may be the same area because the
    // digest is stored only after the input has been consumed.
    SHA256(md, SHA256_DIGEST_LENGTH, md);
  });
}

// SHA-3 and SHAKE exist only behind EVP. The algorithm objects are fetched once
// per process and each thread keeps one context, so a digest allocates nothing
// once a thread has made its first one.
struct EvpContext {
  // Null when allocation fails; `evpDigest` tests for that before use, and freeing null does
  // nothing.
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~EvpContext() { EVP_MD_CTX_free(ctx); }
};

const EVP_MD* fetchDigest(const char* name) {
  const EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  if (md == nullptr) raiseDefect("OpenSSLDefect", std::string("digest not available: ") + name);
  return md;
}

void evpDigest(const EVP_MD* md, bool xof, ByteView in, std::span<uint8_t> out) {
  thread_local EvpContext tc;
  // Initialising resets the context, so whatever the thread's previous digest left in it, even
  // after a failure, has no effect.
  bool done = tc.ctx != nullptr && EVP_DigestInit_ex2(tc.ctx, md, nullptr) == 1 &&
              EVP_DigestUpdate(tc.ctx, in.data(), in.size()) == 1;
  if (done && xof) {
    // An extendable-output function produces exactly the length asked for, so it can write to
    // `out` directly. The fixed-length branch goes through `full`, because finalising writes the
    // whole digest.
    done = EVP_DigestFinalXOF(tc.ctx, out.data(), out.size()) == 1;
  } else if (done) {
    uint8_t full[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    done = EVP_DigestFinal_ex(tc.ctx, full, &n) == 1;
    std::memcpy(out.data(), full, std::min<size_t>(n, out.size()));
  }
  if (!done) raiseDefect("OpenSSLDefect", "digest computation failed");
}

template <const char* Name, size_t N, bool Xof>
void evpHash(ByteView in, std::span<uint8_t> out) {
  // Each instantiation has its own static, so an algorithm is fetched on first use, and threads
  // arriving together wait for that one fetch.
  static const EVP_MD* md = fetchDigest(Name);
  if (out.empty()) return;
  evpDigest(md, Xof, in, out.first(std::min(N, out.size())));
}

constexpr char kSha3_224[] = "SHA3-224";
constexpr char kSha3_256[] = "SHA3-256";
constexpr char kSha3_384[] = "SHA3-384";
constexpr char kSha3_512[] = "SHA3-512";
constexpr char kShake128[] = "SHAKE128";
constexpr char kShake256[] = "SHAKE256";

template <size_t N>
void keccakHash(ByteView in, std::span<uint8_t> out) {
  if (out.empty()) return;
  // The first argument is the rate: Keccak's 200-byte state less a capacity of twice the digest.
  // That is 136 bytes for a 32-byte digest and 72 for a 64-byte one.
  KeccakSponge::hash(200 - 2 * N, in, out.first(std::min(N, out.size())));
}

// BLAKE2 carries the digest length in its parameter block, so the area's size is
// the output length (not a truncation of the longest digest).
void blake2Bhash(ByteView in, std::span<uint8_t> out) {
  // BLAKE2b accepts output lengths from 1 to 64 only, so an empty area returns early and a larger
  // one is capped, leaving its tail untouched.
  if (out.empty()) return;
  if (blake2b(out.data(), in.data(), nullptr, std::min<size_t>(out.size(), 64), in.size(), 0) != 0)
    raiseDefect("Blake2Defect", "BLAKE2b computation failed");
}
void blake2Shash(ByteView in, std::span<uint8_t> out) {
  if (out.empty()) return;
  if (blake2s(out.data(), in.data(), nullptr, std::min<size_t>(out.size(), 32), in.size(), 0) != 0)
    raiseDefect("Blake2Defect", "BLAKE2s computation failed");
}

// Code, digest size (0 for any length) and function. Rows must stay in ascending code order and
// below 0xB201, where the generated rows begin, or the binary search in `findHash` misses some.
constexpr HashDescriptor kNamedHashes[] = {
    {MultiCodec(0x00), 0, identhash},
    {MultiCodec(0x11), 20, sha1hash},
    {MultiCodec(0x12), 32, sha2_256hash},
    {MultiCodec(0x13), 64, sha2_512hash},
    {MultiCodec(0x14), 64, evpHash<kSha3_512, 64, false>},
    {MultiCodec(0x15), 48, evpHash<kSha3_384, 48, false>},
    {MultiCodec(0x16), 32, evpHash<kSha3_256, 32, false>},
    {MultiCodec(0x17), 28, evpHash<kSha3_224, 28, false>},
    {MultiCodec(0x18), 32, evpHash<kShake128, 32, true>},
    {MultiCodec(0x19), 64, evpHash<kShake256, 64, true>},
    {MultiCodec(0x1A), 28, keccakHash<28>},
    {MultiCodec(0x1B), 32, keccakHash<32>},
    {MultiCodec(0x1C), 48, keccakHash<48>},
    {MultiCodec(0x1D), 64, keccakHash<64>},
    {MultiCodec(0x56), 32, dblsha2_256hash},
};

constexpr auto makeCodeHashes() {
  std::array<HashDescriptor, std::size(kNamedHashes) + 64 + 32> rows{};
  size_t i = 0;
  for (const auto& h : kNamedHashes) rows[i++] = h;
  // BLAKE2b takes 0xB201 to 0xB240 and BLAKE2s 0xB241 to 0xB260. The ranges adjoin without
  // overlapping, so appending them in this order keeps the table sorted.
  for (int n = 1; n <= 64; ++n) rows[i++] = {MultiCodec(0xB200 + n), n, blake2Bhash};
  for (int n = 1; n <= 32; ++n) rows[i++] = {MultiCodec(0xB240 + n), n, blake2Shash};
  return rows;
}

constexpr auto CodeHashes = makeCodeHashes();
// 15 named rows + 64 + 32.
static_assert(CodeHashes.size() == 111);

// The largest 32-bit signed value: lengths are stored as `int`, so anything above is rejected
// before the cast.
constexpr uint64_t kMaxLength = 0x7FFFFFFF;

const char* const kDecodeError = "Decoding error from bytes";

}  // namespace

// The pointer refers to the constant table, so it stays valid and must not be freed; null means
// the code has no hash here.
const HashDescriptor* findHash(MultiCodec code) {
  // Rows are in ascending code order.
  auto it = std::lower_bound(CodeHashes.begin(), CodeHashes.end(), code,
                             [](const HashDescriptor& h, MultiCodec c) { return h.mcodec < c; });
  return (it != CodeHashes.end() && it->mcodec == code) ? &*it : nullptr;
}

MultiHash MultiHash::digestImplWithHash(const HashDescriptor& hash, ByteView input) {
  if (hash.size == 0) return digestImplWithoutHash(hash, input);
  MultiHash mh;
  mh.data = initVBuffer();
  mh.mcodec = hash.mcodec;
  mh.size = hash.size;
  write(mh.data, hash.mcodec);
  mh.data.writeVarint(static_cast<uint64_t>(hash.size));
  // The header's width depends on the code. For sha2-256 it is 12 20, so the digest starts at 2;
  // 0xB220 needs three varint bytes, so with the length byte it starts at 4.
  mh.digestOffset = static_cast<int>(mh.data.buffer.size());
  // The digest goes straight into its place in the record (zeroed first, so a
  // function that fills less leaves zeros).
  mh.data.buffer.resize(mh.data.buffer.size() + static_cast<size_t>(hash.size));
  // The span is taken after the resize, which may move the storage. It is exactly `hash.size`
  // bytes long, and BLAKE2 relies on that, as it takes its output length from the span.
  hash.coder(input,
             std::span<uint8_t>(mh.data.buffer).subspan(static_cast<size_t>(mh.digestOffset)));
  mh.data.finish();
  return mh;
}

// Stores the given bytes as the digest without comparing their count with `hash.size`; `init`
// makes that check first, and `digestImplWithHash` comes here only for size 0.
MultiHash MultiHash::digestImplWithoutHash(const HashDescriptor& hash, ByteView digestBytes) {
  MultiHash mh;
  mh.data = initVBuffer();
  mh.mcodec = hash.mcodec;
  mh.size = static_cast<int>(digestBytes.size());
  write(mh.data, hash.mcodec);
  mh.data.writeVarint(digestBytes.size());
  mh.digestOffset = static_cast<int>(mh.data.buffer.size());
  mh.data.writeArray(digestBytes);
  mh.data.finish();
  return mh;
}

// Two lookups separate two errors: a name missing from the codec table is incorrect, while "md5"
// or "tcp" is a known codec without a hash row and so is not supported.
MhResult MultiHash::digest(std::string_view hashName, ByteView input) {
  MultiCodec code = codec(hashName);
  if (code == InvalidMultiCodec) return err(std::string("Incorrect hash name"));
  const HashDescriptor* hash = findHash(code);
  if (hash == nullptr) return err(std::string("Hash not supported"));
  return ok(digestImplWithHash(*hash, input));
}

MhResult MultiHash::init(MultiCodec code, ByteView digestBytes) {
  const HashDescriptor* hash = findHash(code);
  if (hash == nullptr) return err(std::string("Hash not supported"));
  // A sha1 digest must have 20 bytes; identity, with size 0, takes any number.
  if (hash->size != 0 && static_cast<size_t>(hash->size) != digestBytes.size())
    return err(std::string("Incorrect digest size"));
  return ok(digestImplWithoutHash(*hash, digestBytes));
}

// Reads one multihash from the front of `bytes` and returns how many bytes it took, so a caller
// can continue behind it. `out` is assigned only on success.
Result<int, std::string> MultiHash::decode(ByteView bytes, MultiHash& out) {
  if (bytes.size() < 2) return err(std::string(kDecodeError));
  VBuffer vb = initVBuffer(bytes);
  uint64_t code = 0, length = 0;
  int a = vb.readVarint(code);
  if (a == -1) return err(std::string(kDecodeError));
  int b = vb.readVarint(length);
  if (b == -1 || length > kMaxLength) return err(std::string(kDecodeError));
  // A code too large for `int64_t` turns negative in the cast and matches no row.
  const HashDescriptor* hash = findHash(MultiCodec(static_cast<int64_t>(code)));
  if (hash == nullptr || (hash->size != 0 && static_cast<uint64_t>(hash->size) != length))
    return err(std::string(kDecodeError));
  // Must come before `first(length)`, which is undefined when fewer bytes remain than the prefix
  // announces.
  if (!vb.isEnough(static_cast<int64_t>(length))) return err(std::string(kDecodeError));
  MhResult r = init(hash->mcodec, vb.rest().first(length));
  if (r.isErr()) return err(r.error());
  out = std::move(r.value());
  return ok(a + b + static_cast<int>(length));
}

// Applies the same rules as `decode` without building a record. Bytes after the digest are
// allowed: 12 20 and 32 digest bytes need 34, and a longer input passes too.
bool MultiHash::validate(ByteView bytes) {
  if (bytes.size() < 2) return false;
  int a = 0, b = 0;
  uint64_t code = 0, length = 0;
  // At least one byte must remain after the code for the length to be read from.
  if (getUVarint(VarintKind::LP, bytes, a, code).isErr() || static_cast<size_t>(a) >= bytes.size())
    return false;
  if (getUVarint(VarintKind::LP, bytes.subspan(a), b, length).isErr() || length > kMaxLength)
    return false;
  const HashDescriptor* hash = findHash(MultiCodec(static_cast<int64_t>(code)));
  if (hash == nullptr || (hash->size != 0 && static_cast<uint64_t>(hash->size) != length))
    return false;
  // The sum is done in 64 bits with `length` already capped, so it cannot wrap.
  return a + b + length <= bytes.size();
}

}  // namespace ravo
