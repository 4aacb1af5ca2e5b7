// The transport of a client for HTTP services that authenticate a libp2p peer
// id through the HTTP Authorization header: `post` sends a JSON body with an
// authorization header, `get` a plain request, and both hand back the status,
// headers and whole body of the reply. What goes into the header and the body,
// and what the reply means, is the caller's: no challenge, signature or token
// logic lives here.
//
// Every status is a reply; only failures to connect, send or read are errors
// (the HTTP client's, unchanged). Each exchange (connecting, the request, the
// reply's head and its whole body) has one deadline, `replyTimeout`: the
// session's head limit alone would let a service that sends its head and then
// a byte of the body now and then hold the call, and its connection, for
// good. Past it the call fails with `HttpReadError` ("Reply not received
// within the time limit"), counted in "libp2p_peer_id_auth_client_timeouts"
// and logged once per service address. The client holds the HTTP session all
// its requests go through; the session's owner closes it. Belongs to the event
// loop of the thread that made the session.
#pragma once

#include <cstdint>
#include <string>

#include "dravent/apps/http/httpclient.h"
#include "foundation/bytes.h"
#include "foundation/metrics.h"
#include "foundation/once_per_peer.h"
#include "libp2p/crypto/rng.h"
#include "libp2p/errors.h"

namespace ravo {

// "Session is nil", "Could not get request obj".
RAVO_ERROR_CLASS(PeerIDAuthError, LPError);

struct PeerIDAuthResponse {
  int64_t status = 0;
  HttpTable headers;
  Bytes body;
};

using PeerIDAuthErrors = Raises<PeerIDAuthError, HttpError, CancelledError>;

// A service answers a challenge or a token request at once: half a minute is
// ample, and as long as a service that stalls holds a call.
inline constexpr Duration PeerIDAuthReplyTimeout = seconds(30);

// "libp2p_peer_id_auth_client_timeouts": exchanges that did not end within
// the client's `replyTimeout`.
Counter& peerIdAuthTimeouts();

class PeerIDAuthClient : public RcObject {
 public:
  HttpSessionRef session;
  HmacDrbgRef rng;  // for the caller's exchange; the requests draw nothing
  Duration replyTimeout = PeerIDAuthReplyTimeout;

  static Rc<PeerIDAuthClient> create(HttpSessionRef session, HmacDrbgRef rng);

  // A POST of `payload` as "application/json" with `authHeader` as the
  // Authorization value, unchanged. The client must hold a session (a defect
  // otherwise). "Could not get request obj" when the URL is refused.
  virtual Future<PeerIDAuthResponse, PeerIDAuthErrors> post(Uri uri, std::string payload,
                                                            std::string authHeader);
  // A GET without headers of its own; "Session is nil" without a session.
  virtual Future<PeerIDAuthResponse, PeerIDAuthErrors> get(Uri uri);

 private:
  // Sends the request and reads the whole reply within `replyTimeout`; the
  // request and its response are closed whatever happens.
  static Future<PeerIDAuthResponse, PeerIDAuthErrors> exchange(Rc<PeerIDAuthClient> self,
                                                               HttpClientRequestRef request);

  // The service addresses already logged for a reply past the limit.
  OncePerPeer timeoutsLogged_;
};

}  // namespace ravo
