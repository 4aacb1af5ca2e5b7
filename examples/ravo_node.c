/* ravo_node: runs a Ravo node through libravo, as a host application would.
 *
 *   ravo_node [CONFIG_JSON]   one node, from the configuration given or the
 *                             embedded one; prints its version, peer id,
 *                             listen addresses and node record, "ready", then
 *                             every event. Ctrl-C, SIGTERM or the end of
 *                             standard input stops it.
 *   ravo_node --selftest      two nodes in this process on free ports: the
 *                             first publishes a message and both must receive
 *                             it within 30 s.
 *
 * A refused creation or start prints the library's text on standard error and
 * exits 1. Build: cc ravo_node.c $(pkg-config --cflags --libs libravo) -lpthread
 */
#define _POSIX_C_SOURCE 200809L
#include <arpa/inet.h>
#include <errno.h>
#include <inttypes.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "libravo.h"

/* Cluster 0 with one automatic shard: the node relays /ravo/2/rs/0/0. */
#define CONFIG_FORMAT                                                            \
  "{\"listenAddress\":\"127.0.0.1\",\"tcpPort\":%d,\"nat\":\"none\","            \
  "\"dnsAddrsNameServers\":[\"127.0.0.1\"],\"relay\":true,\"rendezvous\":false," \
  "\"peerExchange\":false,\"logLevel\":\"Warn\"}"
static const char kTopic[] = "/ravo/2/rs/0/0";
static const char kContentTopic[] = "/ravo_node/1/selftest/proto";
static const char kPayload[] = "aGVsbG8gZnJvbSByYXZvX25vZGU="; /* "hello from ravo_node" */

enum { kCallLimitMs = 60000, kMeshLimitMs = 15000, kDeliveryLimitMs = 30000, kMaxHashes = 32 };

/* Callbacks run on the library's threads while the main thread prints too. */
static pthread_mutex_t outLock = PTHREAD_MUTEX_INITIALIZER;

static void say(FILE* f, const char* format, ...) {
  va_list args;
  va_start(args, format);
  pthread_mutex_lock(&outLock);
  vfprintf(f, format, args);
  fputc('\n', f);
  fflush(f);
  pthread_mutex_unlock(&outLock);
  va_end(args);
}

static int64_t monotonic_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (int64_t)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

static struct timespec realtime_in(int ms) {
  struct timespec t;
  clock_gettime(CLOCK_REALTIME, &t);
  t.tv_sec += ms / 1000;
  t.tv_nsec += (long)(ms % 1000) * 1000000L;
  if (t.tv_nsec >= 1000000000L) {
    t.tv_sec++;
    t.tv_nsec -= 1000000000L;
  }
  return t;
}

/* The answer of one call: its callback copies the text (valid only during the
 * callback) and wakes the caller. */
typedef struct {
  pthread_mutex_t m;
  pthread_cond_t cv;
  int done;
  int code;
  char* text;
} Answer;

static void answer_init(Answer* a) {
  memset(a, 0, sizeof *a);
  pthread_mutex_init(&a->m, NULL);
  pthread_cond_init(&a->cv, NULL);
}

static void answer_free(Answer* a) {
  free(a->text);
  pthread_cond_destroy(&a->cv);
  pthread_mutex_destroy(&a->m);
}

static void answer_cb(int code, const char* msg, size_t len, void* ud) {
  Answer* a = (Answer*)ud;
  pthread_mutex_lock(&a->m);
  free(a->text);
  a->text = (char*)malloc(len + 1);
  if (a->text) {
    if (msg) memcpy(a->text, msg, len);
    a->text[len] = 0;
  }
  a->code = code;
  a->done = 1;
  pthread_cond_broadcast(&a->cv);
  pthread_mutex_unlock(&a->m);
}

/* Waits for the answer of a call that returned `rc`; 1 when it succeeded. A
 * call that returned RESULT_ERROR has been answered already. */
static int answered_ok(Answer* a, int rc) {
  struct timespec until = realtime_in(kCallLimitMs);
  int ok;
  pthread_mutex_lock(&a->m);
  while (rc == RESULT_OK && !a->done)
    if (pthread_cond_timedwait(&a->cv, &a->m, &until) == ETIMEDOUT) break;
  if (!a->done) {
    a->code = RESULT_ERROR;
    free(a->text);
    a->text = rc == RESULT_OK ? strdup("no answer within 60 s") : strdup("call refused");
  }
  ok = a->done && a->code == RESULT_OK;
  pthread_mutex_unlock(&a->m);
  return ok;
}

/* A node context with the message hashes its events carried. */
typedef struct {
  const char* name; /* prefix of its event lines; "" for the single node */
  void* ctx;
  pthread_mutex_t m;
  pthread_cond_t cv;
  char hashes[kMaxHashes][67];
  int nhashes;
} Node;

static void node_init(Node* n, const char* name) {
  memset(n, 0, sizeof *n);
  n->name = name;
  pthread_mutex_init(&n->m, NULL);
  pthread_cond_init(&n->cv, NULL);
}

static void event_cb(int code, const char* msg, size_t len, void* ud) {
  static const char key[] = "\"messageHash\":\"";
  Node* n = (Node*)ud;
  const char* hash;
  if (msg == NULL) return;
  say(stdout, "%s%.*s", n->name, (int)len, msg);
  if (code != RESULT_OK || strstr(msg, "\"eventType\":\"message\"") == NULL) return;
  hash = strstr(msg, key);
  if (hash == NULL || strlen(hash + sizeof key - 1) < 66) return;
  pthread_mutex_lock(&n->m);
  memcpy(n->hashes[n->nhashes % kMaxHashes], hash + sizeof key - 1, 66);
  n->hashes[n->nhashes % kMaxHashes][66] = 0;
  n->nhashes++;
  pthread_cond_broadcast(&n->cv);
  pthread_mutex_unlock(&n->m);
}

/* Whether the node's events carried `hash` before `deadline` (monotonic ms). */
static int node_got(Node* n, const char* hash, int64_t deadline) {
  int found = 0, i;
  pthread_mutex_lock(&n->m);
  for (;;) {
    int count = n->nhashes < kMaxHashes ? n->nhashes : kMaxHashes;
    struct timespec until;
    int64_t left;
    for (i = 0; i < count && !found; ++i) found = strcmp(n->hashes[i], hash) == 0;
    left = deadline - monotonic_ms();
    if (found || left <= 0) break;
    until = realtime_in((int)left);
    pthread_cond_timedwait(&n->cv, &n->m, &until);
  }
  pthread_mutex_unlock(&n->m);
  return found;
}

/* One request on a node: the answer's text on success (the caller frees it),
 * else NULL with the failure on standard error, after "what: " unless `what`
 * is NULL. */
typedef int (*Ask)(void* ctx, ResultCallback cb, void* ud);

static char* finish(Answer* a, int rc, const char* what) {
  char* text = NULL;
  if (answered_ok(a, rc)) {
    text = a->text;
    a->text = NULL;
  } else {
    say(stderr, "%s%s%s", what ? what : "", what ? ": " : "", a->text ? a->text : "");
  }
  answer_free(a);
  return text;
}

static char* ask(Node* n, const char* what, Ask call) {
  Answer a;
  answer_init(&a);
  return finish(&a, call(n->ctx, answer_cb, &a), what);
}

/* 1 when the context was destroyed. */
static int node_destroy(Node* n) {
  Answer a;
  char* text;
  int ok;
  answer_init(&a);
  text = finish(&a, ravo_destroy(n->ctx, answer_cb, &a), "ravo_destroy");
  ok = text != NULL;
  free(text);
  n->ctx = NULL;
  return ok;
}

/* Creates and starts a node; 0 when either is refused, with the library's
 * text on standard error and the context destroyed. */
static int node_open(Node* n, const char* config) {
  Answer a;
  char* text;
  answer_init(&a);
  n->ctx = ravo_new(config, answer_cb, &a);
  text = finish(&a, n->ctx ? RESULT_OK : RESULT_ERROR, NULL);
  if (text != NULL) {
    free(text);
    ravo_set_event_callback(n->ctx, event_cb, n);
    text = ask(n, NULL, ravo_start);
  }
  if (text == NULL) {
    if (n->ctx) (void)node_destroy(n);
    return 0;
  }
  free(text);
  return 1;
}

/* Stops and destroys a node; 1 when both succeeded. */
static int node_close(Node* n) {
  char* text;
  int ok;
  if (n->ctx == NULL) return 1;
  text = ask(n, "ravo_stop", ravo_stop);
  ok = text != NULL;
  free(text);
  ok = node_destroy(n) && ok;
  pthread_cond_destroy(&n->cv);
  pthread_mutex_destroy(&n->m);
  return ok;
}

/* Prints the node's identity: "peer id: ", each "listening: " address and
 * "node record: "; 0 when a query failed. */
static int print_identity(Node* n) {
  char *id, *addrs, *enr, *addr, *rest = NULL;
  id = ask(n, "ravo_get_my_peerid", ravo_get_my_peerid);
  addrs = id ? ask(n, "ravo_listen_addresses", ravo_listen_addresses) : NULL;
  enr = addrs ? ask(n, "ravo_get_my_enr", ravo_get_my_enr) : NULL;
  if (enr) {
    say(stdout, "%speer id: %s", n->name, id);
    for (addr = strtok_r(addrs, ",", &rest); addr; addr = strtok_r(NULL, ",", &rest))
      say(stdout, "%slistening: %s", n->name, addr);
    say(stdout, "%snode record: %s", n->name, enr);
  }
  free(id);
  free(addrs);
  free(enr);
  return enr != NULL;
}

static int version(void* ctx, ResultCallback cb, void* ud) {
  return ravo_version(ctx, cb, ud);
}

/* Turns the end of standard input into SIGTERM for the main thread's wait. */
static void* watch_stdin(void* arg) {
  char buf[256];
  (void)arg;
  while (read(STDIN_FILENO, buf, sizeof buf) > 0) {
  }
  kill(getpid(), SIGTERM);
  return NULL;
}

static int run_node(const char* config) {
  Node node;
  sigset_t stops;
  pthread_t reader;
  char* text;
  int sig = 0, ok;

  /* Blocked before the library starts its threads, which inherit the mask:
   * the signals then only reach sigwait below. */
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stops, NULL);

  node_init(&node, "");
  text = ask(&node, "ravo_version", version);
  if (text == NULL) return 1;
  say(stdout, "%s", text);
  free(text);
  if (!node_open(&node, config)) return 1;
  if (!print_identity(&node)) {
    node_close(&node);
    return 1;
  }
  say(stdout, "ready");

  if (pthread_create(&reader, NULL, watch_stdin, NULL) == 0) pthread_detach(reader);
  sigwait(&stops, &sig);
  ok = node_close(&node);
  say(stdout, "stopped");
  return ok ? 0 : 1;
}

/* A TCP port on 127.0.0.1 that was free a moment ago, other than `taken`. */
static int free_port(int taken) {
  for (;;) {
    struct sockaddr_in a;
    socklen_t len = sizeof a;
    int port = 0;
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return 0;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, (struct sockaddr*)&a, sizeof a) == 0 &&
        getsockname(fd, (struct sockaddr*)&a, &len) == 0)
      port = ntohs(a.sin_port);
    close(fd);
    if (port != taken) return port;
  }
}

static int selftest_open(Node* n, int port) {
  char config[512];
  snprintf(config, sizeof config, CONFIG_FORMAT, port);
  return node_open(n, config) && print_identity(n);
}

/* Waits until `n` has a mesh peer on the topic; 0 after kMeshLimitMs. */
static int await_mesh(Node* n) {
  int64_t deadline = monotonic_ms() + kMeshLimitMs;
  const struct timespec pause = {0, 200 * 1000000L};
  while (monotonic_ms() < deadline) {
    Answer a;
    char* count;
    answer_init(&a);
    count = finish(&a, ravo_relay_get_num_peers_in_mesh(n->ctx, kTopic, answer_cb, &a),
                   "ravo_relay_get_num_peers_in_mesh");
    if (count == NULL) return 0;
    if (strcmp(count, "0") != 0) {
      say(stdout, "%speers in mesh: %s", n->name, count);
      free(count);
      return 1;
    }
    free(count);
    nanosleep(&pause, NULL);
  }
  say(stderr, "%sno mesh peer on %s within %d s", n->name, kTopic, kMeshLimitMs / 1000);
  return 0;
}

/* Connects a to b, subscribes both, publishes on a; the published hash (the
 * caller frees it) or NULL. */
static char* connect_and_publish(Node* a, Node* b) {
  Answer ans;
  char *addrs, *comma, *text, message[256];
  struct timespec now;
  int i;
  Node* both[2];
  both[0] = a;
  both[1] = b;

  addrs = ask(b, "ravo_listen_addresses", ravo_listen_addresses);
  if (addrs == NULL) return NULL;
  if ((comma = strchr(addrs, ',')) != NULL) *comma = 0;
  answer_init(&ans);
  text = finish(&ans, ravo_connect(a->ctx, addrs, 10000, answer_cb, &ans), "ravo_connect");
  free(addrs);
  if (text == NULL) return NULL;
  free(text);
  for (i = 0; i < 2; ++i) {
    answer_init(&ans);
    text = finish(&ans, ravo_relay_subscribe(both[i]->ctx, kTopic, answer_cb, &ans),
                  "ravo_relay_subscribe");
    if (text == NULL) return NULL;
    free(text);
  }
  if (!await_mesh(a)) return NULL;

  clock_gettime(CLOCK_REALTIME, &now);
  snprintf(message, sizeof message,
           "{\"payload\":\"%s\",\"contentTopic\":\"%s\",\"timestamp\":%" PRId64 "}", kPayload,
           kContentTopic, (int64_t)now.tv_sec * 1000000000 + now.tv_nsec);
  answer_init(&ans);
  text = finish(&ans, ravo_relay_publish(a->ctx, kTopic, message, 10000, answer_cb, &ans),
                "ravo_relay_publish");
  if (text) say(stdout, "published: %s", text);
  return text;
}

static int selftest(void) {
  Node a, b;
  char* hash = NULL;
  int ok = 0, closed, portA, portB;
  node_init(&a, "A: ");
  node_init(&b, "B: ");
  portA = free_port(0);
  portB = free_port(portA);
  if (selftest_open(&a, portA) && selftest_open(&b, portB)) hash = connect_and_publish(&a, &b);
  if (hash) {
    int64_t deadline = monotonic_ms() + kDeliveryLimitMs;
    int gotA = node_got(&a, hash, deadline);
    int gotB = node_got(&b, hash, deadline);
    ok = gotA && gotB;
    if (!ok)
      say(stderr, "within %d s the message %s reached%s%s", kDeliveryLimitMs / 1000, hash,
          gotA ? " A" : "", gotB ? " B" : (gotA ? " only" : " neither node"));
    free(hash);
  }
  closed = node_close(&a);
  closed = node_close(&b) && closed;
  say(stdout, "stopped");
  if (ok && closed) say(stdout, "selftest passed");
  return ok && closed ? 0 : 1;
}

int main(int argc, char** argv) {
  char config[512];
  if (argc > 2) {
    fprintf(stderr, "usage: %s [CONFIG_JSON | --selftest]\n", argv[0]);
    return 2;
  }
  if (argc == 2 && strcmp(argv[1], "--selftest") == 0) return selftest();
  if (argc == 2) return run_node(argv[1]);
  snprintf(config, sizeof config, CONFIG_FORMAT, 60000);
  return run_node(config);
}
