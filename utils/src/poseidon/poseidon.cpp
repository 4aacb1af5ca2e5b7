/*
 * Derives the parameters of the Poseidon hash from a bit generator and runs the permutation and
 * hash on them. Each parameter row seeds its own generator, which yields the round constants first
 * and the mixing matrix afterwards, so the order of draws decides every value. Hashing picks the
 * row whose width is the input count plus one, permutes a state of that width and answers its
 * first cell. One shared parameter set is built on first use and then only read.
 */
#include "utils/src/poseidon/poseidon.h"

#include <mutex>

#include "foundation/errors.h"

namespace ravo::utils {

namespace {

// The low `bits` bits of v, most significant first, into cells from `at`.
void fill(std::array<bool, 80>& cells, size_t at, uint64_t v, unsigned bits) {
  // fill(cells, 6, 254, 12) writes 000011111110 into cells 6 to 17.
  for (unsigned i = 0; i < bits; ++i) cells[at + i] = (v >> (bits - 1 - i)) & 1;
}

}  // namespace

// Lays the parameters out over the 80 cells: 2 for the field, 4 for the S-box, 12 + 12 + 10 + 10
// for the sizes and 30 ones. The first 160 output bits are thrown away, so draws start only after
// the seed has been mixed.
PoseidonGrainLFSR::PoseidonGrainLFSR(uint64_t is_field, uint64_t is_sbox_an_inverse, uint64_t field_bits,
                                     uint64_t t, uint64_t full_rounds, uint64_t partial_rounds)
    : field_bits_(field_bits) {
  RAVO_ASSERT(is_field == 1, "assertion failed: is_field == 1");
  RAVO_ASSERT(is_sbox_an_inverse == 0 || is_sbox_an_inverse == 1,
              "assertion failed: is_sbox_an_inverse == 0 || is_sbox_an_inverse == 1");
  cells_[1] = true;  // the field type: a prime field
  cells_[5] = is_sbox_an_inverse == 1;
  fill(cells_, 6, field_bits, 12);
  fill(cells_, 18, t, 12);
  fill(cells_, 30, full_rounds, 10);
  fill(cells_, 40, partial_rounds, 10);
  for (size_t i = 50; i < 80; ++i) cells_[i] = true;
  for (int i = 0; i < 160; ++i) clock();
}

// The register is a ring: head_ marks the oldest bit, which the new bit overwrites before head_
// moves on. The newest bit is then at(79), and nothing is shifted.
bool PoseidonGrainLFSR::clock() {
  auto at = [&](size_t k) { return cells_[(head_ + k) % 80]; };
  bool bit = at(62) ^ at(51) ^ at(38) ^ at(23) ^ at(13) ^ at(0);
  cells_[head_] = bit;
  head_ = (head_ + 1) % 80;
  return bit;
}

std::vector<bool> PoseidonGrainLFSR::get_bits(size_t k) {
  std::vector<bool> out;
  out.reserve(k);
  while (out.size() < k) {
    // Bits come in pairs; a pair whose first bit is 0 is dropped whole.
    bool selector = clock();
    bool bit = clock();
    if (selector) out.push_back(bit);
  }
  return out;
}

UInt256 PoseidonGrainLFSR::draw() {
  RAVO_ASSERT(field_bits_ == 254, "the draws are of the bit size of r, 254");
  auto bits = get_bits(254);
  UInt256 v;
  // The first bit drawn becomes the most significant of the 254.
  for (bool b : bits) v = (v << 1) | u256(b ? 1 : 0);
  return v;
}

std::vector<Fr> PoseidonGrainLFSR::get_field_elements_mod_p(size_t k) {
  std::vector<Fr> out;
  for (size_t i = 0; i < k; ++i) out.push_back(Fr::fromReduced(draw()));
  drawn_ += k;
  return out;
}

// Rejection sampling: a refused draw is dropped and 254 fresh bits are taken, so the generator may
// advance by more than k draws while drawn_ grows by k.
std::vector<Fr> PoseidonGrainLFSR::get_field_elements_below_modulus(size_t k) {
  std::vector<Fr> out;
  while (out.size() < k)
    if (auto v = Fr::fromCanonical(draw())) out.push_back(*v);
  drawn_ += k;
  return out;
}

Poseidon Poseidon::from(std::span<const std::array<uint64_t, 4>> rows) {
  Poseidon p;
  for (const auto& [t, rf, rp, skipped] : rows) {
    PoseidonGrainLFSR lfsr(1, 0, 254, t, rf, rp);
    RoundParameters row{t, rf, rp, skipped, {}, {}};
    for (uint64_t k = 0; k < rf + rp; ++k) {
      auto c = lfsr.get_field_elements_below_modulus(t);
      row.round_constants.insert(row.round_constants.end(), c.begin(), c.end());
    }
    // Each skipped matrix consumes the 2t elements its xs and ys would have taken, which moves the
    // stream on to the matrix that is kept.
    for (uint64_t k = 0; k < skipped; ++k) lfsr.get_field_elements_mod_p(2 * t);
    auto xs = lfsr.get_field_elements_mod_p(t);
    auto ys = lfsr.get_field_elements_mod_p(t);
    row.mds_matrix.assign(t, std::vector<Fr>(t));
    for (uint64_t i = 0; i < t; ++i)
      for (uint64_t j = 0; j < t; ++j) {
        Fr sum = xs[i] + ys[j];
        RAVO_ASSERT(!sum.isZero(), "a zero sum in the Cauchy matrix");
        // A Cauchy matrix: entry (i, j) is 1 / (xs[i] + ys[j]), hence the check for a zero sum.
        row.mds_matrix[i][j] = sum.inverse();
      }
    p.drawn_ += lfsr.elementsDrawn();
    p.rows_.push_back(std::move(row));
  }
  return p;
}

const RoundParameters* Poseidon::rowFor(size_t t) const {
  for (const auto& r : rows_)
    if (r.t == t) return &r;
  return nullptr;
}

Result<void, std::string> Poseidon::permute(std::span<Fr> state) const {
  const RoundParameters* row = rowFor(state.size());
  if (!row || state.empty()) return err(std::string(kNoParametersText));
  const size_t t = row->t;
  const uint64_t halfFull = row->full_rounds / 2;
  // Two state buffers that alternate as the mix's input and output.
  std::array<Fr, 16> buffer;
  std::span<Fr> next(buffer.data(), t);
  for (uint64_t k = 0; k < row->full_rounds + row->partial_rounds; ++k) {
    const Fr* c = &row->round_constants[k * t];
    for (size_t i = 0; i < t; ++i) state[i] += c[i];
    // With 8 full and 57 partial rounds, rounds 0 to 3 are full, 4 to 60 partial and 61 to 64
    // full. A partial round raises only cell 0 to the fifth power.
    bool partial = k >= halfFull && k < halfFull + row->partial_rounds;
    for (size_t i = 0; i < (partial ? 1 : t); ++i) {
      Fr x2 = state[i].square(), x4 = x2.square();
      state[i] = x4 * state[i];
    }
    for (size_t i = 0; i < t; ++i) {
      Fr acc;
      const auto& m = row->mds_matrix[i];
      for (size_t j = 0; j < t; ++j) acc += m[j] * state[j];
      next[i] = acc;
    }
    // Each output cell needs the whole old state, so the products gather in next and replace the
    // state only once all are done.
    std::copy(next.begin(), next.end(), state.begin());
  }
  return ok();
}

Result<Fr, std::string> Poseidon::hash(std::span<const Fr> inputs) const {
  if (inputs.empty() || inputs.size() > 15) return err(std::string(kNoParametersText));
  // Cell 0 stays zero and the inputs follow it: two inputs give width 3, and the limit of 15
  // inputs fills all 16 cells.
  std::array<Fr, 16> state{};
  std::copy(inputs.begin(), inputs.end(), state.begin() + 1);
  auto done = permute(std::span<Fr>(state.data(), inputs.size() + 1));
  if (done.isErr()) return err(done.error());
  return ok(state[0]);
}

const Poseidon& PoseidonInstance::get() const {
  static std::once_flag once;
  static const Poseidon* instance = nullptr;
  // The instance is never deleted, so the reference stays valid until the process ends; call_once
  // makes concurrent first callers wait for one build.
  std::call_once(once, [] { instance = new Poseidon(Poseidon::from(POSEIDON_PARAMETER_ROWS)); });
  return *instance;
}

}  // namespace ravo::utils
