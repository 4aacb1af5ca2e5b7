// The source account on its own: what fits an address's share and the whole,
// what is counted when a room is refused, and that each address is logged
// once.
#include "libp2p/source_account.h"

#include <gtest/gtest.h>

#include "foundation/metrics_support.h"
#include "foundation/quillspire/log_test_support.h"

namespace ravo::testing {
namespace {

double refusedBy(const char* room, const char* bound) {
  for (const auto& c : defaultRegistry().collectors)
    if (c->name == "libp2p_source_account_refused") return metricSample(*c, std::vector<std::string>{room, bound});
  return 0;
}

TEST(SourceAccount, AnAddressHoldsItsShareWithinTheWholeAndRefusalsAreCountedAndLoggedOnce) {
  LogCapture capture;
  setLogLevel(LogLevel::INFO);
  auto account = makeRc<SourceAccount>(SourceAccountLimits{100, 250});
  auto a = account->shareOf("/ip4/127.0.0.2");
  auto b = account->shareOf("/ip4/127.0.0.3");
  auto c = account->shareOf("/ip4/127.0.0.4");
  EXPECT_EQ(account->shareOf("/ip4/127.0.0.2").get(), a.get());

  account->charge(*a, 100);
  EXPECT_TRUE(account->fits(*a, 0));
  EXPECT_FALSE(account->fits(*a, 1));
  EXPECT_FALSE(account->over(*a));
  // Bytes on the wire are held past the share, and the address is then over.
  account->charge(*a, 20);
  EXPECT_TRUE(account->over(*a));
  account->charge(*b, 100);
  // The whole: 220 of 250.
  EXPECT_TRUE(account->fits(*c, 30));
  EXPECT_FALSE(account->fits(*c, 31));

  const double byAddress = refusedBy("muxer", "address");
  const double byTotal = refusedBy("muxer", "total");
  account->refused(*a, "muxer");
  account->refused(*a, "muxer", 10);
  account->refused(*c, "muxer", 31);
  EXPECT_EQ(refusedBy("muxer", "address"), byAddress + 2);
  EXPECT_EQ(refusedBy("muxer", "total"), byTotal + 1);
  size_t logged = 0;
  for (const auto& line : capture.text())
    logged += line.find("past its share over all rooms") != std::string::npos;
  EXPECT_EQ(logged, 2u);

  account->charge(*a, -120);
  account->charge(*b, -100);
  EXPECT_EQ(account->total(), 0);
  EXPECT_EQ(account->of("/ip4/127.0.0.2"), 0);
}

}  // namespace
}  // namespace ravo::testing
