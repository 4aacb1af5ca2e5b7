/* Runs the one scenario named on the command line and turns its checks into the process's exit
   code. Callbacks reach the scenario through a Waiter or an EventLog: a callback prints its JSON
   line under outLock, then stores the data under the object's own mutex and broadcasts, which ends
   a wait on it. The two locks are taken one after the other, not nested. A node goes from
   harness_node through harness_start to harness_stop_destroy, a helper process from helper_start
   to helper_stop. */
#define _POSIX_C_SOURCE 200809L
#include "harness.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

/* POSIX leaves this declaration to the program; helper_start passes it on so that a helper
   inherits the environment. */
extern char** environ;

static int passed;
static int failed;
static pthread_mutex_t outLock = PTHREAD_MUTEX_INITIALIZER;

/* One JSON string, escaped byte by byte (bytes of 0x80 and up pass through). */
static void print_json_string(const char* s, size_t len) {
  size_t i;
  putchar('"');
  for (i = 0; i < len; ++i) {
    /* Where char is signed, bytes of 0x80 and up would be negative without the cast and fall into
       the escape branch below. */
    unsigned char c = (unsigned char)s[i];
    if (c == '"' || c == '\\') {
      putchar('\\');
      putchar(c);
    } else if (c < 0x20) {
      printf("\\u%04x", c);
    } else {
      putchar(c);
    }
  }
  putchar('"');
}

/* The label is kept as a pointer, not copied, so it must live as long as the waiter. */
void waiter_init(Waiter* w, const char* label) {
  memset(w, 0, sizeof *w);
  pthread_mutex_init(&w->m, NULL);
  pthread_cond_init(&w->cv, NULL);
  w->label = label;
}

void waiter_free(Waiter* w) {
  free(w->text);
  pthread_cond_destroy(&w->cv);
  pthread_mutex_destroy(&w->m);
}

/* The line is printed before the waiter counts the answer, so it is already out when the scenario
   goes on. */
void waiter_cb(int code, const char* msg, size_t len, void* ud) {
  Waiter* w = (Waiter*)ud;
  pthread_mutex_lock(&outLock);
  /* The line goes out whole: the nodes' log writer shares standard output. */
  flockfile(stdout);
  printf("{\"call\":");
  print_json_string(w->label, strlen(w->label));
  printf(",\"code\":%d,\"text\":", code);
  if (msg)
    print_json_string(msg, len);
  else
    printf("null");
  printf("}\n");
  fflush(stdout);
  funlockfile(stdout);
  pthread_mutex_unlock(&outLock);

  pthread_mutex_lock(&w->m);
  w->calls++;
  w->code = code;
  /* A null message of length 0 is stored as an empty text below; this flag alone tells the two
     apart, and harness_destroy relies on it. */
  w->nullText = msg == NULL;
  free(w->text);
  w->text = (char*)malloc(len + 1);
  if (msg) memcpy(w->text, msg, len);
  w->text[len] = 0;
  w->len = len;
  pthread_cond_broadcast(&w->cv);
  pthread_mutex_unlock(&w->m);
}

/* The real-time clock `ms` from now, for pthread_cond_timedwait. */
static struct timespec deadline_in(int ms) {
  struct timespec until;
  clock_gettime(CLOCK_REALTIME, &until);
  until.tv_sec += ms / 1000;
  until.tv_nsec += (long)(ms % 1000) * 1000000L;
  /* The timed wait refuses a tv_nsec of a full second or more. 1500 ms from 10.7 s gives 11 s and
     1200000000 ns, carried over to 12 s and 200000000 ns. */
  if (until.tv_nsec >= 1000000000L) {
    until.tv_sec++;
    until.tv_nsec -= 1000000000L;
  }
  return until;
}

/* The deadline is fixed once, so wake-ups that bring too few calls do not extend it. With `ms` 0
   this just reads the count, which is how a scenario checks that no second answer came. */
int waiter_wait(Waiter* w, int calls, int ms) {
  struct timespec until = deadline_in(ms);
  int got;
  pthread_mutex_lock(&w->m);
  while (w->calls < calls) {
    if (pthread_cond_timedwait(&w->cv, &w->m, &until) == ETIMEDOUT) break;
  }
  got = w->calls;
  pthread_mutex_unlock(&w->m);
  return got;
}

/* A failed check is counted and printed but does not end the scenario; the code after it runs on
   and must cope with the failure. */
void check(int ok, const char* what, const char* file, int line) {
  pthread_mutex_lock(&outLock);
  if (ok) {
    passed++;
  } else {
    failed++;
    printf("FAILED %s:%d: %s\n", file, line, what);
  }
  pthread_mutex_unlock(&outLock);
}

void check_answer(Waiter* w, int code, const char* text, const char* file, int line) {
  char what[512];
  int ok;
  pthread_mutex_lock(&w->m);
  /* The length is compared as well because strcmp stops at a zero byte: an answer of "ok", a zero
     byte and "x" has length 4 and would otherwise match "ok". */
  ok = w->calls == 1 && w->code == code && w->text && strcmp(w->text, text) == 0 &&
       w->len == strlen(text);
  /* Formatted while the mutex is held, since another callback would free the text. */
  snprintf(what, sizeof what, "%s: %d calls, code %d, text \"%s\"; wanted code %d, \"%s\"",
           w->label, w->calls, w->code, w->text ? w->text : "(none)", code, text);
  pthread_mutex_unlock(&w->m);
  check(ok, what, file, line);
}

static char skipped[256];

void harness_skip(const char* why) {
  /* An empty first byte means that nothing was skipped, so an empty reason is replaced by a text. */
  snprintf(skipped, sizeof skipped, "%s", why[0] ? why : "(no reason given)");
}

/* Under CI (CI=true or 1) every tool and service that scripts/setup installs
 * is part of the run, so a scenario that would skip fails instead: a run must
 * not pass on scenarios that never ran. */
static int in_ci(void) {
  const char* ci = getenv("CI");
  return ci && (strcmp(ci, "true") == 0 || strcmp(ci, "1") == 0);
}

/* A failed check outweighs a skip. With 3 passed and 0 failed the result is 0, or 77 after
   harness_skip outside CI; with 0 passed and 0 failed it is 1, so a scenario that checked nothing
   does not succeed. */
int harness_finish(void) {
  printf("%d passed, %d failed\n", passed, failed);
  if (failed == 0 && skipped[0]) {
    if (in_ci()) {
      printf("FAILED (required under CI): %s\n", skipped);
      return 1;
    }
    printf("skipped: %s\n", skipped);
    return 77;
  }
  return failed == 0 && passed > 0 ? 0 : 1;
}

int harness_main(int argc, char** argv, const Scenario* scenarios, size_t count) {
  size_t i;
  if (argc != 2) {
    fprintf(stderr, "usage: %s SCENARIO\n", argv[0]);
    return 2;
  }
  for (i = 0; i < count; ++i) {
    if (strcmp(scenarios[i].name, argv[1]) == 0) {
      scenarios[i].run();
      return harness_finish();
    }
  }
  fprintf(stderr, "no scenario %s\n", argv[1]);
  return 2;
}

/* ---- nodes on the loopback ---- */

#define HARNESS_NODE_MS 10000

/* Returns the bound port, or 0 on failure. With `fdOut` the socket stays open and belongs to the
   caller; without it the socket is closed and only the number is left. */
static int bind_loopback(const char* ip, int type, int* fdOut) {
  struct sockaddr_in a;
  socklen_t len = sizeof a;
  int port = 0;
  int fd = socket(AF_INET, type, 0);
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  if (fd < 0 || inet_pton(AF_INET, ip, &a.sin_addr) != 1) {
    if (fd >= 0) close(fd);
    return 0;
  }
  /* The port is still 0 from the memset, which lets the kernel choose a free one; getsockname then
     tells which. */
  if (bind(fd, (struct sockaddr*)&a, sizeof a) == 0 &&
      getsockname(fd, (struct sockaddr*)&a, &len) == 0)
    port = ntohs(a.sin_port);
  if (port == 0 || fdOut == NULL) {
    close(fd);
  } else {
    *fdOut = fd;
  }
  return port;
}

int harness_free_port(const char* ip) {
  /* The kernel may hand a port it just released out again: a node asking
   * for its TCP and its WebSocket port got the same one twice. */
  static int given[512];
  static size_t count = 0;
  for (int tries = 0; tries < 64; ++tries) {
    int port = bind_loopback(ip, SOCK_STREAM, NULL);
    size_t i = 0;
    while (i < count && given[i] != port) ++i;
    /* Port 0 means that binding failed and ends the search at once; `i == count` means the port is
       not in the list. A port found there costs one of the 64 tries. */
    if (port == 0 || i == count) {
      if (port != 0 && count < sizeof given / sizeof given[0]) given[count++] = port;
      return port;
    }
  }
  return 0;
}

int harness_free_udp_port(const char* ip) {
  return bind_loopback(ip, SOCK_DGRAM, NULL);
}

void harness_sleep_ms(int ms) {
  struct timespec t;
  t.tv_sec = ms / 1000;
  t.tv_nsec = (long)(ms % 1000) * 1000000L;
  nanosleep(&t, NULL);
}

/* One capture at a time: the saved standard output and the file in its place. */
static int savedOut = -1;
static FILE* captured;

/* Descriptor 1 itself is swapped, not just the stream, so output written straight to the
   descriptor is captured too. The flush first sends earlier buffered text to the real output. */
void capture_begin(void) {
  fflush(stdout);
  captured = tmpfile();
  savedOut = dup(1);
  dup2(fileno(captured), 1);
}

char* capture_end(void) {
  long size;
  char* text;
  fflush(stdout);
  dup2(savedOut, 1);
  close(savedOut);
  /* The duplicated descriptor shares its file offset with `captured`, so the position here is the
     number of bytes written through descriptor 1. */
  size = ftell(captured);
  if (size < 0) size = 0;
  text = (char*)calloc((size_t)size + 1, 1);
  rewind(captured);
  if (fread(text, 1, (size_t)size, captured) != (size_t)size) text[0] = 0;
  fclose(captured);
  fwrite(text, 1, strlen(text), stdout);
  return text;
}

/* On success the caller owns `*fd` and must close it. */
int harness_silent_listener(const char* ip, int* fd) {
  int port = bind_loopback(ip, SOCK_STREAM, fd);
  /* The kernel completes the handshakes of the backlog; nobody reads. */
  if (port != 0 && listen(*fd, 16) != 0) {
    close(*fd);
    port = 0;
  }
  return port;
}

int harness_reachable(const char* ip, int port) {
  struct sockaddr_in a;
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int ok;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_port = htons((uint16_t)port);
  inet_pton(AF_INET, ip, &a.sin_addr);
  ok = fd >= 0 && connect(fd, (struct sockaddr*)&a, sizeof a) == 0;
  if (fd >= 0) close(fd);
  return ok;
}

void* harness_node(const char* ip, const char* extra, EventLog* events, int* portOut) {
  return harness_node_within(ip, extra, events, portOut, HARNESS_NODE_MS);
}

void* harness_node_within(const char* ip, const char* extra, EventLog* events, int* portOut,
                          int ms) {
  char config[2048];
  Waiter w;
  void* ctx;
  int port = harness_free_port(ip);
  snprintf(config, sizeof config,
           "{\"listenAddress\":\"%s\",\"tcpPort\":%d,\"nat\":\"none\","
           "\"dnsAddrsNameServers\":[\"127.0.0.1\"],\"relay\":true,\"rendezvous\":false,"
           "\"peerExchange\":false,\"logLevel\":\"Warn\"%s%s}",
           ip, port, extra[0] ? "," : "", extra);
  /* The configuration doubles as the label, so the printed answer shows what the node was created
     with. */
  waiter_init(&w, config);
  ctx = ravo_new(config, waiter_cb, &w);
  CHECK(ctx != NULL);
  /* Set before the wait below, so that events raised during that wait are kept. */
  if (ctx && events) ravo_set_event_callback(ctx, event_log_cb, events);
  CHECK(waiter_wait(&w, 1, ms) == 1);
  CHECK_ANSWER(&w, RESULT_OK, "");
  /* A context whose creation failed is destroyed here, so the caller gets either a usable node or
     NULL with nothing to clean up. */
  if (ctx && (w.calls != 1 || w.code != RESULT_OK)) {
    Waiter d;
    waiter_init(&d, "destroy a failed node");
    ravo_destroy(ctx, waiter_cb, &d);
    waiter_free(&d);
    ctx = NULL;
  }
  waiter_free(&w);
  if (portOut) *portOut = port;
  return ctx;
}

void harness_start(void* ctx) {
  Waiter w;
  CALL_WAIT(w, "start", ravo_start(ctx, waiter_cb, &w), HARNESS_NODE_MS);
  CHECK_ANSWER(&w, RESULT_OK, "");
  waiter_free(&w);
}

/* There is no wait here: ravo_destroy has to answer, with a null text, before it returns. */
void harness_destroy(void* ctx) {
  Waiter w;
  waiter_init(&w, "destroy");
  CHECK(ravo_destroy(ctx, waiter_cb, &w) == RESULT_OK);
  CHECK(w.calls == 1 && w.code == RESULT_OK && w.nullText);
  waiter_free(&w);
}

void harness_stop_destroy(void* ctx) {
  Waiter w;
  if (ctx == NULL) return;
  CALL_WAIT(w, "stop", ravo_stop(ctx, waiter_cb, &w), HARNESS_NODE_MS);
  CHECK_ANSWER(&w, RESULT_OK, "");
  waiter_free(&w);
  harness_destroy(ctx);
}

char* harness_answer(void* ctx, int (*call)(void* ctx, ResultCallback cb, void* ud)) {
  Waiter w;
  char* text;
  CALL_WAIT(w, "answer", call(ctx, waiter_cb, &w), HARNESS_NODE_MS);
  CHECK(w.calls == 1 && w.code == RESULT_OK);
  /* The text is taken out of the waiter before waiter_free would free it. Without an answer the
     caller still gets an allocated empty string to free. */
  text = w.text;
  w.text = NULL;
  waiter_free(&w);
  return text ? text : strdup("");
}

/* ---- events ---- */

void event_log_init(EventLog* log, const char* label) {
  memset(log, 0, sizeof *log);
  pthread_mutex_init(&log->m, NULL);
  pthread_cond_init(&log->cv, NULL);
  log->label = label;
}

void event_log_free(EventLog* log) {
  size_t i;
  for (i = 0; i < log->count; ++i) free(log->texts[i]);
  free(log->texts);
  pthread_cond_destroy(&log->cv);
  pthread_mutex_destroy(&log->m);
}

void event_log_cb(int code, const char* msg, size_t len, void* ud) {
  EventLog* log = (EventLog*)ud;
  char* copy = (char*)malloc(len + 1);
  if (msg) memcpy(copy, msg, len);
  copy[len] = 0;
  pthread_mutex_lock(&outLock);
  flockfile(stdout);
  printf("{\"event\":");
  print_json_string(log->label, strlen(log->label));
  printf(",\"code\":%d,\"text\":", code);
  print_json_string(copy, len);
  printf("}\n");
  fflush(stdout);
  funlockfile(stdout);
  pthread_mutex_unlock(&outLock);
  pthread_mutex_lock(&log->m);
  if (log->count == log->cap) {
    /* The capacity goes 16, 32, 64 and so on; the log owns each copy until event_log_free. */
    log->cap = log->cap ? 2 * log->cap : 16;
    log->texts = (char**)realloc(log->texts, log->cap * sizeof *log->texts);
  }
  log->texts[log->count++] = copy;
  pthread_cond_broadcast(&log->cv);
  pthread_mutex_unlock(&log->m);
}

/* The caller must hold the log's mutex. Events are counted, not occurrences: a text holding the
   needle twice adds 1. */
static int count_locked(EventLog* log, const char* needle, int exact) {
  size_t i;
  int n = 0;
  for (i = 0; i < log->count; ++i)
    if (exact ? strcmp(log->texts[i], needle) == 0 : strstr(log->texts[i], needle) != NULL) ++n;
  return n;
}

int event_log_count(EventLog* log, const char* needle, int exact) {
  int n;
  pthread_mutex_lock(&log->m);
  n = count_locked(log, needle, exact);
  pthread_mutex_unlock(&log->m);
  return n;
}

int event_log_wait(EventLog* log, const char* needle, int exact, int count, int ms) {
  struct timespec until = deadline_in(ms);
  int n;
  pthread_mutex_lock(&log->m);
  /* The whole log is counted anew after each wake-up, so events that came before this call count
     too. */
  while ((n = count_locked(log, needle, exact)) < count) {
    if (pthread_cond_timedwait(&log->cv, &log->m, &until) == ETIMEDOUT) break;
  }
  pthread_mutex_unlock(&log->m);
  return n;
}

/* Reads one line from `fd` within `ms`; 0 when none came. */
static int read_line(int fd, char* line, size_t size, int ms) {
  size_t len = 0;
  struct pollfd p;
  p.fd = fd;
  p.events = POLLIN;
  /* One byte is kept for the terminator: with a size of 2048 a line of 2046 bytes fits, while at
     2047 the loop ends before the newline and the result is 0. */
  while (len + 1 < size) {
    char c;
    if (poll(&p, 1, ms) != 1 || read(fd, &c, 1) != 1) break;
    if (c == '\n') {
      line[len] = 0;
      return 1;
    }
    line[len++] = c;
  }
  line[len] = 0;
  return 0;
}

int helper_start(Helper* h, char* const* argv, int ms) {
  int in[2], out[2];
  int got = 0;
  posix_spawn_file_actions_t actions;
  memset(h, 0, sizeof *h);
  h->pid = -1;
  /* 0 is a valid descriptor, so -1 marks "none"; helper_stop can then follow a start that failed
     early. */
  h->lifeline = -1;
  if (pipe(in) != 0) return 0;
  if (pipe(out) != 0) {
    close(in[0]);
    close(in[1]);
    return 0;
  }
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  /* Were the helper to keep its own copy of the write end, its standard input would not end when
     the lifeline closes. */
  posix_spawn_file_actions_addclose(&actions, in[1]);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  if (posix_spawn(&h->pid, argv[0], &actions, NULL, argv, environ) != 0) h->pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  /* With this copy closed, a helper that exits without printing ends the read below instead of
     letting it run to the time limit. */
  close(out[1]);
  h->lifeline = in[1];
  if (h->pid > 0) got = read_line(out[0], h->line, sizeof h->line, ms);
  close(out[0]);
  return got;
}

int helper_stop(Helper* h) {
  int status = -1;
  /* Closed before waitpid, since a helper that runs until its input ends would otherwise be waited
     for without end. Whatever the exit code, an exit gives 1; death by a signal gives 0. */
  if (h->lifeline >= 0) close(h->lifeline);
  h->lifeline = -1;
  if (h->pid > 0) waitpid(h->pid, &status, 0);
  return h->pid > 0 && WIFEXITED(status);
}

int json_text(const char* line, const char* key, char* out, size_t size) {
  char pattern[64];
  const char *at, *end;
  snprintf(pattern, sizeof pattern, "\"%s\": \"", key);
  at = strstr(line, pattern);
  if (!at) return 0;
  at += strlen(pattern);
  end = strchr(at, '"');
  /* For the key "port" in {"port": "8080"} the text is 4 bytes long and needs a `size` of at least
     5, with the terminator. */
  if (!end || (size_t)(end - at) >= size) return 0;
  memcpy(out, at, (size_t)(end - at));
  out[end - at] = 0;
  return 1;
}

int harness_wait_for_mesh(void* ctx, const char* topic, const char* peers, int ms) {
  int waited;
  /* Only the pauses count towards `ms`, not the requests: 500 allows up to 5 requests. */
  for (waited = 0; waited < ms; waited += 100) {
    Waiter w;
    int done;
    CALL_WAIT(w, "mesh peers", ravo_relay_get_num_peers_in_mesh(ctx, topic, waiter_cb, &w), ms);
    done = w.code == RESULT_OK && strcmp(w.text, peers) == 0;
    waiter_free(&w);
    if (done) return 1;
    harness_sleep_ms(100);
  }
  /* A negated string literal is 0, so this check fails and prints the words as its message. */
  CHECK(!"the mesh formed");
  return 0;
}
