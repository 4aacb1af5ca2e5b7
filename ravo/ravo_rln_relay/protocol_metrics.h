// The RLN relay's fourteen collectors ("ravo_rln_…"), through which the
// relay, its group manager and the prover bindings report their work, and the
// RLN part of the node's periodic metrics log.
//
// Process-wide collectors, declared at load in the default registry; updates
// come from the node's loop. A logger callback belongs to whoever holds it and
// runs on the loop of the node's metrics log.
#pragma once

#include <functional>

#include "foundation/metrics.h"

namespace ravo {

Counter& rlnMessagesTotal();
Counter& rlnSpamMessagesTotal();
Counter& rlnInvalidMessagesTotal();  // label "type"
Counter& rlnValidMessagesTotal();    // label "shard"
Counter& rlnErrorsTotal();           // label "type"
Counter& rlnProofVerificationTotal();
Gauge& rlnNumberRegisteredMemberships();
Gauge& rlnProofVerificationDurationSeconds();
Gauge& rlnProofGenerationDurationSeconds();
Gauge& rlnInstanceCreationDurationSeconds();
Gauge& rlnMembershipInsertionDurationSeconds();
Gauge& rlnMembershipCredentialsImportDurationSeconds();
Gauge& rlnRemainingProofsPerEpoch();
Gauge& rlnTotalGeneratedProofs();

// A callback with running totals of its own: each call writes nine Info
// records, each "count" being the growth of one collector since the previous
// call. The remaining-proofs total starts at 100, so the first call shows
// that gauge minus 100.
std::function<void()> getRlnMetricsLogger();

}  // namespace ravo
