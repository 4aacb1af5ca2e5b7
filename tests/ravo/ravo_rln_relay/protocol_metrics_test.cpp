/*
 * Checks the RLN relay's collectors from two sides: the exposition text of the default registry as
 * a Prometheus client parses it, and the records written by the closures that
 * `getRlnMetricsLogger` returns. The collectors outlive a single test, so expectations rest on
 * growth between two calls or on a gauge the test has just set. Calling a logger moves that
 * logger's own baseline, so the order of calls decides the expected figures.
 */
#include "ravo/ravo_rln_relay/protocol_metrics.h"

#include <gtest/gtest.h>

#include "foundation/metrics_exposition.h"
#include "foundation/metrics_support.h"
#include "foundation/quillspire/log_test_support.h"

namespace ravo::testing {
namespace {

TEST(RlnMetrics, TheFourteenCollectorsInTheExposition) {
  // A label shows up only in a sample, so the three labelled counters get one each before the
  // registry is rendered.
  incCounter(rlnInvalidMessagesTotal(), {"invalid_root"});
  incCounter(rlnValidMessagesTotal(), {"/ravo/2/rs/0/0"});
  incCounter(rlnErrorsTotal(), {"proof_verification"});
  const std::string parsed = parsedByPrometheusClient(toText(defaultRegistry()));
  struct Row {
    const char* name;
    const char* kind;
    const char* help;
    const char* label;
  };
  const Row rows[] = {
      {"messages", "counter", "number of messages seen by the rln relay", ""},
      {"spam_messages", "counter", "number of spam messages detected", ""},
      {"invalid_messages", "counter", "number of invalid messages detected", "type"},
      {"valid_messages", "counter", "number of valid messages with their roots tracked", "shard"},
      {"errors", "counter", "number of errors detected while operating the rln relay", "type"},
      {"proof_verification", "counter", "number of times the rln proofs are verified", ""},
      {"number_registered_memberships", "gauge", "number of registered and active rln memberships",
       ""},
      {"proof_verification_duration_seconds", "gauge", "time taken to verify a proof", ""},
      {"proof_generation_duration_seconds", "gauge", "time taken to generate a proof", ""},
      {"instance_creation_duration_seconds", "gauge", "time taken to create an rln instance", ""},
      {"membership_insertion_duration_seconds", "gauge",
       "time taken to insert a new member into the local merkle tree", ""},
      {"membership_credentials_import_duration_seconds", "gauge",
       "time taken to import membership credentials", ""},
      {"remaining_proofs_per_epoch", "gauge",
       "number of proofs remaining to be generated for the current epoch", ""},
      {"total_generated_proofs", "gauge", "total number of proofs generated since the node started",
       ""},
  };
  for (const Row& r : rows) {
    // The client drops a counter's "_total" from the family name.
    const std::string family = std::string("ravo_rln_") + r.name;
    // Name, kind and help are matched as one string, so a reworded help or a counter turned into a
    // gauge fails just as a missing family does.
    EXPECT_NE(parsed.find("help " + family + " " + r.kind + " \"" + r.help + "\""),
              std::string::npos)
        << family << "\n"
        << parsed.substr(0, 400);
    // An empty label marks a family without labels, which has no label pair to look for.
    if (*r.label) {
      EXPECT_NE(parsed.find("{\"" + std::string(r.label) + "\": "), std::string::npos) << family;
    }
  }
  EXPECT_EQ(parsed.find("[python failed]"), std::string::npos);
}

double countIn(const std::string& record) {
  // A record without the field gives -1e9, a figure no expectation uses, so it cannot pass for a
  // count of 0. The 8 is the length of the quoted key with its colon.
  const size_t at = record.find("\"count\":");
  return at == std::string::npos ? -1e9 : std::stod(record.substr(at + 8));
}

// The nine records of one call, by message.
std::map<std::string, double> logged(LogCapture& capture, const std::function<void()>& logger) {
  // Clearing first keeps records of earlier calls out of the map.
  capture.clear();
  logger();
  std::map<std::string, double> counts;
  for (const std::string& line : capture.json()) {
    if (line.find("\"topics\":\"ravo rln_relay\"") == std::string::npos) continue;
    const size_t at = line.find("\"msg\":\"") + 7;
    counts[line.substr(at, line.find('"', at) - at)] = countIn(line);
  }
  return counts;
}

TEST(RlnMetrics, TheLoggerReportsGrowthSinceItsOwnLastCall) {
  LogCapture capture;
  setLogLevel(LogLevel::INFO);
  setGauge(rlnRemainingProofsPerEpoch(), {}, 0);
  auto first = getRlnMetricsLogger();
  auto calls = logged(capture, first);
  ASSERT_EQ(calls.size(), 9u);
  // The gauge was set to 0 and the record says -100, so this figure starts from 100 and not from
  // 0.
  EXPECT_EQ(calls["Total proofs remaining"], -100);

  EXPECT_EQ(logged(capture, first)["Total messages"], 0);
  for (int i = 0; i < 3; ++i) incCounter(rlnMessagesTotal());
  incCounter(rlnInvalidMessagesTotal(), {"invalid_root"});
  incCounter(rlnInvalidMessagesTotal(), {"invalid_proof"}, 2);
  setGauge(rlnTotalGeneratedProofs(), {}, 10);
  auto second = getRlnMetricsLogger();
  // This call takes the three messages into the second logger's baseline. Only the message counted
  // after it remains, hence 1 there against 3 + 1 = 4 for the first logger.
  logged(capture, second);  // its own start
  setGauge(rlnTotalGeneratedProofs(), {}, 7);
  incCounter(rlnMessagesTotal());
  calls = logged(capture, first);
  EXPECT_EQ(calls["Total messages"], 4);
  EXPECT_EQ(calls["Total invalid messages"], 3) << "two label values summed";
  EXPECT_EQ(logged(capture, second)["Total messages"], 1) << "a logger of its own";

  setGauge(rlnTotalGeneratedProofs(), {}, 10);
  logged(capture, first);
  setGauge(rlnTotalGeneratedProofs(), {}, 7);
  // Growth is signed: a gauge that falls from 10 to 7 between two calls is reported as -3.
  EXPECT_EQ(logged(capture, first)["Total proofs generated"], -3);
}

}  // namespace
}  // namespace ravo::testing
