/*
 * Checks that the mix counters and the pool gauge show up in the default registry's text output
 * under their exact names, help texts and labels.
 */
#include "mix/mix_metrics.h"

#include <gtest/gtest.h>

#include "foundation/metrics_exposition.h"

namespace ravo::mix {
namespace {

// Dashboards read these names, help texts and labels.
TEST(MixMetrics, DeclaredInTheDefaultRegistry) {
  // Each labelled sample is counted once first, so that the text has a line for it.
  incCounter(mixMessagesError(), {"Exit", "NO_DESTINATION"});
  incCounter(mixMessagesForwarded(), {"Intermediate"});
  std::string text = toText(defaultRegistry());
  // The counter lines stop before their values, so earlier counts in the process do not matter.
  for (const char* line : {
           "# HELP mix_messages_recvd number of mix messages received\n",
           "# HELP mix_messages_forwarded number of mix messages forwarded\n",
           "# HELP mix_messages_error number of mix messages failed processing\n",
           "# HELP mix_pool_size number of nodes in the pool\n",
           "mix_messages_error_total{type=\"Exit\",error=\"NO_DESTINATION\"} ",
           "mix_messages_forwarded_total{type=\"Intermediate\"} ",
           "mix_pool_size 0",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace ravo::mix
