// The REST server's access policy, the first middleware of its HTTP server,
// ahead of routing: every path and method, routed or not, gets it.
//
// The REST API has no access control of its own, so what keeps web pages and
// DNS-rebinding attacks off it is this:
// - Host, while the server listens on a loopback address: its host part must
//   be an IP literal, "localhost" in any letter case, or a host named by an
//   allowed-origin entry, else 403 "Host not allowed". A page served from a
//   rebound name carries that name. A request without Host passes.
// - Origin, failing closed. Without an allowed-origin setting a request may
//   only name its own origin ("http://" and its Host, letter case ignored);
//   any other value, or any Origin without Host, gets 403 "Origin not
//   allowed". With a setting, one Origin must match an entry and is answered
//   with the cross-origin headers; two or more get 400 "Only a single Origin
//   header must be specified".
// Entries are globs ("*" any run, "?" at most one character, letter case
// ignored); one with "http://" or "https://" matches that scheme only, one
// without either. A setting of "*" alone allows every origin and is echoed as
// "*" without Vary. Every answer carries "X-Content-Type-Options: nosniff", so
// that no reflected text is ever sniffed into a page of the API's origin.
//
// Immutable once built; belongs to the loop of its REST server, which owns it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "dravent/apps/http/httpserver.h"

namespace ravo {

struct OriginPattern {
  std::string scheme;  // "http://", "https://", or empty for either
  std::string rest;    // the glob after the scheme, lower-cased
};

// The allowed-origin setting, parsed.
struct OriginPolicy {
  bool configured = false;          // a setting with at least one entry
  bool everyOrigin = false;         // the setting is "*" alone
  std::vector<OriginPattern> entries;

  // Entries split at ",", trimmed, empty ones skipped. An entry with any
  // character other than letters, digits, ".", "-", ":", "[", "]", "*" and
  // "?" after its scheme fails with "invalid rest-allow-origin entry: " and
  // the entry.
  static Result<OriginPolicy, std::string> parse(const Opt<std::string>& setting);
};

// "*" any run of characters, "?" at most one; ASCII letter case ignored.
bool globMatch(std::string_view pattern, std::string_view text);
// Whether an accepted entry matches the whole origin text.
bool originAllowed(const OriginPolicy& policy, std::string_view origin);
// The host part of a Host value: without its port, an IPv6 literal without
// its brackets.
std::string hostPart(std::string_view host);
// Whether a Host value may reach a loopback server under the policy.
bool hostAllowed(const OriginPolicy& policy, std::string_view host);

class OriginHandlerMiddleware : public HttpServerMiddleware {
 public:
  OriginPolicy policy;
  bool checkHost = false;  // the server listens on a loopback address
};
using OriginHandlerMiddlewareRef = Rc<OriginHandlerMiddleware>;

OriginHandlerMiddlewareRef makeOriginHandlerMiddleware(OriginPolicy policy, bool checkHost);

}  // namespace ravo
