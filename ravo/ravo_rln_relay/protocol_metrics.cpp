/*
 * Defines the collectors as function-local statics behind accessors, and calls the accessors at
 * load so that each collector exists before the relay has anything to report. The periodic logger
 * reads nine of them through the same accessors. It keeps the previous readings in state of its
 * own, so each record shows growth and two loggers do not disturb each other.
 */
#include "ravo/ravo_rln_relay/protocol_metrics.h"

#include <array>
#include <memory>

#include "foundation/quillspire/log.h"
#include "ravo/common/utils/collector.h"

namespace ravo {

// The static is initialised once, on the first call, so an accessor also works when a static
// initialiser elsewhere calls it before those here have run. __VA_OPT__ drops the comma when no
// label list is given. A braced list of several labels would be split at its commas, but
// __VA_ARGS__ joins it again.
#define RAVO_RLN_COUNTER(fn, name, help, ...)                                           \
  Counter& fn() {                                                                       \
    static std::shared_ptr<Counter> c = newCounter(name, help __VA_OPT__(, ) __VA_ARGS__); \
    return *c;                                                                          \
  }
// Takes no label list: a labelled gauge would need the variadic part of the counter macro.
#define RAVO_RLN_GAUGE(fn, name, help)                           \
  Gauge& fn() {                                                  \
    static std::shared_ptr<Gauge> g = newGauge(name, help);      \
    return *g;                                                   \
  }

RAVO_RLN_COUNTER(rlnMessagesTotal, "ravo_rln_messages_total", "number of messages seen by the rln relay")
RAVO_RLN_COUNTER(rlnSpamMessagesTotal, "ravo_rln_spam_messages_total", "number of spam messages detected")
RAVO_RLN_COUNTER(rlnInvalidMessagesTotal, "ravo_rln_invalid_messages_total",
                 "number of invalid messages detected", {"type"})
RAVO_RLN_COUNTER(rlnValidMessagesTotal, "ravo_rln_valid_messages_total",
                 "number of valid messages with their roots tracked", {"shard"})
RAVO_RLN_COUNTER(rlnErrorsTotal, "ravo_rln_errors_total",
                 "number of errors detected while operating the rln relay", {"type"})
RAVO_RLN_COUNTER(rlnProofVerificationTotal, "ravo_rln_proof_verification_total",
                 "number of times the rln proofs are verified")
RAVO_RLN_GAUGE(rlnNumberRegisteredMemberships, "ravo_rln_number_registered_memberships",
               "number of registered and active rln memberships")
RAVO_RLN_GAUGE(rlnProofVerificationDurationSeconds, "ravo_rln_proof_verification_duration_seconds",
               "time taken to verify a proof")
RAVO_RLN_GAUGE(rlnProofGenerationDurationSeconds, "ravo_rln_proof_generation_duration_seconds",
               "time taken to generate a proof")
RAVO_RLN_GAUGE(rlnInstanceCreationDurationSeconds, "ravo_rln_instance_creation_duration_seconds",
               "time taken to create an rln instance")
RAVO_RLN_GAUGE(rlnMembershipInsertionDurationSeconds,
               "ravo_rln_membership_insertion_duration_seconds",
               "time taken to insert a new member into the local merkle tree")
RAVO_RLN_GAUGE(rlnMembershipCredentialsImportDurationSeconds,
               "ravo_rln_membership_credentials_import_duration_seconds",
               "time taken to import membership credentials")
RAVO_RLN_GAUGE(rlnRemainingProofsPerEpoch, "ravo_rln_remaining_proofs_per_epoch",
               "number of proofs remaining to be generated for the current epoch")
RAVO_RLN_GAUGE(rlnTotalGeneratedProofs, "ravo_rln_total_generated_proofs",
               "total number of proofs generated since the node started")

#undef RAVO_RLN_COUNTER
#undef RAVO_RLN_GAUGE

namespace {

RAVO_LOG_TOPICS("ravo rln_relay");

// Each accessor is called only for its side effect, the creation of its collector. A new collector
// needs a line here, or it stays undeclared until something first uses it.
const DeclareAtLoad declared{[] {
  rlnMessagesTotal();
  rlnSpamMessagesTotal();
  rlnInvalidMessagesTotal();
  rlnValidMessagesTotal();
  rlnErrorsTotal();
  rlnProofVerificationTotal();
  rlnNumberRegisteredMemberships();
  rlnProofVerificationDurationSeconds();
  rlnProofGenerationDurationSeconds();
  rlnInstanceCreationDurationSeconds();
  rlnMembershipInsertionDurationSeconds();
  rlnMembershipCredentialsImportDurationSeconds();
  rlnRemainingProofsPerEpoch();
  rlnTotalGeneratedProofs();
}};

}  // namespace

// The callback holds its totals through a shared pointer, so copies of one callback continue the
// same count, while another call of this function starts afresh. No lock guards the totals, so a
// callback and its copies must not run at the same time.
std::function<void()> getRlnMetricsLogger() {
  // In the order of the records; the remaining-proofs total starts at 100.
  struct Totals {
    // Slot 7 belongs to the remaining-proofs gauge. If it reads 100 at the first call the record
    // shows 0, and if it reads 80 at the next the record shows -20.
    std::array<double, 9> values{0, 0, 0, 0, 0, 0, 0, 100, 0};
  };
  auto totals = std::make_shared<Totals>();
  return [totals] {
    // Position ties this list to the starting values above and to the records below. Moving or
    // inserting an entry means changing all three, or a record would show the growth of another
    // collector.
    SimpleCollector* collectors[9] = {
        &rlnMessagesTotal(),       &rlnSpamMessagesTotal(),     &rlnInvalidMessagesTotal(),
        &rlnValidMessagesTotal(),  &rlnErrorsTotal(),           &rlnProofVerificationTotal(),
        &rlnTotalGeneratedProofs(), &rlnRemainingProofsPerEpoch(), &rlnNumberRegisteredMemberships()};
    std::array<double, 9> fresh{};
    for (size_t i = 0; i < 9; ++i) {
      const double now = parseCollectorIntoF64(*collectors[i]);
      // The difference is taken before the stored reading is replaced, so no growth is counted
      // twice. Readings of 5 and then 12 give 5 and then 7.
      fresh[i] = now - totals->values[i];
      totals->values[i] = now;
    }
    RAVO_INFO("Total messages", (count, fresh[0]));
    RAVO_INFO("Total spam messages", (count, fresh[1]));
    RAVO_INFO("Total invalid messages", (count, fresh[2]));
    RAVO_INFO("Total valid messages", (count, fresh[3]));
    RAVO_INFO("Total errors", (count, fresh[4]));
    RAVO_INFO("Total proofs verified", (count, fresh[5]));
    RAVO_INFO("Total proofs generated", (count, fresh[6]));
    RAVO_INFO("Total proofs remaining", (count, fresh[7]));
    // This is the change of the gauge, not its level: 40 members and then 42 are logged as 40 and
    // then 2.
    RAVO_INFO("Total registered members", (count, fresh[8]));
  };
}

}  // namespace ravo
