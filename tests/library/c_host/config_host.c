/* Node creation from the JSON configuration, through ravo_new as a host
 * calls it: the refused configurations with their texts, the accepted ones
 * and what they change on the node, the host's environment, unknown keys, the
 * configuration file that is never read, and secrets that must appear in no
 * answer and no log line. */
#define _POSIX_C_SOURCE 200809L
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "harness.h"
#include "nodes.h"

#define LIMIT_MS 10000
#define WORKER_ERROR "libravo error: handleRes fireSyncRes error: "
#define EXC WORKER_ERROR "exception in createRavo when parsing configuration. exc: "
#define SENTINEL "sentinelsecret0123456789"

/* Creates a context from `config`; its creation answer in `w` (initialised
 * here, labelled `label`). The context, which the caller destroys. */
static void* create_labelled(const char* label, const char* config, Waiter* w) {
  void* ctx;
  waiter_init(w, label);
  ctx = ravo_new(config, waiter_cb, w);
  CHECK(ctx != NULL);
  CHECK(waiter_wait(w, 1, LIMIT_MS) == 1);
  return ctx;
}

static void* create(const char* config, Waiter* w) {
  return create_labelled(config, config, w);
}

typedef struct {
  const char* config;
  const char* answer;
} Refused;

static void refused_configurations(void) {
  static const Refused rows[] = {
      {"{\"execute\":true}",
       EXC "field 'execute' is not accessible for type 'RavoNodeConf' using 'cmd = noCommand'. "
           "string that could not be parsed: true. expected type: bool"},
      {"{\"cmd\":\"generateRlnKeystore\"}",
       EXC "cmd can't be changed from noCommand. string that could not be parsed: "
           "generateRlnKeystore. expected type: StartUpCommand"},
      {"{\"logLevel\":\"info\"}",
       EXC "Invalid enum value: info. string that could not be parsed: info. expected type: "
           "LogLevel"},
      {"{\"relay\":null}",
       EXC "'null' is not a valid boolean value. Supported values are on/off, yes/no, true/false "
           "or 1/0. string that could not be parsed: null. expected type: bool"},
      {"{\"staticnodes\":\"a,b\"}",
       EXC "Could not parse sequence: a,b. string that could not be parsed: a,b. expected type: "
           "seq[string]"},
      {"{\"clusterId\":65536}",
       EXC "Parsed integer outside of valid range. string that could not be parsed: 65536. "
           "expected type: uint16"},
      /* Declaration order decides, not the order of the text. */
      {"{\"relay\":null,\"logLevel\":\"x\"}",
       EXC "Invalid enum value: x. string that could not be parsed: x. expected type: LogLevel"},
      {"{\"nodeKey\":\"00\"}",
       EXC "unknown key \"nodeKey\" (keys are case-sensitive: \"nodekey\")"},
      {"{\"staticNodes\":[]}",
       EXC "unknown key \"staticNodes\" (keys are case-sensitive: \"staticnodes\")"},
      /* Numbers no part of the node takes: each used to stop the host
       * program from inside the node ("Invalid connection counts!"). */
      {"{\"maxConnections\":0}",
       WORKER_ERROR "Configuration error: maxConnections is 0: it must be between 1 and "
                    "1844674407370955161"},
      {"{\"maxConnections\":-5}",
       WORKER_ERROR "Configuration error: maxConnections is -5: it must be between 1 and "
                    "1844674407370955161"},
      {"{\"maxConnections\":-1,\"peerStoreCapacity\":1000}",
       WORKER_ERROR "Configuration error: maxConnections is -1: it must be between 1 and "
                    "9223372036854775807"},
      {"{\"maxConnections\":0,\"relayServiceRatio\":\"100:0\"}",
       WORKER_ERROR "Configuration error: maxConnections is 0: it must be between 1 and "
                    "1844674407370955161"},
      {"{\"rlnRelay\":true,\"rlnRelayChainId\":1,\"rlnRelayUserMessageLimit\":0,"
       "\"rlnRelayEthContractAddress\":\"0x0000000000000000000000000000000000000001\"}",
       WORKER_ERROR "Configuration error: rlnRelayUserMessageLimit is 0: it must be between 1 "
                    "and 4294967295"},
      /* The keys of the connections name themselves, their value and their
       * bounds, where the relay's texts named none or another key; an
       * integer in a string, or a node key of 63 digits, is no value. */
      {"{\"maxConnections\":11}",
       WORKER_ERROR "Configuration error: Wrong relay peers config: maxConnections is 11: with "
                    "relayServiceRatio 60:40 it gives 7 relay peers, below the relay's 8; it must "
                    "be at least 12"},
      {"{\"maxRelayPeers\":-1}",
       WORKER_ERROR "Configuration error: Wrong relay peers config: maxRelayPeers is -1: it must "
                    "be between 8 (the relay's high mesh degree) and maxConnections (50)"},
      {"{\"peerStoreCapacity\":2}",
       WORKER_ERROR "Configuration error: Max number of connections can't be greater than "
                    "PeerManager capacity: peerStoreCapacity is 2: it must be at least "
                    "maxConnections (50)"},
      {"{\"relayServiceRatio\":\"\"}",
       WORKER_ERROR "Configuration error: relay-service-ratio is an empty string"},
      {"{\"clusterId\":\"16\"}",
       EXC "clusterId takes a JSON number, not a string. string that could not be parsed: 16. "
           "expected type: uint16"},
      {"{\"nodekey\":\"111111111111111111111111111111111111111111111111111111111111111\"}",
       EXC "Invalid private key: expected 64 hexadecimal digits, with or without 0x. string that "
           "could not be parsed: <redacted>. expected type: Option[crypto.PrivateKey]"},
      /* A string field given an array keeps its compact text. */
      {"{\"preset\":[\"a\",1]}",
       WORKER_ERROR "Configuration error: Error determining cluster from preset: Invalid "
                    "--preset value passed: [\"a\",1]"},
  };
  size_t i;
  for (i = 0; i < sizeof rows / sizeof rows[0]; ++i) {
    Waiter w;
    void* ctx = create(rows[i].config, &w);
    CHECK_ANSWER(&w, RESULT_ERROR, rows[i].answer);
    waiter_free(&w);
    /* The context still answers, without a node. */
    CALL_WAIT(w, "peer id", ravo_get_my_peerid(ctx, waiter_cb, &w), LIMIT_MS);
    CHECK_ANSWER(&w, RESULT_ERROR, WORKER_ERROR "node is not initialized");
    waiter_free(&w);
    harness_destroy(ctx);
  }
}

/* The base members of a node on 127.0.0.N that needs no outside service. */
static void node_config(char* out, size_t n, const char* ip, const char* extra) {
  snprintf(
      out, n,
      "{\"listenAddress\":\"%s\",\"tcpPort\":%d,\"nat\":\"none\","
      "\"dnsAddrsNameServers\":[\"127.0.0.1\"],\"rendezvous\":false,\"peerExchange\":false%s%s}",
      ip, harness_free_port(ip), extra[0] ? "," : "", extra);
}

static void publish_on(void* ctx, const char* topic, int wantCode) {
  Waiter w;
  CALL_WAIT(w, "publish",
            ravo_relay_publish(ctx, topic, "{\"payload\":\"aGk=\",\"contentTopic\":\"/a/1/b/c\"}",
                               0, waiter_cb, &w),
            LIMIT_MS);
  CHECK(w.code == wantCode);
  waiter_free(&w);
}

typedef struct {
  const char* extra;
  const char* topic; /* a topic the node subscribed to at creation */
} Accepted;

static void accepted_configurations(void) {
  static const Accepted rows[] = {
      {"\"cmd\":\"noCommand\"", "/ravo/2/rs/0/0"},
      {"\"logLevel\":\"Info\"", "/ravo/2/rs/0/0"},
      {"\"logLevel\":\"INFO\"", "/ravo/2/rs/0/0"},
      /* The empty text sets a bool true. */
      {"\"relay\":\"\"", "/ravo/2/rs/0/0"},
      {"\"clusterId\":16", "/ravo/2/rs/16/0"},
      {"\"noSuchKey\":1", "/ravo/2/rs/0/0"},
  };
  size_t i;
  for (i = 0; i < sizeof rows / sizeof rows[0]; ++i) {
    char config[1024], needle[128];
    EventLog events;
    Waiter w;
    void* ctx;
    node_config(config, sizeof config, "127.0.0.20", rows[i].extra);
    event_log_init(&events, rows[i].extra);
    ctx = create(config, &w);
    CHECK_ANSWER(&w, RESULT_OK, "");
    waiter_free(&w);
    ravo_set_event_callback(ctx, event_log_cb, &events);
    harness_start(ctx);
    /* A lone node still gets its own message on a topic it subscribed to. */
    publish_on(ctx, rows[i].topic, RESULT_ERROR);
    snprintf(needle, sizeof needle, "{\"pubsubTopic\":\"%s\",", rows[i].topic);
    CHECK(event_log_wait(&events, needle, 0, 1, LIMIT_MS) == 1);
    harness_stop_destroy(ctx);
    event_log_free(&events);
  }
}

static void unknown_keys_and_secrets(void) {
  char config[1024];
  char* log;
  Waiter w;
  void* ctx;
  /* The first node of the process: its creation sets the logging up before
   * the keys are looked at. */
  capture_begin();
  node_config(config, sizeof config, "127.0.0.21", "\"noSuchKey\":\"" SENTINEL "\"");
  ctx = create_labelled("unknown key", config, &w);
  CHECK_ANSWER(&w, RESULT_OK, "");
  waiter_free(&w);
  harness_destroy(ctx);
  ctx = create_labelled("secret node key", "{\"nodekey\":\"" SENTINEL "\"}", &w);
  CHECK(w.code == RESULT_ERROR && strstr(w.text,
                                         "string that could not be parsed: <redacted>. "
                                         "expected type: Option[crypto.PrivateKey]"));
  waiter_free(&w);
  harness_destroy(ctx);
  ctx = create_labelled(
      "secret password",
      "{\"rlnRelayCredPassword\":\"" SENTINEL "\",\"rlnRelay\":true,\"nat\":\"none\"}", &w);
  CHECK(w.code == RESULT_ERROR);
  waiter_free(&w);
  harness_destroy(ctx);
  log = capture_end();
  CHECK(strstr(log, "unknown configuration keys ignored") != NULL);
  CHECK(strstr(log, "noSuchKey") != NULL);
  CHECK(strstr(log, SENTINEL) == NULL);
  free(log);
}

/* `configFile` takes the path of an existing file, which is checked, but no
 * node reads the file: its settings never apply, and the node says so, once. */
static void config_file_not_read(void) {
  static const char kRead[] = "No configuration file is read; its settings are ignored";
  char path[] = "/tmp/ravo_config_XXXXXX";
  char extra[256], config[1024];
  const char* at;
  char* log;
  int fd, said = 0;
  Waiter w;
  void* ctx;
  fd = mkstemp(path);
  CHECK(fd >= 0);
  CHECK(write(fd, "tcp-port = 1\n", 13) == 13);
  CHECK(close(fd) == 0);
  snprintf(extra, sizeof extra, "\"configFile\":\"%s\"", path);
  node_config(config, sizeof config, "127.0.0.26", extra);
  capture_begin();
  ctx = create_labelled("config file", config, &w);
  CHECK_ANSWER(&w, RESULT_OK, "");
  waiter_free(&w);
  harness_destroy(ctx);
  log = capture_end();
  for (at = strstr(log, kRead); at != NULL; at = strstr(at + 1, kRead)) ++said;
  CHECK(said == 1);
  CHECK(strstr(log, path) != NULL);
  free(log);
  CHECK(unlink(path) == 0);
  ctx = create_labelled("missing config file", config, &w);
  CHECK(w.code == RESULT_ERROR &&
        strstr(w.text, EXC "File doesn't exist. string that could not be parsed: /tmp/ravo_config_") ==
            w.text);
  waiter_free(&w);
  harness_destroy(ctx);
}

static void rest_stays_off(void) {
  char extra[256], config[1024];
  int restPort = harness_free_port("127.0.0.22");
  Waiter w;
  void* ctx;
  snprintf(extra, sizeof extra, "\"rest\":true,\"restAddress\":\"127.0.0.22\",\"restPort\":%d",
           restPort);
  node_config(config, sizeof config, "127.0.0.22", extra);
  ctx = create(config, &w);
  CHECK_ANSWER(&w, RESULT_OK, "");
  waiter_free(&w);
  harness_start(ctx);
  CHECK(!harness_reachable("127.0.0.22", restPort));
  harness_stop_destroy(ctx);
}

static void relay_off_events(void) {
  EventLog events;
  void* off;
  void* on;
  char* address;
  Waiter w;
  event_log_init(&events, "relay off");
  off = harness_node("127.0.0.23", "\"relay\":false", &events, NULL);
  on = harness_node("127.0.0.24", "", NULL, NULL);
  if (!off || !on) return;
  harness_start(off);
  harness_start(on);
  address = harness_answer(off, ravo_listen_addresses);
  CALL_WAIT(w, "connect", ravo_connect(on, address, 5000, waiter_cb, &w), LIMIT_MS);
  CHECK_ANSWER(&w, RESULT_OK, "");
  waiter_free(&w);
  CHECK(event_log_wait(&events, "\"eventType\":\"connection_change\"}", 0, 1, LIMIT_MS) >= 1);
  publish_on(on, "/ravo/2/rs/0/0", RESULT_ERROR);
  CHECK(event_log_wait(&events, "\"eventType\":\"message\"", 0, 1, 1000) == 0);
  CHECK(event_log_count(&events, "relay_topic_health_change", 0) == 0);
  free(address);
  harness_stop_destroy(on);
  harness_stop_destroy(off);
  event_log_free(&events);
}

/* Rendezvous is served: a client beside the host gets a Discover answer. */
static void rendezvous_served(void) {
  char config[512], command[1024], line[128] = "";
  char* address;
  char* comma;
  FILE* client;
  Waiter w;
  void* ctx;
  snprintf(config, sizeof config,
           "{\"rendezvous\":true,\"nat\":\"none\",\"listenAddress\":\"127.0.0.25\","
           "\"tcpPort\":%d,\"dnsAddrsNameServers\":[\"127.0.0.1\"]}",
           harness_free_port("127.0.0.25"));
  ctx = create(config, &w);
  CHECK_ANSWER(&w, RESULT_OK, "");
  waiter_free(&w);
  harness_start(ctx);
  address = harness_answer(ctx, ravo_listen_addresses);
  comma = strchr(address, ',');
  if (comma) *comma = '\0';
  snprintf(command, sizeof command, "'%s' '%s'", RAVO_RENDEZVOUS_CLIENT, address);
  client = popen(command, "r");
  CHECK(client != NULL);
  if (client) {
    if (!fgets(line, sizeof line, client)) line[0] = '\0';
    CHECK(pclose(client) == 0);
  }
  /* Ok, and the node itself registered nowhere yet. */
  CHECK(strcmp(line, "status 0 registrations 0\n") == 0);
  free(address);
  harness_stop_destroy(ctx);
}

static int mix_peers(void* c, ResultCallback cb, void* ud) {
  return ravo_get_peerids_by_protocol(c, "/mix/1.0.0", cb, ud);
}

/* A "mix": true node, with no mix key given, draws one and serves
 * "/mix/1.0.0": a peer that connects learns so through identify. */
static void mix_served(void) {
  Node mixer, peer;
  Waiter w;
  int waited, found = 0;
  if (!node_start(&mixer, 26, "\"mix\":true") || !node_start(&peer, 27, "")) return;
  CALL_WAIT(w, "connect", ravo_connect(peer.ctx, mixer.addr, 5000, waiter_cb, &w), LIMIT_MS);
  CHECK_ANSWER(&w, RESULT_OK, "");
  waiter_free(&w);
  for (waited = 0; waited < LIMIT_MS && !found; waited += 50) {
    char* ids = harness_answer(peer.ctx, mix_peers);
    found = strcmp(ids, mixer.peerId) == 0;
    free(ids);
    if (!found) harness_sleep_ms(50);
  }
  CHECK(found);
  node_free(&peer);
  node_free(&mixer);
}

static void environment(void) {
  Waiter w;
  void* ctx;
  /* The host's environment sets options under its executable's name. */
  setenv("CONFIG_HOST_TCP_PORT", "abc", 1);
  ctx = create("{}", &w);
  CHECK(w.code == RESULT_ERROR &&
        strncmp(w.text, WORKER_ERROR "Failed creating node: ", strlen(WORKER_ERROR) + 22) == 0);
  /* Plain text: the loader's terminal colours stay out of the answer. */
  CHECK(strstr(w.text, "Error while processing the tcp-port=abc parameter: ") != NULL);
  CHECK(strchr(w.text, '\x1b') == NULL);
  waiter_free(&w);
  harness_destroy(ctx);
  unsetenv("CONFIG_HOST_TCP_PORT");
  setenv("CONFIG_HOST_NAT", "none", 1);
  setenv("CONFIG_HOST_DNS_ADDRS_NAME_SERVER", "127.0.0.1", 1);
  ctx = create("{}", &w);
  CHECK_ANSWER(&w, RESULT_OK, "");
  waiter_free(&w);
  harness_destroy(ctx);
}

/* Reliability mode needs a store node to check in; its not-delivered database
 * goes to the working directory, here a fresh one under /tmp. */
static void reliability(void) {
  char dir[] = "/tmp/config_host_reliabilityXXXXXX";
  char old[4096], config[1024];
  Waiter w;
  void* ctx;
  CHECK(getcwd(old, sizeof old) != NULL);
  CHECK(mkdtemp(dir) != NULL);
  CHECK(chdir(dir) == 0);
  node_config(config, sizeof config, "127.0.0.22",
              "\"reliabilityEnabled\":true,\"storenode\":\"/ip4/127.0.0.23/tcp/1/p2p/"
              "16Uiu2HAmPLe7Mzm8TsYUubgCAW1aJoeFScxrLj8ppHFivPo97bUZ\"");
  ctx = create(config, &w);
  CHECK_ANSWER(&w, RESULT_OK, "");
  waiter_free(&w);
  harness_start(ctx);
  CHECK(access("not-delivered-messages.db", F_OK) == 0);
  harness_stop_destroy(ctx);
  node_config(config, sizeof config, "127.0.0.22", "\"reliabilityEnabled\":true");
  ctx = create(config, &w);
  CHECK_ANSWER(&w, RESULT_ERROR,
               WORKER_ERROR "Failed setting up Ravo: A storenode should be set when reliability "
                            "mode is on");
  waiter_free(&w);
  harness_destroy(ctx);
  CHECK(unlink("not-delivered-messages.db") == 0);
  CHECK(chdir(old) == 0);
  CHECK(rmdir(dir) == 0);
}

int main(int argc, char** argv) {
  static const Scenario scenarios[] = {
      {"RefusedConfigurations", refused_configurations},
      {"AcceptedConfigurations", accepted_configurations},
      {"UnknownKeysAndSecrets", unknown_keys_and_secrets},
      {"ConfigFileNotRead", config_file_not_read},
      {"RestStaysOff", rest_stays_off},
      {"RelayOffEvents", relay_off_events},
      {"RendezvousServed", rendezvous_served},
      {"MixServed", mix_served},
      {"Environment", environment},
      {"Reliability", reliability},
  };
  return harness_main(argc, argv, scenarios, sizeof scenarios / sizeof scenarios[0]);
}
