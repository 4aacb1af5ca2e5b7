#define _POSIX_C_SOURCE 200809L
#include "harness.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static int passed;
static int failed;
static pthread_mutex_t outLock = PTHREAD_MUTEX_INITIALIZER;

/* One JSON string, escaped byte by byte (bytes of 0x80 and up pass through). */
static void print_json_string(const char* s, size_t len) {
  size_t i;
  putchar('"');
  for (i = 0; i < len; ++i) {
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

void waiter_cb(int code, const char* msg, size_t len, void* ud) {
  Waiter* w = (Waiter*)ud;
  pthread_mutex_lock(&outLock);
  printf("{\"call\":");
  print_json_string(w->label, strlen(w->label));
  printf(",\"code\":%d,\"text\":", code);
  if (msg)
    print_json_string(msg, len);
  else
    printf("null");
  printf("}\n");
  fflush(stdout);
  pthread_mutex_unlock(&outLock);

  pthread_mutex_lock(&w->m);
  w->calls++;
  w->code = code;
  w->nullText = msg == NULL;
  free(w->text);
  w->text = (char*)malloc(len + 1);
  if (msg) memcpy(w->text, msg, len);
  w->text[len] = 0;
  w->len = len;
  pthread_cond_broadcast(&w->cv);
  pthread_mutex_unlock(&w->m);
}

int waiter_wait(Waiter* w, int calls, int ms) {
  struct timespec until;
  int got;
  clock_gettime(CLOCK_REALTIME, &until);
  until.tv_sec += ms / 1000;
  until.tv_nsec += (long)(ms % 1000) * 1000000L;
  if (until.tv_nsec >= 1000000000L) {
    until.tv_sec++;
    until.tv_nsec -= 1000000000L;
  }
  pthread_mutex_lock(&w->m);
  while (w->calls < calls) {
    if (pthread_cond_timedwait(&w->cv, &w->m, &until) == ETIMEDOUT) break;
  }
  got = w->calls;
  pthread_mutex_unlock(&w->m);
  return got;
}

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
  ok = w->calls == 1 && w->code == code && w->text && strcmp(w->text, text) == 0 &&
       w->len == strlen(text);
  snprintf(what, sizeof what, "%s: %d calls, code %d, text \"%s\"; wanted code %d, \"%s\"",
           w->label, w->calls, w->code, w->text ? w->text : "(none)", code, text);
  pthread_mutex_unlock(&w->m);
  check(ok, what, file, line);
}

int harness_finish(void) {
  printf("%d passed, %d failed\n", passed, failed);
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
