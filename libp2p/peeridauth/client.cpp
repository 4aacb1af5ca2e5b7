/*
 * Runs one HTTP exchange per call: the public functions build a request, and a shared coroutine
 * sends it, reads the reply under a deadline, closes both sides and only then returns or throws.
 * The response is kept in a small shared object rather than in the reading coroutine, so that it
 * can be closed even when reading was cut short.
 */
#include "libp2p/peeridauth/client.h"

#include "dravent/asyncfutures.h"
#include "dravent/errors.h"
#include "foundation/quillspire/log.h"

namespace ravo {

RAVO_LOG_TOPICS("libp2p client");

Counter& peerIdAuthTimeouts() {
  // Made on the first call and held by the static, so the returned reference stays valid between
  // calls.
  static std::shared_ptr<Counter> counter =
      newCounter("libp2p_peer_id_auth_client_timeouts",
                 "peer id authentication exchanges that did not end within the client's limit");
  return *counter;
}

namespace {

constexpr int64_t kMaxReplyHeadersSize = 8192;

const DeclareAtLoad declared{[] { peerIdAuthTimeouts(); }};

// The response, once its head has come; the exchange closes it.
struct Received : RcObject {
  // Null until `send` has returned, which is how `exchange` knows whether there is a response to
  // close.
  HttpClientResponseRef response;
};

Future<std::vector<uint8_t>, HttpClientErrors> sendAndRead(HttpClientRequestRef request,
                                                           Rc<Received> received) {
  // Stored before the body is read: if that read fails or runs out of time, `exchange` can still
  // reach the response.
  received->response = co_await send(request);
  co_return co_await getBodyBytes(received->response);
}

}  // namespace

// Static, with the client passed as a counted reference: the limit and the log record are used
// after suspensions, when the caller may have dropped its own reference.
Future<PeerIDAuthResponse, PeerIDAuthErrors> PeerIDAuthClient::exchange(
    Rc<PeerIDAuthClient> self, HttpClientRequestRef request) {
  auto received = makeRc<Received>();
  auto steps = wait(sendAndRead(request, received), self->replyTimeout);
  // Waits for the end without taking the outcome, so that both closes below run before anything is
  // thrown. A catch block could not do this, since C++ allows no `co_await` in a handler.
  co_await awaitFinished(steps);
  if (received->response) co_await closeWait(received->response);
  co_await closeWait(request);
  if (steps.cancelled()) throw CancelledError();
  if (steps.failed()) {
    // Errors other than the time limit reach the caller unchanged.
    if (!isAsyncTimeout(steps.error())) std::rethrow_exception(steps.error());
    incCounter(peerIdAuthTimeouts());
    const std::string address = request->address.id;
    if (self->timeoutsLogged_.first(address))
      RAVO_INFO("Peer id authentication service did not reply in time", (address, address),
                (limit, toString(self->replyTimeout)));
    throw HttpReadError("Reply not received within the time limit");
  }
  // Success means `send` returned, so the response is set. It has been closed by now; its status
  // and headers are read from the object.
  const HttpClientResponseRef& response = received->response;
  co_return PeerIDAuthResponse{response->status, response->headers, steps.value()};
}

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
    // Not a coroutine, so a refused URL is reported through an already failed future, and the
    // caller meets it where it awaits.
    auto failed = Future<PeerIDAuthResponse, PeerIDAuthErrors>::init("PeerIDAuthClient.post");
    failed.fail(PeerIDAuthError("Could not get request obj"));
    return failed;
  }
  // Takes a new counted reference from `this`, so the client must already be owned by an `Rc`.
  return exchange(Rc<PeerIDAuthClient>(this), made.value());
}

Future<PeerIDAuthResponse, PeerIDAuthErrors> PeerIDAuthClient::get(Uri uri) {
  // Serves both refusals below; a missing session ends here as an error, where `post` asserts.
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
  return exchange(Rc<PeerIDAuthClient>(this), made.value());
}

}  // namespace ravo
