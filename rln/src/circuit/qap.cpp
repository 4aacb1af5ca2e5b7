/*
 * Turns a circuit's matrices and a full assignment into the evaluations the prover needs for its
 * quotient. Row values are interpolated to coefficients, shifted by powers of g and transformed
 * back, which moves them from the domain to its coset.
 */
#include "rln/src/circuit/qap.h"

#include "bn254/poly/domain.h"
#include "foundation/parallel.h"

namespace ravo::rln {

using namespace bn254;

namespace {

// A sparse dot product; entries whose column lies past the assignment count as zero.
Fr rowValue(const std::vector<MatrixEntry>& row, std::span<const Fr> z) {
  Fr acc;
  for (const auto& e : row)
    if (e.column < z.size()) acc += e.coefficient * z[e.column];
  return acc;
}

}  // namespace

Result<std::vector<Fr>, SynthesisError> CircomReduction::witness_map_from_matrices(
    const ConstraintMatrices& matrices, size_t num_inputs, size_t num_constraints,
    std::span<const Fr> full_assignment) {
  auto made = EvaluationDomain::create(num_constraints + num_inputs);
  if (made.isErr()) return err(made.error());
  const EvaluationDomain& domain = made.value();
  size_t n = domain.size();
  auto& pool = ParallelPool::instance();

  std::vector<Fr> a(n), b(n), c(n);
  size_t rows = std::min({num_constraints, matrices.a.size(), matrices.b.size()});
  pool.parallelFor(0, rows, 256, [&](size_t lo, size_t hi) {
    for (size_t i = lo; i < hi; ++i) {
      a[i] = rowValue(matrices.a[i], full_assignment);
      b[i] = rowValue(matrices.b[i], full_assignment);
      // C is the product of the two row values, not read from a third matrix. Rows past `rows`
      // stay zero in all three vectors.
      c[i] = a[i] * b[i];
    }
  });
  // b and c are zero in these rows, so the additions leave A·B − C zero on the domain itself.
  for (size_t j = 0; j < num_inputs && j < full_assignment.size(); ++j) a[num_constraints + j] = full_assignment[j];

  domain.ifft(a);
  domain.ifft(b);
  auto doubled = EvaluationDomain::create(2 * n);
  if (doubled.isErr()) return err(doubled.error());
  // With n = 4, g is a primitive 8th root of unity, and the points g, g^3, g^5, g^7 miss the
  // domain's own g^0, g^2, g^4, g^6.
  const Fr g = doubled.value().generator();
  distributePowers(a, g);
  distributePowers(b, g);
  domain.fft(a);
  domain.fft(b);
  std::vector<Fr> ab = std::move(a);
  pool.parallelFor(0, n, 4096, [&](size_t lo, size_t hi) {
    for (size_t k = lo; k < hi; ++k) ab[k] *= b[k];
  });
  // a and b go before c is transformed: three vectors of n at most.
  std::vector<Fr>().swap(b);

  domain.ifft(c);
  distributePowers(c, g);
  domain.fft(c);
  pool.parallelFor(0, n, 4096, [&](size_t lo, size_t hi) {
    for (size_t k = lo; k < hi; ++k) ab[k] -= c[k];
  });
  return ok(std::move(ab));
}

}  // namespace ravo::rln
