// Helpers of the HTTP server tests: child processes (curl, python3,
// slowhttptest) that the test awaits while its loop serves them, a scripted
// raw-socket client in python3, handlers that record what they were handed,
// and a fixture that closes every server a test made and checks that every
// connection, request, body reader and stream was closed again.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "dravent/apps/http/httpserver.h"
#include "dravent/loop_support.h"
#include "dravent/port_support.h"
#include "dravent/transports/transport_support.h"
#include "foundation/bytes.h"

extern char** environ;

namespace ravo::testing {

// A child process whose standard output is collected while the loop runs.
class OutputChild {
 public:
  explicit OutputChild(std::vector<std::string> argv) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    out_ = fds[0];
    fcntl(out_, F_SETFL, O_NONBLOCK);
  }
  ~OutputChild() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }
  OutputChild(const OutputChild&) = delete;
  OutputChild& operator=(const OutputChild&) = delete;

  // Whether the child has ended; collects what it printed meanwhile.
  bool done() {
    drain();
    if (pid_ <= 0) return true;
    if (!exited_ && waitpid(pid_, &status_, WNOHANG) == pid_) exited_ = true;
    if (exited_) drain();
    return exited_;
  }
  // Runs the loop until the child has ended; false when `limit` passed first.
  bool await(Duration limit = seconds(60)) {
    return eventually([this] { return done(); }, limit);
  }
  int exitCode() const { return exited_ && WIFEXITED(status_) ? WEXITSTATUS(status_) : -1; }
  const std::string& output() const { return output_; }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < output_.size()) {
      size_t end = output_.find('\n', start);
      if (end == std::string::npos) end = output_.size();
      out.push_back(output_.substr(start, end - start));
      start = end + 1;
    }
    return out;
  }
  void kill9() {
    if (pid_ > 0 && !exited_) kill(pid_, SIGKILL);
  }

 private:
  void drain() {
    char buf[65536];
    for (ssize_t n; (n = ::read(out_, buf, sizeof buf)) > 0;) output_.append(buf, size_t(n));
  }
  pid_t pid_ = -1;
  int out_ = -1;
  int status_ = 0;
  bool exited_ = false;
  std::string output_;
};

// A raw HTTP client: connects to 127.0.0.1:argv[1] and runs the actions that
// follow, printing one line per reading action with the milliseconds since it
// connected:
//   s:<hex>   send these bytes          w:<ms>  sleep
//   h         shut the sending side     r       read one response (head, then
//   rh        read one head only                Content-Length bytes of body)
//   e         read to the end of the stream
// Lines: "resp <ms> <hex>" (r, rh), "eof <ms> <hex>" (e: what came before the
// end), "reset <ms> <hex>" when the server reset the connection meanwhile.
inline const char* kRawClientScript = R"PY(
import binascii, socket, sys, time
c = socket.create_connection(('127.0.0.1', int(sys.argv[1])))
c.settimeout(60)
t0 = time.monotonic()
buf = b''
def ms(): return int((time.monotonic() - t0) * 1000)
def out(kind, data): print(kind, ms(), binascii.hexlify(data).decode(), flush=True)
def more():
    global buf
    d = c.recv(65536)
    if not d: raise EOFError
    buf += d
def head():
    global buf
    while b'\r\n\r\n' not in buf: more()
    i = buf.index(b'\r\n\r\n') + 4
    h, buf = buf[:i], buf[i:]
    return h
try:
    for a in sys.argv[2:]:
        if a.startswith('s:'): c.sendall(binascii.unhexlify(a[2:]))
        elif a.startswith('w:'): time.sleep(int(a[2:]) / 1000)
        elif a == 'h': c.shutdown(socket.SHUT_WR)
        elif a == 'rh': out('resp', head())
        elif a == 'r':
            h = head()
            n = 0
            for line in h.split(b'\r\n')[1:]:
                k, _, v = line.partition(b':')
                if k.strip().lower() == b'content-length': n = int(v.strip())
            while len(buf) < n: more()
            body, buf = buf[:n], buf[n:]
            out('resp', h + body)
        elif a == 'e':
            try:
                while True: more()
            except EOFError:
                pass
            out('eof', buf)
            buf = b''
except EOFError:
    out('eof', buf)
except ConnectionResetError:
    out('reset', buf)
)PY";

struct ClientEvent {
  std::string kind;  // "resp", "eof", "reset"
  int64_t ms = 0;
  std::string bytes;
};

inline std::vector<ClientEvent> clientEvents(const OutputChild& child) {
  std::vector<ClientEvent> events;
  for (const std::string& line : child.lines()) {
    size_t a = line.find(' '), b = line.find(' ', a + 1);
    if (a == std::string::npos || b == std::string::npos) continue;
    ClientEvent e;
    e.kind = line.substr(0, a);
    e.ms = std::stoll(line.substr(a + 1, b - a - 1));
    e.bytes = fromBytes(hexToSeqByte(line.substr(b + 1)));
    events.push_back(e);
  }
  return events;
}

inline std::string hexText(std::string_view s) {
  return toHex(byteView(s));
}

// The raw client against `port` with the actions given.
inline std::vector<std::string> rawClientArgs(uint16_t port, std::vector<std::string> actions) {
  std::vector<std::string> args = {"python3", "-c", kRawClientScript, std::to_string(port)};
  args.insert(args.end(), actions.begin(), actions.end());
  return args;
}
inline std::string send(std::string_view bytes) {
  return "s:" + hexText(bytes);
}

// The text with every "date: ..." or "Date: ..." value replaced by "D", so
// that answers compare byte for byte.
inline std::string undated(const std::string& text) {
  static const std::regex date("([Dd]ate: )[A-Za-z]{3}, \\d{2} [A-Za-z]{3} \\d{4} "
                               "\\d{2}:\\d{2}:\\d{2} GMT");
  return std::regex_replace(text, date, "$1D");
}

inline std::string baseUriText(const HttpServerRef& server) {
  return toString(server->baseUri);
}

// The status line of an answer.
inline std::string statusLine(const std::string& answer) {
  return answer.substr(0, answer.find("\r\n"));
}

// What handlers were handed: one line per call, "<METHOD> <target>" for a
// request, "<kind> <code> <text>" for a fence error; and the last request's
// pieces.
class Seen : public RcObject {
 public:
  std::vector<std::string> calls;
  Uri uri;
  HttpTable query;
  HttpTable headers;
  EnumSet<HttpRequestFlags> flags;
  std::string body;
  std::string bodyError;
  bool bodyErrorIsTooLarge = false;
  int handled = 0;
};

inline std::string describe(const HttpProcessError& e) {
  std::string text = toString(e.kind) + " " + std::to_string(toInt(e.code));
  if (e.exc) text += " " + errorMsg(e.exc);
  return text;
}

// How a recording handler answers a request.
using Recipe = std::function<HttpHandlerFuture(HttpRequestRef)>;

inline Future<HttpResponseRef, CancelOnly> recordingHandler(Rc<Seen> seen, Recipe recipe,
                                                            RequestFence fence) {
  if (fence.isErr()) {
    seen->calls.push_back(describe(fence.error()));
    ++seen->handled;
    co_return defaultResponse(fence.error().exc);
  }
  HttpRequestRef request = fence.value();
  seen->calls.push_back(toString(request->meth) + " " + request->rawPath);
  seen->uri = request->uri;
  seen->query = request->query;
  seen->headers = request->headers;
  seen->flags = request->requestFlags;
  auto answering = recipe(request);
  co_await awaitFinished(answering);
  ++seen->handled;
  if (answering.cancelled()) throw CancelledError();
  co_return answering.value();
}

inline HttpProcessCallback2 recording(Rc<Seen> seen, Recipe recipe) {
  return [seen, recipe](RequestFence fence) { return recordingHandler(seen, recipe, fence); };
}

// Answers with `code` and `content`, and `headers`; a failed answer leaves
// the rest to the server.
inline Future<HttpResponseRef, CancelOnly> answerWith(HttpRequestRef request, HttpCode code,
                                                      std::string content, HttpTable headers) {
  auto answering = respond(request, code, std::move(content), std::move(headers));
  co_await awaitFinished(answering);
  if (answering.cancelled()) throw CancelledError();
  if (answering.failed()) co_return defaultResponse(answering.error());
  co_return answering.value();
}

inline Recipe answer(HttpCode code = HttpCode::Http200, std::string content = "ok",
                     HttpTable::Pairs headers = {}) {
  return [=](HttpRequestRef request) {
    return answerWith(request, code, content, HttpTable::init(headers));
  };
}

// Reads the whole body, then answers 200 with it; a failed read is answered
// as the default response of its error.
inline Future<HttpResponseRef, CancelOnly> echoBody(Rc<Seen> seen, HttpRequestRef request) {
  auto reading = getBody(request);
  co_await awaitFinished(reading);
  if (reading.cancelled()) throw CancelledError();
  if (reading.failed()) {
    seen->bodyError = errorMsg(reading.error());
    try {
      std::rethrow_exception(reading.error());
    } catch (const HttpRequestBodyTooLargeError&) {
      seen->bodyErrorIsTooLarge = true;
    } catch (...) {
    }
    co_return defaultResponse(reading.error());
  }
  seen->body = fromBytes(reading.value());
  auto answered = answerWith(request, HttpCode::Http200, seen->body, HttpTable::init());
  co_await awaitFinished(answered);
  if (answered.cancelled()) throw CancelledError();
  co_return answered.value();
}

inline Recipe echo(Rc<Seen> seen) {
  return [seen](HttpRequestRef request) { return echoBody(seen, request); };
}

// The descriptors this process has open now.
inline int openDescriptors() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n - 3;  // ".", ".." and the directory's own descriptor
}

// The threads of this process now.
inline int threadCount() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

// Whether the process is back to `threads` threads: a joined thread leaves
// /proc/self/task just after its join returns.
inline bool threadsFallBackTo(int threads) {
  return eventually([&] { return threadCount() == threads; });
}

// Every server a test makes is closed at its end, and everything it opened
// must have been closed by then. (Not on the stream tests' fixture, for the
// reason the HTTP client's fixture gives.)
class HttpServerTest : public TransportTest {
 protected:
  void TearDown() override {
    for (auto& s : servers_) waitFor(closeWait(s));
    servers_.clear();
    TransportTest::TearDown();
    http_.expectBalanced();
  }
  static int64_t stillOpen(const char* name) { return TrackerCounts::stillOpen(name); }

  // A server on 127.0.0.1 at a port of the system's choice, closed at the end.
  HttpServerRef made(HttpProcessCallback2 handler, HttpServerOptions options = {},
                     std::vector<HttpServerMiddlewareRef> middlewares = {}) {
    auto s = HttpServer::create(initTAddress("127.0.0.1", 0), std::move(handler), options,
                                std::move(middlewares));
    EXPECT_TRUE(s.isOk()) << (s.isErr() ? s.error() : "");
    if (s.isErr()) return nullptr;
    servers_.push_back(s.value());
    return s.value();
  }
  // The same, started.
  HttpServerRef serving(HttpProcessCallback2 handler, HttpServerOptions options = {},
                        std::vector<HttpServerMiddlewareRef> middlewares = {}) {
    HttpServerRef s = made(std::move(handler), options, std::move(middlewares));
    if (s) start(s);
    return s;
  }

  // The raw client's events against `server`, once it has ended.
  std::vector<ClientEvent> exchange(const HttpServerRef& server, std::vector<std::string> actions,
                                    Duration limit = seconds(60)) {
    OutputChild client(rawClientArgs(server->address.port, std::move(actions)));
    EXPECT_TRUE(client.await(limit)) << "the client did not end";
    return clientEvents(client);
  }
  // The bytes of the one answer to `request` (read to the end of the stream).
  std::string answerTo(const HttpServerRef& server, std::string_view request) {
    auto events = exchange(server, {send(request), "e"});
    return events.empty() ? "<no answer>" : events.front().bytes;
  }

 private:
  std::vector<HttpServerRef> servers_;
  TrackerCounts http_{{AsyncStreamReaderTrackerName, AsyncStreamWriterTrackerName,
                       HttpBodyReaderTrackerName, HttpServerUnsecureConnectionTrackerName,
                       HttpServerRequestTrackerName}};
};

}  // namespace ravo::testing
