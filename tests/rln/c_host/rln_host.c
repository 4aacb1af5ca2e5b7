/* The C host of librln.so: loads the library with dlopen and drives its thirty
 * functions through one table of calls, checking each output, each failure's
 * exact line on standard error, that out-parameters stay untouched on
 * failure, and that inputs one byte short are refused. Every input ends at a
 * page boundary with an inaccessible page after it, so a read past its end
 * crashes the host.
 *
 *   rln_host LIBRARY
 *
 * Prints "<n> passed, <m> failed" and exits 1 on any failure. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "rln/librln.h"

/* An opaque type: the host passes its pointers back to the library and reads nothing through them,
   so a made-up address can stand in where a call is expected to ignore its handle. */
typedef struct RLN RLN;

/* Filled by LOAD in main before the first group of checks runs. dlsym yields untyped addresses, so
   the compiler cannot compare these signatures with the library's; a changed parameter list has to
   be changed here by hand. */
static struct {
  bool (*new_)(uintptr_t, const RlnBuffer *, RLN **);
  bool (*new_with_params)(uintptr_t, const RlnBuffer *, const RlnBuffer *, const RlnBuffer *, RLN **);
  bool (*set_tree)(RLN *, uintptr_t);
  bool (*delete_leaf)(RLN *, uintptr_t);
  bool (*set_leaf)(RLN *, uintptr_t, const RlnBuffer *);
  bool (*get_leaf)(RLN *, uintptr_t, RlnBuffer *);
  uintptr_t (*leaves_set)(RLN *);
  bool (*set_next_leaf)(RLN *, const RlnBuffer *);
  bool (*set_leaves_from)(RLN *, uintptr_t, const RlnBuffer *);
  bool (*init_tree_with_leaves)(RLN *, const RlnBuffer *);
  bool (*atomic_operation)(RLN *, uintptr_t, const RlnBuffer *, const RlnBuffer *);
  bool (*seq_atomic_operation)(RLN *, const RlnBuffer *, const RlnBuffer *);
  bool (*get_root)(RLN *, RlnBuffer *);
  bool (*get_proof)(RLN *, uintptr_t, RlnBuffer *);
  bool (*prove)(RLN *, const RlnBuffer *, RlnBuffer *);
  bool (*verify)(RLN *, const RlnBuffer *, bool *);
  bool (*generate_rln_proof)(RLN *, const RlnBuffer *, RlnBuffer *);
  bool (*generate_rln_proof_with_witness)(RLN *, const RlnBuffer *, RlnBuffer *);
  bool (*verify_rln_proof)(RLN *, const RlnBuffer *, bool *);
  bool (*verify_with_roots)(RLN *, const RlnBuffer *, const RlnBuffer *, bool *);
  bool (*key_gen)(RLN *, RlnBuffer *);
  bool (*seeded_key_gen)(RLN *, const RlnBuffer *, RlnBuffer *);
  bool (*extended_key_gen)(RLN *, RlnBuffer *);
  bool (*seeded_extended_key_gen)(RLN *, const RlnBuffer *, RlnBuffer *);
  bool (*recover_id_secret)(RLN *, const RlnBuffer *, const RlnBuffer *, RlnBuffer *);
  bool (*set_metadata)(RLN *, const RlnBuffer *);
  bool (*get_metadata)(RLN *, RlnBuffer *);
  bool (*flush)(RLN *);
  bool (*hash)(const RlnBuffer *, RlnBuffer *);
  bool (*poseidon_hash)(const RlnBuffer *, RlnBuffer *);
} L;

static int passed, failed;

/* No function destroys a handle; they stay reachable until the end. */
static RLN *handles[16];
static int nHandles;
/* Returns its argument so that a creation can be recorded inside a CHECK condition, after && has
   shown that the call succeeded. A full run keeps five handles in the sixteen slots: three from
   creation, one each from tree and proofs. */
static RLN *keep(RLN *h) {
  handles[nHandles++] = h;
  return h;
}

/* Counts a failure and lets the run go on. The condition is evaluated once, and its && chains
   matter: a length or content test after a call is skipped when the call failed. Messages go to
   standard output, apart from the standard error that the checks capture. */
#define CHECK(cond, ...)                                    \
  do {                                                      \
    if (cond) {                                             \
      ++passed;                                             \
    } else {                                                \
      ++failed;                                             \
      fprintf(stdout, "FAIL %s:%d: ", __FILE__, __LINE__); \
      fprintf(stdout, __VA_ARGS__);                         \
      fputc('\n', stdout);                                  \
    }                                                       \
  } while (0)

/* ---- guarded inputs ---- */

#define MAX_GUARDED 256
/* The mappings behind the guarded inputs, one entry for each call of in(). They stay mapped until
   the end of main, so a buffer may be used again after later inputs are made. */
static struct {
  void *base;
  size_t size;
} guarded[MAX_GUARDED];
static int nGuarded;

/* A copy of the bytes that ends where an inaccessible page begins. */
static RlnBuffer in(const void *data, size_t len) {
  const size_t page = (size_t)sysconf(_SC_PAGESIZE);
  /* Data pages rounded up, plus the inaccessible one. With 4096-byte pages, 288 bytes need 1 + 1 =
     2 pages, and an empty input needs 0 + 1 = 1. */
  const size_t pages = (len + page - 1) / page + 1;
  uint8_t *base = mmap(NULL, pages * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED) abort();
  /* The data is pushed against this address, not placed at base: 288 bytes start at base + 3808
     when a page has 4096. The start therefore has no particular alignment. */
  uint8_t *end = base + (pages - 1) * page;
  if (len > 0) memcpy(end - len, data, len);
  mprotect(end, page, PROT_NONE);
  /* Read-only from here on, so a library call that writes to its input crashes as well. This has
     to come after the memcpy. */
  mprotect(base, (pages - 1) * page, PROT_READ);
  if (nGuarded == MAX_GUARDED) abort();
  guarded[nGuarded].base = base;
  guarded[nGuarded++].size = pages * page;
  /* An empty input is passed as a null pointer with length 0. */
  RlnBuffer b = {len > 0 ? end - len : NULL, len};
  return b;
}
/* The terminating zero is left out, so library code that treats the input as a C string runs into
   the inaccessible page. */
static RlnBuffer text(const char *s) { return in(s, strlen(s)); }

/* ---- standard error ---- */

static char line[4096];
static int savedErr = -1;
static FILE *capture;

/* Redirects descriptor 2 itself, not the stderr stream, so that output the library writes without
   this program's stdio is caught too. The first flush sends anything pending to the real standard
   error. Captures cannot nest, as there is one savedErr and one capture. */
static void startCapture(void) {
  fflush(stderr);
  capture = tmpfile();
  savedErr = dup(2);
  dup2(fileno(capture), 2);
}
/* What was written since startCapture, in `line`. */
static const char *stopCapture(void) {
  /* Flushed while descriptor 2 still points at the temporary file; after the dup2 the buffered
     text would go to the real standard error. */
  fflush(stderr);
  dup2(savedErr, 2);
  close(savedErr);
  /* The duplicated descriptor shares its offset with the file, which stands after the last byte
     written, so reading has to start over. */
  rewind(capture);
  /* Reads at most 4095 bytes, which leaves room for the terminating zero. The returned buffer is
     static and is overwritten by the next capture. */
  size_t n = fread(line, 1, sizeof line - 1, capture);
  line[n] = 0;
  fclose(capture);
  return line;
}

/* The expected text must be a string literal, since the newline is joined to it at compile time.
   Comparing the whole capture means that a second line, or a missing newline, fails too. Standard
   error is restored before either CHECK runs. */
#define EXPECT_LINE(expected, call)                                                     \
  do {                                                                                  \
    startCapture();                                                                     \
    bool ok_ = (call);                                                                  \
    const char *got_ = stopCapture();                                                   \
    CHECK(!ok_, "%s succeeded", #call);                                                 \
    CHECK(strcmp(got_, expected "\n") == 0, "%s printed [%s], not [%s]", #call, got_, expected); \
  } while (0)

/* For messages whose tail is not pinned down here. The first newline must be the last character,
   so exactly one line was printed. An empty capture already fails the prefix comparison, so the
   pointer arithmetic after && is not reached with length 0. */
#define EXPECT_PREFIX(prefix, call)                                                 \
  do {                                                                              \
    startCapture();                                                                 \
    bool ok_ = (call);                                                              \
    const char *got_ = stopCapture();                                               \
    CHECK(!ok_, "%s succeeded", #call);                                             \
    CHECK(strncmp(got_, prefix, strlen(prefix)) == 0 && strchr(got_, '\n') == got_ + strlen(got_) - 1, \
          "%s printed [%s]", #call, got_);                                          \
  } while (0)

/* ---- byte forms ---- */

static void putU64(uint8_t *p, uint64_t v) {
  /* Least significant byte first: 5 becomes 05 followed by seven zero bytes. */
  for (int i = 0; i < 8; ++i) p[i] = (uint8_t)(v >> (8 * i));
}
/* A 32-byte little-endian field element. The value fits in the low 8 bytes and the other 24 stay
   zero. */
static void fe(uint8_t out[32], uint64_t v) {
  memset(out, 0, 32);
  putU64(out, v);
}

/* A witness: secret, limit, id, path (n elements), index bits, x, external nullifier. */
static size_t witness(uint8_t *out, uint64_t limit, uint64_t id, size_t n) {
  /* The write position, and in the end the total size. For n = 20 that is 3*32 + 8 + 20*32 + 8 +
     20 + 2*32 = 836 bytes; for n = 19 it is 33 less, 803. Both counts are written from n, so a
     path of the wrong length is still well formed. */
  size_t at = 0;
  fe(out + at, 1234), at += 32;
  fe(out + at, limit), at += 32;
  fe(out + at, id), at += 32;
  putU64(out + at, n), at += 8;
  for (size_t i = 0; i < n; ++i) fe(out + at, 100 + i), at += 32;
  putU64(out + at, n), at += 8;
  for (size_t i = 0; i < n; ++i) out[at++] = (uint8_t)(i & 1);
  fe(out + at, 5), at += 32;
  fe(out + at, 6), at += 32;
  return at;
}

/* Writes secret, leaf index, limit 10, message id 1, external nullifier 77, signal length and
   signal: 144 bytes plus the signal, so 149 for "first". The limit must equal the one hashed into
   the member's leaf in proofs(). Id and external nullifier are the same for every signal, which is
   what makes recovery possible there. */
static size_t proveInput(uint8_t *out, const uint8_t secret[32], uint64_t index, const char *signal) {
  size_t at = 0;
  memcpy(out, secret, 32), at += 32;
  putU64(out + at, index), at += 8;
  fe(out + at, 10), at += 32;
  fe(out + at, 1), at += 32;
  fe(out + at, 77), at += 32;
  putU64(out + at, strlen(signal)), at += 8;
  memcpy(out + at, signal, strlen(signal)), at += strlen(signal);
  return at;
}

/* For buffers the library wrote, which are released with free; inputs from in() are mappings and
   must not come here. Afterwards the buffer is {NULL, 0}, not kGarbage, so it has to be reset
   before an untouched() check. */
static void release(RlnBuffer *b) {
  free((void *)b->ptr);
  b->ptr = NULL;
  b->len = 0;
}

/* A marker for outputs. No successful call checked here gives length 77, and the address is only
   compared, not read. */
static const RlnBuffer kGarbage = {(const uint8_t *)0x1234, 77};
static bool untouched(RlnBuffer b) { return b.ptr == kGarbage.ptr && b.len == kGarbage.len; }

static void creation(void) {
  /* A marker value. The failing creations come first, so the one check after them covers all four. */
  RLN *h = (RLN *)0x42;
  RlnBuffer empty = {NULL, 0}, brace = text("{");
  EXPECT_PREFIX("could not instantiate rln: foundation json error: ", L.new_(20, &empty, &h));
  EXPECT_PREFIX("could not instantiate rln: foundation json error: ", L.new_(20, &brace, &h));
  /* The byte 0xFF does not occur in valid UTF-8, so this input is refused before any JSON is
     parsed. */
  const uint8_t ffFe[] = {0xFF, 0xFE};
  RlnBuffer notUtf8 = in(ffFe, 2);
  EXPECT_PREFIX("could not instantiate rln: Utf8 error: ", L.new_(20, &notUtf8, &h));
  RlnBuffer cfg = text("{}");
  EXPECT_LINE("could not instantiate rln: ZKey error: No proving key found!",
              L.new_with_params(20, &empty, &cfg, &empty, &h));
  CHECK(h == (RLN *)0x42, "a failed creation wrote the handle");
  RlnBuffer folder = text("{\"resources_folder\":\"x\"}");
  CHECK(L.new_(20, &folder, &h) && keep(h) != (RLN *)0x42, "new with resources_folder");
  /* Valid JSON whose tree_config is a number and not an object; creation is expected to accept it. */
  RlnBuffer five = text("{\"tree_config\":5}");
  CHECK(L.new_(20, &five, &h) && keep(h), "new with tree_config 5");
  CHECK(L.new_(20, &cfg, &h) && keep(h), "new with {}");
  /* Starts as garbage so that the null pointer and zero length must have been written by the call. */
  RlnBuffer m = kGarbage;
  CHECK(L.get_metadata(h, &m) && m.len == 0 && m.ptr == NULL, "metadata of a new handle");
}

/* The steps build on each other: leaves_set is expected to go 0, 1, 6, 7 and, after the failed
   re-initialisation, back to 0. Inserting a write in between shifts the later expectations. */
static void tree(void) {
  RLN *h = NULL;
  RlnBuffer cfg = text("{}");
  if (!L.new_(20, &cfg, &h)) abort();
  keep(h);
  CHECK(L.leaves_set(h) == 0, "leaves_set of a new handle");
  uint8_t leaf[32];
  fe(leaf, 9);
  RlnBuffer l = in(leaf, 32);
  /* A list of leaves is an 8-byte count followed by 32 bytes for each: 8 + 32 = 40 for one. */
  uint8_t seqLeaves[40];
  putU64(seqLeaves, 1);
  fe(seqLeaves + 8, 3);
  uint8_t noIndices[8] = {0};
  RlnBuffer sl = in(seqLeaves, 40), ni = in(noIndices, 8);
  CHECK(L.seq_atomic_operation(h, &sl, &ni) && L.leaves_set(h) == 1, "seq_atomic_operation acts at 0");
  /* leaves_set follows the highest index written, not the number of writes: index 5 gives 6
     although leaves 1 to 4 were not written. The next leaf then goes to index 6 and gives 7. */
  CHECK(L.set_leaf(h, 5, &l) && L.leaves_set(h) == 6, "leaves_set after set_leaf(5)");
  CHECK(L.set_next_leaf(h, &l) && L.leaves_set(h) == 7, "leaves_set after set_next_leaf");
  RlnBuffer out = kGarbage;
  /* Index 999 is beyond the leaves written but below the capacity of 2^20, so it reads as a zero
     leaf and is no error. */
  CHECK(L.get_leaf(h, 999, &out) && out.len == 32, "get_leaf below capacity");
  static const uint8_t zeros[32];
  /* The length is tested again because a failed get_leaf would leave the garbage pointer in place,
     which memcmp must not follow. */
  CHECK(out.len == 32 && memcmp(out.ptr, zeros, 32) == 0, "an unwritten leaf is zero");
  release(&out);
  out = kGarbage;
  /* A tree of depth 20 has indices 0 to 1048575, so 1 << 20 is the first one outside. */
  EXPECT_LINE("execution error: Merkle tree error: Pmtree error: Tree error: IndexOutOfBounds",
              L.get_leaf(h, 1u << 20, &out));
  EXPECT_LINE("execution error: Merkle tree error: Pmtree error: Tree error: IndexOutOfBounds",
              L.get_proof(h, 1u << 20, &out));
  CHECK(untouched(out), "outputs untouched on failure");
  /* A count, 20 path elements, a second count and 20 index bytes: 8 + 640 + 8 + 20 = 676. */
  CHECK(L.get_proof(h, 5, &out) && out.len == 676, "get_proof writes 676 bytes");
  release(&out);
  /* The index is 7 here, the first one not yet written: within capacity, but refused with another
     error than an index outside the tree. */
  EXPECT_LINE("execution error: Merkle tree error: Pmtree error: Tree error: InvalidKey",
              L.delete_leaf(h, L.leaves_set(h)));
  RlnBuffer shortLeaf = in(leaf, 31);
  EXPECT_LINE("execution error: Protocol error: Expected to read 32 bytes but read only 31 bytes",
              L.set_leaf(h, 1, &shortLeaf));
  EXPECT_LINE("execution error: Protocol error: Expected to read 32 bytes but read only 31 bytes",
              L.set_next_leaf(h, &shortLeaf));
  /* The count says two leaves but only one follows, so 8 + 2*32 = 72 bytes are expected and 40 are
     there. */
  uint8_t runsPast[40];
  putU64(runsPast, 2);
  fe(runsPast + 8, 1);
  RlnBuffer rp = in(runsPast, 40);
  EXPECT_LINE("execution error: Protocol error: Expected to read 72 bytes but read only 40 bytes",
              L.set_leaves_from(h, 0, &rp));
  EXPECT_LINE("execution error: Protocol error: Expected to read 72 bytes but read only 40 bytes",
              L.init_tree_with_leaves(h, &rp));
  CHECK(L.leaves_set(h) == 7, "a refused input leaves the tree");
  /* Unlike leaves, indices in a list take one byte each: an 8-byte count and the single byte 3. */
  uint8_t three[9];
  putU64(three, 1);
  three[8] = 3;
  uint8_t noLeaves[8] = {0};
  RlnBuffer t3 = in(three, 9), nl = in(noLeaves, 8);
  /* Leaf 3 is written first; it was zero until now, so without this the check for a cleared leaf
     would pass even if the removal did nothing. */
  CHECK(L.set_leaf(h, 3, &l) && L.atomic_operation(h, 0, &nl, &t3), "atomic_operation with index byte 3");
  CHECK(L.get_leaf(h, 3, &out) && out.len == 32 && memcmp(out.ptr, zeros, 32) == 0, "leaf 3 cleared");
  release(&out);
  EXPECT_PREFIX("execution error: Merkle tree error: ", L.init_tree_with_leaves(h, &nl));
  /* In contrast to the truncated list above, which left seven leaves, a well-formed empty list
     fails only after the old tree is gone. */
  CHECK(L.leaves_set(h) == 0, "init_tree_with_leaves replaced the tree before failing");
  CHECK(L.get_root(h, &out) && out.len == 32, "get_root");
  release(&out);
  RlnBuffer meta = text("meta");
  CHECK(L.set_metadata(h, &meta) && L.get_metadata(h, &out) && out.len == 4 && memcmp(out.ptr, "meta", 4) == 0,
        "metadata stored");
  release(&out);
  CHECK(L.flush(h) && L.set_tree(h, 20), "flush and set_tree");
}

static void hashes(void) {
  RlnBuffer empty = {NULL, 0}, out = kGarbage;
  CHECK(L.hash(&empty, &out) && out.len == 32, "hash of the empty input");
  release(&out);
  uint8_t two[72];
  putU64(two, 2);
  fe(two + 8, 1);
  fe(two + 40, 2);
  RlnBuffer t = in(two, 72);
  CHECK(L.poseidon_hash(&t, &out) && out.len == 32, "poseidon_hash(1, 2)");
  release(&out);
  /* Static, so the nine elements are zero and only the count needs writing. The size agrees with
     the count, which makes the number of elements, not a short buffer, the reason for the refusal. */
  static uint8_t nine[8 + 9 * 32];
  putU64(nine, 9);
  uint8_t zero[8] = {0};
  RlnBuffer n9 = in(nine, sizeof nine), n0 = in(zero, 8);
  out = kGarbage;
  EXPECT_LINE("execution error: Protocol error: No parameters found for inputs length", L.poseidon_hash(&n9, &out));
  EXPECT_LINE("execution error: Protocol error: No parameters found for inputs length", L.poseidon_hash(&n0, &out));
  RlnBuffer shortTwo = in(two, 71);
  EXPECT_PREFIX("execution error: Protocol error: Expected to read ", L.poseidon_hash(&shortTwo, &out));
  CHECK(untouched(out), "poseidon output untouched on failure");
  /* Reading through 0x99 would crash, so passing shows that the handle is not used. The calls
     below pass NULL for the same reason. */
  CHECK(L.key_gen((RLN *)0x99, &out) && out.len == 64, "key_gen ignores its handle");
  release(&out);
  CHECK(L.extended_key_gen(NULL, &out) && out.len == 128, "extended_key_gen");
  release(&out);
  RlnBuffer seed = text("seed");
  CHECK(L.seeded_extended_key_gen(NULL, &seed, &out) && out.len == 128, "seeded_extended_key_gen");
  release(&out);
}

static void proofs(void) {
  RLN *h = NULL;
  RlnBuffer cfg = text("{}");
  if (!L.new_(20, &cfg, &h)) abort();
  keep(h);
  /* The pair holds the secret in its first 32 bytes and the commitment in the next 32. The first
     half goes into the proofs and is compared after recovery; the second goes into the leaf. */
  RlnBuffer seed = text("member"), pair = kGarbage;
  CHECK(L.seeded_key_gen(h, &seed, &pair) && pair.len == 64, "seeded_key_gen");
  /* The leaf is the Poseidon hash of the commitment and the limit 10. A limit other than the one
     in proveInput would give proofs whose root is not this tree's. */
  uint8_t leafIn[72];
  putU64(leafIn, 2);
  memcpy(leafIn + 8, pair.ptr + 32, 32);
  fe(leafIn + 40, 10);
  RlnBuffer li = in(leafIn, 72), leaf = kGarbage;
  CHECK(L.poseidon_hash(&li, &leaf), "rate commitment");
  CHECK(L.set_leaf(h, 0, &leaf), "member's leaf");
  static uint8_t input[200];
  RlnBuffer outputs[2];
  const char *signals[2] = {"first", "second"};
  /* Two proofs by one member with the same message id and external nullifier but different
     signals; the recovery below needs exactly this pair. */
  for (int i = 0; i < 2; ++i) {
    size_t n = proveInput(input, pair.ptr, 0, signals[i]);
    RlnBuffer pi = in(input, n);
    outputs[i] = kGarbage;
    CHECK(L.generate_rln_proof(h, &pi, &outputs[i]) && outputs[i].len == 288, "generate_rln_proof");
    /* The length field still announces the whole signal, whose last byte is missing. */
    RlnBuffer shortPi = in(input, n - 1), o = kGarbage;
    EXPECT_PREFIX("execution error: Protocol error: Expected to read ", L.generate_rln_proof(h, &shortPi, &o));
    CHECK(untouched(o), "untouched");
  }
  bool verdict = true;
  RlnBuffer p0 = in(outputs[0].ptr, 288);
  CHECK(L.verify(h, &p0, &verdict) && verdict, "verify");
  RlnBuffer hundred = in(outputs[0].ptr, 100);
  /* Set to true before a call that should fail, so that a library writing false on failure is
     noticed. */
  verdict = true;
  EXPECT_LINE("execution error: Protocol error: Expected to read 288 bytes but read only 100 bytes",
              L.verify(h, &hundred, &verdict));
  CHECK(verdict, "verdict untouched on failure");
  uint8_t other[288];
  memcpy(other, outputs[0].ptr, 288);
  /* The output is a 128-byte proof and five 32-byte values. This flips the lowest bit of the third
     value, which stays well formed: the call succeeds and the verdict is false, unlike the
     malformed inputs around it, where the call itself fails. */
  other[128 + 64] ^= 1;
  RlnBuffer ot = in(other, 288);
  CHECK(L.verify(h, &ot, &verdict) && !verdict, "verify of other values: true with false");
  memcpy(other, outputs[0].ptr, 288);
  /* Sets the top two bits of the proof's first 32 bytes. They are read as flags when the point is
     decoded, so the call fails before there is a verdict. */
  other[31] |= 0xC0;
  RlnBuffer flags = in(other, 288);
  EXPECT_LINE("execution error: Serialization error: the call expects empty flags", L.verify(h, &flags, &verdict));

  /* The verify input: proof output, signal length, signal. */
  uint8_t vin[301];
  memcpy(vin, outputs[0].ptr, 288);
  putU64(vin + 288, 5);
  memcpy(vin + 296, "first", 5);
  RlnBuffer vi = in(vin, 301), root = kGarbage;
  CHECK(L.get_root(h, &root), "root");
  CHECK(L.verify_rln_proof(h, &vi, &verdict) && verdict, "verify_rln_proof");
  RlnBuffer shortVi = in(vin, 300);
  EXPECT_LINE("execution error: Protocol error: Expected to read 301 bytes but read only 300 bytes",
              L.verify_rln_proof(h, &shortVi, &verdict));
  /* One whole root and 8 bytes of filler. Only complete 32-byte roots count: 31 bytes list none,
     and 40 bytes list one with the rest ignored. */
  uint8_t roots[40];
  memcpy(roots, root.ptr, 32);
  memset(roots + 32, 0xEE, 8);
  RlnBuffer r0 = {NULL, 0}, r31 = in(roots, 31), r40 = in(roots, 40);
  CHECK(L.verify_with_roots(h, &vi, &r0, &verdict) && !verdict, "verify_with_roots with 0 root bytes");
  CHECK(L.verify_with_roots(h, &vi, &r31, &verdict) && !verdict, "verify_with_roots with 31 root bytes");
  CHECK(L.verify_with_roots(h, &vi, &r40, &verdict) && verdict, "verify_with_roots with 40 root bytes");
  /* Same length, other signal, so its hash no longer matches the x in the proof. vi is a copy made
     earlier and still holds "first" for the checks further down. */
  memcpy(vin + 296, "fir5t", 5);
  RlnBuffer wrongX = in(vin, 301);
  CHECK(L.verify_with_roots(h, &wrongX, &r0, &verdict) && !verdict, "an x mismatch with an empty list");
  CHECK(L.verify_with_roots(h, &wrongX, &r40, &verdict) && !verdict, "an x mismatch with the root listed");
  /* A changed leaf: only the old root listed still admits the proof. */
  uint8_t one[32];
  /* Writing leaf 1 changes the tree's root, while r40 keeps the root from before. */
  fe(one, 1);
  RlnBuffer o1 = in(one, 32);
  CHECK(L.set_leaf(h, 1, &o1), "changed leaf");
  CHECK(L.verify_rln_proof(h, &vi, &verdict) && !verdict, "verify_rln_proof after a leaf changed");
  CHECK(L.verify_with_roots(h, &vi, &r40, &verdict) && verdict, "verify_with_roots with the old root");

  /* Recovery. */
  RlnBuffer a = in(outputs[0].ptr, 288), b = in(outputs[1].ptr, 288), secret = kGarbage;
  /* Each proof reveals one point on a line that hides the secret. Different signals give different
     x, and two points fix the line. */
  CHECK(L.recover_id_secret(h, &a, &b, &secret) && secret.len == 32 && memcmp(secret.ptr, pair.ptr, 32) == 0,
        "recover_id_secret gives the member's secret");
  release(&secret);
  secret = kGarbage;
  /* The same proof twice is a single point, which does not determine a line. */
  EXPECT_LINE("execution error: Unable to extract secret", L.recover_id_secret(h, &a, &a, &secret));
  CHECK(untouched(secret), "untouched");
  memcpy(other, outputs[1].ptr, 288);
  /* Byte 160 lies in the second value, the external nullifier. Proofs from different ones are no
     error: the call succeeds with an empty result, so there is nothing to release. */
  other[128 + 32] ^= 1;
  RlnBuffer otherNullifier = in(other, 288);
  CHECK(L.recover_id_secret(h, &a, &otherNullifier, &secret) && secret.len == 0 && secret.ptr == NULL,
        "different external nullifiers give length 0");
  RlnBuffer shortB = in(outputs[1].ptr, 287);
  EXPECT_LINE("execution error: Protocol error: Expected to read 288 bytes but read only 287 bytes",
              L.recover_id_secret(h, &a, &shortB, &secret));

  /* Witnesses. */
  static uint8_t w[1000];
  /* Message id 5 exceeds the limit 4; the path has the right length, so only the range is at
     fault. */
  size_t n = witness(w, 4, 5, 20);
  RlnBuffer bad = in(w, n), out = kGarbage;
  EXPECT_LINE("execution error: Protocol error: Message id (5) is not within user_message_limit (4)",
              L.generate_rln_proof_with_witness(h, &bad, &out));
  /* Both counts say 19, so the witness parses and is refused only when the proof is made, for a
     circuit that expects 20 path elements. */
  n = witness(w, 10, 2, 19);
  RlnBuffer nineteen = in(w, n);
  EXPECT_LINE("execution error: Proof error: Error producing proof: Invalid input length for pathElements",
              L.generate_rln_proof_with_witness(h, &nineteen, &out));
  n = witness(w, 10, 2, 20);
  RlnBuffer good = in(w, n), shortW = in(w, n - 1);
  EXPECT_PREFIX("execution error: Protocol error: Expected to read ", L.prove(h, &shortW, &out));
  EXPECT_PREFIX("execution error: Protocol error: Expected to read ",
                L.generate_rln_proof_with_witness(h, &shortW, &out));
  CHECK(untouched(out), "untouched");
  /* prove writes the 128-byte proof alone; the call below adds the five values, 128 + 160 = 288. */
  CHECK(L.prove(h, &good, &out) && out.len == 128, "prove");
  release(&out);
  CHECK(L.generate_rln_proof_with_witness(h, &good, &out) && out.len == 288, "generate_rln_proof_with_witness");
  /* This witness has an invented path and does not belong to the tree of h. verify still accepts
     it, because it checks a proof against the values that come with it and not against the tree's
     root. */
  RlnBuffer made = in(out.ptr, 288);
  CHECK(L.verify(h, &made, &verdict) && verdict, "its proof verifies");
  release(&out);
  for (int i = 0; i < 2; ++i) release(&outputs[i]);
  release(&pair);
  release(&leaf);
  release(&root);
}

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: rln_host LIBRARY\n");
    return 2;
  }
  /* RTLD_NOW reports unresolved symbols here and not in the middle of a check. RTLD_LOCAL keeps
     general names such as "hash" out of the global symbol scope. */
  void *lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (lib == NULL) {
    fprintf(stderr, "%s\n", dlerror());
    return 1;
  }
/* Stores through a void ** because ISO C defines no conversion from an object pointer to a
   function pointer. The return leaves main, so a missing symbol ends the run before any check. */
#define LOAD(field, name)                                          \
  do {                                                             \
    *(void **)&L.field = dlsym(lib, name);                         \
    if (L.field == NULL) {                                         \
      fprintf(stderr, "missing %s\n", name);                       \
      return 1;                                                    \
    }                                                              \
  } while (0)
  LOAD(new_, "new");
  LOAD(new_with_params, "new_with_params");
  LOAD(set_tree, "set_tree");
  LOAD(delete_leaf, "delete_leaf");
  LOAD(set_leaf, "set_leaf");
  LOAD(get_leaf, "get_leaf");
  LOAD(leaves_set, "leaves_set");
  LOAD(set_next_leaf, "set_next_leaf");
  LOAD(set_leaves_from, "set_leaves_from");
  LOAD(init_tree_with_leaves, "init_tree_with_leaves");
  LOAD(atomic_operation, "atomic_operation");
  LOAD(seq_atomic_operation, "seq_atomic_operation");
  LOAD(get_root, "get_root");
  LOAD(get_proof, "get_proof");
  LOAD(prove, "prove");
  LOAD(verify, "verify");
  LOAD(generate_rln_proof, "generate_rln_proof");
  LOAD(generate_rln_proof_with_witness, "generate_rln_proof_with_witness");
  LOAD(verify_rln_proof, "verify_rln_proof");
  LOAD(verify_with_roots, "verify_with_roots");
  LOAD(key_gen, "key_gen");
  LOAD(seeded_key_gen, "seeded_key_gen");
  LOAD(extended_key_gen, "extended_key_gen");
  LOAD(seeded_extended_key_gen, "seeded_extended_key_gen");
  LOAD(recover_id_secret, "recover_id_secret");
  LOAD(set_metadata, "set_metadata");
  LOAD(get_metadata, "get_metadata");
  LOAD(flush, "flush");
  LOAD(hash, "hash");
  LOAD(poseidon_hash, "poseidon_hash");
  /* Each group creates the handles it needs, so the groups do not depend on each other's trees. */
  creation();
  tree();
  hashes();
  proofs();
  for (int i = 0; i < nGuarded; ++i) munmap(guarded[i].base, guarded[i].size);
  printf("%d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
