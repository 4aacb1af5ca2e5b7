/*
 * Tests how values from source records reach the option record and where they rank during a load.
 * Each option has a setter that searches the records in order, stores the first value present and
 * tells whether it found one. The first tests call these setters directly, by option index; the
 * later ones go through `loadImpl`, where a caller's procedure fills the sources before the
 * options are resolved.
 */
#include "tools/pendrasil/secondary_sources.h"

#include <gtest/gtest.h>

#include "load_support.h"

namespace ravo {
namespace {

TEST(SecondarySources, EverySetterFindsNothingWithoutRecords) {
  SecondarySources sources;
  EXPECT_TRUE(sources.data.empty());
  RavoNodeConf conf;
  tcpPortSetter(conf, some(std::string_view("1")));
  for (int i = 0; i < kRavoOptionCount; ++i) {
    if (i == 13) continue;  // "execute" is not in a noCommand record
    EXPECT_FALSE(sources.setters[static_cast<size_t>(i)](conf, sources)) << i;
  }
  // A setter that finds nothing must leave the field alone, so the port stored before the loop is
  // still 1.
  EXPECT_EQ(conf.tcpPort(), 1);
  RavoNodeConf keystore;
  keystore.setCmd(StartUpCommand::generateRlnKeystore);
  EXPECT_FALSE(sources.setters[13](keystore, sources));
  EXPECT_EQ(sources.setters[12], &defaultConfigFileSetter);
}

TEST(SecondarySources, FirstRecordWinsListsReplaceAndTheCommandStays) {
  SecondarySources sources;
  SourceRecord first, second;
  // A present false is a value like any other: it must win over the true in the second record and
  // not be taken for "unset".
  first.relay = some(false);
  second.relay = some(true);
  second.tcpPort = some(uint16_t{7000});  // only in the second
  first.staticnodes = some(std::vector<std::string>{"/s"});
  first.nodekey = none();
  second.maxRelayPeers = some(int64_t{3});
  second.discv5Discovery = some(true);
  GenerateRlnKeystoreSource keystoreSource;
  keystoreSource.execute = some(true);
  // Being present is not enough for a nested record: its `execute` is unset, so the search has to
  // continue to the second one.
  first.generateRlnKeystore = some(GenerateRlnKeystoreSource{});  // present, execute unset
  second.generateRlnKeystore = some(keystoreSource);
  sources.data = {first, second};

  struct Case {
    int idx;
    bool found;
  };
  RavoNodeConf conf;
  staticnodesSetter(conf, some(std::string_view("/given")));
  // In order: relay, tcpPort, staticnodes, nodekey, maxRelayPeers, discv5Discovery and
  // maxConnections. The nodekey is explicitly none in the first record and maxConnections is set
  // in neither, so both report false.
  const Case cases[] = {{34, true}, {20, true}, {40, true}, {18, false},
                        {26, true}, {78, true}, {25, false}};
  for (const auto& c : cases)
    EXPECT_EQ(sources.setters[static_cast<size_t>(c.idx)](conf, sources), c.found) << c.idx;
  EXPECT_FALSE(conf.relay());  // the first record's value; the second is not read
  EXPECT_EQ(conf.tcpPort(), 7000);
  EXPECT_EQ(conf.staticnodes(), std::vector<std::string>{"/s"});  // replaced, not extended
  EXPECT_EQ(conf.maxRelayPeers(), some(int64_t{3}));              // stored as present
  EXPECT_EQ(conf.discv5Discovery(), some(true));
  EXPECT_EQ(conf.maxConnections(), 0);

  // The command can't be taken from a source: its setter reports nothing found even though both
  // records carry a part for generateRlnKeystore.
  EXPECT_FALSE(sources.setters[12](conf, sources));
  EXPECT_EQ(conf.cmd(), StartUpCommand::noCommand);
  RavoNodeConf keystore;
  keystore.setCmd(StartUpCommand::generateRlnKeystore);
  EXPECT_TRUE(sources.setters[13](keystore, sources));  // from the second record's sub-record
  EXPECT_TRUE(keystore.execute());
}

TEST(SecondarySources, LoaderOrderEnvironmentSourceDefault) {
  SecondarySources sources;
  bool called = false;
  SecondarySourcesProc proc = [&](RavoNodeConf&, SecondarySources& s) {
    called = true;
    SourceRecord r;
    r.tcpPort = some(uint16_t{7000});
    r.restPort = some(uint16_t{7001});
    r.logLevel = some(LogLevel::WARN);
    s.data.push_back(r);
  };
  pendrasil::LoaderIo io;
  // The environment is replaced by a function that knows one key, so the outcome doesn't depend on
  // the machine. The key is the prefix "app" in upper case, an underscore and the option name with
  // its hyphen as an underscore.
  io.getEnv = [](const std::string& k) -> std::optional<std::string> {
    if (k == "APP_TCP_PORT") return "9000";
    return std::nullopt;
  };
  pendrasil::LoadSettings settings;
  // The log level is given here and as WARN in the source, and the port in the environment and the
  // source, so each rank is tested against the one below it.
  settings.cmdLine = {"--log-level=error"};
  settings.envVarsPrefix = "app";
  RavoNodeConf conf = loadImpl(settings, io, sources, proc);
  EXPECT_TRUE(called);
  EXPECT_EQ(conf.logLevel, LogLevel::ERROR);  // the command line first
  EXPECT_EQ(conf.tcpPort(), 9000);            // then the environment
  EXPECT_EQ(conf.restPort(), 7001);           // then the sources
  EXPECT_EQ(conf.metricsServerPort(), 8008);  // then the default
}

TEST(SecondarySources, AFailingProcedureIsReported) {
  SecondarySources sources;
  SecondarySourcesProc proc = [](RavoNodeConf&, SecondarySources&) {
    throw pendrasil::ConfigurationError("cannot read conf.toml");
  };
  pendrasil::LoaderIo io;
  pendrasil::LoadSettings settings;
  // With quitting turned off the failure arrives as an exception that the test can catch, not as
  // the end of the process.
  settings.quitOnFailure = false;
  try {
    (void)loadImpl(settings, io, sources, proc);
    ADD_FAILURE() << "loaded";
  } catch (const pendrasil::ConfigurationError& e) {
    // The procedure's own message is kept in quotes inside a text that names the failing step.
    EXPECT_EQ(e.msg(), "Failed to load secondary sources: 'cannot read conf.toml'");
  }
}

}  // namespace
}  // namespace ravo
