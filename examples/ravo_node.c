/* ravo_node: runs a Ravo node through libravo, as a host application would.
 *
 *   ravo_node [CONFIG]        one node, from the configuration given (the path
 *                             of a JSON file, or JSON text) or the embedded
 *                             one; prints its version, peer id, listen
 *                             addresses and node record, "ready", then every
 *                             event. Ctrl-C or SIGTERM stops it, also while
 *                             it is being created or started, and so does
 *                             the end of standard input once it is ready.
 *   ravo_node --selftest      two nodes in this process on free ports: the
 *                             first publishes a message and both must receive
 *                             it within 30 s.
 *   ravo_node --help          the usage.
 *
 * A refused creation or start prints the library's text on standard error and
 * exits 1; a configuration file that cannot be read exits 2. Build:
 * cc ravo_node.c $(pkg-config --cflags --libs libravo) -lpthread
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
#include <sys/stat.h>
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

/* Waits for the answer of a call that returned `rc`, at most `limitMs` (or
 * for ever when it is negative); 1 when it succeeded. A call that returned
 * RESULT_ERROR has been answered already. */
static int answered_within(Answer* a, int rc, int limitMs) {
  struct timespec until = realtime_in(limitMs < 0 ? 0 : limitMs);
  int ok;
  pthread_mutex_lock(&a->m);
  while (rc == RESULT_OK && !a->done) {
    if (limitMs < 0)
      pthread_cond_wait(&a->cv, &a->m);
    else if (pthread_cond_timedwait(&a->cv, &a->m, &until) == ETIMEDOUT)
      break;
  }
  if (!a->done) {
    a->code = RESULT_ERROR;
    free(a->text);
    a->text = rc == RESULT_OK ? strdup("no answer within 60 s") : strdup("call refused");
  }
  ok = a->done && a->code == RESULT_OK;
  pthread_mutex_unlock(&a->m);
  return ok;
}

static int answered_ok(Answer* a, int rc) {
  return answered_within(a, rc, kCallLimitMs);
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

/* What stops the single node: SIGINT or SIGTERM at any time, and the end of
 * standard input once the node is ready (a refused configuration read with
 * no input is reported as refused, not as stopped). While the node is being
 * created or started, the signal thread sends it a stop at once, which ends a
 * start (and a creation) under way; afterwards the main thread stops it.
 * `lock` also keeps that stop from running beside the main thread's
 * ravo_destroy. */
static struct {
  pthread_mutex_t lock;
  pthread_cond_t cv;
  sigset_t signals;
  int requested;
  void* opening; /* the context being created or started, else NULL */
  int stopSent;  /* a stop went to `opening` */
} stopper = {.lock = PTHREAD_MUTEX_INITIALIZER, .cv = PTHREAD_COND_INITIALIZER};

static void ignore_answer(int code, const char* msg, size_t len, void* ud) {
  (void)code;
  (void)msg;
  (void)len;
  (void)ud;
}

/* Under `stopper.lock`. */
static void stop_opening(void) {
  if (stopper.requested && stopper.opening && !stopper.stopSent) {
    stopper.stopSent = 1;
    (void)ravo_stop(stopper.opening, ignore_answer, NULL);
  }
}

static void* watch_signals(void* arg) {
  int sig;
  (void)arg;
  for (;;) {
    if (sigwait(&stopper.signals, &sig) != 0) continue;
    pthread_mutex_lock(&stopper.lock);
    stopper.requested = 1;
    stop_opening();
    pthread_cond_broadcast(&stopper.cv);
    pthread_mutex_unlock(&stopper.lock);
  }
  return NULL;
}

/* Turns the end of standard input into SIGTERM. */
static void* watch_stdin(void* arg) {
  char buf[256];
  (void)arg;
  while (read(STDIN_FILENO, buf, sizeof buf) > 0) {
  }
  kill(getpid(), SIGTERM);
  return NULL;
}

/* Blocks the stop signals before the library starts its threads, which
 * inherit the mask: they then only reach the signal thread's sigwait. */
static void stopper_start(void) {
  pthread_t t;
  sigemptyset(&stopper.signals);
  sigaddset(&stopper.signals, SIGINT);
  sigaddset(&stopper.signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopper.signals, NULL);
  if (pthread_create(&t, NULL, watch_signals, NULL) == 0) pthread_detach(t);
}

/* `ctx` is being opened (NULL: no longer); whether a stop went to the context
 * that was being opened. */
static int stopper_opening(void* ctx) {
  int sent;
  pthread_mutex_lock(&stopper.lock);
  sent = stopper.stopSent;
  stopper.opening = ctx;
  stopper.stopSent = 0;
  stop_opening();
  pthread_mutex_unlock(&stopper.lock);
  return sent;
}

static int stop_requested(void) {
  int requested;
  pthread_mutex_lock(&stopper.lock);
  requested = stopper.requested;
  pthread_mutex_unlock(&stopper.lock);
  return requested;
}

static void await_stop_request(void) {
  pthread_mutex_lock(&stopper.lock);
  while (!stopper.requested) pthread_cond_wait(&stopper.cv, &stopper.lock);
  pthread_mutex_unlock(&stopper.lock);
}

enum { kOpened, kRefused, kStopped };

/* Creates and starts the single node, each waited for as long as it takes: a
 * stop request is the way out. kRefused with the library's text on standard
 * error, kStopped when a stop request came first; either way the context is
 * destroyed. */
static int open_stoppable(Node* n, const char* config) {
  Answer a;
  int ok, stopSent;
  answer_init(&a);
  n->ctx = ravo_new(config, answer_cb, &a);
  if (n->ctx) stopper_opening(n->ctx);
  ok = answered_within(&a, n->ctx ? RESULT_OK : RESULT_ERROR, -1);
  if (ok && !stop_requested()) {
    answer_free(&a);
    answer_init(&a);
    ravo_set_event_callback(n->ctx, event_cb, n);
    ok = answered_within(&a, ravo_start(n->ctx, answer_cb, &a), -1);
  }
  stopSent = stopper_opening(NULL);
  if (ok && !stop_requested()) {
    answer_free(&a);
    return kOpened;
  }
  if (!stop_requested()) say(stderr, "%s", a.text ? a.text : "");
  answer_free(&a);
  if (n->ctx == NULL) return kRefused;
  if (stop_requested() && !stopSent) {
    char* text = ask(n, "ravo_stop", ravo_stop);
    free(text);
  }
  (void)node_destroy(n);
  return stop_requested() ? kStopped : kRefused;
}

static int run_node(const char* config) {
  Node node;
  pthread_t reader;
  char* text;
  int opened, ok;

  stopper_start();
  node_init(&node, "");
  text = ask(&node, "ravo_version", version);
  if (text == NULL) return 1;
  say(stdout, "%s", text);
  free(text);
  opened = open_stoppable(&node, config);
  if (opened == kStopped) say(stdout, "stopped");
  if (opened != kOpened) return opened == kStopped ? 0 : 1;
  if (!print_identity(&node)) {
    node_close(&node);
    return 1;
  }
  say(stdout, "ready");
  if (pthread_create(&reader, NULL, watch_stdin, NULL) == 0) pthread_detach(reader);
  await_stop_request();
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

static void usage(FILE* f, const char* program) {
  fprintf(f,
          "usage: %s [CONFIG]\n"
          "  Runs one node. CONFIG is the path of a JSON file or JSON text whose keys\n"
          "  are the option record's field names (tcpPort, relay, storeMessageDbUrl...);\n"
          "  without it the node listens on 127.0.0.1, TCP port 60000, and relays\n"
          "  /ravo/2/rs/0/0. It prints its version, peer id, listen addresses, node\n"
          "  record and \"ready\", then every event as a JSON line. Ctrl-C or SIGTERM\n"
          "  stops it at any time, the end of standard input once it is ready.\n"
          "usage: %s --selftest\n"
          "  Two nodes in this process on free ports exchange one message.\n"
          "usage: %s --help\n"
          "  This text.\n",
          program, program, program);
}

/* The configuration an argument gives, malloc'd: the content of the file it
 * names, else the argument itself when it is JSON text; NULL, with the reason
 * on standard error, otherwise. */
static char* configuration(const char* arg) {
  struct stat st;
  const char* first = arg + strspn(arg, " \t\r\n");
  FILE* f;
  char* text;
  long size;
  if (stat(arg, &st) != 0) {
    if (*first == '{' || *first == '[') return strdup(arg);
    fprintf(stderr, "cannot read the configuration file %s: %s\n", arg, strerror(errno));
    return NULL;
  }
  f = S_ISREG(st.st_mode) ? fopen(arg, "rb") : NULL;
  if (f == NULL) {
    fprintf(stderr, "cannot read the configuration file %s: %s\n", arg,
            S_ISREG(st.st_mode) ? strerror(errno) : "not a regular file");
    return NULL;
  }
  text = NULL;
  if (fseek(f, 0, SEEK_END) == 0 && (size = ftell(f)) >= 0 && fseek(f, 0, SEEK_SET) == 0 &&
      (text = malloc((size_t)size + 1)) != NULL) {
    if (fread(text, 1, (size_t)size, f) == (size_t)size) {
      text[size] = 0;
    } else {
      free(text);
      text = NULL;
    }
  }
  if (text == NULL) fprintf(stderr, "cannot read the configuration file %s\n", arg);
  fclose(f);
  return text;
}

int main(int argc, char** argv) {
  char config[512];
  char* given;
  int rc;
  if (argc > 2) {
    usage(stderr, argv[0]);
    return 2;
  }
  if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
    usage(stdout, argv[0]);
    return 0;
  }
  if (argc == 2 && strcmp(argv[1], "--selftest") == 0) return selftest();
  if (argc == 2) {
    if ((given = configuration(argv[1])) == NULL) return 2;
    rc = run_node(given);
    free(given);
    return rc;
  }
  snprintf(config, sizeof config, CONFIG_FORMAT, 60000);
  return run_node(config);
}
