// Multi-scalar multiplication Σ kᵢ·Pᵢ over G1 and G2 by Pippenger's bucket
// method with signed window digits. Windows are independent and run on the
// process pool; their sums are combined on the caller.
//
// Stateless; the caller keeps the spans alive until the call returns. Extra
// bases or scalars beyond the shorter of the two spans are ignored.
#pragma once

#include <span>

#include "bn254/curves.h"

namespace ravo::bn254 {

G1 msm(std::span<const G1Affine> bases, std::span<const Fr> scalars);
G2 msm(std::span<const G2Affine> bases, std::span<const Fr> scalars);

}  // namespace ravo::bn254
