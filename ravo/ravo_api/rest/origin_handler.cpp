/*
 * Decides, ahead of routing, whether a request may go on, from its Host and Origin headers.
 * `OriginPolicy::parse` turns the setting into scheme and glob pairs once, and the middleware then
 * reads that policy for each request. `applyPolicy` checks Host before Origin and either calls the
 * next handler or answers through `refuse`. Both checks end in `globMatch`, Origin with the port
 * included and Host with the port cut off.
 */
#include "ravo/ravo_api/rest/origin_handler.h"

#include "foundation/blanks.h"

namespace ravo {

namespace {

constexpr const char* kPlainText = "text/plain; charset=utf-8";

bool allowedEntryChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-' || c == ':' || c == '[' || c == ']' || c == '*' || c == '?';
}

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  // Only `text` is lower-cased, so `prefix` has to be given in lower case.
  return text.size() >= prefix.size() && toLowerAscii(text.substr(0, prefix.size())) == prefix;
}

bool isIpLiteral(std::string_view host) {
  // The parser reports a bad address by throwing, and the exception is the answer "no" here.
  try {
    (void)parseIpAddress(host);
    return true;
  } catch (const ValueError&) {
    return false;
  }
}

}  // namespace

Result<OriginPolicy, std::string> OriginPolicy::parse(const Opt<std::string>& setting) {
  OriginPolicy policy;
  if (setting.isErr()) return ok(std::move(policy));
  std::string_view rest = setting.value();
  std::vector<std::string> entries;
  for (;;) {
    const size_t comma = rest.find(',');
    // Without a comma `comma` is npos, and `substr` then takes all that is left, so the last entry
    // needs no special case.
    std::string_view entry = stripBlanks(rest.substr(0, comma));
    if (!entry.empty()) entries.emplace_back(entry);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  for (const std::string& entry : entries) {
    OriginPattern p;
    std::string_view body = entry;
    for (const char* scheme : {"http://", "https://"}) {
      if (body.starts_with(scheme)) {
        p.scheme = scheme;
        body.remove_prefix(p.scheme.size());
        break;
      }
    }
    for (char c : body)
      if (!allowedEntryChar(c)) return err("invalid rest-allow-origin entry: " + entry);
    p.rest = toLowerAscii(body);
    policy.entries.push_back(std::move(p));
  }
  // A setting such as " , " yields no entries and therefore counts as not configured, which leaves
  // the same-origin rule in force.
  policy.configured = !policy.entries.empty();
  policy.everyOrigin = entries.size() == 1 && entries.front() == "*";
  return ok(std::move(policy));
}

// Tracks all pattern positions at once instead of backtracking, so the time is bounded by pattern
// length times text length. For "a?c" and "ac": reading "a" reaches position 1, and `close` adds 2
// because "?" may match nothing; reading "c" then reaches 3, the end, so it matches.
bool globMatch(std::string_view pattern, std::string_view text) {
  // The pattern positions that the text read so far can end at; a "*" or "?"
  // can also match nothing, so each state spreads over them.
  std::vector<char> states(pattern.size() + 1, 0), next(pattern.size() + 1, 0);
  auto close = [&](std::vector<char>& s) {
    // One pass from left to right is enough, because a position marked here is visited next; "**"
    // is crossed in the same pass.
    for (size_t i = 0; i < pattern.size(); ++i)
      if (s[i] && (pattern[i] == '*' || pattern[i] == '?')) s[i + 1] = 1;
  };
  states[0] = 1;
  close(states);
  for (char raw : text) {
    const char c = toLowerAscii(raw);
    std::fill(next.begin(), next.end(), 0);
    bool any = false;
    for (size_t i = 0; i < pattern.size(); ++i) {
      if (!states[i]) continue;
      const char p = pattern[i];
      if (p == '*') {
        // A star takes the character and stays where it is. `close` later adds the position after
        // it.
        next[i] = 1;
        any = true;
      } else if (p == '?' || toLowerAscii(p) == c) {
        next[i + 1] = 1;
        any = true;
      }
    }
    // With no position left nothing further can match, so the rest of the text is not read.
    if (!any) return false;
    close(next);
    states.swap(next);
  }
  return states[pattern.size()] != 0;
}

// An origin must begin with one of the two schemes to match. The opaque origin "null" has none and
// so fails even against an entry whose glob is "*".
bool originAllowed(const OriginPolicy& policy, std::string_view origin) {
  for (const auto& entry : policy.entries) {
    std::string_view rest = origin;
    bool schemeOk = false;
    for (const char* scheme : {"http://", "https://"}) {
      if ((entry.scheme.empty() || entry.scheme == scheme) && startsWithNoCase(rest, scheme)) {
        rest.remove_prefix(std::string_view(scheme).size());
        schemeOk = true;
        break;
      }
    }
    if (schemeOk && globMatch(entry.rest, rest)) return true;
  }
  return false;
}

// "[::1]:8080" gives "::1" and "localhost:8080" gives "localhost". An IPv6 address without
// brackets is cut at its first colon, so "::1" gives an empty name, which `hostAllowed` refuses.
std::string hostPart(std::string_view host) {
  if (host.starts_with("[")) {
    const size_t end = host.find(']');
    // An unclosed literal names no host.
    return end == std::string_view::npos ? std::string() : std::string(host.substr(1, end - 1));
  }
  return std::string(host.substr(0, host.find(':')));
}

bool hostAllowed(const OriginPolicy& policy, std::string_view host) {
  const std::string name = hostPart(host);
  if (name.empty()) return false;
  if (toLowerAscii(name) == "localhost" || isIpLiteral(name)) return true;
  for (const auto& entry : policy.entries)
    if (globMatch(hostPart(entry.rest), name)) return true;
  return false;
}

namespace {

Future<HttpResponseRef, CancelOnly> refuse(HttpRequestRef request, HttpCode code,
                                           std::string text) {
  auto sending =
      respond(request, code, std::move(text), HttpTable::init({{"Content-Type", kPlainText}}));
  // Waits for the end of sending without taking its outcome, so that cancellation, failure and
  // success can be told apart below. Cancellation is passed on as such, and a failed send becomes
  // the default answer for its error.
  co_await awaitFinished(sending);
  if (sending.cancelled()) throw CancelledError();
  if (sending.failed()) co_return defaultResponse(sending.error());
  co_return sending.value();
}

HttpHandlerFuture applyPolicy(OriginHandlerMiddlewareRef self, RequestFence fence,
                              HttpProcessCallback2 next) {
  // A failed fence holds no request to check, so it goes on to the next handler unchanged.
  if (fence.isErr()) return next(std::move(fence));
  HttpRequestRef request = fence.value();
  HttpResponse& response = *getResponse(request);
  // Added before the first check, so it is on the response whichever way the checks end.
  addHeader(response, "X-Content-Type-Options", "nosniff");
  const std::vector<std::string> hosts = request->headers.getList("Host");
  // With several Host values each has to pass, and the first bad one ends the request.
  if (self->checkHost)
    for (const auto& host : hosts)
      if (!hostAllowed(self->policy, host))
        return refuse(request, HttpCode::Http403, "Host not allowed");

  const std::vector<std::string> origins = request->headers.getList("Origin");
  // The request goes on without cross-origin headers, as there is no origin to grant them to.
  if (origins.empty()) return next(std::move(fence));
  if (origins.size() > 1)
    return refuse(request, HttpCode::Http400, "Only a single Origin header must be specified");
  const std::string& origin = origins.front();
  if (!self->policy.configured) {
    // The page's own origin needs no cross-origin headers; any other is a
    // page of some other site, and without Host nothing is its own.
    const bool sameOrigin =
        hosts.size() == 1 && toLowerAscii(origin) == toLowerAscii("http://" + hosts.front());
    if (!sameOrigin) return refuse(request, HttpCode::Http403, "Origin not allowed");
    return next(std::move(fence));
  }
  if (self->policy.everyOrigin) {
    addHeader(response, "Access-Control-Allow-Origin", "*");
  } else if (originAllowed(self->policy, origin)) {
    // The answer now depends on the request's origin, so caches must keep one copy per origin. The
    // "*" answer above is the same for all and needs no Vary.
    addHeader(response, "Vary", "Origin");
    addHeader(response, "Access-Control-Allow-Origin", origin);
  } else {
    return refuse(request, HttpCode::Http403, "Origin not allowed");
  }
  // A JSON content type is not among those browsers send across origins unasked, so the preflight
  // has to permit the header.
  addHeader(response, "Access-Control-Allow-Headers", "Content-Type");
  // Without it browsers refuse the DELETE and PUT routes after their preflight.
  if (request->meth == HttpMethod::MethodOptions)
    addHeader(response, "Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS");
  return next(std::move(fence));
}

}  // namespace

OriginHandlerMiddlewareRef makeOriginHandlerMiddleware(OriginPolicy policy, bool checkHost) {
  auto middleware = makeRc<OriginHandlerMiddleware>();
  middleware->policy = std::move(policy);
  middleware->checkHost = checkHost;
  // The policy is read from `self` and not captured. The cast relies on `self` being the object
  // this handler was stored on.
  middleware->handler = [](HttpServerMiddlewareRef self, RequestFence fence,
                           HttpProcessCallback2 next) {
    return applyPolicy(
        OriginHandlerMiddlewareRef(static_cast<OriginHandlerMiddleware*>(self.get())),
        std::move(fence), std::move(next));
  };
  return middleware;
}

}  // namespace ravo
