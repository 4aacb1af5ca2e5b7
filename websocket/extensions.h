// Reading "Sec-WebSocket-Extensions" values and negotiating extensions
// against the factories a server or client was given. The same negotiation
// runs on both ends: the server answers with the text it returns, the client
// makes its extension objects from the server's answer.
//
// The reader is a small lexer over one header value that never looks past
// it. Pure functions on the caller's values; any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/results.h"
#include "websocket/types.h"

namespace ravo {

struct ExtParam {
  std::string name;   // as written
  std::string value;  // unquoted, escapes resolved; empty without "="
  friend bool operator==(const ExtParam&, const ExtParam&) = default;
};

struct AppExt {
  std::string name;  // lower case
  std::vector<ExtParam> params;
};

using ExtFactoryProc =
    std::function<Result<ExtRef, std::string>(bool isServer, const std::vector<ExtParam>& params)>;

struct ExtFactory {
  std::string name;  // lower case
  ExtFactoryProc factory;
  std::string clientOffer;
};

// Appends the extensions of one header value to `list`; false at the first
// syntax error (the extensions read before it stay).
bool parseExt(std::string_view value, std::vector<AppExt>& list);

// Reads every offer (`WSExtError` "extension syntax error: <offer>" for the
// first that does not read), then accepts, in order, each offer a factory
// takes and whose name is not accepted yet. Returns the answer text.
std::string selectExt(bool isServer, std::vector<ExtRef>& extensions,
                      const std::vector<ExtFactory>& factories,
                      const std::vector<std::string>& offers);

const ExtFactoryProc* getFactory(const std::vector<ExtFactory>& factories, std::string_view name);
bool contains(const std::vector<ExtRef>& extensions, std::string_view name);

// A `WebSocketError` carrying the text of a failed result.
WebSocketError toException(const std::string& message);

}  // namespace ravo
