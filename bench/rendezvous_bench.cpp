// The rendezvous point's two answers, off the network:
// - a Discover of one namespace answered with 1,000 records from a registry of
//   10,000 entries, beside writing the same 1,000 records, held in one place,
//   into a discover page alone: the walk, the shuffle and the rewritten times
//   to live on top of the encoding; the goal is within 1.5 times the encoding;
// - a Register (a renewal, so the registry keeps its size) against a registry
//   of 9,000 entries, beside the same against an empty one: reported, so that
//   a registry whose cost grows with its size shows.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench/ratio_reporter.h"
#include "dravent/dravent.h"
#include "libp2p/crypto/rng.h"
#include "libp2p/protocols/rendezvous/rendezvous.h"
#include "libp2p/routing_record.h"

namespace ravo {
namespace {

using rendezvous::Discover;
using rendezvous::DiscoverResponse;
using rendezvous::Register;
using rendezvous::ResponseStatus;

// Peer ids no key stands behind: the registry only compares them.
PeerId fakePeer(size_t n) {
  PeerId p;
  p.data = {0x00, 0x08};
  for (int i = 0; i < 8; ++i) p.data.push_back(static_cast<uint8_t>(n >> (8 * i)));
  return p;
}

struct Signed {
  PrivateKey key;
  PeerId id;
  Bytes record;
};

Signed signedPeer() {
  auto rng = newRng().value();
  Signed s{PrivateKey::random(*rng), {}, {}};
  s.id = PeerId::init(s.key).value();
  auto record =
      PeerRecord::init(s.id, {MultiAddress::init("/ip4/127.0.0.9/tcp/4000").value()}, 1);
  s.record = encode(SignedPeerRecord::init(s.key, record).value()).value();
  return s;
}

Rc<RendezVous> point() {
  return RendezVous::create(newRng().value(), RendezVousMinDuration, RendezVousMaxDuration);
}

// `entries` registrations of one record, ten namespaces of fake peers each;
// the first `inTarget` of them under "target".
void fill(RendezVous& rdv, const Bytes& record, size_t entries, size_t inTarget) {
  for (size_t i = 0; i < entries; ++i) {
    const std::string ns = i < inTarget ? "target" : "ns" + std::to_string(i % 10);
    rdv.save(ns, fakePeer(i), Register{ns, record, some(uint64_t{7200})});
  }
}

void BM_DiscoverThousandOfTenThousand(benchmark::State& state) {
  auto peer = signedPeer();
  auto rdv = point();
  fill(*rdv, peer.record, RegistryCapacity, DiscoverPageLimit);
  const Discover request{some(std::string("target")), some(DiscoverPageLimit), none()};
  for (auto _ : state) {
    Bytes answer = rdv->discoverAnswer(peer.id, request);
    benchmark::DoNotOptimize(answer.data());
  }
  state.SetItemsProcessed(state.iterations() * int64_t(DiscoverPageLimit));
}
BENCHMARK(BM_DiscoverThousandOfTenThousand);

void BM_EncodeThousandRecords(benchmark::State& state) {
  auto peer = signedPeer();
  DiscoverResponse response;
  response.status = ResponseStatus::Ok;
  response.cookie = some(rendezvous::encode(rendezvous::Cookie{1000, some(std::string("target"))}).buffer);
  for (size_t i = 0; i < DiscoverPageLimit; ++i)
    response.registrations.push_back(Register{"target", peer.record, some(uint64_t{7199})});
  std::vector<rendezvous::HeldRegistration> held;
  for (const auto& r : response.registrations) held.push_back({&r, 7199});
  for (auto _ : state) {
    Bytes answer = rendezvous::encodeDiscoverPage(held, response.cookie.value());
    benchmark::DoNotOptimize(answer.data());
  }
  state.SetItemsProcessed(state.iterations() * int64_t(DiscoverPageLimit));
}
BENCHMARK(BM_EncodeThousandRecords);

void BM_Register(benchmark::State& state) {
  auto peer = signedPeer();
  auto rdv = point();
  fill(*rdv, peer.record, size_t(state.range(0)), 0);
  const Register request{"mine", peer.record, some(uint64_t{120})};
  for (auto _ : state) {
    Bytes answer = rdv->registerAnswer(peer.id, request);
    benchmark::DoNotOptimize(answer.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Register)->Arg(0)->Arg(9000);

}  // namespace
}  // namespace ravo

int main(int argc, char** argv) {
  return bench::runAndPrintRatios(
      argc, argv,
      {{"BM_DiscoverThousandOfTenThousand", "BM_EncodeThousandRecords", "within 1.5x"},
       {"BM_Register/9000", "BM_Register/0", "reported"}});
}
