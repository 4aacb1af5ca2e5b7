// Helpers of the REST server tests: REST servers on loopback addresses that
// the fixture closes, a recording route, a scripted discovery handler, and
// curl as the client, its answer split into status, headers and body.
#pragma once

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "dravent/apps/http/server_support.h"
#include "ravo/ravo_api/handlers.h"
#include "ravo/ravo_api/rest/server.h"

namespace ravo::testing {

// curl's answer: "-i" output, then "\n" and the status code.
struct CurlAnswer {
  int status = 0;
  std::string head;
  std::string body;
  std::string header(const std::string& name) const {
    std::smatch m;
    if (std::regex_search(head, m, std::regex("\r\n" + name + ": ([^\r]*)\r", std::regex::icase)))
      return m[1];
    return "<none>";
  }
  int count(const std::string& name) const {
    const std::regex re("\r\n" + name + ":", std::regex::icase);
    return static_cast<int>(std::distance(std::sregex_iterator(head.begin(), head.end(), re),
                                          std::sregex_iterator()));
  }
};

// A topic as one path segment: its slashes encoded.
inline std::string enc(const std::string& topic) {
  std::string out;
  for (char c : topic) out += c == '/' ? std::string("%2F") : std::string(1, c);
  return out;
}

// curl's command line with `args` before the URL.
inline std::vector<std::string> curlArgv(const std::string& url, std::vector<std::string> args) {
  std::vector<std::string> argv = {"curl", "-sS", "-i", "--max-time", "30", "-w", "\n%{http_code}"};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(url);
  return argv;
}

// What a curl of `curlArgv` printed, split.
inline CurlAnswer curlAnswer(const std::string& out) {
  CurlAnswer a;
  const size_t last = out.rfind('\n');
  if (last == std::string::npos) return a;
  a.status = std::atoi(out.c_str() + last + 1);
  const std::string answer = out.substr(0, last);
  const size_t split = answer.find("\r\n\r\n");
  a.head = answer.substr(0, split == std::string::npos ? answer.size() : split + 2);
  a.body = split == std::string::npos ? "" : answer.substr(split + 4);
  return a;
}

// Runs curl with `args` before the URL, the loop serving meanwhile.
inline CurlAnswer curl(const std::string& url, std::vector<std::string> args = {}) {
  OutputChild child(curlArgv(url, std::move(args)));
  EXPECT_TRUE(child.await()) << url;
  return curlAnswer(child.output());
}

// A discovery handler answering `found` at once.
inline std::optional<DiscoveryHandler> discoveryFinding(DiscoveryResult found) {
  return DiscoveryHandler([found]() -> Future<DiscoveryResult> { co_return found; });
}

// Counts its calls and answers "hit".
inline RestApiCallback hitCounter(int* hits) {
  return [hits](HttpRequestRef, HttpTable, HttpTable, Opt<ContentBody>) {
    ++*hits;
    return Future<RestApiResponse>::completedWith(
        RestApiResponse::response(std::string("hit"), HttpCode::Http200, "text/plain"));
  };
}

class RestServerTest : public HttpServerTest {
 protected:
  void TearDown() override {
    for (auto& s : rest_) waitFor(stop(s));
    rest_.clear();
    HttpServerTest::TearDown();
  }
  // Started on `ip`, port 0 unless given.
  RavoRestServerRef restServer(Opt<std::string> allowedOrigin = none(),
                               const std::string& ip = "127.0.0.1", uint16_t port = 0,
                               RestServerLimits limits = RestServerLimits::init()) {
    auto made = newRestHttpServer(parseIpAddress(ip), port, allowedOrigin, limits);
    EXPECT_TRUE(made.isOk()) << (made.isErr() ? made.error() : "");
    if (made.isErr()) return nullptr;
    rest_.push_back(made.value());
    start(made.value());
    return made.value();
  }
  static std::string url(const RavoRestServerRef& s, const std::string& path,
                         const std::string& host = "127.0.0.1") {
    return "http://" + host + ":" + std::to_string(localAddress(*s).port) + path;
  }

 private:
  std::vector<RavoRestServerRef> rest_;
};

}  // namespace ravo::testing
