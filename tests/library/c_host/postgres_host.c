/* A C host whose store node keeps its archive in PostgreSQL: the node is
 * created and started with a PostgreSQL "storeMessageDbUrl", archives what a
 * light client pushes through it, answers the client's store query, and
 * leaves no connection behind once destroyed. The server is the tests'
 * fixture's, named by the file in RAVO_PG_C_HOST (its URL, then a psql
 * command line); without it the scenario skips (fails under CI). The
 * scenario works on a database of its own, made beside the fixture's. */
#define _POSIX_C_SOURCE 200809L
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "nodes.h"

static int read_server(char* url, size_t urlSize, char* psql, size_t psqlSize) {
  const char* file = getenv("RAVO_PG_C_HOST");
  FILE* f = file ? fopen(file, "r") : NULL;
  int ok = f && fgets(url, (int)urlSize, f) && fgets(psql, (int)psqlSize, f);
  if (f) fclose(f);
  if (!ok) return 0;
  url[strcspn(url, "\n")] = 0;
  psql[strcspn(psql, "\n")] = 0;
  return 1;
}

/* The first line psql prints for `sql`, or "". */
static void psql_line(const char* psql, const char* sql, char* out, size_t size) {
  char cmd[1024];
  FILE* p;
  snprintf(cmd, sizeof cmd, "%s -c \"%s\"", psql, sql);
  out[0] = 0;
  p = popen(cmd, "r");
  if (!p) return;
  if (!fgets(out, (int)size, p)) out[0] = 0;
  out[strcspn(out, "\n")] = 0;
  pclose(p);
}

/* Makes a database of this run's own beside the fixture's "c_host" and points
 * `url` and `psql` at it: two CTest runs may share the fixture's server, and
 * the scenario counts the rows and the connections of its database. */
static int own_database(const char* fixturePsql, char* url, size_t urlSize, char* psql,
                        size_t psqlSize, char* name, size_t nameSize) {
  const char* fixtureDb = "-d 'c_host'";
  char sql[128], line[128];
  char* at;
  snprintf(name, nameSize, "c_host_%ld", (long)getpid());
  snprintf(sql, sizeof sql, "DROP DATABASE IF EXISTS %s", name);
  psql_line(fixturePsql, sql, line, sizeof line);
  snprintf(sql, sizeof sql, "CREATE DATABASE %s", name);
  psql_line(fixturePsql, sql, line, sizeof line);
  at = strrchr(url, '/');
  if (!at || strcmp(at, "/c_host") != 0) return 0;
  snprintf(at, urlSize - (size_t)(at - url), "/%s", name);
  at = strstr(psql, fixtureDb);
  if (!at || at[strlen(fixtureDb)] != 0) return 0;
  snprintf(at, psqlSize - (size_t)(at - psql), "-d '%s'", name);
  psql_line(psql, "SELECT 1", line, sizeof line);
  return strcmp(line, "1") == 0;
}

static void store_on_postgres(void) {
  char url[512], fixturePsql[512], psql[512], extra[1024], hash[128], query[512], needle[256],
      line[128], db[64], sql[128];
  Node s, r, l;
  Waiter w;
  if (!read_server(url, sizeof url, fixturePsql, sizeof fixturePsql)) {
    harness_skip("no PostgreSQL server (RAVO_PG_C_HOST)");
    return;
  }
  snprintf(psql, sizeof psql, "%s", fixturePsql);
  if (!own_database(fixturePsql, url, sizeof url, psql, sizeof psql, db, sizeof db)) {
    CHECK(!"a database of this run's own");
    return;
  }
  snprintf(extra, sizeof extra,
           "\"relay\":true,\"store\":true,\"storeMessageDbUrl\":\"%s\",\"lightpush\":true", url);
  CHECK(node_start(&s, 2, extra));
  snprintf(extra, sizeof extra, "\"relay\":true,\"staticnodes\":[\"%s\"]", s.addr);
  CHECK(node_start(&r, 3, extra));
  snprintf(extra, sizeof extra, "\"relay\":false,\"lightpushnode\":\"%s\"", s.addr);
  CHECK(node_start(&l, 4, extra));
  lightpush_until_sent(&l, 0, hash, sizeof hash);
  CHECK(strlen(hash) == 66);
  snprintf(query, sizeof query,
           "{\"messageHashes\":[\"%s\"],\"requestId\":\"pg1\",\"includeData\":true,"
           "\"paginationForward\":true}",
           hash);
  CALL_WAIT(w, "store query", ravo_store_query(l.ctx, query, s.addr, 5000, waiter_cb, &w),
            NODE_LIMIT_MS);
  snprintf(needle, sizeof needle, "\"messages\":[{\"messageHash\":\"%s\",\"message\":{", hash);
  CHECK(w.code == RESULT_OK && strstr(w.text, needle) != NULL);
  waiter_free(&w);
  psql_line(psql, "SELECT count(*) FROM messages", line, sizeof line);
  CHECK(strcmp(line, "1") == 0);
  node_free(&l);
  node_free(&r);
  node_free(&s);
  psql_line(psql,
            "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND pid <> "
            "pg_backend_pid()",
            line, sizeof line);
  CHECK(strcmp(line, "0") == 0);
  snprintf(sql, sizeof sql, "DROP DATABASE %s", db);
  psql_line(fixturePsql, sql, line, sizeof line);
}

int main(int argc, char** argv) {
  static const Scenario scenarios[] = {
      {"StoreOnPostgres", store_on_postgres},
  };
  return harness_main(argc, argv, scenarios, sizeof scenarios / sizeof scenarios[0]);
}
