#include "library/ravo_thread_requests/requests/create_ravo.h"

#include <cctype>
#include <utility>

#include "library/events/json_message.h"
#include "pendrasil/loader.h"
#include "ravo/common/logging.h"
#include "tools/pendrasil/loader.h"

namespace ravo::library {

namespace {

constexpr std::string_view kNotObject = "configuration must be a JSON object";

// Each expected-type text with its keys.
constexpr std::pair<std::string_view, std::string_view> kExpectedTypes[] = {
    {"Option[defs.InputFile]", " configFile "},
    {"LogLevel", " logLevel "},
    {"LogFormat", " logFormat "},
    {"string",
     " rlnRelayCredPath rlnRelayEthContractAddress rlnRelayCredPassword rlnRelayEthPrivateKey "
     "maxMessageSize preset agentString nat relayServiceRatio dns4DomainName storenode "
     "storeMessageRetentionPolicy storeMessageDbUrl filternode lightpushnode dnsDiscoveryUrl "
     "peerExchangeNode websocketSecureKeyPath websocketSecureCertPath "},
    {"seq[EthRpcUrl]", " ethClientUrls "},
    {"uint", " rlnRelayChainId discv5TableIpLimit discv5BucketIpLimit "},
    {"uint64", " rlnRelayUserMessageLimit rlnEpochSizeSec "},
    {"StartUpCommand", " cmd "},
    {"bool",
     " execute extMultiAddrsOnly peerPersistence isRelayClient relay relayPeerExchange "
     "relayShardedPeerManagement rlnRelay rlnRelayDynamic keepAlive store legacyStore "
     "storeMessageDbVacuum storeMessageDbMigration storeResume storeSync filter lightpush "
     "reliabilityEnabled rest restAdmin metricsServer metricsLogging dnsDiscovery "
     "discv5EnrAutoUpdate peerExchange rendezvous mix websocketSupport websocketSecureSupport "},
    {"seq[ProtectedShard]", " protectedShards "},
    {"uint16",
     " clusterId portsShift numShardsInNetwork filterSubscriptionTimeout restPort "
     "metricsServerPort "},
    {"Option[crypto.PrivateKey]", " nodekey "},
    {"IpAddress", " listenAddress restAddress metricsServerAddress "},
    {"Port", " tcpPort discv5UdpPort websocketPort "},
    {"seq[string]",
     " extMultiAddrs staticnodes contentTopics restAllowOrigin discv5BootstrapNodes rateLimits "},
    {"int", " maxConnections colocationLimit storeMaxNumDbConnections discv5BitsPerHop "},
    {"Option[system.int]", " maxRelayPeers peerStoreCapacity "},
    {"seq[IpAddress]", " dnsAddrsNameServers "},
    {"Option[protocol_types.MembershipIndex]", " rlnRelayCredIndex "},
    {"seq[uint16]", " shards "},
    {"uint32",
     " storeSyncInterval storeSyncRange storeSyncRelayJitter filterMaxPeersToServe "
     "filterMaxCriteria restRelayCacheCapacity "},
    {"Option[system.bool]", " discv5Discovery "},
    {"Option[system.string]", " mixkey "},
    {"seq[MixNodePubInfo]", " mixnodes "},
};

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// A string's decoded content; any other value's compact text without the
// double quotes at its ends.
std::string valueText(const JsonMemberValue& v) {
  if (v.kind == JsonValueKind::String) return v.text;
  size_t first = v.text.find_first_not_of('"');
  if (first == std::string::npos) return std::string();
  size_t last = v.text.find_last_not_of('"');
  return v.text.substr(first, last - first + 1);
}

std::string parsingFailure(std::string_view message) {
  return "exception in createRavo when parsing configuration. exc: " + std::string(message);
}

// The expected-type texts of the keys whose value is one integer.
bool takesAnInteger(std::string_view type) {
  for (std::string_view t : {"int", "uint", "uint16", "uint32", "uint64", "Port",
                             "Option[system.int]", "Option[protocol_types.MembershipIndex]"})
    if (type == t) return true;
  return false;
}

}  // namespace

std::string_view expectedTypeText(std::string_view key) {
  std::string padded = " " + std::string(key) + " ";
  for (const auto& [type, keys] : kExpectedTypes)
    if (keys.find(padded) != std::string_view::npos) return type;
  return "string";
}

Result<RavoNodeConf, std::string> ravoNodeConfFromJson(std::string_view configJson,
                                                       std::string* ignoredKeys) {
  auto defaults = defaultRavoNodeConf();
  // The loader colours the option it refused for a terminal; the host gets
  // plain text.
  if (defaults.isErr()) return err("Failed creating node: " + stripAnsi(defaults.error()));
  RavoNodeConf conf = std::move(defaults.value());

  auto read = readJsonObjectMembers(configJson, kNotObject);
  if (read.isErr()) {
    // The configuration text is never echoed: it may hold keys.
    std::string text = "exception in createRavo when calling parseJson: " + read.error();
    if (read.error() != kNotObject) text += " configJson string: <not shown>";
    return err(std::move(text));
  }
  const auto& members = read.value();

  std::string ignored;
  for (const auto& [name, value] : members) {
    if (findConfField(name) != nullptr) continue;
    for (const ConfField& f : ravoNodeConfFields()) {
      if (equalsIgnoringCase(name, f.field))
        return err(parsingFailure("unknown key \"" + name + "\" (keys are case-sensitive: \"" +
                                  std::string(f.field) + "\")"));
    }
    if (!ignored.empty()) ignored += ",";
    ignored += name;
  }
  if (ignoredKeys != nullptr) *ignoredKeys = ignored;

  const auto rows = ravoNodeOptRows();
  for (const ConfField& f : ravoNodeConfFields()) {
    const JsonMemberValue* member = nullptr;
    for (const auto& [name, value] : members)
      if (name == f.field) member = &value;
    if (member == nullptr) continue;
    std::string text = valueText(*member);
    const std::string_view type = expectedTypeText(f.field);
    const bool secret =
        f.idx >= 0 && static_cast<size_t>(f.idx) < rows.size() && rows[f.idx].secret;
    auto refused = [&](std::string_view message) -> Result<RavoNodeConf, std::string> {
      return err(parsingFailure(message) + ". string that could not be parsed: " +
                 pendrasil::shownValue(text, secret) + ". expected type: " + std::string(type));
    };
    // A number in a string is a mistake of the host's, which the digits
    // alone would hide: "10" for maxConnections read as 10.
    if (member->kind == JsonValueKind::String && takesAnInteger(type))
      return refused(std::string(f.field) + " takes a JSON number, not a string");
    try {
      f.setFromText(conf, text);
    } catch (const CatchableError& e) {
      // A command of the other group: the record's text names both commands,
      // while the host only needs to know which one its node runs.
      const bool otherCommand =
          f.field == "cmd" &&
          std::string_view(e.what()).find("can't be changed") != std::string_view::npos;
      std::string message = otherCommand ? "cmd can't be changed from " + toString(conf.cmd())
                                         : std::string(e.what());
      // Parsers quote what they refused, so the user information of a URL
      // (a password, an API key) is masked in their message too.
      return refused(pendrasil::redactUserInfo(message));
    }
  }
  return ok(std::move(conf));
}

Result<RavoConfRef, std::string> libraryRavoConf(const RavoNodeConf& conf) {
  auto built = toRavoConf(conf);
  if (built.isErr()) return err("Configuration error: " + built.error());
  // The library's node never runs a REST server, whatever the keys said.
  built.value()->restServerConf = none();
  return built;
}

}  // namespace ravo::library
