/* A small harness for the C hosts: a waiter per call (mutex, condition
 * variable, time limit) that counts its callbacks and keeps the last answer,
 * checks that count passes and failures, and a JSON line per answer and event
 * on standard output. Ends with the closing "N passed, N failed" line. */
#ifndef RAVO_C_HOST_HARNESS_H
#define RAVO_C_HOST_HARNESS_H

#include <pthread.h>
#include <stddef.h>
#include <sys/types.h>

#include "libravo.h"

typedef struct {
  pthread_mutex_t m;
  pthread_cond_t cv;
  int calls;
  int code;
  int nullText;
  size_t len;
  char* text;
  const char* label;
} Waiter;

void waiter_init(Waiter* w, const char* label);
void waiter_free(Waiter* w);
/* The ResultCallback; its user pointer is a Waiter. */
void waiter_cb(int code, const char* msg, size_t len, void* ud);
/* Waits until the waiter got at least `calls` callbacks or `ms` passed; the
 * number of callbacks it got. */
int waiter_wait(Waiter* w, int calls, int ms);

void check(int ok, const char* what, const char* file, int line);
#define CHECK(cond) check((cond) != 0, #cond, __FILE__, __LINE__)
/* The waiter holds exactly one answer with this code and text. */
void check_answer(Waiter* w, int code, const char* text, const char* file, int line);
#define CHECK_ANSWER(w, code, text) check_answer((w), (code), (text), __FILE__, __LINE__)

/* Marks the scenario as not run here, for `why` (a tool it needs is
 * missing): with no failed check, the host then exits 77, CTest's skip;
 * under CI (CI=true or 1) it fails with `why` instead. */
void harness_skip(const char* why);
/* Prints the closing line; the process's exit code. */
int harness_finish(void);

/* A scenario: a name and its body. The main of a host runs the one named on
 * its command line. */
typedef struct {
  const char* name;
  void (*run)(void);
} Scenario;
int harness_main(int argc, char** argv, const Scenario* scenarios, size_t count);

/* What the host's standard output (the nodes' log lines included) received
 * between `capture_begin` and `capture_end`, malloc'd; it is copied through to
 * standard output afterwards. Captures do not nest. */
void capture_begin(void);
char* capture_end(void);

/* ---- nodes on the loopback, for hosts that run real nodes ---- */

/* Sends one request made by `call` on a waiter and waits up to `ms` for its
 * single answer. */
#define CALL_WAIT(w, label, call, ms)       \
  do {                                      \
    waiter_init(&(w), (label));             \
    CHECK((call) == RESULT_OK);             \
    CHECK(waiter_wait(&(w), 1, (ms)) == 1); \
  } while (0)

/* A TCP port on `ip` that was free a moment ago, and not handed out before
 * in this process; 0 when none. */
int harness_free_port(const char* ip);
/* The same for UDP. */
int harness_free_udp_port(const char* ip);
/* A node listening on `ip` (of 127.0.0.0/8) at a free port, its events going
 * to `events` (may be NULL), created with the base configuration and the
 * members `extra` (JSON text after a comma, or ""); NULL when creation failed
 * (counted as a failed check). `port` receives the port when not NULL. */
struct EventLog;
void* harness_node(const char* ip, const char* extra, struct EventLog* events, int* port);
/* The same with `ms` for the creation's answer: a node that sets up more
 * (a prover, a chain connection) takes longer. */
void* harness_node_within(const char* ip, const char* extra, struct EventLog* events, int* port,
                          int ms);
/* Waits up to `ms` until the topic's mesh on `ctx` holds `peers` peers (the
 * count's text); a failed check when it does not. */
int harness_wait_for_mesh(void* ctx, const char* topic, const char* peers, int ms);
/* ravo_start, checking its empty answer. */
void harness_start(void* ctx);
/* ravo_destroy, checking its answer. */
void harness_destroy(void* ctx);
/* ravo_stop and ravo_destroy, checking their answers. */
void harness_stop_destroy(void* ctx);
/* The answer text of a request made by `call` (code 0 checked), malloc'd. */
char* harness_answer(void* ctx, int (*call)(void* ctx, ResultCallback cb, void* ud));
/* Sleeps `ms` milliseconds. */
void harness_sleep_ms(int ms);
/* A TCP listener on `ip` that accepts and never answers; its port. */
int harness_silent_listener(const char* ip, int* fd);
/* Whether a TCP connect to ip:port succeeds. */
int harness_reachable(const char* ip, int port);

/* ---- helper processes ---- */

/* A helper process of a scenario (a server or fixture script): started with
 * a pipe on its standard input, its lifeline, whose closing tells it to end,
 * and known by the first line it prints. */
typedef struct {
  pid_t pid;
  int lifeline;
  char line[2048];
} Helper;
/* Starts `argv` and reads its first line within `ms`; 1 when a line came. */
int helper_start(Helper* h, char* const* argv, int ms);
/* Closes the lifeline and waits for the helper; 1 when it exited. */
int helper_stop(Helper* h);
/* The text of the member `key` of a JSON object line printed with a space
 * after each colon, when it is a string without escapes; 0 when it is not
 * there. */
int json_text(const char* line, const char* key, char* out, size_t size);

/* ---- events ---- */

/* Every event a context raised, kept and printed as a JSON line. */
typedef struct EventLog {
  pthread_mutex_t m;
  pthread_cond_t cv;
  char** texts;
  size_t count;
  size_t cap;
  const char* label;
} EventLog;

void event_log_init(EventLog* log, const char* label);
void event_log_free(EventLog* log);
/* The event callback; its user pointer is an EventLog. */
void event_log_cb(int code, const char* msg, size_t len, void* ud);
/* How many events contain `needle` (the whole text when `exact`). */
int event_log_count(EventLog* log, const char* needle, int exact);
/* Waits up to `ms` until `count` events contain `needle`; how many do. */
int event_log_wait(EventLog* log, const char* needle, int exact, int count, int ms);

#endif
