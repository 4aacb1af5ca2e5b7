/*
 * Runs the DNS discovery builder through a table in which the URL setting alone switches the
 * feature on. build() returns a result around an option, so a case ends in an error, in success
 * with nothing, or in success with a record. Name servers matter once a URL is set, and a second
 * list takes the place of the first.
 */
#include "ravo/factory/conf_builder/dns_discovery_conf_builder.h"

#include <gtest/gtest.h>

namespace ravo {
namespace {

TEST(DnsDiscoveryConfBuilder, TheUrlDecides) {
  const std::vector<IpAddress> servers{parseIpAddress("127.0.0.53")};
  const std::string url =
      "enrtree://AM5FCQLWIZX2QFPNJAP7VUERCCRNGRHWZG3YYHIUV7BVDQ5FDPRT2@nodes.example.org";
  struct Case {
    Opt<std::string> url;
    std::vector<IpAddress> servers;
    std::string error;  // "" builds
    // Read when error is empty; separates a record from the empty option.
    bool built;
  } cases[] = {
      {none(), servers, "", false},
      {none(), {}, "", false},
      {some(std::string(" \t")), servers, "dnsDiscovery.enrTreeUrl cannot be an empty string",
       false},
      {some(std::string()), {}, "dnsDiscovery.enrTreeUrl cannot be an empty string", false},
      {some(url), {}, "dnsDiscovery.nameServers is not specified", false},
      {some(url), servers, "", true},
  };
  for (const auto& c : cases) {
    auto b = DnsDiscoveryConfBuilder::init();
    // An unset URL has to skip the setter, because an empty string counts as set and fails.
    if (c.url.isOk()) b.withEnrTreeUrl(c.url.value());
    b.withNameServers(c.servers);
    auto r = b.build();
    if (!c.error.empty()) {
      ASSERT_TRUE(r.isErr());
      // With an empty URL and no servers the URL text is expected, so that check must run first.
      EXPECT_EQ(r.error(), c.error);
      continue;
    }
    ASSERT_TRUE(r.isOk());
    EXPECT_EQ(r.value().isOk(), c.built);
    if (c.built) {
      EXPECT_EQ(r.value().value(), (DnsDiscoveryConf{url, servers}));
    }
  }
}

TEST(DnsDiscoveryConfBuilder, NameServersAreReplaced) {
  auto b = DnsDiscoveryConfBuilder::init();
  b.withEnrTreeUrl("enrtree://x@nodes.example.org");
  b.withNameServers({parseIpAddress("127.0.0.1")});
  b.withNameServers({parseIpAddress("::1")});
  EXPECT_EQ(b.build().value().value().nameServers, (std::vector<IpAddress>{parseIpAddress("::1")}));
}

}  // namespace
}  // namespace ravo
