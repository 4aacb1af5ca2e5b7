// An HTTP/1.1 client of one server on 127.0.0.1 that keeps its connection, for
// the benchmarks timing one request at a time: `call` sends a request with a
// JSON body, reads the answer's body whole and gives its status. Belongs to
// the loop of the thread that made it; the server must outlive it.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "dravent/apps/http/httpclient.h"

namespace bench {

struct KeepAliveClient {
  ravo::HttpSessionRef session = ravo::HttpSession::create({ravo::HttpClientFlag::Http11Pipeline});
  std::string base;
  explicit KeepAliveClient(uint16_t port) : base("http://127.0.0.1:" + std::to_string(port)) {}
  ~KeepAliveClient() { ravo::waitFor(ravo::closeWait(session)); }
  int64_t call(ravo::HttpMethod method, const std::string& path, const std::string& body = "") {
    using namespace ravo;
    auto request = HttpClientRequest::create(
        session, getAddress(*session, base + path).value(), method, HttpVersion::HttpVersion11, {},
        8192, {{"Content-Type", "application/json"}}, std::vector<uint8_t>(body.begin(), body.end()));
    auto response = waitFor(send(request));
    benchmark::DoNotOptimize(waitFor(getBodyBytes(response, 1 << 20)));
    const int64_t status = response->status;
    waitFor(closeWait(response));
    waitFor(closeWait(request));
    return status;
  }
};

}  // namespace bench
