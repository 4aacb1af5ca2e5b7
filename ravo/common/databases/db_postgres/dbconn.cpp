/*
 * Runs PostgreSQL queries on the event loop through a libpq that is loaded at run time.
 * DbConnWrapper::open connects without blocking; after that a query is sent, flushed with flushOut
 * and its results are read through the Reader, which hands each one to a callback. One connection
 * carries one query at a time: QueryScope marks it busy and leaves it broken unless the query read
 * its answer to the end or nothing was sent. The first part holds the library loader and the
 * helpers for query texts, arguments and result values.
 */
#include "ravo/common/databases/db_postgres/dbconn.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <utility>

#include "dravent/asyncengine.h"
#include "foundation/quillspire/log.h"
#include "ravo/common/databases/db_postgres/query_metrics.h"
#include "ravo/common/databases/statement_limit.h"

namespace ravo {

// ---- the client library ----

namespace {

// Held while the library is loaded and while its names are replaced. gLib is filled in before
// gLibLoaded is set, so pgLib can insist on the flag and then hand out the table.
std::mutex gLibLock;
PgLib gLib;
bool gLibLoaded = false;
std::vector<std::string> gLibNames;  // empty: the real names

// Once `missing` is set, later calls do nothing, so a run of lookups reports the first absent
// symbol and needs no check after each one.
template <class F>
bool lookUp(void* handle, const char* name, F& slot, std::string& missing) {
  if (!missing.empty()) return false;
  void* p = dlsym(handle, name);
  if (!p) {
    missing = name;
    return false;
  }
  slot = reinterpret_cast<F>(p);
  return true;
}

// Must be called with gLibLock held. The names are tried in order and the first that opens wins;
// when none does, the error joins the loader's text for each attempt with "; ".
Result<void, std::string> loadLocked() {
  std::vector<std::string> names = gLibNames;
  if (names.empty()) names = {"libpq.so.5", "libpq.so"};
  void* handle = nullptr;
  std::string texts;
  for (const auto& n : names) {
    handle = dlopen(n.c_str(), RTLD_NOW);
    if (handle) break;
    const char* e = dlerror();
    if (!texts.empty()) texts += "; ";
    texts += e ? e : n;
  }
  if (!handle) return err("could not load libpq: " + texts);
  // Filled in locally and copied to gLib only when every symbol was found, so a failed load leaves
  // the shared table as it was and the next loadPgLib tries again. On success the handle stays
  // open, because the function pointers lead into the library.
  PgLib lib{};
  std::string missing;
#define RAVO_PQ_IMPORT(field, name) lookUp(handle, #name, lib.field, missing)
  RAVO_PQ_IMPORT(setdbLogin, PQsetdbLogin);
  RAVO_PQ_IMPORT(status, PQstatus);
  RAVO_PQ_IMPORT(errorMessage, PQerrorMessage);
  RAVO_PQ_IMPORT(socket, PQsocket);
  RAVO_PQ_IMPORT(prepare, PQprepare);
  RAVO_PQ_IMPORT(resultStatus, PQresultStatus);
  RAVO_PQ_IMPORT(clear, PQclear);
  RAVO_PQ_IMPORT(sendQueryPrepared, PQsendQueryPrepared);
  RAVO_PQ_IMPORT(getResult, PQgetResult);
  RAVO_PQ_IMPORT(sendQuery, PQsendQuery);
  RAVO_PQ_IMPORT(nfields, PQnfields);
  RAVO_PQ_IMPORT(ntuples, PQntuples);
  RAVO_PQ_IMPORT(getvalue, PQgetvalue);
  RAVO_PQ_IMPORT(finish, PQfinish);
  RAVO_PQ_IMPORT(connectStartParams, PQconnectStartParams);
  RAVO_PQ_IMPORT(connectPoll, PQconnectPoll);
  RAVO_PQ_IMPORT(setnonblocking, PQsetnonblocking);
  RAVO_PQ_IMPORT(sendQueryParams, PQsendQueryParams);
  RAVO_PQ_IMPORT(sendPrepare, PQsendPrepare);
  RAVO_PQ_IMPORT(consumeInput, PQconsumeInput);
  RAVO_PQ_IMPORT(isBusy, PQisBusy);
  RAVO_PQ_IMPORT(flush, PQflush);
  RAVO_PQ_IMPORT(enterPipelineMode, PQenterPipelineMode);
  RAVO_PQ_IMPORT(pipelineSync, PQpipelineSync);
  RAVO_PQ_IMPORT(exitPipelineMode, PQexitPipelineMode);
  RAVO_PQ_IMPORT(getlength, PQgetlength);
  RAVO_PQ_IMPORT(resultErrorMessage, PQresultErrorMessage);
  RAVO_PQ_IMPORT(transactionStatus, PQtransactionStatus);
  RAVO_PQ_IMPORT(setNoticeProcessor, PQsetNoticeProcessor);
  RAVO_PQ_IMPORT(backendPID, PQbackendPID);
  RAVO_PQ_IMPORT(resultErrorField, PQresultErrorField);
#undef RAVO_PQ_IMPORT
  if (!missing.empty()) {
    dlclose(handle);
    return err("could not import: " + missing);
  }
  gLib = lib;
  gLibLoaded = true;
  return ok();
}

}  // namespace

Result<const PgLib*, std::string> loadPgLib() {
  std::lock_guard<std::mutex> g(gLibLock);
  if (!gLibLoaded) {
    auto r = loadLocked();
    if (r.isErr()) return err(r.error());
  }
  return ok(static_cast<const PgLib*>(&gLib));
}

const PgLib& pgLib() {
  RAVO_ASSERT(gLibLoaded, "libpq used before it was loaded");
  return gLib;
}

namespace pg_testing {
// Clearing the flag makes the next loadPgLib load again under the new names; until then pgLib
// fails its assertion. An empty list brings back the default names.
void setLibraryNames(std::vector<std::string> names) {
  std::lock_guard<std::mutex> g(gLibLock);
  gLibNames = std::move(names);
  gLibLoaded = false;
}
}  // namespace pg_testing

// ---- request ids and query labels ----

bool containsRiskyPatterns(std::string_view text) {
  // The blanks belong to the patterns: " or " is found in "a OR b" but not in "orders", and "drop
  // " is not found in "dropped". The text is lower-cased first, so the patterns must be written in
  // lower case.
  static constexpr std::string_view patterns[] = {" or ",    " and ",   " union ", " select ",
                                                  "insert ", "delete ", "update ", "drop ",
                                                  "exec ",   "--",      "/*",      "*/"};
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (auto p : patterns)
    if (lower.find(p) != std::string::npos) return true;
  return false;
}

bool isSecureString(std::string_view text) {
  // The length is given because the list begins with a NUL byte; built from the bare literal, the
  // view would end there and forbid nothing.
  static constexpr std::string_view forbidden("\0\"#%'*/;\\_", 10);
  if (text.find_first_of(forbidden) != std::string_view::npos) return false;
  return !containsRiskyPatterns(text);
}

std::string convertQueryToMetricLabel(std::string_view query) {
  struct Pair {
    std::string_view fragment, label;
  };
  // The first fragment found in the query decides, so the order of the rows matters: a query that
  // holds both "WITH min_timestamp" and "contentTopic IN" is labelled messages_lookup. The
  // fragments are matched exactly, blanks and case included, so rewording a query elsewhere can
  // move it to unknown_query_metric.
  static constexpr Pair table[] = {
      {"WITH min_timestamp", "messages_lookup"},
      {"contentTopic IN", "content_topic"},
      {"SELECT messageHash FROM messages ORDER BY timestamp DESC, messageHash DESC LIMIT ?",
       "get_all_msg_hash"},
      {"SELECT EXISTS", "check_version_table_exists"},
      {"DROP TABLE messages_", "drop_partition_table"},
      {"pg_try_advisory_lock", "try_advisory_lock"},
      {"ANALYZE messages", "analyze_messages"},
      {"SELECT messageHash FROM messages WHERE (timestamp, messageHash) < (?,?) AND pubsubTopic = "
       "? AND timestamp >= ? AND timestamp <= ? ORDER BY timestamp DESC, messageHash DESC LIMIT ?",
       "msg_hash_with_cursor"},
      {"DELETE FROM messages_lookup WHERE timestamp", "delete_from_msgs_lookup"},
      {"ALTER TABLE messages DETACH PARTITION", "detach_partition"},
      {"SELECT pg_size_pretty(pg_total_relation_size(C.oid))", "get_partition_size"},
      {"AS partition_name", "get_partitions_list"},
      {"SELECT messageHash FROM messages WHERE pubsubTopic = ? AND timestamp >= ? AND timestamp "
       "<= ? ORDER BY timestamp DESC, messageHash DESC LIMIT ?",
       "msg_hash_no_ctopic"},
      {"SELECT COUNT(1) FROM messages", "count_msgs"},
      {"SELECT version()", "select_version"},
      {"SELECT pg_database_size(current_database())", "get_database_size"},
      {"SELECT pg_advisory_unlock", "advisory_unlock"},
  };
  for (const auto& p : table)
    if (query.find(p.fragment) != std::string_view::npos) return std::string(p.label);
  return "unknown_query_metric";
}

// ---- argument texts ----

namespace {
constexpr std::string_view kTooManyMarks =
    "The number of \"?\" given exceeds the number of parameters present in the query.";
}  // namespace

// Wraps the text in single quotes and doubles each one inside, so it's becomes 'it''s'. A NUL byte
// is written as the two characters \0, which keeps the result free of NUL bytes.
std::string dbQuote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'')
      out += "''";
    else if (c == '\0')
      out += "\\0";
    else
      out += c;
  }
  out += '\'';
  return out;
}

// Only the query is scanned for marks, so a "?" inside an argument is left as text. "a = ? AND b =
// ?" with x and it's gives a = 'x' AND b = 'it''s'. Too few arguments throw DbError; surplus ones
// are ignored.
std::string dbFormat(std::string_view query, const std::vector<std::string>& args) {
  std::string out;
  size_t next = 0;
  for (char c : query) {
    if (c != '?') {
      out += c;
      continue;
    }
    if (next >= args.size()) throw DbError(std::string(kTooManyMarks));
    out += dbQuote(args[next++]);
  }
  return out;
}

// Rewrites each "?" to the numbered form PostgreSQL expects: "a = ? AND b = ?" with two arguments
// becomes "a = $1 AND b = $2" and marks is 2. No SQL is parsed, so a "?" within a quoted literal
// counts as a mark too. Fewer marks than arguments is accepted, and marks tells the caller how
// many arguments to send.
Result<NumberedQuery, std::string> numberQuestionMarks(std::string_view query, size_t argCount) {
  NumberedQuery q;
  q.text.reserve(query.size() + 8);
  for (char c : query) {
    if (c != '?') {
      q.text += c;
      continue;
    }
    if (q.marks >= argCount) return err(std::string(kTooManyMarks));
    q.text += '$';
    q.text += std::to_string(++q.marks);
  }
  return ok(std::move(q));
}

// Every element is quoted, so commas, braces, an empty text and the word NULL stay ordinary
// values. The values a and b"c give {"a","b\"c"}; an empty list gives {}.
std::string pgTextArray(const std::vector<std::string>& values) {
  std::string out = "{";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) out += ',';
    out += '"';
    for (char c : values[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  out += '}';
  return out;
}

// ---- reading results ----

int pgFields(const PGresult* res) {
  return pgLib().nfields(res);
}

int pgRows(const PGresult* res) {
  return pgLib().ntuples(res);
}

std::string pgValue(const PGresult* res, int row, int column) {
  return std::string(pgView(res, row, column));
}

// The view points into the result and dies with it; the Reader clears each result right after its
// callback, so a callback that keeps a value must copy it, as pgValue does. A SQL NULL reads as an
// empty text, the same as an empty value.
std::string_view pgView(const PGresult* res, int row, int column) {
  const PgLib& lib = pgLib();
  // Checked here: the library would also print a notice for a position outside.
  if (row < 0 || column < 0 || row >= lib.ntuples(res) || column >= lib.nfields(res)) return {};
  const char* v = lib.getvalue(res, row, column);
  return std::string_view(v, static_cast<size_t>(lib.getlength(res, row, column)));
}

// ---- waiting on the socket ----

namespace {

constexpr int kReadable = 1;
constexpr int kWritable = 2;

// One wait for the socket to become readable or writable: completes with
// kReadable or kWritable, or with minus the errno when no watch could be set.
class FdWaitEnv : public RcObject {
 public:
  int fd = -1;
  bool read = false, write = false;
  Future<int, CancelOnly> fut;

  // Withdraws only the watches that were really set and clears the flags, so a second call does
  // nothing.
  void unwatch() {
    if (read) (void)removeReader2(fd);
    if (write) (void)removeWriter2(fd);
    read = write = false;
  }
  // The reference in `keep` is needed because removing the watches may drop the last other one
  // while this function still uses the object. Both watches go before the future completes, so a
  // socket that is readable and writable at once completes it only once.
  static void onReady(RcObject* env, void* udata) {
    auto* e = static_cast<FdWaitEnv*>(env);
    Rc<RcObject> keep(e);
    e->unwatch();
    if (!e->fut.finished()) e->fut.complete(static_cast<int>(reinterpret_cast<intptr_t>(udata)));
  }
  static void onCancel(RcObject* env, void*) { static_cast<FdWaitEnv*>(env)->unwatch(); }
};

Future<int, CancelOnly> waitFd(int fd, bool read, bool write) {
  auto fut = Future<int, CancelOnly>::init("DbConnWrapper.waitFd");
  auto env = makeRc<FdWaitEnv>();
  env->fd = fd;
  env->fut = fut;
  if (read) {
    auto r = addReader2(fd, CallbackFunc(&FdWaitEnv::onReady, env),
                        reinterpret_cast<void*>(intptr_t(kReadable)));
    if (r.isErr()) {
      fut.complete(-r.error().value);
      return fut;
    }
    env->read = true;
  }
  if (write) {
    auto r = addWriter2(fd, CallbackFunc(&FdWaitEnv::onReady, env),
                        reinterpret_cast<void*>(intptr_t(kWritable)));
    if (r.isErr()) {
      // The read watch may already be set; left behind, it would fire for a wait that has already
      // been answered with an error.
      env->unwatch();
      fut.complete(-r.error().value);
      return fut;
    }
    env->write = true;
  }
  fut.setCancelCallback(CallbackFunc(&FdWaitEnv::onCancel, env));
  return fut;
}

// A socket registered with the loop for one step of the connection attempt.
class StepRegistration {
 public:
  explicit StepRegistration(int fd) : fd_(fd) { ok_ = register2(fd).isOk(); }
  // Runs at the end of the step's block, before libpq is allowed to go on and perhaps close or
  // replace this socket.
  ~StepRegistration() {
    if (ok_) (void)unregister2(fd_);
  }
  bool ok() const { return ok_; }

 private:
  int fd_;
  bool ok_ = false;
};

// Sends the server's notices to the debug log; by default libpq prints them to standard error.
void ignoreNotice(void*, const char* message) {
  RAVO_DEBUG("postgres notice", (notice, std::string_view(message ? message : "")));
}

double secondsSince(Moment start) {
  return static_cast<double>(nanoseconds(now() - start)) / 1e9;
}

bool holdsNul(const std::vector<std::string>& values) {
  for (const auto& v : values)
    if (v.find('\0') != std::string::npos) return true;
  return false;
}

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

constexpr std::string_view kNulParameter = "a parameter holds a NUL byte";

}  // namespace

// Marks the connection as running one query; a query that ends without
// saying it left the connection idle (a cancellation, a failed flush) leaves
// it broken.
class DbConnWrapper::QueryScope {
 public:
  explicit QueryScope(DbConnWrapper& c) : c_(c) {
    // Results carry no mark of the query they answer, so a second query started before the first
    // was read to its end would receive the wrong ones.
    RAVO_ASSERT(!c.inQuery, "two queries on one PostgreSQL connection");
    c.inQuery = true;
  }
  ~QueryScope() {
    c_.inQuery = false;
    if (!idle_) c_.broken = true;
  }
  void idle() { idle_ = true; }

 private:
  DbConnWrapper& c_;
  bool idle_ = false;
};

// Takes a connection's answers in the socket's readiness callback itself: the
// input is consumed and the complete results are handed on in the loop step
// their bytes arrive in, so the socket is drained before the loop asks the
// kernel again and the waiting query resumes one step sooner. The read
// interest stays armed from one query to the next; a report while nothing
// waits withdraws it (the next wait arms it again), so a connection the server
// closes while idle does not wake every step, and its input is left for the
// next query to find, as the library would.
class DbConnWrapper::Reader : public RcObject {
 public:
  // Cleared when the connection goes; a callback already queued then does nothing.
  PGconn* conn = nullptr;
  int fd = -1;

  // Readiness while flushing: the socket took more, the input was consumed,
  // or consuming it failed.
  static constexpr int kFlushWritable = 2;
  static constexpr int kFlushRead = 1;
  static constexpr int kFlushReadFailed = 3;

  // Hands every result to `cb` and completes when the answer ends. A result is valid only during
  // the callback. An SQL error is still a result, so the future then succeeds and the caller must
  // look for the error itself; a failed future means that the connection could not be read.
  Future<Result<void, std::string>, CancelOnly> readResults(PgDataProc cb, bool pipeline) {
    auto fut = Future<Result<void, std::string>, CancelOnly>::init("DbConnWrapper.readResults");
    RAVO_ASSERT(mode_ == Mode::None, "two waits on one PostgreSQL connection");
    mode_ = Mode::Results;
    cb_ = std::move(cb);
    pipeline_ = pipeline;
    results_ = fut;
    // Results may already be complete in the library, taken in while the query was being flushed.
    // The socket might not become readable again for them, so they are drained before any waiting.
    drain();
    if (fut.finished()) return fut;
    if (auto armed = arm(); armed.isErr()) {
      finishResults(err("failed to add event reader in waitQueryToFinish: " +
                        std::to_string(armed.error().value)));
      return fut;
    }
    fut.setCancelCallback(CallbackFunc(&Reader::onCancel, Rc<RcObject>(this)));
    return fut;
  }

  // Waits until the socket takes more output or brings input (consumed here):
  // one of the kFlush values, or minus the errno when no watch could be set.
  Future<int, CancelOnly> waitFlush() {
    auto fut = Future<int, CancelOnly>::init("DbConnWrapper.waitFlush");
    RAVO_ASSERT(mode_ == Mode::None, "two waits on one PostgreSQL connection");
    auto armed = arm();
    if (armed.isOk())
      armed = addWriter2(fd, CallbackFunc(&Reader::onWritable, Rc<RcObject>(this)), nullptr);
    if (armed.isErr()) {
      fut.complete(-armed.error().value);
      return fut;
    }
    // The mode changes only once both watches are set. After a failure it is still None, and a
    // read watch left armed is withdrawn by onReadable at its next report.
    mode_ = Mode::Flush;
    flush_ = fut;
    fut.setCancelCallback(CallbackFunc(&Reader::onCancel, Rc<RcObject>(this)));
    return fut;
  }

 private:
  enum class Mode { None, Results, Flush };

  // Does nothing when the watch is still set from an earlier query, so addReader2 is called again
  // only after a disarm.
  OsResult arm() {
    if (armed_) return ok();
    auto r = addReader2(fd, CallbackFunc(&Reader::onReadable, Rc<RcObject>(this)), nullptr);
    armed_ = r.isOk();
    return r;
  }
  void disarm() {
    if (armed_) (void)removeReader2(fd);
    armed_ = false;
  }

  // All state is moved out and reset before the future completes, so whoever resumes finds the
  // Reader free for the next wait.
  void finishResults(Result<void, std::string> r) {
    mode_ = Mode::None;
    PgDataProc cb = std::move(cb_);
    cb_ = {};
    auto fut = std::move(results_);
    results_ = {};
    if (!fut.finished()) fut.complete(std::move(r));
  }
  void finishFlush(int how) {
    mode_ = Mode::None;
    (void)removeWriter2(fd);
    auto fut = std::move(flush_);
    flush_ = {};
    if (!fut.finished()) fut.complete(how);
  }

  // Hands on every result the library holds complete; finishes at the end of
  // the answer (the sync point in pipeline mode).
  void drain() {
    const PgLib& pq = pgLib();
    // getResult blocks when the library has no complete result, hence the isBusy test before each
    // call. The mode is tested as well, because finishResults resets it and that is what ends the
    // loop.
    while (mode_ == Mode::Results && !pq.isBusy(conn)) {
      PGresult* res = pq.getResult(conn);
      if (!res) {
        // Outside pipeline mode a null result ends the whole answer. In pipeline mode it only
        // separates two statements, so reading goes on until the sync result.
        if (!pipeline_) finishResults(ok());
        continue;  // the end of one statement's results; the sync point follows
      }
      bool sync = pq.resultStatus(res) == PGRES_PIPELINE_SYNC;
      if (cb_) cb_(res);
      pq.clear(res);
      if (sync) finishResults(ok());
    }
  }

  std::string failureText() const {
    const char* m = pgLib().errorMessage(conn);
    std::string text(m ? m : "");
    if (text.size() > 81) text.resize(81);
    return text;
  }

  static void onReadable(RcObject* env, void*) {
    auto* r = static_cast<Reader*>(env);
    Rc<RcObject> keep(r);
    if (!r->conn) return;
    if (r->mode_ == Mode::None) {
      r->disarm();
      return;
    }
    if (pgLib().consumeInput(r->conn) == 0) {
      // The socket stays readable at its end: nothing more to wait for on it.
      r->disarm();
      // The text is taken before the future completes, since the resumed query may use the
      // connection and change its message. In flush mode only a code is passed on, and flushOut
      // fetches the text with check.
      std::string text = r->failureText();
      if (r->mode_ == Mode::Flush) {
        r->finishFlush(kFlushReadFailed);
        return;
      }
      r->finishResults(
          err("error in query: " + (text.empty() ? std::string("lost the server") : text)));
      return;
    }
    if (r->mode_ == Mode::Flush) {
      r->finishFlush(kFlushRead);
      return;
    }
    r->drain();
  }
  static void onWritable(RcObject* env, void*) {
    auto* r = static_cast<Reader*>(env);
    Rc<RcObject> keep(r);
    if (r->conn && r->mode_ == Mode::Flush) r->finishFlush(kFlushWritable);
  }
  // Forgets the callback, which may refer to locals of the cancelled query. The read watch stays
  // armed: with the mode at None, onReadable withdraws it at its next report. The rest of the
  // answer is still on its way, and QueryScope therefore leaves the connection broken.
  static void onCancel(RcObject* env, void*) {
    auto* r = static_cast<Reader*>(env);
    if (r->mode_ == Mode::Flush) (void)removeWriter2(r->fd);
    r->mode_ = Mode::None;
    r->cb_ = {};
    r->results_ = {};
    r->flush_ = {};
  }

  Mode mode_ = Mode::None;
  bool armed_ = false;
  PgDataProc cb_;
  bool pipeline_ = false;
  Future<Result<void, std::string>, CancelOnly> results_;
  Future<int, CancelOnly> flush_;
};

// ---- the connection ----

DbConnWrapper::~DbConnWrapper() {
  // Comes first, so that a callback already queued in the loop finds no connection and returns.
  // The descriptor is then withdrawn from the loop before it is closed, and finish releases
  // libpq's own socket and memory. A thread without a dispatcher has no loop to withdraw it from.
  if (reader_) reader_->conn = nullptr;
  if (fd_ >= 0) {
    if (hasThreadDispatcher()) (void)unregister2(fd_);
    ::close(fd_);
  }
  if (conn_) pgLib().finish(conn_);
}

// Wraps the row callback so that a query cancelled by the server under a statement limit is
// remembered in timedOut_. The flag is reset for each query, and without a limit the callback is
// returned unchanged. The lambda keeps a plain `this`; the calling coroutine holds the reference
// that keeps the connection alive.
PgDataProc DbConnWrapper::noteCancel(PgDataProc rowCallback) {
  timedOut_ = false;
  if (statementLimit_ <= ZeroDuration) return rowCallback;
  return [this, rowCallback = std::move(rowCallback)](const PGresult* res) {
    const PgLib& pq = pgLib();
    if (pq.resultStatus(res) == PGRES_FATAL_ERROR) {
      // 57014: query_canceled.
      const char* state = pq.resultErrorField(res, PG_DIAG_SQLSTATE);
      if (state && std::string_view(state) == "57014") timedOut_ = true;
    }
    if (rowCallback) rowCallback(res);
  };
}

// Replaces the failure text by the one for an expired statement limit when noteCancel saw the
// cancellation, so it has to be called after the results were read.
std::string DbConnWrapper::failed(std::string failure) const {
  return timedOut_ ? statementEndedText(statementLimit_) : std::move(failure);
}

DbConnWrapper::QueryFuture DbConnWrapper::limitStatementTime(Duration limit) {
  Rc<DbConnWrapper> self(this);
  if (limit == statementLimit_) co_return ok();
  // Rounded up to whole milliseconds: 1,500,000 ns gives 2. Rounding down would turn a limit below
  // one millisecond into 0, which PostgreSQL takes as no limit at all.
  const int64_t ms = (nanoseconds(limit) + 999'999) / 1'000'000;
  auto set = co_await dbConnQuery("SET statement_timeout = " + std::to_string(ms), {}, {}, "");
  if (set.isErr()) co_return set;
  // Stored only after the server accepted the setting. After a failure the old value stays, so the
  // next call with the same limit sends it again instead of returning early.
  statementLimit_ = limit;
  co_return ok();
}

// `broken` is needed beside libpq's status: a connection whose query was abandoned halfway can
// still report CONNECTION_OK, yet unread results are waiting on it.
bool DbConnWrapper::usable() const {
  return !broken && conn_ && pgLib().status(conn_) == CONNECTION_OK;
}

int DbConnWrapper::backendPid() const {
  return conn_ ? pgLib().backendPID(conn_) : 0;
}

Future<Result<Rc<DbConnWrapper>, std::string>, CancelOnly> DbConnWrapper::open(
    PgConnSettings settings, Duration limit) {
  const std::string prefix = "failed to establish a new connection: exception opening new connection: ";
  auto lib = loadPgLib();
  if (lib.isErr()) co_return err(lib.error());
  const PgLib& pq = *lib.value();
  // Keywords and values are parallel arrays, each ended by a null pointer. The values point into
  // `settings`, which is taken by value and so lives as long as this coroutine.
  const char* keys[] = {"user", "host", "port", "dbname", "password", nullptr};
  const char* values[] = {settings.user.c_str(),   settings.host.c_str(),     settings.port.c_str(),
                          settings.dbname.c_str(), settings.password.c_str(), nullptr};
  Rc<DbConnWrapper> c = makeRc<DbConnWrapper>();
  // expand_dbname 0: every value is only what its keyword says, so a password
  // holding blanks, quotes or "sslmode=disable" is only a password.
  c->conn_ = pq.connectStartParams(keys, values, 0);
  if (!c->conn_) co_return err(prefix + "out of memory");
  pq.setNoticeProcessor(c->conn_, &ignoreNotice, nullptr);
  if (pq.status(c->conn_) == CONNECTION_BAD) co_return err(prefix + pq.errorMessage(c->conn_));
  auto steps = c->connectSteps();
  // The limit covers the whole attempt, however many addresses or steps it takes, not each single
  // wait.
  bool inTime = co_await withTimeout(steps, limit);
  if (!inTime) co_return err(prefix + "connection attempt timed out");
  if (steps.value().isErr()) co_return err(prefix + steps.value().error());
  co_return ok(c);
}

Future<Result<void, std::string>, CancelOnly> DbConnWrapper::connectSteps() {
  Rc<DbConnWrapper> self(this);
  const PgLib& pq = pgLib();
  // libpq asks that the first wait be for writing, as if connectPoll had just returned
  // PGRES_POLLING_WRITING; only after that wait is connectPoll called for the first time.
  PostgresPollingStatusType st = PGRES_POLLING_WRITING;
  while (st != PGRES_POLLING_OK) {
    if (st == PGRES_POLLING_FAILED) co_return err(std::string(pq.errorMessage(conn_)));
    // The socket can change from one step to the next (libpq tries the next
    // address on its own), so each step watches the one libpq has now.
    int fd = pq.socket(conn_);
    if (fd < 0) co_return err(std::string(pq.errorMessage(conn_)));
    {
      // The inner block ends the registration before connectPoll below, which may close this
      // socket and open another. Registering anew in each step also covers a new socket that
      // happens to get the same number.
      StepRegistration reg(fd);
      if (!reg.ok()) co_return err(std::string("could not watch the connection's socket"));
      int ready = co_await waitFd(fd, st == PGRES_POLLING_READING, st == PGRES_POLLING_WRITING);
      if (ready < 0) co_return err("could not watch the connection's socket: " + std::to_string(-ready));
    }
    st = pq.connectPoll(conn_);
  }
  // From here on libpq does not block on sending: output that the socket will not take stays in
  // its buffer, and flushOut waits for room.
  if (pq.setnonblocking(conn_, 1) != 0) co_return err(std::string(pq.errorMessage(conn_)));
  // The loop watches a descriptor of its own on the socket: libpq closes its
  // one when the connection fails, and a watch left on a closed descriptor
  // could be neither withdrawn nor told from the next socket of that number.
  fd_ = fcntl(pq.socket(conn_), F_DUPFD_CLOEXEC, 0);
  if (fd_ < 0) co_return err(std::string("could not watch the connection's socket"));
  if (register2(fd_).isErr()) {
    ::close(std::exchange(fd_, -1));
    co_return err(std::string("could not watch the connection's socket"));
  }
  reader_ = makeRc<Reader>();
  reader_->conn = conn_;
  reader_->fd = fd_;
  co_return ok();
}

// Takes an empty error message as success, so it is meaningful only right after a libpq call or
// once a query's results are read. The text is cut to 81 bytes; noteServerMessage keeps the full
// one.
Result<void, std::string> DbConnWrapper::check() const {
  const char* m = pgLib().errorMessage(conn_);
  if (!m || !*m) return ok();
  std::string text(m);
  if (text.size() > 81) text.resize(81);
  return err(std::move(text));
}

void DbConnWrapper::noteServerMessage() {
  const char* m = pgLib().errorMessage(conn_);
  lastServerMessage_ = m ? m : "";
}

Result<void, std::string> DbConnWrapper::statusTest() const {
  if (pgLib().status(conn_) == CONNECTION_OK) return ok();
  auto c = check();
  if (c.isErr()) return err("failed to connect to database: " + c.error());
  return err(std::string("unknown reason"));
}

// flush returns 0 when everything is sent, a positive value when output is left and a negative one
// on failure. After each wait, whether the socket took output or brought input, the flush is tried
// again. Input that arrives here is only buffered, and readResults hands it on later.
Future<Result<void, std::string>, CancelOnly> DbConnWrapper::flushOut() {
  Rc<DbConnWrapper> self(this);
  const PgLib& pq = pgLib();
  for (;;) {
    int r = pq.flush(conn_);
    if (r == 0) co_return ok();
    if (r < 0) {
      auto c = check();
      co_return err(c.isErr() ? c.error() : std::string("flush failed"));
    }
    // The server may be sending while it reads: its input is taken too, or
    // both sides could wait on full buffers.
    int ready = co_await reader_->waitFlush();
    if (ready < 0)
      co_return err("failed to add event reader in waitQueryToFinish: " + std::to_string(-ready));
    if (ready == Reader::kFlushReadFailed) {
      auto c = check();
      co_return err(c.isErr() ? c.error() : std::string("failed to read from the server"));
    }
  }
}

Future<Result<void, std::string>, CancelOnly> DbConnWrapper::readResults(PgDataProc cb,
                                                                         bool pipeline) {
  return reader_->readResults(std::move(cb), pipeline);
}

// Without arguments the text goes out as a simple query, which may hold several statements and
// whose "?" are left alone. With arguments the marks are numbered and the values travel apart from
// the text, which PostgreSQL limits to a single statement. This only queues the query; flushOut
// has to follow.
Result<void, std::string> DbConnWrapper::sendQueryText(const std::string& query,
                                                       const std::vector<std::string>& args) {
  if (auto s = statusTest(); s.isErr()) return s;
  const PgLib& pq = pgLib();
  int sent;
  if (args.empty()) {
    sent = pq.sendQuery(conn_, query.c_str());
  } else {
    auto numbered = numberQuestionMarks(query, args.size());
    if (numbered.isErr()) return err("exception formatting the query: " + numbered.error());
    // The values are passed as C strings, so a NUL byte would silently cut the parameter short;
    // the query is refused instead.
    if (holdsNul(args)) return err("exception formatting the query: " + std::string(kNulParameter));
    std::vector<const char*> values;
    // Sends as many values as there are marks: with two marks and three arguments the third stays
    // behind, because the server refuses a parameter count that differs from the statement's.
    for (size_t i = 0; i < numbered.value().marks; ++i) values.push_back(args[i].c_str());
    sent = pq.sendQueryParams(conn_, numbered.value().text.c_str(), static_cast<int>(values.size()),
                              nullptr, values.data(), nullptr, nullptr, 0);
  }
  if (sent != 1) {
    auto c = check();
    return err("failed pqsendQuery: " + (c.isErr() ? c.error() : std::string("unknown reason")));
  }
  return ok();
}

DbConnWrapper::QueryFuture DbConnWrapper::dbConnQuery(std::string query,
                                                      std::vector<std::string> args,
                                                      PgDataProc rowCallback,
                                                      std::string requestId) {
  Rc<DbConnWrapper> self(this);
  // Lives in the coroutine frame, so it also ends when the query is cancelled at one of the waits,
  // and the connection is then marked broken. Every early return below must decide whether idle()
  // is true for it.
  QueryScope scope(*this);
  const std::string metricLabel = convertQueryToMetricLabel(query);
  Moment start = now();
  auto sent = sendQueryText(query, args);
  if (sent.isErr()) {
    RAVO_ERROR("error in dbConnQuery", (error, sent.error()));
    // The query was not sent, so no answer is due and a healthy connection can serve the next one.
    // A failed flush below is different: part of the query may have reached the server.
    if (pgLib().status(conn_) == CONNECTION_OK) scope.idle();
    co_return err("error in dbConnQuery calling sendQuery: " + sent.error());
  }
  auto flushed = co_await flushOut();
  if (flushed.isErr()) {
    RAVO_ERROR("error in dbConnQuery", (error, flushed.error()));
    co_return err("error in dbConnQuery calling sendQuery: " + flushed.error());
  }
  const double sendSecs = secondsSince(start);
  setGauge(queryTimeSecs(), {metricLabel, "sendToDBQuery"}, sendSecs);
  Moment waitStart = now();
  auto read = co_await readResults(noteCancel(std::move(rowCallback)), false);
  if (read.isErr()) co_return err("error in dbConnQuery calling waitQueryToFinish: " + read.error());
  // The answer was read to its end, so the connection is reusable even when the server reported an
  // error, which the check below picks up from libpq's message.
  scope.idle();
  if (auto c = check(); c.isErr()) {
    noteServerMessage();
    co_return err(
        failed("error in dbConnQuery calling waitQueryToFinish: error in query: " + c.error()));
  }
  const double waitSecs = secondsSince(waitStart);
  setGauge(queryTimeSecs(), {metricLabel, "waitFinish"}, waitSecs);
  incCounter(queryCount(), {metricLabel});
  // The log entry holds the query and its arguments; statements whose text contains "insert" in
  // any case are left out of it. The gauges and the counter above are updated for them as well.
  if (lowered(query).find("insert") == std::string::npos)
    RAVO_DEBUG("dbConnQuery", (requestId, requestId), (query, query), (args, args),
               (metricLabel, metricLabel), (waitDbQueryDurationSecs, waitSecs),
               (sendToDBDurationSecs, sendSecs));
  co_return ok();
}

DbConnWrapper::QueryFuture DbConnWrapper::dbConnQueryPrepared(
    std::string stmtName, std::vector<std::string> paramValues, std::vector<int32_t> paramLengths,
    std::vector<int32_t> paramFormats, PgDataProc rowCallback, std::string requestId) {
  Rc<DbConnWrapper> self(this);
  QueryScope scope(*this);
  Moment start = now();
  // Gathers all the checks before sending in one place, so that each failure takes the same path
  // below: logged, returned with the same prefix, and the connection kept when it is still
  // healthy. The three vectors must have one entry per parameter, because libpq reads each of them
  // up to the number of values.
  auto send = [&]() -> Result<void, std::string> {
    if (paramValues.size() != paramLengths.size() || paramValues.size() != paramFormats.size())
      return err("lengths discrepancies in sendQueryPrepared: " +
                 std::to_string(paramValues.size()) + " " + std::to_string(paramLengths.size()) +
                 " " + std::to_string(paramFormats.size()));
    if (auto s = statusTest(); s.isErr()) return s;
    if (holdsNul(paramValues)) return err(std::string(kNulParameter));
    std::vector<const char*> values;
    for (const auto& v : paramValues) values.push_back(v.c_str());
    int sent = pgLib().sendQueryPrepared(conn_, stmtName.c_str(),
                                         static_cast<int32_t>(values.size()), values.data(),
                                         paramLengths.data(), paramFormats.data(), 0);
    if (sent != 1) {
      auto c = check();
      return err("failed pqsendQueryPrepared: " +
                 (c.isErr() ? c.error() : std::string("unknown reason")));
    }
    return ok();
  };
  auto sent = send();
  if (sent.isErr()) {
    RAVO_ERROR("error in dbConnQueryPrepared", (error, sent.error()));
    if (pgLib().status(conn_) == CONNECTION_OK) scope.idle();
    co_return err("error in dbConnQueryPrepared calling sendQuery: " + sent.error());
  }
  auto flushed = co_await flushOut();
  if (flushed.isErr()) {
    RAVO_ERROR("error in dbConnQueryPrepared", (error, flushed.error()));
    co_return err("error in dbConnQueryPrepared calling sendQuery: " + flushed.error());
  }
  const double sendSecs = secondsSince(start);
  // A prepared statement is measured under its own name rather than a label derived from query
  // text.
  setGauge(queryTimeSecs(), {stmtName, "sendToDBQuery"}, sendSecs);
  Moment waitStart = now();
  auto read = co_await readResults(noteCancel(std::move(rowCallback)), false);
  if (read.isErr())
    co_return err("error in dbConnQueryPrepared calling waitQueryToFinish: " + read.error());
  scope.idle();
  if (auto c = check(); c.isErr())
    co_return err(failed(
        "error in dbConnQueryPrepared calling waitQueryToFinish: error in query: " + c.error()));
  const double waitSecs = secondsSince(waitStart);
  setGauge(queryTimeSecs(), {stmtName, "waitFinish"}, waitSecs);
  incCounter(queryCount(), {stmtName});
  if (lowered(stmtName).find("insert") == std::string::npos)
    RAVO_DEBUG("dbConnQueryPrepared", (requestId, requestId), (stmtName, stmtName),
               (paramValues, paramValues), (waitDbQueryDurationSecs, waitSecs),
               (sendToDBDurationSecs, sendSecs));
  co_return ok();
}

DbConnWrapper::QueryFuture DbConnWrapper::prepare(std::string stmtName, std::string stmtDefinition,
                                                  int nParams) {
  Rc<DbConnWrapper> self(this);
  // Tested before QueryScope exists, so returning here cannot mark the connection broken; the
  // checks after it have to call idle() themselves.
  if (nParams > 0 && stmtDefinition.find("$1") == std::string::npos)
    co_return err(std::string("parameter substitution expects \"$1\""));
  QueryScope scope(*this);
  const PgLib& pq = pgLib();
  if (auto s = statusTest(); s.isErr()) {
    scope.idle();
    co_return err(s.error());
  }
  if (pq.sendPrepare(conn_, stmtName.c_str(), stmtDefinition.c_str(), nParams, nullptr) != 1) {
    scope.idle();
    co_return err(std::string(pq.errorMessage(conn_)));
  }
  auto flushed = co_await flushOut();
  if (flushed.isErr()) co_return err(flushed.error());
  ExecStatusType status = PGRES_COMMAND_OK;
  // Keeps the last status other than PGRES_COMMAND_OK. It refers to locals of this coroutine,
  // which is sound because the Reader drops the callback when the wait finishes or is cancelled.
  PgDataProc noteStatus = [&status, &pq](const PGresult* r) {
    if (pq.resultStatus(r) != PGRES_COMMAND_OK) status = pq.resultStatus(r);
  };
  auto read = co_await readResults(noteCancel(noteStatus), false);
  if (read.isErr()) co_return err(read.error());
  scope.idle();
  if (status != PGRES_COMMAND_OK) co_return err(failed(std::string(pq.errorMessage(conn_))));
  // Remembered only after the server confirmed it. A name noted too early would make
  // runPreparedInTransaction skip the prepare and call a statement the server does not know.
  inclPreparedStmt(stmtName);
  co_return ok();
}

// Sends everything in one go: prepares for names not yet known, BEGIN, the calls, COMMIT and a
// sync point. The server answers in the same order, and after an error it skips the rest up to the
// sync point, so either all calls take effect or none does. A failure carries the index of the
// call that caused it, or -1 when no single call did.
Future<Result<void, TransactionFailure>, CancelOnly> DbConnWrapper::runPreparedInTransaction(
    std::vector<PreparedCall> calls) {
  Rc<DbConnWrapper> self(this);
  QueryScope scope(*this);
  const PgLib& pq = pgLib();
  auto failure = [](int call, std::string text) { return TransactionFailure{call, std::move(text)}; };
  if (auto s = statusTest(); s.isErr()) {
    scope.idle();
    co_return err(failure(-1, s.error()));
  }
  // All parameters are checked before pipeline mode is entered, while giving up still leaves the
  // connection idle.
  for (const auto& c : calls)
    if (holdsNul(c.params)) {
      scope.idle();
      co_return err(failure(-1, std::string(kNulParameter)));
    }
  Moment start = now();
  if (pq.enterPipelineMode(conn_) != 1) {
    scope.idle();
    co_return err(failure(-1, std::string(pq.errorMessage(conn_))));
  }
  // What each result of the pipeline belongs to, in order: a prepare (with
  // the index of its name), BEGIN or COMMIT, or the k-th call.
  struct Owner {
    enum Kind { Prepare, Frame, Call } kind;
    size_t index;
  };
  // For calls to a new statement s and a known statement t the list is Prepare 0, Frame, Call 0,
  // Call 1, Frame. The fourth result thus belongs to call 1. Each statement queued must add
  // exactly one entry, or later results would be credited to the wrong call.
  std::vector<Owner> owners;
  std::vector<std::string> prepared;
  bool queued = true;
  for (const auto& c : calls) {
    // A name used by several calls is prepared once, with the definition and parameter count of
    // its first call, so calls that share a name must agree on both.
    if (containsPreparedStmt(c.stmtName) ||
        std::find(prepared.begin(), prepared.end(), c.stmtName) != prepared.end())
      continue;
    queued = queued && pq.sendPrepare(conn_, c.stmtName.c_str(), c.definition.c_str(),
                                      static_cast<int>(c.params.size()), nullptr) == 1;
    owners.push_back({Owner::Prepare, prepared.size()});
    prepared.push_back(c.stmtName);
  }
  queued = queued && pq.sendQueryParams(conn_, "BEGIN", 0, nullptr, nullptr, nullptr, nullptr, 0) == 1;
  owners.push_back({Owner::Frame, 0});
  for (size_t k = 0; k < calls.size() && queued; ++k) {
    std::vector<const char*> values;
    for (const auto& v : calls[k].params) values.push_back(v.c_str());
    // Null lengths and formats mean that every parameter is sent as text, read up to its
    // terminating NUL.
    queued = pq.sendQueryPrepared(conn_, calls[k].stmtName.c_str(), static_cast<int>(values.size()),
                                  values.data(), nullptr, nullptr, 0) == 1;
    owners.push_back({Owner::Call, k});
  }
  queued = queued && pq.sendQueryParams(conn_, "COMMIT", 0, nullptr, nullptr, nullptr, nullptr, 0) == 1;
  owners.push_back({Owner::Frame, 0});
  queued = queued && pq.pipelineSync(conn_) == 1;
  // The connection is now in pipeline mode with part of the work queued. idle() is not called, so
  // it ends up broken and is not used again.
  if (!queued) co_return err(failure(-1, std::string(pq.errorMessage(conn_))));
  auto flushed = co_await flushOut();
  if (flushed.isErr()) co_return err(failure(-1, flushed.error()));
  const double sendSecs = secondsSince(start);
  Moment waitStart = now();
  size_t at = 0;
  std::vector<bool> preparedOk(prepared.size(), false);
  Opt<TransactionFailure> first;
  PgDataProc noteResult = [&](const PGresult* r) {
    ExecStatusType st = pq.resultStatus(r);
    // The sync result belongs to no statement, and the bound keeps an unexpected extra result from
    // reading past the list.
    if (st == PGRES_PIPELINE_SYNC || at >= owners.size()) return;
    Owner owner = owners[at++];
    if (owner.kind == Owner::Prepare) preparedOk[owner.index] = st == PGRES_COMMAND_OK;
    // Only the first error is kept, as it names the cause. Statements skipped after it report
    // PGRES_PIPELINE_ABORTED, not PGRES_FATAL_ERROR, and still move `at` forward, so the owners
    // stay in step.
    if (st == PGRES_FATAL_ERROR && first.isErr()) {
      std::string text = pq.resultErrorMessage(r);
      if (text.size() > 81) text.resize(81);
      int call = owner.kind == Owner::Call ? static_cast<int>(owner.index) : -1;
      first = some(TransactionFailure{call, std::move(text)});
    }
  };
  auto read = co_await readResults(noteResult, true);
  if (read.isErr()) co_return err(failure(-1, read.error()));
  // Possible only when every queued result has been read. It comes before the ROLLBACK, which is
  // sent as a simple query and read the ordinary way, up to a null result instead of a sync point.
  if (pq.exitPipelineMode(conn_) != 1) co_return err(failure(-1, std::string(pq.errorMessage(conn_))));
  // A failed statement leaves the explicit transaction aborted past the sync
  // point; roll it back before the connection serves anything else.
  if (pq.transactionStatus(conn_) != PQTRANS_IDLE) {
    if (pq.sendQuery(conn_, "ROLLBACK") != 1) co_return err(failure(-1, "rollback failed"));
    auto f = co_await flushOut();
    if (f.isErr()) co_return err(failure(-1, f.error()));
    auto rolled = co_await readResults({}, false);
    if (rolled.isErr()) co_return err(failure(-1, rolled.error()));
  }
  // Reached after the pipeline, and the ROLLBACK if there was one, was read to its end. A failed
  // call therefore costs the transaction but not the connection.
  scope.idle();
  // A prepare that failed (or was skipped after an error) is not remembered,
  // so the next call prepares it again.
  for (size_t i = 0; i < prepared.size(); ++i)
    if (preparedOk[i]) inclPreparedStmt(prepared[i]);
  if (first.isOk()) co_return err(first.value());
  const double waitSecs = secondsSince(waitStart);
  // The pipeline is timed as a whole, so each call records the same two durations, while the
  // counter grows once per call, also for repeated names.
  for (const auto& c : calls) {
    setGauge(queryTimeSecs(), {c.stmtName, "sendToDBQuery"}, sendSecs);
    setGauge(queryTimeSecs(), {c.stmtName, "waitFinish"}, waitSecs);
    incCounter(queryCount(), {c.stmtName});
  }
  co_return ok();
}

}  // namespace ravo
