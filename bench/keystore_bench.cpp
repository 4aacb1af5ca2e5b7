// Decoding a keystore entry beside OpenSSL's primitives alone with the same
// parameters: scrypt (N = 2^18, r = 8, p = 1) and PBKDF2-HMAC-SHA256 (262,144
// iterations). Derivation is the cost a file sets on purpose; the goal is only
// that ours adds little to it.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include "foundation/bytes.h"
#include "libp2p/crypto/keccak.h"
#include "ratio_reporter.h"
#include "ravo/ravo_keystore/keyfile.h"

using namespace ravo;

namespace {

// Both sides of each comparison use this password and salt, so they derive the same key. The
// plaintext's 180 bytes are 11 AES blocks and 4 bytes over, which a stream mode such as CTR takes
// without padding.
const std::string kPassword = "a password of the bench";
const Bytes kSalt(32, 0x5A);
const Bytes kIv(16, 0x11);
const Bytes kPlaintext(180, 0x42);

// Writes 32 bytes to `key` and returns true only on success. Scrypt needs about 128 * N * r bytes,
// here 128 * 262,144 * 8 = 256 MiB, which is above OpenSSL's default memory limit, so the 512 MiB
// limit is passed explicitly; raising N or r may mean raising it too.
bool referenceScrypt(uint8_t* key) {
  return EVP_PBE_scrypt(kPassword.data(), kPassword.size(), kSalt.data(), kSalt.size(), 1 << 18, 8,
                        1, uint64_t(512) << 20, key, 32) == 1;
}
// The 32 bytes asked for are exactly one SHA-256 output, so PBKDF2 runs its iterations for a
// single block; a longer key would repeat them all for each further block.
bool referencePbkdf2(uint8_t* key) {
  return PKCS5_PBKDF2_HMAC(kPassword.data(), int(kPassword.size()), kSalt.data(), int(kSalt.size()),
                           262144, EVP_sha256(), 32, key) == 1;
}

// A key file under the key the reference derived: AES-128-CTR and the
// Keccak-256 MAC, so that the decoding runs to the end.
JsonNode keyfile(bool scrypt) {
  uint8_t key[32];
  scrypt ? referenceScrypt(key) : referencePbkdf2(key);
  Bytes ct(kPlaintext.size());
  int len = 0;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // AES-128 reads only the first 16 bytes of the derived key; the other 16 go into the MAC below.
  EVP_EncryptInit_ex(ctx, EVP_aes_128_ctr(), nullptr, key, kIv.data());
  EVP_EncryptUpdate(ctx, ct.data(), &len, kPlaintext.data(), int(kPlaintext.size()));
  EVP_CIPHER_CTX_free(ctx);
  // The MAC covers the key's second half followed by the ciphertext, 16 + 180 = 196 bytes.
  Bytes macInput(key + 16, key + 32);
  macInput.insert(macInput.end(), ct.begin(), ct.end());
  std::array<uint8_t, 32> mac;
  // 136 is the sponge rate in bytes for a 256-bit Keccak: 200 of state less twice the 32 of
  // output.
  KeccakSponge::hash(136, macInput, mac);
  // These numbers must match the ones in the reference functions, or decoding derives another key
  // and fails.
  JsonNode params = scrypt ? JsonNode::object({{"dklen", JsonNode::integer(32)},
                                               {"n", JsonNode::integer(1 << 18)},
                                               {"r", JsonNode::integer(8)},
                                               {"p", JsonNode::integer(1)},
                                               {"salt", JsonNode::string(toHex(kSalt))}})
                           : JsonNode::object({{"dklen", JsonNode::integer(32)},
                                               {"c", JsonNode::integer(262144)},
                                               {"prf", JsonNode::string("hmac-sha256")},
                                               {"salt", JsonNode::string(toHex(kSalt))}});
  return JsonNode::object(
      {{"crypto", JsonNode::object({
                      {"cipher", JsonNode::string("aes-128-ctr")},
                      {"cipherparams", JsonNode::object({{"iv", JsonNode::string(toHex(kIv))}})},
                      {"ciphertext", JsonNode::string(toHex(ct))},
                      {"kdf", JsonNode::string(scrypt ? "scrypt" : "pbkdf2")},
                      {"kdfparams", params},
                      {"mac", JsonNode::string(toHex(mac))},
                  })}});
}

void decodeBench(benchmark::State& state, bool scrypt) {
  // Built before the loop, so its own key derivation stays out of the measured time.
  JsonNode kf = keyfile(scrypt);
  for (auto _ : state) {
    auto r = keystore::decodeKeyFileJson(kf, kPassword);
    if (r.isErr() || r.value() != kPlaintext) state.SkipWithError("the entry did not decrypt");
  }
}

void BM_DecodeKeyFileScrypt(benchmark::State& state) {
  decodeBench(state, true);
}
// The fixed count and real time become part of the benchmark's reported name, which `main` looks
// up.
BENCHMARK(BM_DecodeKeyFileScrypt)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);

void BM_OpenSslScrypt(benchmark::State& state) {
  uint8_t key[32];
  for (auto _ : state) benchmark::DoNotOptimize(referenceScrypt(key));
}
BENCHMARK(BM_OpenSslScrypt)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);

void BM_DecodeKeyFilePbkdf2(benchmark::State& state) {
  decodeBench(state, false);
}
BENCHMARK(BM_DecodeKeyFilePbkdf2)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(8);

void BM_OpenSslPbkdf2(benchmark::State& state) {
  uint8_t key[32];
  for (auto _ : state) benchmark::DoNotOptimize(referencePbkdf2(key));
}
BENCHMARK(BM_OpenSslPbkdf2)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(8);

}  // namespace

int main(int argc, char** argv) {
  // Changing an iteration count or dropping `UseRealTime` above means editing these names as well.
  return bench::runAndPrintRatios(argc, argv,
                                  {
                                      {"BM_DecodeKeyFileScrypt/iterations:4/real_time",
                                       "BM_OpenSslScrypt/iterations:4/real_time", "<= 1.1x"},
                                      {"BM_DecodeKeyFilePbkdf2/iterations:8/real_time",
                                       "BM_OpenSslPbkdf2/iterations:8/real_time", "<= 1.1x"},
                                  });
}
