#define _POSIX_C_SOURCE 200809L
#include "nodes.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

void sleep_ms(int ms) {
  struct timespec t;
  t.tv_sec = ms / 1000;
  t.tv_nsec = (long)(ms % 1000) * 1000000L;
  nanosleep(&t, NULL);
}

static int bound_socket(const char* ip, int port, int* boundPort) {
  struct sockaddr_in a;
  socklen_t len = sizeof a;
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_port = htons((unsigned short)port);
  inet_pton(AF_INET, ip, &a.sin_addr);
  if (fd < 0) return -1;
  if (bind(fd, (struct sockaddr*)&a, sizeof a) != 0 ||
      getsockname(fd, (struct sockaddr*)&a, &len) != 0) {
    close(fd);
    return -1;
  }
  *boundPort = ntohs(a.sin_port);
  return fd;
}

int free_port_on(const char* ip) {
  int port = 0;
  int fd = bound_socket(ip, 0, &port);
  if (fd >= 0) close(fd);
  return port;
}

int silent_listener(int* port) {
  int fd = bound_socket("127.0.0.1", 0, port);
  if (fd >= 0 && listen(fd, 16) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

static void event_cb(int code, const char* msg, size_t len, void* ud) {
  EventLog* log = (EventLog*)ud;
  (void)code;
  pthread_mutex_lock(&log->m);
  printf("{\"event\":%.*s}\n", (int)len, msg ? msg : "null");
  fflush(stdout);
  if (log->count < kMaxEvents) {
    char* copy = (char*)malloc(len + 1);
    memcpy(copy, msg, len);
    copy[len] = 0;
    log->texts[log->count++] = copy;
  }
  pthread_mutex_unlock(&log->m);
}

int events_with(EventLog* log, const char* needle) {
  int i, n = 0;
  pthread_mutex_lock(&log->m);
  for (i = 0; i < log->count; ++i)
    if (strstr(log->texts[i], needle)) ++n;
  pthread_mutex_unlock(&log->m);
  return n;
}

int events_wait(EventLog* log, const char* needle, int count, int ms) {
  int waited = 0, n;
  while ((n = events_with(log, needle)) < count && waited < ms) {
    sleep_ms(20);
    waited += 20;
  }
  return n;
}

int node_start(Node* n, int octet, const char* extra) {
  char config[2048];
  Waiter w;
  int ok;
  memset(n, 0, sizeof *n);
  pthread_mutex_init(&n->events.m, NULL);
  snprintf(n->ip, sizeof n->ip, "127.0.0.%d", octet);
  n->port = free_port_on(n->ip);
  snprintf(
      config, sizeof config,
      "{\"listenAddress\":\"%s\",\"tcpPort\":%d,\"nat\":\"none\","
      "\"dnsAddrsNameServers\":[\"127.0.0.1\"],\"rendezvous\":false,\"logLevel\":\"Warn\"%s%s}",
      n->ip, n->port, extra[0] ? "," : "", extra);
  waiter_init(&w, "create a node");
  n->ctx = ravo_new(config, waiter_cb, &w);
  ok = n->ctx != NULL && waiter_wait(&w, 1, NODE_LIMIT_MS) == 1 && w.code == RESULT_OK;
  waiter_free(&w);
  if (!ok) return 0;
  ravo_set_event_callback(n->ctx, event_cb, &n->events);
  REQUEST_LIMIT(w, "start", ravo_start(n->ctx, waiter_cb, &w), NODE_LIMIT_MS);
  ok = w.code == RESULT_OK;
  waiter_free(&w);
  if (!ok) return 0;
  REQUEST_LIMIT(w, "peer id", ravo_get_my_peerid(n->ctx, waiter_cb, &w), NODE_LIMIT_MS);
  ok = w.code == RESULT_OK && w.len < sizeof n->peerId;
  if (ok) {
    memcpy(n->peerId, w.text, w.len + 1);
    snprintf(n->addr, sizeof n->addr, "/ip4/%s/tcp/%d/p2p/%s", n->ip, n->port, n->peerId);
  }
  waiter_free(&w);
  return ok;
}

void node_stop(Node* n) {
  Waiter w;
  if (!n->ctx) return;
  REQUEST_LIMIT(w, "stop", ravo_stop(n->ctx, waiter_cb, &w), NODE_LIMIT_MS);
  waiter_free(&w);
  waiter_init(&w, "destroy");
  CHECK(ravo_destroy(n->ctx, waiter_cb, &w) == RESULT_OK);
  waiter_free(&w);
  n->ctx = NULL;
}

void node_free(Node* n) {
  int i;
  if (n->ctx) node_stop(n);
  for (i = 0; i < n->events.count; ++i) free(n->events.texts[i]);
  pthread_mutex_destroy(&n->events.m);
}

static const char* const kDbFiles[] = {"store.sqlite3", "store.sqlite3-wal", "store.sqlite3-shm"};

int world_start(World* w) {
  char extra[1024];
  const char* tmp = getenv("TMPDIR");
  memset(w, 0, sizeof *w);
  snprintf(w->dir, sizeof w->dir, "%s/ravo_c_host_XXXXXX", tmp && strlen(tmp) < 32 ? tmp : "/tmp");
  if (!mkdtemp(w->dir)) return 0;
  snprintf(extra, sizeof extra,
           "\"relay\":true,\"store\":true,\"storeMessageDbUrl\":\"sqlite://%s/store.sqlite3\","
           "\"filter\":true,\"lightpush\":true,\"peerExchange\":true",
           w->dir);
  if (!node_start(&w->s, 2, extra)) return 0;
  snprintf(extra, sizeof extra, "\"relay\":true,\"staticnodes\":[\"%s\"]", w->s.addr);
  if (!node_start(&w->r, 3, extra)) return 0;
  snprintf(extra, sizeof extra,
           "\"relay\":false,\"lightpushnode\":\"%s\",\"filternode\":\"%s\","
           "\"peerExchangeNode\":\"%s\"",
           w->s.addr, w->s.addr, w->s.addr);
  return node_start(&w->l, 4, extra);
}

void world_free(World* w) {
  char path[128];
  size_t i;
  node_free(&w->l);
  node_free(&w->r);
  node_free(&w->s);
  for (i = 0; i < sizeof kDbFiles / sizeof kDbFiles[0]; ++i) {
    snprintf(path, sizeof path, "%s/%s", w->dir, kDbFiles[i]);
    unlink(path);
  }
  if (w->dir[0]) rmdir(w->dir);
}

void message_json(char* out, size_t size, long long timestamp) {
  if (timestamp)
    snprintf(out, size,
             "{\"payload\":\"AQL/\",\"contentTopic\":\"/app/1/chat/proto\",\"timestamp\":%lld}",
             timestamp);
  else
    snprintf(out, size, "{\"payload\":\"AQL/\",\"contentTopic\":\"/app/1/chat/proto\"}");
}

void lightpush_until_sent(Node* n, long long timestamp, char* hash, size_t size) {
  char msg[256];
  int tries;
  hash[0] = 0;
  for (tries = 0; tries < 40 && !hash[0]; ++tries) {
    Waiter w;
    message_json(msg, sizeof msg, timestamp ? timestamp + tries : 0);
    REQUEST_LIMIT(w, "lightpush",
                  ravo_lightpush_publish(n->ctx, "/ravo/2/rs/0/0", msg, waiter_cb, &w),
                  NODE_LIMIT_MS);
    if (w.code == RESULT_OK && w.len < size)
      memcpy(hash, w.text, w.len + 1);
    else
      sleep_ms(250);
    waiter_free(&w);
  }
}
