/* Nodes that listen on WebSocket: the port of "websocketPort" among the
 * listen addresses, and relay messages between two nodes that reach each
 * other over "/ws" alone, and over "/wss" with key and certificate files that
 * openssl makes in a temporary directory. The configuration's ports are 1 to
 * 65535, so each node takes a free one. */
#define _POSIX_C_SOURCE 200809L
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "harness.h"

#define LIMIT_MS 30000
#define TOPIC "/ravo/2/rs/0/0"

/* The first listen address of `ctx` that holds `/<kind>/` (kind "ws" or
 * "wss"), malloc'd, or NULL. */
static char* listen_address_of(void* ctx, const char* kind) {
  char* all = harness_answer(ctx, ravo_listen_addresses);
  char needle[16];
  char* found = NULL;
  char* save = NULL;
  char* part;
  snprintf(needle, sizeof needle, "/%s/", kind);
  for (part = strtok_r(all, ",", &save); part; part = strtok_r(NULL, ",", &save))
    if (strstr(part, needle)) {
      found = strdup(part);
      break;
    }
  free(all);
  return found;
}

/* The port of "/ip4/<ip>/tcp/<port>/...". */
static int port_of(const char* address) {
  const char* tcp = strstr(address, "/tcp/");
  return tcp ? atoi(tcp + 5) : 0;
}

static int wait_for_mesh(void* ctx) {
  int i;
  for (i = 0; i < LIMIT_MS / 100; ++i) {
    Waiter w;
    int done;
    CALL_WAIT(w, "mesh peers", ravo_relay_get_num_peers_in_mesh(ctx, TOPIC, waiter_cb, &w),
              LIMIT_MS);
    done = w.code == RESULT_OK && strcmp(w.text, "1") == 0;
    waiter_free(&w);
    if (done) return 1;
    harness_sleep_ms(100);
  }
  return 0;
}

/* Publishes `payload` (Base64) from `from` and waits for its message event on
 * `to`. */
static void relay_one(void* from, EventLog* to, const char* payload) {
  Waiter w;
  char message[256], needle[160];
  snprintf(message, sizeof message, "{\"payload\":\"%s\",\"contentTopic\":\"/app/1/chat/proto\"}",
           payload);
  CALL_WAIT(w, "publish", ravo_relay_publish(from, TOPIC, message, 0, waiter_cb, &w), LIMIT_MS);
  CHECK(w.code == RESULT_OK);
  snprintf(needle, sizeof needle, "\"messageHash\":\"%s\"", w.text ? w.text : "none");
  waiter_free(&w);
  CHECK(event_log_wait(to, needle, 0, 1, LIMIT_MS) == 1);
}

/* A node on 127.0.0.<octet> with WebSocket on a free port and `secure` (the
 * TLS members, or ""); the port in `port`. */
static void* websocket_node(int octet, const char* secure, EventLog* events, int* port) {
  char ip[16], extra[1024];
  snprintf(ip, sizeof ip, "127.0.0.%d", octet);
  *port = harness_free_port(ip);
  snprintf(extra, sizeof extra, "\"websocketSupport\":true,\"websocketPort\":%d%s%s", *port,
           secure[0] ? "," : "", secure);
  return harness_node(ip, extra, events, NULL);
}

/* Two nodes with WebSocket and `secure`: B dials A's `kind` address alone,
 * and each relays a message to the other. */
static void two_nodes_over(const char* kind, const char* secure) {
  EventLog eventsA, eventsB;
  void* a;
  void* b;
  char* wsA;
  char* wsB;
  int portA = 0, portB = 0;
  Waiter w;
  event_log_init(&eventsA, "A");
  event_log_init(&eventsB, "B");
  a = websocket_node(46, secure, &eventsA, &portA);
  b = websocket_node(47, secure, &eventsB, &portB);
  if (a && b) {
    harness_start(a);
    harness_start(b);
    wsA = listen_address_of(a, kind);
    wsB = listen_address_of(b, kind);
    CHECK(wsA != NULL && wsB != NULL);
    if (wsA && wsB) {
      CHECK(strncmp(wsA, "/ip4/127.0.0.46/tcp/", 20) == 0);
      CHECK(port_of(wsA) == portA && port_of(wsB) == portB);
      CALL_WAIT(w, "connect", ravo_connect(b, wsA, 5000, waiter_cb, &w), LIMIT_MS);
      CHECK_ANSWER(&w, RESULT_OK, "");
      waiter_free(&w);
      CHECK(wait_for_mesh(a) && wait_for_mesh(b));
      relay_one(a, &eventsB, "aGk=");
      relay_one(b, &eventsA, "eW8=");
    }
    free(wsA);
    free(wsB);
  }
  if (a) harness_stop_destroy(a);
  if (b) harness_stop_destroy(b);
  event_log_free(&eventsA);
  event_log_free(&eventsB);
}

static void plain_websocket(void) {
  two_nodes_over("ws", "");
}

/* Makes a self-signed key and certificate for 127.0.0.1 in `dir`; 1 on
 * success. */
static int make_certificate(const char* dir) {
  char command[1024];
  snprintf(command, sizeof command,
           "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
           "-subj /CN=127.0.0.1 -keyout %s/key.pem -out %s/cert.pem >/dev/null 2>&1",
           dir, dir);
  return system(command) == 0;
}

static void secure_websocket(void) {
  char dir[] = "/tmp/ws_host_XXXXXX";
  char extra[1024];
  char command[128];
  if (system("openssl version >/dev/null 2>&1") != 0) {
    harness_skip("no openssl tool");
    return;
  }
  CHECK(mkdtemp(dir) != NULL);
  if (!make_certificate(dir)) {
    CHECK(!"openssl made the key and certificate");
    return;
  }
  snprintf(extra, sizeof extra,
           "\"websocketSecureSupport\":true,\"websocketSecureKeyPath\":\"%s/key.pem\","
           "\"websocketSecureCertPath\":\"%s/cert.pem\"",
           dir, dir);
  two_nodes_over("wss", extra);
  snprintf(command, sizeof command, "rm -rf %s", dir);
  CHECK(system(command) == 0);
}

int main(int argc, char** argv) {
  static const Scenario scenarios[] = {
      {"TwoNodesOverWs", plain_websocket},
      {"TwoNodesOverWss", secure_websocket},
  };
  return harness_main(argc, argv, scenarios, sizeof scenarios / sizeof scenarios[0]);
}
