// Node Discovery v5 on its hot paths, each beside the bare work it cannot avoid:
// decoding an ordinary packet beside BearSSL's CTR over the header and GCM over
// the payload; a full handshake, both sides, beside its libsecp256k1 calls; the
// closest-node query of a large table beside a partial sort of the same nodes;
// and adding a fresh node to the table (printed, no reference).
#include <bearssl.h>
#include <benchmark/benchmark.h>
#include <secp256k1.h>
#include <secp256k1_ecdh.h>

#include <algorithm>
#include <random>

#include "bench/ratio_reporter.h"
#include "discovery/eth/p2p/discoveryv5/encoding.h"
#include "discovery/eth/p2p/discoveryv5/messages_encoding.h"
#include "discovery/eth/p2p/discoveryv5/routing_table.h"
#include "libp2p/crypto/secp.h"

namespace ravo {
namespace {

// Runs the discovery code on fixed, repeatable input and, beside it, loops that make the
// underlying library calls by hand. The packet benchmarks pass bytes between the two codecs of a
// Peers, whose sessions are either stored directly or set up by a handshake. The table benchmarks
// work on fabricated nodes, and the neighbour query and its reference share one large table built
// on first use. Generators have constant seeds, so both sides of a comparison see the same data. A
// wrong result in a decoding benchmark aborts the program, so a failure path is not timed by
// mistake.
SkRngFill seeded(uint64_t seed) {
  auto gen = std::make_shared<std::mt19937_64>(seed);
  // Copies of the returned function share one generator through the pointer, so they continue a
  // single sequence and don't each replay it from the seed.
  return [gen](std::span<uint8_t> out) {
    for (auto& b : out) b = static_cast<uint8_t>((*gen)());
  };
}

// Fields are initialised in the order they are declared: keys, then the nodes made from them, then
// the addresses and codecs that read the nodes. Reordering them would read a field before it is
// built.
struct Peers {
  SkRngFill rng = seeded(1);
  EthPrivateKey keyA = EthPrivateKey::fromRaw(Bytes(32, 1)).value();
  EthPrivateKey keyB = EthPrivateKey::fromRaw(Bytes(32, 2)).value();
  Rc<Node> nodeA =
      Node::fromRecord(Record::init(5, keyA, parseIpAddress("10.0.0.1"), {}, 9001).value());
  Rc<Node> nodeB =
      Node::fromRecord(Record::init(5, keyB, parseIpAddress("10.0.0.2"), {}, 9002).value());
  Address addrA = *nodeA->address, addrB = *nodeB->address;
  Codec a{nodeA, keyA, 16}, b{nodeB, keyB, 16};
};

// A TALKRESP whose encoding is 100 bytes.
Bytes hundredByteMessage() {
  // Searches for the payload length that brings the encoding to 100 bytes. By the protocol's RLP
  // layout the overhead is 1 type byte, 2 for the list header, 9 for the request id and 2 for the
  // string header, 14 in all, so n = 86 fits.
  for (size_t n = 80; n < 100; ++n) {
    Bytes m = encodeMessage(TalkRespMessage{Bytes(n, 0x5a)}, RequestId{Bytes(8, 1)});
    if (m.size() == 100) return m;
  }
  std::abort();
}

void BM_DecodeOrdinaryPacket(benchmark::State& state) {
  Peers p;
  // The two stores mirror each other: A writes with key 2, which B holds as its read key, and the
  // reverse for key 1. If they did not match, B could not decrypt the message and the loop would
  // abort.
  p.a.sessions.store(p.nodeB->id, p.addrB, AesKey{1}, AesKey{2});
  p.b.sessions.store(p.nodeA->id, p.addrA, AesKey{2}, AesKey{1});
  Bytes packet = p.a.encodeMessagePacket(p.rng, p.nodeB->id, p.addrB, hundredByteMessage()).packet;
  for (auto _ : state) {
    auto r = p.b.decodePacket(p.addrA, packet);
    if (r.isErr() || !r.value().messageOpt()) std::abort();
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_DecodeOrdinaryPacket);

// The bare cipher work of that decode: AES-CTR over the 55-byte header, then
// AES-GCM (key schedule, additional data, 100 bytes, tag check) on the payload.
void BM_RefBearSslPacketCiphers(benchmark::State& state) {
  Peers p;
  p.a.sessions.store(p.nodeB->id, p.addrB, AesKey{1}, AesKey{2});
  Bytes packet = p.a.encodeMessagePacket(p.rng, p.nodeB->id, p.addrB, hundredByteMessage()).packet;
  // The getter returns null when the CPU lacks AES-NI, and the portable constant-time code takes
  // over; the GHASH choice below works the same way.
  const br_block_ctr_class* ctr = br_aes_x86ni_ctr_get_vtable();
  if (ctr == nullptr) ctr = &br_aes_ct64_ctr_vtable;
  br_ghash gh = br_ghash_pclmul_get();
  if (gh == nullptr) gh = &br_ghash_ctmul64;
  // The header is masked under the first 16 bytes of the destination's node id, hence B's id here
  // and the length 16 in the init call.
  auto idKey = toBytesBE(p.nodeB->id);
  AesKey key{2};
  Bytes work(packet.size());
  for (auto _ : state) {
    // Both ciphers work in place, so each pass must start again from the masked packet.
    std::copy(packet.begin(), packet.end(), work.begin());
    br_aes_gen_ctr_keys ck;
    ctr->init(&ck.vtable, idKey.data(), 16);
    // BearSSL takes a 12-byte IV and a 32-bit counter separately, so the packet's 16-byte IV is
    // split: bytes 0 to 11 are passed as they stand and bytes 12 to 15, read big-endian, start the
    // counter.
    uint32_t cc =
        uint32_t{work[12]} << 24 | uint32_t{work[13]} << 16 | uint32_t{work[14]} << 8 | work[15];
    ctr->run(&ck.vtable, work.data(), cc, work.data() + 16, 55);
    br_aes_gen_ctr_keys gk;
    ctr->init(&gk.vtable, key.data(), 16);
    br_gcm_context gcm;
    br_gcm_init(&gcm, &gk.vtable, gh);
    // The GCM nonce lies 9 bytes into the header, after the protocol id (6), version (2) and flag
    // (1). It is readable only once the CTR pass above has unmasked the header.
    br_gcm_reset(&gcm, work.data() + 16 + 9, 12);
    // The additional data is the IV and the unmasked header, 16 + 55 = 71 bytes. The 100 payload
    // bytes follow, which puts the tag at 71 + 100 = 171.
    br_gcm_aad_inject(&gcm, work.data(), 71);
    br_gcm_flip(&gcm);
    br_gcm_run(&gcm, 0, work.data() + 71, 100);
    benchmark::DoNotOptimize(br_gcm_check_tag(&gcm, work.data() + 171));
  }
}
BENCHMARK(BM_RefBearSslPacketCiphers);

// WHOAREYOU, its decoding, the handshake with the record, its decoding.
void BM_FullHandshake(benchmark::State& state) {
  Peers p;
  Bytes ping = encodeMessage(PingMessage{5}, RequestId{Bytes(8, 1)});
  for (auto _ : state) {
    // The 0 tells A that B holds no record of it. A's record has sequence 5, so A includes it in
    // the handshake, and that is why node() must be set below.
    Bytes w = p.b.encodeWhoareyouPacket(p.rng, p.nodeA->id, p.addrA, Nonce{}, 0, std::nullopt);
    auto wp = p.a.decodePacket(p.addrB, w);
    Bytes h = p.a.encodeHandshakePacket(p.rng, p.nodeB->id, p.addrB, ping, wp.value().whoareyou(),
                                        p.nodeB->pubkey);
    auto hp = p.b.decodePacket(p.addrA, h);
    if (hp.isErr() || !hp.value().node()) std::abort();
    benchmark::DoNotOptimize(hp);
  }
}
BENCHMARK(BM_FullHandshake);

// Replaces the library's default hash of the shared point with a plain copy of its x coordinate,
// so no SHA-256 is timed. Returning 1 signals success to secp256k1_ecdh.
int copyX(unsigned char* out, const unsigned char* x, const unsigned char*, void*) {
  std::copy_n(x, 32, out);
  return 1;
}

// Its libsecp256k1 calls: the ephemeral key, the id-signature, two ECDH, the
// two compressed keys parsed (ephemeral and record) and the two verifications
// (id-signature and record).
void BM_RefHandshakeSecp(benchmark::State& state) {
  const secp256k1_context* ctx = secp::threadContext();
  Peers p;
  uint8_t eph[32], digest[32], out[33], compressed[33];
  std::fill_n(eph, 32, 9);
  std::fill_n(digest, 32, 7);
  secp256k1_pubkey pubB = p.nodeB->pubkey.key.data;
  auto recordKey = p.nodeA->pubkey.toRawCompressed();
  for (auto _ : state) {
    secp256k1_pubkey ephPub, parsed;
    benchmark::DoNotOptimize(secp256k1_ec_seckey_verify(ctx, eph));
    benchmark::DoNotOptimize(secp256k1_ec_pubkey_create(ctx, &ephPub, eph));
    // n is the buffer size on entry and the written length on return, so it is reset on each pass.
    size_t n = 33;
    secp256k1_ec_pubkey_serialize(ctx, compressed, &n, &ephPub, SECP256K1_EC_COMPRESSED);
    secp256k1_ecdsa_signature sig;
    benchmark::DoNotOptimize(
        secp256k1_ecdsa_sign(ctx, &sig, digest, p.keyA.key.data.data(), nullptr, nullptr));
    benchmark::DoNotOptimize(secp256k1_ecdh(ctx, out, &pubB, eph, copyX, nullptr));
    benchmark::DoNotOptimize(secp256k1_ec_pubkey_parse(ctx, &parsed, compressed, 33));
    benchmark::DoNotOptimize(secp256k1_ec_pubkey_parse(ctx, &parsed, recordKey.data(), 33));
    benchmark::DoNotOptimize(secp256k1_ecdsa_verify(ctx, &sig, digest, &p.nodeA->pubkey.key.data));
    // The same signature is checked twice, once for the id-signature and once for the record's.
    benchmark::DoNotOptimize(secp256k1_ecdsa_verify(ctx, &sig, digest, &p.nodeA->pubkey.key.data));
    // The other side's ECDH: B's private key with the ephemeral public key gives the same point as
    // the call above.
    benchmark::DoNotOptimize(
        secp256k1_ecdh(ctx, out, &ephPub, p.keyB.key.data.data(), copyX, nullptr));
  }
}
BENCHMARK(BM_RefHandshakeSecp);

// Nodes with chosen ids and cheap distinct keys: equality is by key, so each
// node gets its own, derived once.
std::vector<Rc<Node>> randomNodes(size_t n, uint64_t seed) {
  SkRngFill rng = seeded(seed);
  std::vector<Rc<Node>> out;
  out.reserve(n);
  EthPublicKey base = EthPrivateKey::fromRaw(Bytes(32, 3)).value().toPublicKey();
  for (size_t i = 0; i < n; ++i) {
    auto node = makeRc<Node>();
    // The id is drawn at random and not derived from the key. The seed affects only the ids; keys
    // and addresses follow from i.
    node->id = random(rng);
    // A key per node: tweak the base key by i (a cheap point addition).
    node->pubkey = base;
    uint8_t tweak[32] = {};
    // Writes i + 1 big-endian into the last 8 bytes: i = 255 gives 256, so tweak[30] is 1 and
    // tweak[31] is 0. Adding 1 makes the first node's key differ from the base key too.
    for (size_t k = 0; k < 8; ++k) tweak[31 - k] = static_cast<uint8_t>((i + 1) >> (8 * k));
    if (!secp256k1_ec_pubkey_tweak_add(secp::threadContext(), &node->pubkey.key.data, tweak))
      std::abort();
    // The low 24 bits of i become the last three octets, so i = 70,000 gives 10.1.17.112.
    node->address = Address{ipv4({10, static_cast<uint8_t>(i >> 16), static_cast<uint8_t>(i >> 8),
                                  static_cast<uint8_t>(i)}),
                            9000};
    out.push_back(std::move(node));
  }
  return out;
}

// held lists the nodes the table actually kept, which can be fewer than were offered, so the
// reference sort covers the same set as the query.
struct BigTable {
  RoutingTable table;
  std::vector<Rc<Node>> held;
};

BigTable& bigTable() {
  static BigTable t = [] {
    auto local = randomNodes(1, 42)[0];
    auto table = RoutingTable::init(local, 5, {1'000'000, 1'000'000}, seeded(2)).value();
    for (const auto& n : randomNodes(100'000, 43)) table.addNode(n);
    std::vector<Rc<Node>> held;
    for (const auto& b : table.buckets())
      for (const auto& n : b.nodes) held.push_back(n);
    return BigTable{std::move(table), std::move(held)};
  }();
  return t;
}

std::vector<NodeId> randomTargets() {
  SkRngFill rng = seeded(3);
  // Both users of this list get the same 64 targets, and cycling through them keeps one query from
  // being repeated on every pass.
  std::vector<NodeId> targets(64);
  for (auto& x : targets) x = random(rng);
  return targets;
}

void BM_Neighbours(benchmark::State& state) {
  BigTable& t = bigTable();
  std::vector<NodeId> targets = randomTargets();
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(t.table.neighbours(targets[i++ % 64], 16));
  state.counters["nodes"] = static_cast<double>(t.held.size());
  state.counters["buckets"] = static_cast<double>(t.table.buckets().size());
}
BENCHMARK(BM_Neighbours);

void BM_RefPartialSortByXor(benchmark::State& state) {
  BigTable& t = bigTable();
  std::vector<NodeId> targets = randomTargets();
  size_t i = 0;
  std::vector<Rc<Node>> work;
  for (auto _ : state) {
    const NodeId& target = targets[i++ % 64];
    // partial_sort reorders its input, so the full list is copied again each pass and that copy is
    // part of the reference time. The later resize to 16 keeps the capacity, so copies after the
    // first need no new allocation.
    work = t.held;
    std::partial_sort(
        work.begin(), work.begin() + 16, work.end(),
        [&](const Rc<Node>& a, const Rc<Node>& b) { return (a->id ^ target) < (b->id ^ target); });
    work.resize(16);
    benchmark::DoNotOptimize(work);
  }
}
BENCHMARK(BM_RefPartialSortByXor);

void BM_AddNodeFreshId(benchmark::State& state) {
  auto nodes = randomNodes(200'000, 44);
  auto local = randomNodes(1, 45)[0];
  auto table = RoutingTable::init(local, 5, {1'000'000, 1'000'000}, seeded(4)).value();
  size_t i = 0;
  for (auto _ : state) {
    // Once the nodes run out, the table is rebuilt with the clock stopped; otherwise the next adds
    // would offer nodes already seen.
    if (i == nodes.size()) {
      state.PauseTiming();
      table = RoutingTable::init(local, 5, {1'000'000, 1'000'000}, seeded(4)).value();
      i = 0;
      state.ResumeTiming();
    }
    benchmark::DoNotOptimize(table.addNode(nodes[i++]));
  }
}
BENCHMARK(BM_AddNodeFreshId);

}  // namespace
}  // namespace ravo

int main(int argc, char** argv) {
  // Each row names the measured benchmark, then its reference, by their registered function names.
  return bench::runAndPrintRatios(
      argc, argv,
      {{"BM_DecodeOrdinaryPacket", "BM_RefBearSslPacketCiphers", "<= 1.5x"},
       {"BM_FullHandshake", "BM_RefHandshakeSecp", "<= 1.2x"},
       {"BM_Neighbours", "BM_RefPartialSortByXor", "<= 2x"}});
}
