/* A small harness for the C hosts: a waiter per call (mutex, condition
 * variable, time limit) that counts its callbacks and keeps the last answer,
 * checks that count passes and failures, and a JSON line per answer and event
 * on standard output. Ends with the closing "N passed, N failed" line. */
#ifndef RAVO_C_HOST_HARNESS_H
#define RAVO_C_HOST_HARNESS_H

#include <pthread.h>
#include <stddef.h>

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

/* Prints the closing line; the process's exit code. */
int harness_finish(void);

/* A scenario: a name and its body. The main of a host runs the one named on
 * its command line. */
typedef struct {
  const char* name;
  void (*run)(void);
} Scenario;
int harness_main(int argc, char** argv, const Scenario* scenarios, size_t count);

#endif
