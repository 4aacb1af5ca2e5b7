#include "libp2p/peeridauth/client.h"

namespace ravo {

namespace {

constexpr int64_t kMaxReplyHeadersSize = 8192;

// Sends the request and reads the whole reply; the request and its response
// are closed whatever happens.
Future<PeerIDAuthResponse, PeerIDAuthErrors> exchange(HttpClientRequestRef request) {
  auto sending = send(request);
  co_await awaitFinished(sending);
  if (!sending.completed()) {
    co_await closeWait(request);
    if (sending.cancelled()) throw CancelledError();
    std::rethrow_exception(sending.error());
  }
  HttpClientResponseRef response = sending.value();
  auto reading = getBodyBytes(response);
  co_await awaitFinished(reading);
  co_await closeWait(response);
  co_await closeWait(request);
  if (reading.cancelled()) throw CancelledError();
  if (reading.failed()) std::rethrow_exception(reading.error());
  co_return PeerIDAuthResponse{response->status, response->headers, reading.value()};
}

}  // namespace

Rc<PeerIDAuthClient> PeerIDAuthClient::create(HttpSessionRef session, HmacDrbgRef rng) {
  auto c = makeRc<PeerIDAuthClient>();
  c->session = std::move(session);
  c->rng = std::move(rng);
  return c;
}

Future<PeerIDAuthResponse, PeerIDAuthErrors> PeerIDAuthClient::post(Uri uri, std::string payload,
                                                                    std::string authHeader) {
  RAVO_ASSERT(bool(session), "Session is nil");
  auto made = HttpClientRequest::post(session, toString(uri), HttpVersion::HttpVersion11, {},
                                      kMaxReplyHeadersSize,
                                      {{"Content-Type", "application/json"},
                                       {"User-Agent", "yem-libp2p"},
                                       {"Authorization", std::move(authHeader)}},
                                      toBytes(payload));
  if (made.isErr()) {
    auto failed = Future<PeerIDAuthResponse, PeerIDAuthErrors>::init("PeerIDAuthClient.post");
    failed.fail(PeerIDAuthError("Could not get request obj"));
    return failed;
  }
  return exchange(made.value());
}

Future<PeerIDAuthResponse, PeerIDAuthErrors> PeerIDAuthClient::get(Uri uri) {
  auto failed = Future<PeerIDAuthResponse, PeerIDAuthErrors>::init("PeerIDAuthClient.get");
  if (!session) {
    failed.fail(PeerIDAuthError("Session is nil"));
    return failed;
  }
  auto made = HttpClientRequest::get(session, toString(uri), HttpVersion::HttpVersion11, {},
                                     kMaxReplyHeadersSize);
  if (made.isErr()) {
    failed.fail(PeerIDAuthError("Could not get request obj"));
    return failed;
  }
  return exchange(made.value());
}

}  // namespace ravo
