// The transport of a client for HTTP services that authenticate a libp2p peer
// id through the HTTP Authorization header: `post` sends a JSON body with an
// authorization header, `get` a plain request, and both hand back the status,
// headers and whole body of the reply. What goes into the header and the body,
// and what the reply means, is the caller's: no challenge, signature or token
// logic lives here.
//
// Every status is a reply; only failures to connect, send or read are errors
// (the HTTP client's, unchanged). The client holds the HTTP session all its
// requests go through; the session's owner closes it. Belongs to the event
// loop of the thread that made the session.
#pragma once

#include <cstdint>
#include <string>

#include "dravent/apps/http/httpclient.h"
#include "foundation/bytes.h"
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

class PeerIDAuthClient : public RcObject {
 public:
  HttpSessionRef session;
  HmacDrbgRef rng;  // for the caller's exchange; the requests draw nothing

  static Rc<PeerIDAuthClient> create(HttpSessionRef session, HmacDrbgRef rng);

  // A POST of `payload` as "application/json" with `authHeader` as the
  // Authorization value, unchanged. The client must hold a session (a defect
  // otherwise). "Could not get request obj" when the URL is refused.
  virtual Future<PeerIDAuthResponse, PeerIDAuthErrors> post(Uri uri, std::string payload,
                                                            std::string authHeader);
  // A GET without headers of its own; "Session is nil" without a session.
  virtual Future<PeerIDAuthResponse, PeerIDAuthErrors> get(Uri uri);
};

}  // namespace ravo
