/* The metrics endpoint on the C road: a node configured with "metricsServer"
 * is created and started, serves its own metrics over HTTP, and after its
 * destruction (stopped first, or not) leaves no thread and no bound port
 * behind. */
#define _POSIX_C_SOURCE 200809L
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "harness.h"

#define IP "127.0.0.45"

static int thread_count(void) {
  int n = 0;
  DIR* d = opendir("/proc/self/task");
  struct dirent* e;
  if (!d) return -1;
  while ((e = readdir(d)) != NULL)
    if (e->d_name[0] != '.') ++n;
  closedir(d);
  return n;
}

/* The whole answer to a GET of `path` on IP:port, malloc'd ("" when none). */
static char* http_get(int port, const char* path) {
  struct sockaddr_in a;
  char request[256];
  size_t len = 0, cap = 1 << 16;
  char* out = malloc(cap + 1);
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_port = htons((uint16_t)port);
  inet_pton(AF_INET, IP, &a.sin_addr);
  out[0] = 0;
  if (fd < 0 || connect(fd, (struct sockaddr*)&a, sizeof a) != 0) {
    if (fd >= 0) close(fd);
    return out;
  }
  snprintf(request, sizeof request, "GET %s HTTP/1.1\r\nHost: %s:%d\r\n\r\n", path, IP, port);
  if (send(fd, request, strlen(request), 0) == (ssize_t)strlen(request)) {
    for (;;) {
      ssize_t n;
      if (len == cap) {
        cap *= 2;
        out = realloc(out, cap + 1);
      }
      n = recv(fd, out + len, cap - len, 0);
      if (n <= 0) break;
      len += (size_t)n;
    }
  }
  out[len] = 0;
  close(fd);
  return out;
}

/* Whether a server could bind the port now (closed connections waiting out
 * their time aside). */
static int port_free(int port) {
  struct sockaddr_in a;
  int one = 1, ok;
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_port = htons((uint16_t)port);
  inet_pton(AF_INET, IP, &a.sin_addr);
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ok = fd >= 0 && bind(fd, (struct sockaddr*)&a, sizeof a) == 0;
  if (fd >= 0) close(fd);
  return ok;
}

static void serves_its_metrics(int stopFirst) {
  char extra[256];
  char *metrics, *health;
  void* ctx;
  int before, port = harness_free_port(IP);
  before = thread_count();
  snprintf(extra, sizeof extra,
           "\"metricsServer\":true,\"metricsServerAddress\":\"%s\",\"metricsServerPort\":%d", IP,
           port);
  ctx = harness_node(IP, extra, NULL, NULL);
  if (!ctx) return;
  harness_start(ctx);
  metrics = http_get(port, "/metrics");
  CHECK(strncmp(metrics, "HTTP/1.1 200 OK\r\n", 17) == 0);
  CHECK(strstr(metrics, "Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n") != NULL);
  CHECK(strstr(metrics, "# TYPE ravo_node_messages counter") != NULL);
  health = http_get(port, "/health");
  CHECK(strstr(health, "\r\n\r\nOK") != NULL);
  free(metrics);
  free(health);
  if (stopFirst)
    harness_stop_destroy(ctx);
  else
    harness_destroy(ctx);
  CHECK(thread_count() == before);
  CHECK(port_free(port));
  CHECK(!harness_reachable(IP, port));
}

static void stop_then_destroy(void) {
  serves_its_metrics(1);
}

static void destroy_without_stop(void) {
  serves_its_metrics(0);
}

int main(int argc, char** argv) {
  static const Scenario scenarios[] = {
      {"StopThenDestroy", stop_then_destroy},
      {"DestroyWithoutStop", destroy_without_stop},
  };
  return harness_main(argc, argv, scenarios, sizeof scenarios / sizeof scenarios[0]);
}
