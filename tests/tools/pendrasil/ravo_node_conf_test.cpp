/*
 * Pins down the node's option record from three sides: the table that describes each option, the
 * setters that take command-line text, and the text setters behind the JSON keys. One option index
 * links them all, so a row, a setter and a field at the same position belong together. Options of
 * a command live in a part that exists only while the record holds that command, so `execute`
 * (index 13) needs a record of its own kind. Expected values are literals, apart from the full
 * option table, which is compared with a golden file after its version placeholder is filled in.
 */
#include "tools/pendrasil/ravo_node_conf.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "load_support.h"
#include "ravo_version.h"
#include "test_support.h"

#include "pendrasil/parser_test_support.h"

namespace ravo {
namespace {

using testing::textOfField;

std::string goldenPath(const std::string& name) {
  return ravo::testing::testdataPath("../tools/pendrasil/golden/" + name);
}

// The search resumes behind the inserted text, so a replacement that contains `what` is not
// replaced again: "a" to "aa" turns "aba" into "aabaa". `what` must not be empty, because an empty
// pattern matches at every position and the loop would not end.
std::string replaceAll(std::string s, const std::string& what, const std::string& with) {
  for (size_t i = 0; (i = s.find(what, i)) != std::string::npos; i += with.size())
    s.replace(i, what.size(), with);
  return s;
}

// Each option's description and the value its setter stores without a value
// on a fresh record of the option's command.
std::string tableDump() {
  std::string dump;
  for (int i = 0; i < kRavoOptionCount; ++i) {
    const pendrasil::OptInfo& o = ravoNodeOptInfo(i);
    // A new record for each row keeps the value column free of what earlier setters stored.
    RavoNodeConf conf;
    // `execute` belongs to the other command, so the record must be switched before its setter or
    // its text is used; on a noCommand record the field is not accessible.
    bool keystore = o.name == "execute";
    if (keystore) conf.setCmd(StartUpCommand::generateRlnKeystore);
    // Options without a default skip the setter, so their row shows the value of an untouched
    // record.
    if (o.hasDefault) ravoNodeFieldSetters()[static_cast<size_t>(i)](conf, none());
    // Indexes 0 to 12 are the options shared by both commands, 13 is `execute`, and 14 to 96
    // belong to noCommand. Moving an option between commands shifts these bounds.
    std::string command = i <= 12 ? "root" : keystore ? "generateRlnKeystore" : "noCommand";
    dump += std::to_string(o.idx) + " | " + o.name + " | " +
            std::string(ravoNodeConfFields()[i].field) + " | " + o.typeName + " | " +
            (o.hasDefault ? "true" : "false") + " | " + fieldText(conf, i).value() + " | " +
            o.defaultInHelpText + " | " + (o.isHidden ? "true" : "false") + " | " + command + "\n";
  }
  return dump;
}

TEST(OptionTable, MatchesTheHandWrittenTable) {
  // The golden file holds a placeholder instead of the version, so a version change does not alter
  // the expected table.
  std::string expected = replaceAll(ravo::testing::readFile(goldenPath("option_table.txt")),
                                    "${VERSION}", std::string(ravoGitVersion));
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(tableDump(), expected);
}

TEST(OptionTable, SpotChecks) {
  RavoNodeConf conf;
  // Here one record takes all the defaults together. Index 13 is left out because this record
  // stays on noCommand, where `execute` can't be stored.
  for (int i = 0; i < kRavoOptionCount; ++i)
    if (ravoNodeOptInfo(i).hasDefault && i != 13) ravoNodeFieldSetters()[i](conf, none());
  EXPECT_EQ(conf.tcpPort(), 60000);
  EXPECT_EQ(conf.maxConnections(), 50);
  EXPECT_EQ(conf.relayServiceRatio(), "60:40");
  // Options shared by both commands are plain members, such as this one, while the options of a
  // command are read through accessor calls that check the current command.
  EXPECT_EQ(conf.maxMessageSize, "150KiB");
  EXPECT_EQ(conf.storeMessageRetentionPolicy(), "time:172800");
  EXPECT_EQ(conf.agentString(), "velnar-" + std::string(ravoGitVersion));
  EXPECT_EQ(conf.agentString().substr(0, 8), "velnar-v");
  EXPECT_EQ(conf.nat(), "any");
  EXPECT_TRUE(conf.rest());
  EXPECT_TRUE(conf.rendezvous());
  EXPECT_EQ(conf.dnsAddrsNameServers(),
            (std::vector<IpAddress>{parseIpAddress("1.1.1.1"), parseIpAddress("1.0.0.1")}));
}

TEST(OptionTable, CommandTree) {
  const pendrasil::CmdInfo& root = ravoNodeRootCmd();
  // Thirteen root options match the indexes 0 to 12, with the command itself last. Together with
  // 83 options under noCommand and one under generateRlnKeystore they make up the 97 of the whole
  // table.
  ASSERT_EQ(root.opts.size(), 13u);
  const pendrasil::OptInfo& cmd = root.opts.back();
  EXPECT_EQ(cmd.name, "cmd");
  EXPECT_EQ(cmd.kind, pendrasil::OptKind::Discriminator);
  EXPECT_TRUE(cmd.isCommand);
  EXPECT_FALSE(cmd.isImplicitlySelectable);
  EXPECT_EQ(cmd.defaultSubCmd, 0);
  ASSERT_EQ(cmd.subCmds.size(), 2u);
  EXPECT_EQ(cmd.subCmds[0].name, "noCommand");
  EXPECT_EQ(cmd.subCmds[0].opts.size(), 83u);
  EXPECT_EQ(cmd.subCmds[0].opts.front().name, "protected-shard");
  EXPECT_EQ(cmd.subCmds[1].name, "generateRlnKeystore");
  ASSERT_EQ(cmd.subCmds[1].opts.size(), 1u);
  EXPECT_EQ(cmd.subCmds[1].opts[0].name, "execute");
  // The comparison is by address: the lookup must hand back the option inside the tree, which is
  // why `cmd` above is a reference and not a copy.
  EXPECT_EQ(pendrasil::getSubCmdDiscriminator(root), &cmd);
  // A command without nested commands has no discriminator, and the lookup answers with a null
  // pointer.
  EXPECT_EQ(pendrasil::getSubCmdDiscriminator(cmd.subCmds[0]), nullptr);
  EXPECT_EQ(pendrasil::getNextArgIdx(root, -1), -1);
  // The rows are the flat view of the same options, addressed by option index and not by place in
  // the command tree: 20 is `tcp-port`, although it sits below noCommand.
  auto rows = ravoNodeOptRows();
  EXPECT_EQ(rows[20].name, "tcp-port");
  EXPECT_TRUE(rows[20].requiresInput);
  EXPECT_FALSE(rows[24].requiresInput);  // bool
  EXPECT_TRUE(rows[40].acceptsMultipleValues);
  EXPECT_FALSE(rows[18].acceptsMultipleValues);
  // These are the indexes of rlnRelayCredPassword, rlnRelayEthPrivateKey, nodekey and mixkey.
  // Inserting an option before one of them moves its index, and this list has to follow.
  for (int secret : {7, 8, 18, 89}) EXPECT_TRUE(rows[secret].secret) << secret;
}

TEST(RavoNodeConf, FreshRecordAndCommandSwitch) {
  RavoNodeConf conf;
  EXPECT_EQ(conf.cmd(), StartUpCommand::noCommand);
  // A fresh record does not carry the option defaults: the port is 0 here and becomes 60000 only
  // when the setter runs without a value.
  EXPECT_EQ(conf.tcpPort(), 0);
  EXPECT_TRUE(conf.nodekey().isErr());
  EXPECT_TRUE(conf.staticnodes().empty());
  tcpPortSetter(conf, some(std::string_view("1234")));
  conf.setCmd(StartUpCommand::noCommand);
  EXPECT_EQ(conf.tcpPort(), 1234);  // the same command keeps the part
  // The switch drops the noCommand part together with the port 1234 stored in it, so going back
  // below can't bring the old value up again.
  conf.setCmd(StartUpCommand::generateRlnKeystore);
  EXPECT_FALSE(conf.execute());
  conf.setCmd(StartUpCommand::noCommand);
  EXPECT_EQ(conf.tcpPort(), 0);  // a switch gives a fresh part
}

// Reading a field through its accessor under the wrong command ends the process with a message
// instead of throwing. Each death statement runs in a child process, so the record in this process
// can go on to be switched and used for the second check.
TEST(RavoNodeConfDeathTest, FieldOfTheOtherCommandIsADefect) {
  RavoNodeConf conf;
  EXPECT_DEATH((void)conf.execute(),
               "field 'execute' is not accessible for type 'RavoNodeConf' using 'cmd = noCommand'");
  conf.setCmd(StartUpCommand::generateRlnKeystore);
  EXPECT_DEATH((void)conf.tcpPort(),
               "field 'tcpPort' is not accessible for type 'RavoNodeConf' using 'cmd = "
               "generateRlnKeystore'");
}

// Gives the message of the value error that `f` raises, or an empty string when it raises none;
// the JSON tests below use the empty result as their sign of success.
template <class F>
std::string failure(F&& f) {
  return ravo::testing::valueErrorOf(f);
}

// Walks through the ways a setter treats a repeated or absent value: a single value is
// overwritten, a list grows by one element per call, and an absent value brings the default or,
// for an optional without one, clears the field.
TEST(Setters, SingleListOptionalEnumAndCommandForms) {
  RavoNodeConf conf;
  tcpPortSetter(conf, some(std::string_view("1")));
  tcpPortSetter(conf, some(std::string_view("2")));
  EXPECT_EQ(conf.tcpPort(), 2);
  // Each call appends one element, which is how a repeated option on the command line builds its
  // list.
  staticnodesSetter(conf, some(std::string_view("/ip4/1.2.3.4/tcp/1")));
  staticnodesSetter(conf, some(std::string_view("/ip4/1.2.3.4/tcp/2")));
  EXPECT_EQ(conf.staticnodes().size(), 2u);
  ethClientUrlsSetter(conf, some(std::string_view("https://rpc.example.org/")));
  EXPECT_EQ(conf.ethClientUrls, (std::vector<EthRpcUrl>{{"https://rpc.example.org/"}}));
  ethClientUrlsSetter(conf, none());
  EXPECT_EQ(conf.ethClientUrls, defaultEthClientUrls());  // the default replaces the list
  // An optional field wraps its value, so "given as 5" and "not given" stay apart; the call
  // without a value returns it to the absent state.
  maxRelayPeersSetter(conf, some(std::string_view("5")));
  EXPECT_EQ(conf.maxRelayPeers(), some(int64_t{5}));
  maxRelayPeersSetter(conf, none());
  EXPECT_TRUE(conf.maxRelayPeers().isErr());
  // Enum names from the command line match without regard to case or underscores, so "de_bug"
  // finds DEBUG.
  logLevelSetter(conf, some(std::string_view("de_bug")));
  EXPECT_EQ(conf.logLevel, LogLevel::DEBUG);
  logFormatSetter(conf, some(std::string_view("json")));
  EXPECT_EQ(conf.logFormat, LogFormat::JSON);
  // The command-line setter may switch the command in both directions, and without a value it
  // falls back to noCommand. The JSON setter tested further down refuses such a switch.
  cmdSetter(conf, some(std::string_view("generate_rln_keystore")));
  EXPECT_EQ(conf.cmd(), StartUpCommand::generateRlnKeystore);
  cmdSetter(conf, none());
  EXPECT_EQ(conf.cmd(), StartUpCommand::noCommand);
}

// Parsing has to finish before anything is stored: after each refusal the field still holds what
// it had, be it a single value, a list or an untouched enum.
TEST(Setters, ARefusalStoresNothing) {
  RavoNodeConf conf;
  tcpPortSetter(conf, some(std::string_view("80")));
  EXPECT_EQ(failure([&] { tcpPortSetter(conf, some(std::string_view("0"))); }),
            "The supplied port must be an integer value in the range 1-65535");
  EXPECT_EQ(conf.tcpPort(), 80);
  shardsSetter(conf, some(std::string_view("3")));
  // 65536 is one above the largest 16-bit value. The list must keep its single element 3, so a
  // failing element is neither appended nor allowed to clear the list.
  EXPECT_EQ(failure([&] { shardsSetter(conf, some(std::string_view("65536"))); }),
            "Parsed integer outside of valid range");
  EXPECT_EQ(conf.shards(), std::vector<uint16_t>{3});
  EXPECT_EQ(failure([&] { logLevelSetter(conf, some(std::string_view("loud"))); }),
            "Invalid enum value: loud");
  // No default was applied to this record, so the untouched level is the value-initialised one,
  // not the option's default.
  EXPECT_EQ(conf.logLevel, LogLevel{});
}

// The command-line parser and the JSON parser both skip underscores and ignore case after the
// first character. They differ on the first character: the command line takes "NOCOMMAND", while
// JSON refuses "NoCommand" because the name starts with a small n. A hyphen is not skipped by
// either.
TEST(StartUpCommandText, BothRoads) {
  using Cmd = pendrasil::OptionType<StartUpCommand>;
  EXPECT_EQ(Cmd::name(), "StartUpCommand");
  EXPECT_EQ(Cmd::parse("no_command"), StartUpCommand::noCommand);
  EXPECT_EQ(Cmd::parse("NOCOMMAND"), StartUpCommand::noCommand);
  EXPECT_EQ(Cmd::parse("generate_rln_keystore"), StartUpCommand::generateRlnKeystore);
  EXPECT_EQ(failure([] { Cmd::parse("no-command"); }), "Invalid enum value: no-command");
  // The JSON road keeps the first character's case.
  EXPECT_EQ(parseEnum<StartUpCommand>("no_command"), StartUpCommand::noCommand);
  EXPECT_EQ(failure([] { parseEnum<StartUpCommand>("no-command"); }), "Invalid enum value: no-command");
  EXPECT_EQ(failure([] { parseEnum<StartUpCommand>("NoCommand"); }), "Invalid enum value: NoCommand");
}

// Only types with a fixed set of values offer candidates, filtered by the prefix typed so far; an
// empty prefix offers the whole set. Keys, ports, addresses and free text return an empty list.
TEST(Completers, ByType) {
  EXPECT_EQ(logLevelComplete("D"), std::vector<std::string>{"DEBUG"});
  EXPECT_EQ(logFormatComplete("").size(), 2u);
  EXPECT_EQ(cmdComplete("gen"), std::vector<std::string>{"generateRlnKeystore"});
  EXPECT_TRUE(nodekeyComplete("ab").empty());
  EXPECT_TRUE(tcpPortComplete("8").empty());
  EXPECT_TRUE(listenAddressComplete("1").empty());
  EXPECT_TRUE(staticnodesComplete("/").empty());
}

// ---- the JSON configuration's road ----

constexpr const char* kPubKeyHex =
    "0279BE667EF9DCBBAC55A06295CE870B07029BFCDB2DCE28D959F2815B16F81798";
// The form in which the record prints the key above: the compressed key (prefix 02) goes in, the
// uncompressed one (prefix 04) comes out in lower case, with the same 64 digits after the prefix.
constexpr const char* kPubKeyText =
    "0479be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798483ada7726a3c4655da4fbfc0e11"
    "08a8"
    "fd17b448a68554199c47d08ffb10d4b8";
// Used as the key half of a mix node entry, where it is printed back unchanged; the node's own
// `mixkey` is redacted instead.
constexpr const char* kMixKey = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// Gives the `configFile` case the path of a file that exists. The process id in the name keeps
// test processes running at the same time from removing each other's file.
class JsonKeys : public ::testing::Test {
 protected:
  void SetUp() override {
    file_ = std::filesystem::temp_directory_path() /
            ("ravo-conf-" + std::to_string(::getpid()) + ".toml");
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the test body starts.
    std::ofstream(file_) << "\n";
  }
  void TearDown() override { std::filesystem::remove(file_); }
  std::filesystem::path file_;
};

TEST_F(JsonKeys, EveryFieldFromText) {
  struct Case {
    const char* field;
    std::string text;
    // What the record prints after `text` was stored. It differs from `text` where the value is
    // normalised ("Debug" to DEBUG, "yes" to true) or redacted.
    std::string shown;
  };
  // A JSON array with one string, made of a shard number, a colon and the key.
  const std::string shard = std::string("[\"5:") + kPubKeyHex + "\"]";
  const std::string mix = std::string("[\"/ip4/127.0.0.1/tcp/4242:") + kMixKey + "\"]";
  // Lists are written as JSON arrays, and their elements need not be strings: shards takes 1 and
  // "2" alike, and contentTopics turns 3 and true into text. Booleans accept on/off, yes/no, 1 and
  // y, and an empty text counts as true. Secret fields print as redacted, while the database URL
  // hides only its user and password and keeps host and path.
  const Case cases[] = {
      {"configFile", file_.string(), file_.string()},
      {"logLevel", "Debug", "DEBUG"},
      {"logFormat", "JSON", "JSON"},
      {"rlnRelayCredPath", "/creds", "/creds"},
      {"ethClientUrls", "[\"http://a.example:1/\",\"https://b.example/\"]",
       "[http://a.example:1/, https://b.example/]"},
      {"rlnRelayEthContractAddress", "0xabc", "0xabc"},
      {"rlnRelayChainId", "59141", "59141"},
      {"rlnRelayCredPassword", "sentinel-password", "<redacted>"},
      {"rlnRelayEthPrivateKey", "sentinel-key", "<redacted>"},
      {"rlnRelayUserMessageLimit", "100", "100"},
      {"rlnEpochSizeSec", "600", "600"},
      {"maxMessageSize", "1024KiB", "1024KiB"},
      {"cmd", "noCommand", "noCommand"},
      {"protectedShards", shard, std::string("[5:") + kPubKeyText + "]"},
      {"preset", "selvon", "selvon"},
      {"clusterId", "16", "16"},
      {"agentString", "me", "me"},
      {"nodekey", "0x0101010101010101010101010101010101010101010101010101010101010101",
       "<redacted>"},
      {"listenAddress", "::1", "::1"},
      {"tcpPort", "1234", "1234"},
      {"portsShift", "10", "10"},
      {"nat", "none", "none"},
      {"extMultiAddrs", "[\"/ip4/1.2.3.4/tcp/1\"]", "[/ip4/1.2.3.4/tcp/1]"},
      {"extMultiAddrsOnly", "true", "true"},
      {"maxConnections", "-3", "-3"},
      {"maxRelayPeers", "7", "7"},
      {"relayServiceRatio", "50:50", "50:50"},
      {"colocationLimit", "0", "0"},
      {"peerStoreCapacity", "9", "9"},
      {"peerPersistence", "yes", "true"},
      {"dnsAddrsNameServers", "[\"127.0.0.53\"]", "[127.0.0.53]"},
      {"dns4DomainName", "node.example", "node.example"},
      {"isRelayClient", "1", "true"},
      {"relay", "false", "false"},
      {"relayPeerExchange", "on", "true"},
      {"relayShardedPeerManagement", "", "true"},
      {"rlnRelay", "y", "true"},
      {"rlnRelayCredIndex", "4", "4"},
      {"rlnRelayDynamic", "TRUE", "true"},
      {"staticnodes", "[\"a\",\"b\"]", "[a, b]"},
      {"keepAlive", "off", "false"},
      {"numShardsInNetwork", "8", "8"},
      {"shards", "[1,\"2\"]", "[1, 2]"},
      {"contentTopics", "[\"/app/1/x/proto\",3,true]", "[/app/1/x/proto, 3, true]"},
      {"store", "true", "true"},
      {"legacyStore", "true", "true"},
      {"storenode", "/ip4/1.2.3.4/tcp/5", "/ip4/1.2.3.4/tcp/5"},
      {"storeMessageRetentionPolicy", "capacity:10", "capacity:10"},
      {"storeMessageDbUrl", "postgres://user:pw@db:5432/x", "postgres://<redacted>@db:5432/x"},
      {"storeMessageDbVacuum", "true", "true"},
      {"storeMessageDbMigration", "false", "false"},
      {"storeMaxNumDbConnections", "5", "5"},
      {"storeResume", "true", "true"},
      {"storeSync", "true", "true"},
      {"storeSyncInterval", "60", "60"},
      {"storeSyncRange", "120", "120"},
      {"storeSyncRelayJitter", "3", "3"},
      {"filter", "true", "true"},
      {"filternode", "/ip4/1.2.3.4/tcp/6", "/ip4/1.2.3.4/tcp/6"},
      {"filterSubscriptionTimeout", "30", "30"},
      {"filterMaxPeersToServe", "10", "10"},
      {"filterMaxCriteria", "20", "20"},
      {"lightpush", "true", "true"},
      {"lightpushnode", "/ip4/1.2.3.4/tcp/7", "/ip4/1.2.3.4/tcp/7"},
      {"reliabilityEnabled", "true", "true"},
      {"rest", "false", "false"},
      {"restAddress", "0.0.0.0", "0.0.0.0"},
      {"restPort", "8000", "8000"},
      {"restRelayCacheCapacity", "5", "5"},
      {"restAdmin", "true", "true"},
      {"restAllowOrigin", "[\"localhost:*\"]", "[localhost:*]"},
      {"metricsServer", "true", "true"},
      {"metricsServerAddress", "127.0.0.2", "127.0.0.2"},
      {"metricsServerPort", "9100", "9100"},
      {"metricsLogging", "false", "false"},
      {"dnsDiscovery", "true", "true"},
      {"dnsDiscoveryUrl", "enrtree://KEY@nodes.example", "enrtree://KEY@nodes.example"},
      {"discv5Discovery", "false", "false"},
      {"discv5UdpPort", "9001", "9001"},
      {"discv5BootstrapNodes", "[\"enr:-abc\"]", "[enr:-abc]"},
      {"discv5EnrAutoUpdate", "true", "true"},
      {"discv5TableIpLimit", "3", "3"},
      {"discv5BucketIpLimit", "1", "1"},
      {"discv5BitsPerHop", "2", "2"},
      {"peerExchange", "false", "false"},
      {"peerExchangeNode", "/ip4/1.2.3.4/tcp/8", "/ip4/1.2.3.4/tcp/8"},
      {"rendezvous", "true", "true"},
      {"mix", "true", "true"},
      {"mixkey", "sentinel-mixkey", "<redacted>"},
      {"mixnodes", mix, std::string("[/ip4/127.0.0.1/tcp/4242:") + kMixKey + "]"},
      {"websocketSupport", "true", "true"},
      {"websocketPort", "8001", "8001"},
      {"websocketSecureSupport", "true", "true"},
      {"websocketSecureKeyPath", "/k", "/k"},
      {"websocketSecureCertPath", "/c", "/c"},
      {"rateLimits", "[\"store:10/1s\"]", "[store:10/1s]"},
  };
  // The 96 rows plus `execute` give 97, so an option added to the table without a row here stops
  // the test before any case runs.
  ASSERT_EQ(std::size(cases) + 1, static_cast<size_t>(kRavoOptionCount));  // "execute" below
  for (const auto& c : cases) {
    // Each case starts from a new noCommand record. That makes the fields of noCommand reachable
    // and lets the `cmd` row pass, since it names the command the record already has.
    RavoNodeConf conf;
    const ConfField* f = findConfField(c.field);
    ASSERT_NE(f, nullptr) << c.field;
    try {
      f->setFromText(conf, c.text);
    } catch (const CatchableError& e) {
      // A refused value is reported under its field name and the loop moves on, so one run shows
      // every failing field and not only the first.
      ADD_FAILURE() << c.field << ": " << e.msg();
      continue;
    }
    EXPECT_EQ(textOfField(conf, c.field), c.shown) << c.field;
  }
  RavoNodeConf keystore;
  keystore.setCmd(StartUpCommand::generateRlnKeystore);
  findConfField("execute")->setFromText(keystore, "true");
  EXPECT_TRUE(keystore.execute());
}

TEST(JsonKeysRefusals, GroupsCommandsEnumsAndLists) {
  RavoNodeConf conf;
  // Stores a text through the JSON key and returns the error message, or "" on success. All calls
  // share `conf`, so the order matters: later checks read what earlier successful calls left
  // behind.
  auto set = [&](const char* field, std::string_view text) {
    return failure([&] { findConfField(field)->setFromText(conf, text); });
  };
  // The text setter reports a field of the other command as an error that can be caught, with the
  // same wording with which the accessor ends the process.
  EXPECT_EQ(set("execute", "true"),
            "field 'execute' is not accessible for type 'RavoNodeConf' using 'cmd = noCommand'");
  EXPECT_EQ(set("cmd", "noCommand"), "");
  EXPECT_EQ(set("cmd", "no_command"), "");
  EXPECT_EQ(set("cmd", "NoCommand"), "Invalid enum value: NoCommand");
  // A JSON configuration may repeat the record's command but not change it, as a switch would
  // discard the fields already stored in the command's part.
  EXPECT_EQ(set("cmd", "generateRlnKeystore"),
            "the command of a record can't be changed from 'noCommand' to 'generateRlnKeystore'");
  EXPECT_EQ(conf.cmd(), StartUpCommand::noCommand);
  EXPECT_EQ(set("logLevel", "Info"), "");
  EXPECT_EQ(set("logLevel", "INFO"), "");
  EXPECT_EQ(conf.logLevel, LogLevel::INFO);
  // The first character has to match the case of the enum name: "Info" and "INFO" pass, "info"
  // does not. The command line is more lenient and takes such spellings.
  EXPECT_EQ(set("logLevel", "info"), "Invalid enum value: info");
  EXPECT_EQ(set("logFormat", "json"), "Invalid enum value: json");
  EXPECT_EQ(set("relay", "null"),
            "'null' is not a valid boolean value. Supported values are on/off, yes/no, true/false "
            "or 1/0");
  // The same number, 65536, gives two different messages: ports have a parser with its own range
  // text, while other 16-bit fields report the general integer range.
  EXPECT_EQ(set("tcpPort", "65536"),
            "The supplied port must be an integer value in the range 1-65535");
  EXPECT_EQ(set("clusterId", "65536"), "Parsed integer outside of valid range");
  EXPECT_EQ(set("staticnodes", "a,b"), "Could not parse sequence: a,b");
  // A list replaces the default list, and a failing element refuses the whole list.
  EXPECT_EQ(set("dnsAddrsNameServers", "[\"127.0.0.1\"]"), "");
  EXPECT_EQ(conf.dnsAddrsNameServers(), std::vector<IpAddress>{parseIpAddress("127.0.0.1")});
  EXPECT_EQ(set("dnsAddrsNameServers", "[\"127.0.0.2\",\"x\"]").empty(), false);
  EXPECT_EQ(conf.dnsAddrsNameServers(), std::vector<IpAddress>{parseIpAddress("127.0.0.1")});
  // Field names are looked up exactly, without the leniency of enum names, and an unknown name
  // gives a null pointer that callers must check.
  EXPECT_EQ(findConfField("relaY"), nullptr);
  EXPECT_EQ(findConfField("nodeKey"), nullptr);
  RavoNodeConf keystore;
  keystore.setCmd(StartUpCommand::generateRlnKeystore);
  EXPECT_EQ(failure([&] { findConfField("tcpPort")->setFromText(keystore, "1"); }),
            "field 'tcpPort' is not accessible for type 'RavoNodeConf' using 'cmd = "
            "generateRlnKeystore'");
  // Index 20 is tcpPort, a field of the other command. Asking for its text gives an error result
  // instead of ending the process, so a caller can walk all indexes and skip the unreachable ones.
  EXPECT_TRUE(fieldText(keystore, 20).isErr());
}

TEST(JsonKeyIndex, DeclarationOrder) {
  auto fields = ravoNodeConfFields();
  ASSERT_EQ(fields.size(), 97u);
  EXPECT_EQ(fields[0].field, "configFile");
  EXPECT_EQ(fields[12].field, "cmd");
  EXPECT_EQ(fields[13].field, "execute");
  EXPECT_EQ(fields[96].field, "rateLimits");
  // Position and stored index must agree, because other tables, such as the setters, are addressed
  // with the same number.
  for (size_t i = 0; i < fields.size(); ++i) EXPECT_EQ(fields[i].idx, static_cast<int>(i));
}

}  // namespace
}  // namespace ravo
