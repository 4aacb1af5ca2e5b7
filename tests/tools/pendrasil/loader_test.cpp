/*
 * Checks the node's option loader from two sides. The NodeLoader tests pass words and a map of
 * variables to `loadNode`, so the process environment stays out of the result, and then compare
 * fields by JSON key, the failure text, the two output streams or the log. The DefaultsRecord
 * tests call `defaultRavoNodeConf`, which reads the real environment, so they set variables in the
 * process and their fixture removes them again. Expected texts contain the terminal colour codes
 * the loader writes, and must match byte for byte.
 */
#include "tools/pendrasil/loader.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include "foundation/quillspire/log_test_support.h"
#include "load_support.h"
#include "ravo_version.h"

namespace ravo {
namespace {

using testing::loadNode;
using testing::textOfField;

// The loader puts these codes around the "option=value" part of a failure, so expected texts are
// assembled from them.
const std::string kBlue = "\x1b[34m";
const std::string kReset = "\x1b[0m";

// With no words and no variables the load must run to its end. A field without a default holds an
// error result, while a list field without one is simply empty.
TEST(NodeLoader, EmptyCommandLineGivesTheDefaults) {
  auto load = loadNode({});
  ASSERT_FALSE(load.end) << load.end->failure;
  const RavoNodeConf& c = load.conf;
  EXPECT_EQ(c.cmd(), StartUpCommand::noCommand);
  EXPECT_TRUE(c.configFile.isErr());
  EXPECT_TRUE(c.nodekey().isErr());
  EXPECT_TRUE(c.maxRelayPeers().isErr());
  EXPECT_TRUE(c.peerStoreCapacity().isErr());
  EXPECT_TRUE(c.rlnRelayCredIndex().isErr());
  EXPECT_TRUE(c.discv5Discovery().isErr());
  EXPECT_TRUE(c.mixkey().isErr());
  EXPECT_TRUE(c.protectedShards().empty());
  EXPECT_TRUE(c.extMultiAddrs().empty());
  EXPECT_TRUE(c.staticnodes().empty());
  EXPECT_TRUE(c.shards().empty());
  EXPECT_TRUE(c.contentTopics().empty());
  EXPECT_TRUE(c.restAllowOrigin().empty());
  EXPECT_TRUE(c.discv5BootstrapNodes().empty());
  EXPECT_TRUE(c.mixnodes().empty());
  EXPECT_TRUE(c.rateLimits().empty());
  EXPECT_EQ(c.maxConnections(), 50);
  EXPECT_EQ(c.storeMaxNumDbConnections(), 50);
  EXPECT_EQ(c.discv5BitsPerHop(), 1);
  EXPECT_EQ(c.storeSyncRelayJitter(), 20u);  // hidden options get their defaults too
  EXPECT_EQ(c.discv5TableIpLimit(), 10u);
  // A successful load is silent: help, version and failure texts are what the loader writes to
  // these streams.
  EXPECT_EQ(load.out, "");
  EXPECT_EQ(load.err, "");
}

// One row of the table below. An empty `field` marks a row whose load must fail, and `expected` is
// then the whole failure text instead of a field's text.
struct Case {
  std::vector<std::string> words;
  std::map<std::string, std::string> env;
  std::string field;     // checked when the load succeeds
  std::string expected;  // the field's text, or the failure text
};

TEST(NodeLoader, CommandLineAndEnvironmentTable) {
  // tcp-port answers 0, "abc" and an empty value with this one message. rest-port and shard report
  // a value above 65535 with a different, generic range message.
  const std::string portMessage = "The supplied port must be an integer value in the range 1-65535";
  // The rows pin how names, repeats and sources combine. Letter case is ignored and an underscore
  // is dropped, not read as a hyphen: "max-conn_ections" matches max-connections, but "log_level"
  // becomes "loglevel" and matches nothing. A repeated list option appends, while for a repeated
  // single value the last one wins. The command line beats the environment, so tcp-port is 1
  // although APP_TCP_PORT says 9999. A list taken from a variable is not split at commas: "/a,/b"
  // is one element.
  const Case cases[] = {
      {{"--tcp-port=1234"}, {}, "tcpPort", "1234"},
      {{"--tcp-port=1234"}, {}, "cmd", "noCommand"},
      {{"noCommand", "--tcp-port=1234"}, {}, "tcpPort", "1234"},
      // A value attaches only through "=" or ":": --tcp-port alone has an empty one.
      {{"no_command", "--tcp-port", "1234"},
       {},
       "",
       "Error while processing the " + kBlue + "tcp-port=" + kReset + " parameter: " + portMessage},
      {{"generateRlnKeystore", "--execute=true"}, {}, "execute", "true"},
      {{"generateRlnKeystore", "--execute"}, {}, "execute", "true"},
      {{"generateRlnKeystore", "--execute=true", "--log-level=debug"}, {}, "logLevel", "DEBUG"},
      {{"generateRlnKeystore", "--execute=true", "--tcp-port=1"},
       {},
       "",
       "Unrecognized option 'tcp-port'"},
      {{"--Log-Level=debug"}, {}, "logLevel", "DEBUG"},
      {{"--LOG-LEVEL=Error"}, {}, "logLevel", "ERROR"},
      {{"--log_level=debug"}, {}, "", "Unrecognized option 'log_level'"},
      {{"--max-conn_ections=3"}, {}, "maxConnections", "3"},
      {{"--staticnode=/a", "--staticnode=/b"}, {}, "staticnodes", "[/a, /b]"},
      {{"--tcp-port=1", "--tcp-port=2"}, {}, "tcpPort", "2"},
      {{"--rln-relay-eth-client-address=https://rpc.example.org/"},
       {},
       "ethClientUrls",
       "[https://rpc.example.org/]"},
      {{}, {{"APP_TCP_PORT", "9999"}}, "tcpPort", "9999"},
      {{"--tcp-port=1"}, {{"APP_TCP_PORT", "9999"}}, "tcpPort", "1"},
      {{}, {{"APP_STATICNODE", "/a,/b"}}, "staticnodes", "[/a,/b]"},
      {{}, {{"APP_LOG_LEVEL", "notice"}}, "logLevel", "NOTICE"},
      {{}, {{"APP_RELAY", ""}}, "relay", "true"},  // an empty value is a value
      {{}, {{"APP_DNS_ADDRS_NAME_SERVER", "127.0.0.53"}}, "dnsAddrsNameServers", "[127.0.0.53]"},
      {{}, {{"OTHER_TCP_PORT", "1"}}, "tcpPort", "60000"},
      {{},
       {{"APP_TCP_PORT", "abc"}},
       "",
       "Error while processing the " + kBlue + "tcp-port=abc" + kReset +
           " parameter: " + portMessage},
      {{"--tcp-port=0"},
       {},
       "",
       "Error while processing the " + kBlue + "tcp-port=0" + kReset +
           " parameter: " + portMessage},
      {{"--rest-port=70000"},
       {},
       "",
       "Error while processing the " + kBlue + "rest-port=70000" + kReset +
           " parameter: Parsed integer outside of valid range"},
      {{"--shard=1", "--shard=65536"},
       {},
       "",
       "Error while processing the " + kBlue + "shard=65536" + kReset +
           " parameter: Parsed integer outside of valid range"},
      {{"noCommand", "help"}, {}, "", "The command 'noCommand' does not accept arguments"},
      {{"--tcp-port=1", "extra"}, {}, "", "The command 'noCommand' does not accept arguments"},
      {{"nosuch"}, {}, "", "app does not accept arguments"},
      {{"--version"}, {}, "", "Unrecognized option 'version'"},
      {{"--cmd=generateRlnKeystore", "--execute=true"}, {}, "", "Unrecognized option 'execute'"},
      {{"--config-file=/nonexistent/x.toml"},
       {},
       "",
       "Error while processing the " + kBlue + "config-file=/nonexistent/x.toml" + kReset +
           " parameter: File doesn't exist"},
      {{"--rln-relay-eth-client-address=ws://u:p@rpc.example.org"},
       {},
       "",
       "Error while processing the " + kBlue +
           "rln-relay-eth-client-address=ws://<redacted>@rpc.example.org" + kReset +
           " parameter: Invalid HTTP RPC URL"},
  };
  for (const auto& c : cases) {
    // Names the row in every failure message, since all rows share the same assertions.
    std::string shown;
    for (const auto& w : c.words) shown += "[" + w + "]";
    for (const auto& [k, v] : c.env) shown += " " + k + "=" + v;
    // `loadNode` uses the prefix "app" by default. That is why the rows' variables start with
    // APP_, why OTHER_TCP_PORT leaves the port at 60000, and why the hint below says "app --help".
    auto load = loadNode(c.words, c.env);
    if (c.field.empty()) {
      // Without an early end there is no status or failure to read, so this has to stop the test
      // before the next lines dereference `end`.
      ASSERT_TRUE(load.end) << shown;
      EXPECT_EQ(load.end->status, 1) << shown;
      EXPECT_EQ(load.end->failure, c.expected) << shown;
      // The error stream repeats the failure text, resets the colour and adds the hint line.
      // Nothing else may appear there.
      EXPECT_EQ(load.err,
                c.expected + kReset + "\nTry \x1b[36mapp --help\x1b[0m for more information.\n")
          << shown;
    } else {
      ASSERT_FALSE(load.end) << shown << ": " << load.end->failure;
      EXPECT_EQ(textOfField(load.conf, c.field), c.expected) << shown;
    }
  }
}

// Help and version also end the load early, but with status 0 and their text on the output stream.
TEST(NodeLoader, HelpAndVersion) {
  auto help = loadNode({"help"});
  ASSERT_TRUE(help.end);
  EXPECT_EQ(help.end->status, 0);
  EXPECT_NE(help.out.find("Available sub-commands:"), std::string::npos);
  // Help given after a command and a valid option still wins, and shows the usage of that command
  // rather than the general list of sub-commands.
  auto helpAnywhere = loadNode({"noCommand", "--tcp-port=1", "--help"});
  ASSERT_TRUE(helpAnywhere.end);
  EXPECT_EQ(helpAnywhere.end->status, 0);
  EXPECT_NE(helpAnywhere.out.find("app noCommand\x1b[0m [OPTIONS]..."), std::string::npos);
  // The version option exists when the caller supplies a version text. The table above loads with
  // an empty one, and there "--version" is an unrecognized option.
  auto version = loadNode({"--version"}, {}, "app", "v9.9.9-1-gabc");
  ASSERT_TRUE(version.end);
  EXPECT_EQ(version.end->status, 0);
  EXPECT_EQ(version.out, "v9.9.9-1-gabc\n\x1b[0m");
}

// No failure text and no output shows the value of a secret option.
TEST(NodeLoader, SecretsAreRedacted) {
  // Too short for a node key, which needs 64 hexadecimal digits, so nodekey fails on its own
  // value; the other secret options accept it.
  const std::string sentinel = "0x5e571e1";
  const char* secretOptions[] = {"nodekey", "rln-relay-cred-password", "rln-relay-eth-private-key",
                                 "mixkey"};
  for (const char* option : secretOptions) {
    // Builds the variable's name from the option's: "rln-relay-cred-password" becomes
    // APP_RLN_RELAY_CRED_PASSWORD.
    std::string env = "APP_" + std::string(option);
    for (auto& ch : env) ch = ch == '-' ? '_' : static_cast<char>(std::toupper(ch));
    // A failing option after the secret one makes the load report.
    for (const auto& load :
         {loadNode({"--" + std::string(option) + "=" + sentinel, "--tcp-port=x"}),
          loadNode({"--tcp-port=x"}, {{env, sentinel}})}) {
      // Both sources are tried, because a value from the environment is reported in the same kind
      // of failure text as one from the command line.
      ASSERT_TRUE(load.end) << option;
      EXPECT_EQ(load.end->failure.find(sentinel), std::string::npos) << option;
      EXPECT_EQ(load.err.find(sentinel), std::string::npos) << option;
    }
  }
  // Here the secret itself is the bad value: the message still names the option and says what form
  // is expected, with the value replaced.
  auto bad = loadNode({"--nodekey=" + sentinel});
  ASSERT_TRUE(bad.end);
  EXPECT_EQ(bad.end->failure, "Error while processing the " + kBlue + "nodekey=<redacted>" +
                                  kReset +
                                  " parameter: Invalid private key: expected 64 hexadecimal "
                                  "digits, with or without 0x");
  auto good = loadNode({"--rln-relay-cred-password=" + sentinel, "--mixkey=" + sentinel});
  ASSERT_FALSE(good.end);
  // Redaction happens when the field is turned into text. The record keeps the real value, as the
  // `mixkey` comparison below shows, so code that reads the field directly gets the secret.
  EXPECT_EQ(textOfField(good.conf, "rlnRelayCredPassword"), "<redacted>");
  EXPECT_EQ(textOfField(good.conf, "mixkey"), "<redacted>");
  EXPECT_EQ(good.conf.mixkey(), some(sentinel));
}

// The loader names the variables it applied and never logs their values; a
// given configuration file is announced as not read.
TEST(NodeLoader, LogsNamesNotValues) {
  // Has to exist before the load, or the lines the loader logs would not be captured.
  testing::LogCapture capture;
  // 64 hexadecimal digits make a valid node key, so the load succeeds and reaches the point where
  // it logs what it applied.
  const std::string sentinel(64, '1');
  // A writable array, because `mkstemp` replaces the X characters in place with the name it chose.
  char path[] = "/tmp/ravo-conf-XXXXXX";
  // The file must really exist: a missing one fails the load with "File doesn't exist". Its
  // content stays empty.
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::close(fd);
  auto load = loadNode({"--config-file=" + std::string(path)},
                       {{"APP_NODEKEY", sentinel}, {"APP_TCP_PORT", "4000"}});
  ASSERT_FALSE(load.end) << load.end->failure;
  auto lines = capture.text();
  std::string all;
  for (const auto& l : lines) all += l + "\n";
  EXPECT_NE(all.find("APP_NODEKEY"), std::string::npos) << all;
  EXPECT_NE(all.find("APP_TCP_PORT"), std::string::npos) << all;
  EXPECT_EQ(all.find(sentinel), std::string::npos) << all;
  EXPECT_EQ(all.find("4000"), std::string::npos) << all;
  EXPECT_NE(all.find("No configuration file is read"), std::string::npos) << all;
  ::unlink(path);
}

// The library's defaults record reads the real environment under the test
// executable's name.
class DefaultsRecord : public ::testing::Test {
 protected:
  // Runs after a failed ASSERT too, so a variable set by one test cannot change the defaults seen
  // by the next one in this process.
  void TearDown() override {
    ::unsetenv(kPortVariable);
    ::unsetenv("COMP_LINE");
    ::unsetenv("COMP_POINT");
  }
  // The executable's name in upper case, then the option's name: tools_pendrasil_tests and
  // tcp-port give this variable.
  static constexpr const char* kPortVariable = "TOOLS_PENDRASIL_TESTS_TCP_PORT";
};

TEST_F(DefaultsRecord, EqualsTheLibraryDefaultsFieldByField) {
  // If the test program were renamed, `kPortVariable` would no longer reach the loader, and the
  // tests that set it would fail for a reason hard to see. This states the cause.
  ASSERT_EQ(pendrasil::executableName(), "tools_pendrasil_tests");
  std::map<std::string, std::string> expected = {
      {"cmd", "noCommand"},
      {"ethClientUrls", "[http://127.0.0.1:8540/]"},
      {"logLevel", "INFO"},
      {"logFormat", "TEXT"},
      {"maxMessageSize", "150KiB"},
      {"agentString", "velnar-" + std::string(ravoGitVersion)},
      {"listenAddress", "0.0.0.0"},
      {"tcpPort", "60000"},
      {"discv5UdpPort", "9000"},
      {"websocketPort", "8000"},
      {"nat", "any"},
      {"relayServiceRatio", "60:40"},
      {"colocationLimit", "5"},
      {"dnsAddrsNameServers", "[1.1.1.1, 1.0.0.1]"},
      {"storeMessageRetentionPolicy", "time:172800"},
      {"storeMessageDbUrl", "sqlite://store.sqlite3"},
      {"storeSyncInterval", "300"},
      {"storeSyncRange", "3600"},
      {"storeSyncRelayJitter", "20"},
      {"filterSubscriptionTimeout", "300"},
      {"filterMaxPeersToServe", "1000"},
      {"filterMaxCriteria", "1000"},
      {"restAddress", "127.0.0.1"},
      {"metricsServerAddress", "127.0.0.1"},
      {"restPort", "8645"},
      {"metricsServerPort", "8008"},
      {"discv5TableIpLimit", "10"},
      {"discv5BucketIpLimit", "2"},
  };
  // "none" is the text of an optional field that is not set. It differs from the empty text of the
  // string fields below, which are set to an empty string.
  for (const char* f : {"configFile", "nodekey", "maxRelayPeers", "peerStoreCapacity",
                        "rlnRelayCredIndex", "discv5Discovery", "mixkey"})
    expected[f] = "none";
  // `rlnRelayCredPassword` and `rlnRelayEthPrivateKey` show as empty text, not "<redacted>": there
  // is no value to hide.
  for (const char* f : {"rlnRelayCredPath", "rlnRelayEthContractAddress", "rlnRelayCredPassword",
                        "rlnRelayEthPrivateKey", "preset", "dns4DomainName", "storenode",
                        "filternode", "lightpushnode", "dnsDiscoveryUrl", "peerExchangeNode",
                        "websocketSecureKeyPath", "websocketSecureCertPath"})
    expected[f] = "";
  for (const char* f : {"rlnRelayChainId", "clusterId", "portsShift"}) expected[f] = "0";
  for (const char* f :
       {"rlnRelayUserMessageLimit", "rlnEpochSizeSec", "numShardsInNetwork", "discv5BitsPerHop"})
    expected[f] = "1";
  for (const char* f : {"maxConnections", "storeMaxNumDbConnections", "restRelayCacheCapacity"})
    expected[f] = "50";
  for (const char* f :
       {"protectedShards", "extMultiAddrs", "staticnodes", "shards", "contentTopics",
        "restAllowOrigin", "discv5BootstrapNodes", "mixnodes", "rateLimits"})
    expected[f] = "[]";
  for (const char* f : {"relay", "keepAlive", "storeMessageDbMigration", "rest", "metricsLogging",
                        "peerExchange", "rendezvous"})
    expected[f] = "true";
  for (const char* f : {"extMultiAddrsOnly",
                        "peerPersistence",
                        "isRelayClient",
                        "relayPeerExchange",
                        "relayShardedPeerManagement",
                        "rlnRelay",
                        "rlnRelayDynamic",
                        "store",
                        "legacyStore",
                        "storeMessageDbVacuum",
                        "storeResume",
                        "storeSync",
                        "filter",
                        "lightpush",
                        "reliabilityEnabled",
                        "restAdmin",
                        "metricsServer",
                        "dnsDiscovery",
                        "discv5EnrAutoUpdate",
                        "mix",
                        "websocketSupport",
                        "websocketSecureSupport"})
    expected[f] = "false";
  // The groups add up as 28 + 7 + 13 + 3 + 4 + 3 + 9 + 7 + 22 = 96. A name listed twice would
  // overwrite its earlier entry and make the sum too small, so update this number whenever a field
  // is added.
  ASSERT_EQ(expected.size(), 96u);  // every field but "execute"

  auto conf = defaultRavoNodeConf();
  ASSERT_TRUE(conf.isOk()) << conf.error();
  // Walks the loader's own field table, so a new field without an expected default fails here by
  // name.
  for (const auto& f : ravoNodeConfFields()) {
    // `execute` belongs to the generateRlnKeystore command. The default record has noCommand, so
    // asking for the field's text gives an error.
    if (f.field == "execute") {
      EXPECT_TRUE(fieldText(conf.value(), f.idx).isErr());
      continue;
    }
    // Must come before the lookup with `[]`, which would insert an empty text for an unknown name
    // and compare against that.
    ASSERT_TRUE(expected.contains(std::string(f.field))) << f.field;
    EXPECT_EQ(textOfField(conf.value(), f.field), expected[std::string(f.field)]) << f.field;
  }
}

TEST_F(DefaultsRecord, IndependentRecordsAndEnvironmentOverride) {
  auto a = defaultRavoNodeConf();
  auto b = defaultRavoNodeConf();
  ASSERT_TRUE(a.isOk() && b.isOk());
  // Changes one scalar and one list in `a`; `b` must keep its defaults, which fails if the two
  // records share storage.
  a.value().tcpPort() = 1;
  a.value().staticnodes().push_back("/x");
  EXPECT_EQ(b.value().tcpPort(), 60000);
  EXPECT_TRUE(b.value().staticnodes().empty());

  ::setenv(kPortVariable, "4242", 1);
  // The earlier calls returned 60000, so getting 4242 now shows that the environment is read anew
  // and not kept from the first call. The second pass checks that the override holds on
  // repetition.
  for (int i = 0; i < 2; ++i) {
    auto c = defaultRavoNodeConf();
    ASSERT_TRUE(c.isOk());
    EXPECT_EQ(c.value().tcpPort(), 4242);
  }
}

// A library caller gets the loader's failure back as an error result, prefixed with the function's
// name, and the process goes on.
TEST_F(DefaultsRecord, BadEnvironmentValueFailsTheCallNotTheProcess) {
  ::setenv(kPortVariable, "abc", 1);
  auto conf = defaultRavoNodeConf();
  ASSERT_TRUE(conf.isErr());
  EXPECT_EQ(conf.error(),
            "exception in defaultRavoNodeConf: Error while processing the " + kBlue +
                "tcp-port=abc" + kReset +
                " parameter: The supplied port must be an integer value in the range 1-65535");
}

// Shells set these two variables when they ask a program for completions. A program embedding the
// library may inherit them, and must still get its defaults with nothing printed to its standard
// output.
TEST_F(DefaultsRecord, CompletionVariablesAreIgnored) {
  ::setenv("COMP_LINE", "prog --lo", 1);
  ::setenv("COMP_POINT", "9", 1);
  ::testing::internal::CaptureStdout();
  auto conf = defaultRavoNodeConf();
  // Ends the capture before the ASSERT below can leave the test, which would otherwise keep
  // standard output redirected.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  ASSERT_TRUE(conf.isOk());
  EXPECT_EQ(conf.value().tcpPort(), 60000);
}

}  // namespace
}  // namespace ravo
