// The EIP-1459 DNS node-list client: fetches a list over DNS and returns it as
// a verified `Tree`. It looks up the root's TXT record at the list's domain,
// checks the root's signature against the link's public key, then walks the
// subdomains named by the root's hashes, checking every entry it fetches
// against the hash that named it. Branches are followed; links are collected,
// never followed. The node's DNS discovery takes the leaf records with
// `getNodes` (tree.h) and retries on its own schedule; nothing here is retried
// or logged.
//
// The client does no DNS itself: the caller hands in a `Resolver`, which maps a
// fully qualified name to the text of its TXT record (empty when there is
// none) and must accept cancellation. Lookups are made one at a time, each
// under the lookup limit; on expiry the lookup is cancelled and counts as a
// failure ("Resolution failure: timeout"). One synchronisation makes at most
// 101 lookups (the root and `LookupBudget` names below it), so a list larger
// than that comes back incomplete, without an error. A failure of a lookup
// below the root drops that entry only; a failed root gives "Failed to resolve
// root entry".
//
// A resolver whose future fails (rather than answering) fails the
// synchronisation with its error: callers of `syncTree` see both error results
// and failed futures. Cancelling `syncTree` cancels the lookup in flight.
//
// Everything runs on the caller's event loop; no state is kept between calls,
// and several synchronisations may run at once.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "discovery/dnsdisc/tree.h"
#include "dravent/dravent.h"

namespace ravo {

// The text of the TXT record of a name; may fail with the resolver's errors.
using Resolver = std::function<Future<std::string>(std::string)>;

inline constexpr Duration LookupTimeout = seconds(20);
// Lookups below the root in one synchronisation.
inline constexpr int LookupBudget = 100;

// What the node's DNS discovery keeps per configured list: the parsed link and
// the last synchronised tree (empty until the first).
struct Client {
  LinkEntry linkEntry;
  Tree tree;
};

Future<DnsDiscResult<Tree>> syncTree(Resolver resolver, LinkEntry link,
                                     Duration lookupTimeout = LookupTimeout);

// The steps of `syncTree`, for callers and tests that need one of them.
Future<DnsDiscResult<RootEntry>> resolveRoot(Resolver resolver, LinkEntry link,
                                             Duration lookupTimeout = LookupTimeout);
// The `Enr` and `Link` entries under the root, in lookup order.
Future<std::vector<SubtreeEntry>> resolveAllEntries(Resolver resolver, LinkEntry link,
                                                    RootEntry root,
                                                    Duration lookupTimeout = LookupTimeout);
Future<DnsDiscResult<SubtreeEntry>> resolveSubtreeEntry(Resolver resolver, LinkEntry link,
                                                        std::string hash,
                                                        Duration lookupTimeout = LookupTimeout);

// `parseRootEntry`, then "Could not verify signature" unless the link's key
// signed it.
DnsDiscResult<RootEntry> parseAndVerifyRoot(std::string_view txt, const LinkEntry& link);
// `parseSubtreeEntry`, then "Could not verify subdomain hash" unless `hash`
// is a hash name and the Keccak-256 of the text as received starts with its
// bytes.
DnsDiscResult<SubtreeEntry> parseAndVerifySubtreeEntry(std::string_view txt, std::string_view hash);
// The root's first 64 signature bytes (r and s) over Keccak-256 of its
// `hashableContent`; an upper-half s does not verify.
bool verifySignature(const RootEntry& root, const EthPublicKey& key);

}  // namespace ravo
