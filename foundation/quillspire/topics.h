// Log topics: the named groups ("libp2p", "ravo", "store", ...) that a log
// statement carries, and the one settings record per name that all statements
// of that name share, whichever module they are in.
//
// The names are a fixed table known at compile time, so a statement's topic
// list is checked and turned into record addresses by the compiler
// (`topicList("ravo node")`); an unknown name does not compile. At start-up the
// library registers every name of the table, in order, in the process-wide
// registry map, on the thread that starts it.
//
// Threads: the records' fields are one-byte atomics, readable from any thread;
// the registry map is guarded by `registryLock`, and only the main thread (the
// one that initialised the registry) may register.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "foundation/quillspire/levels.h"

namespace ravo {

enum class TopicState : uint8_t { Normal = 0, Enabled = 1, Required = 2, Disabled = 3 };
RAVO_ENUM_NAMES(TopicState, Normal, Enabled, Required, Disabled)

// A topic's state for one sink, and its own level there (`NONE`: the sink's
// level applies).
struct SinkTopicSettings {
  std::atomic<TopicState> state{TopicState::Normal};
  std::atomic<LogLevel> logLevel{LogLevel::NONE};
};
using TopicSettings = std::array<SinkTopicSettings, kSinkCount>;

// Every topic name of the system; a module that logs under a new name adds it here.
inline constexpr std::array<std::string_view, 108> kTopicNames = {"libp2p",
                                                                  "lpstream",
                                                                  "connection",
                                                                  "ping",
                                                                  "secure",
                                                                  "identify",
                                                                  "transport",
                                                                  "draventstream",
                                                                  "tcptransport",
                                                                  "dialer",
                                                                  "nameresolver",
                                                                  "connmanager",
                                                                  "semaphore",
                                                                  "multistream",
                                                                  "multiaddress",
                                                                  "switch",
                                                                  "pubsub",
                                                                  "pubsubprotobuf",
                                                                  "pubsubpeer",
                                                                  "floodsub",
                                                                  "pubsubmessage",
                                                                  "gossipsub",
                                                                  "websock",
                                                                  "ws-session",
                                                                  "wstransport",
                                                                  "http-server",
                                                                  "ws-server",
                                                                  "http-client",
                                                                  "bufferstream",
                                                                  "memorytransport",
                                                                  "mplexchannel",
                                                                  "mplexcoder",
                                                                  "mplex",
                                                                  "yamux",
                                                                  "noise",
                                                                  "discovery",
                                                                  "rendezvous",
                                                                  "autonat",
                                                                  "v2",
                                                                  "client",
                                                                  "autonatv2",
                                                                  "service",
                                                                  "relay",
                                                                  "relay-transport",
                                                                  "relay-client",
                                                                  "relay-utils",
                                                                  "muxedupgrade",
                                                                  "upgrade",
                                                                  "wildcardresolverservice",
                                                                  "ravo",
                                                                  "dnsresolver",
                                                                  "JSONRPC-SOCKET-CLIENT",
                                                                  "JSONRPC-HTTP-CLIENT",
                                                                  "JSONRPC-CLIENT",
                                                                  "deflate",
                                                                  "JSONRPC-WS-CLIENT",
                                                                  "rln_relay",
                                                                  "onchain_group_manager",
                                                                  "ffi",
                                                                  "mix",
                                                                  "autorelay",
                                                                  "autonatservice",
                                                                  "hpservice",
                                                                  "dcutrclient",
                                                                  "archive",
                                                                  "retention_policy",
                                                                  "sqlite",
                                                                  "queue_store",
                                                                  "cli",
                                                                  "args",
                                                                  "conf",
                                                                  "builder",
                                                                  "networks",
                                                                  "node",
                                                                  "peer_manager",
                                                                  "enr",
                                                                  "sharding",
                                                                  "rest",
                                                                  "health_api",
                                                                  "ravonode",
                                                                  "nat",
                                                                  "server",
                                                                  "metadata",
                                                                  "migration",
                                                                  "partitions_manager",
                                                                  "store",
                                                                  "api",
                                                                  "ratelimit",
                                                                  "legacy",
                                                                  "reconciliation",
                                                                  "transfer",
                                                                  "resume",
                                                                  "conversion_utils",
                                                                  "lightpush",
                                                                  "filter",
                                                                  "subscriptions",
                                                                  "peerexchange",
                                                                  "peer_exchange",
                                                                  "delivery_monitor",
                                                                  "discv5",
                                                                  "dnsdisc",
                                                                  "nodes-verification",
                                                                  "admin",
                                                                  "debug_api",
                                                                  "relay_api",
                                                                  "filter_api_v2",
                                                                  "store_api",
                                                                  "metrics"};
inline constexpr size_t kTopicCount = kTopicNames.size();

// The records, in table order; static, zeroed, alive for the whole process.
extern TopicSettings gTopicSettings[kTopicCount];

namespace topics_detail {
// Not constexpr: reaching it while a topic list is evaluated stops the build.
void unknownLogTopic();
void badTopicList();

consteval size_t topicIndex(std::string_view name) {
  for (size_t i = 0; i < kTopicCount; ++i)
    if (kTopicNames[i] == name) return i;
  unknownLogTopic();
  return 0;
}
}  // namespace topics_detail

// The address of a topic name's record; the name must be in `kTopicNames`.
consteval TopicSettings* topicStateIMPL(std::string_view name) {
  return &gTopicSettings[topics_detail::topicIndex(name)];
}

inline constexpr size_t kMaxStatementTopics = 8;

// A statement's topics: the records in list order (for the filter) and the
// names separated by single spaces (for the sinks); empty when it has none.
struct TopicList {
  std::array<const TopicSettings*, kMaxStatementTopics> records{};
  size_t count = 0;
  std::string_view text;
};

// The list of a space-separated text of topic names, made at compile time.
consteval TopicList topicList(std::string_view text) {
  TopicList list;
  list.text = text;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find(' ', start);
    if (end == std::string_view::npos) end = text.size();
    if (end == start || list.count == kMaxStatementTopics) topics_detail::badTopicList();
    list.records[list.count++] = topicStateIMPL(text.substr(start, end - start));
    start = end + 1;
    if (start == text.size()) topics_detail::badTopicList();  // a trailing space
  }
  return list;
}

// The sinks that take a statement of `level` with these topics: bit i when the
// level is at least sink i's level. Topics never change the answer here: no
// operation of the system gives a topic a state or a level of its own, so the
// records keep their start-up settings. No lock, no allocation.
uint8_t topicsMatch(LogLevel level, const TopicSettings* const* topics, size_t count) noexcept;

// The registry: topic name -> its record.
extern std::unordered_map<std::string, TopicSettings*> gTopicStates;
extern std::mutex registryLock;
// The OS thread id of the thread that initialised the registry.
extern int64_t mainThreadId;

// Maps `name` to `record` (replacing an earlier entry) and returns `record`.
// Only the main thread may call it; from another thread it is a defect.
TopicSettings* registerTopic(std::string_view name, TopicSettings* record);
// The record registered for `name`, or null (diagnostics and tests).
TopicSettings* registeredTopic(std::string_view name);

}  // namespace ravo
