/*
 * Looks names up by sending DNS queries over UDP and working through a list of servers. A lookup
 * asks the server at the head of the list; a query encodes the question, opens a socket, and
 * shares a small reference-counted state with the receive callback, which fills in the reply and
 * wakes the waiting side. The parsed reply then goes back to the lookup, which collects the
 * matching texts or moves the server to the end and tries the next one. Concurrent lookups share
 * the server list, so code that suspends works on a copy of the chosen server.
 */
#include "libp2p/nameresolving/dnsresolver.h"

#include <algorithm>
#include <unordered_set>

#include "dravent/transports/datagram.h"
#include "foundation/quillspire/log.h"

namespace ravo {

RAVO_LOG_TOPICS("libp2p dnsresolver");

namespace {

// One query in flight: what the receive callback needs to pick the reply.
struct PendingQuery : RcObject {
  // Compared with the sender of each datagram, together with the id below.
  TransportAddress server;
  uint8_t id[2] = {};
  Future<void, CancelOnly> replied = Future<void, CancelOnly>::init("dnsresolver.reply");
  Bytes reply;
  std::exception_ptr error;  // a failed receive
};

// The callback holds its own reference to the query state, so a datagram handled late still finds
// it. Datagrams that do not match are dropped without completing the future, and the wait goes on.
DatagramCallback datagramDataReceived(Rc<PendingQuery> query) {
  return [query](Rc<DatagramTransport> transp, TransportAddress sender) -> Future<void> {
    // Later datagrams must neither replace the accepted reply nor complete the future twice.
    if (query->replied.finished()) return Future<void>::completedVoid();
    try {
      Bytes msg = getMessage(*transp);
      // The size is tested before the two id bytes are read; && stops at the first false
      // condition.
      if (sender == query->server && msg.size() >= 2 && msg[0] == query->id[0] &&
          msg[1] == query->id[1]) {
        query->reply = std::move(msg);
        query->replied.complete();
      }
    } catch (const TransportError&) {
      // The future's type allows no failure but cancellation, so the error travels beside it and
      // completing the future wakes exchange, which rethrows it.
      query->error = std::current_exception();
      query->replied.complete();
    }
    return Future<void>::completedVoid();
  };
}

// Sends the query and waits for its reply; the bytes of the reply.
Future<Bytes, Raises<CancelledError, IOError, TransportError>> exchange(
    Rc<DatagramTransport> transp, Rc<PendingQuery> query, Bytes message) {
  co_await sendTo(transp, query->server, std::move(message));
  // The time limit starts once the send has finished, so sending does not use it up.
  auto waited = wait(query->replied, DnsQueryTimeout);
  co_await awaitFinished(waited);
  if (waited.cancelled()) throw CancelledError();
  if (waited.failed()) {
    try {
      // Control never continues past this rethrow: a timeout becomes IOError, and any other error
      // leaves unchanged.
      std::rethrow_exception(waited.error());
    } catch (const AsyncTimeoutError& e) {
      throw IOError("DNS server timeout: " + e.msg(), std::current_exception());
    }
  }
  // A completed future means either a reply or a receive error, so the error has to be looked at
  // before the reply is used.
  if (query->error) std::rethrow_exception(query->error);
  co_return std::move(query->reply);
}

DnsMessage parseResponse(const Bytes& reply) {
  DnsMessage msg;
  try {
    // Both kinds of parse error keep their type and gain a prefix, because callers tell IOError
    // and ValueError apart.
    msg = decodeDnsMessage(reply);
  } catch (const IOError& e) {
    throw IOError("Failed to parse DNS response: " + e.msg(), std::current_exception());
  } catch (const ValueError& e) {
    throw ValueError("Failed to parse DNS response: " + e.msg(), std::current_exception());
  }
  // A cut reply may lack records, and a server that failed answered nothing:
  // either way the next server may know better.
  if (msg.header.tc) throw IOError("DNS response truncated");
  // Other codes count as an answer. NXDomain (3), for example, returns the message, and the lookup
  // ends with whatever records it holds instead of asking another server.
  auto rcode = static_cast<DnsRcode>(msg.header.rcode);
  if (rcode == DnsRcode::ServFail || rcode == DnsRcode::Refused)
    throw IOError("DNS server failure: " + toString(rcode));
  return msg;
}

// The texts of the answers of one type, in order.
void collect(const DnsMessage& msg, DnsType kind, std::vector<std::string>& out) {
  for (const auto& rr : msg.answers)
    if (rr.type == kind) out.push_back(rr.text);
}

std::vector<std::string> serverTexts(const std::vector<TransportAddress>& servers) {
  std::vector<std::string> out;
  for (const auto& s : servers) out.push_back(toString(s));
  return out;
}

template <class E>
bool failedWith(const FutureBase& f) {
  if (!f.failed()) return false;
  try {
    // Rethrowing is how the stored exception's type is tested, so classes derived from E match
    // too.
    std::rethrow_exception(f.error());
  } catch (const E&) {
    return true;
  } catch (...) {
  }
  return false;
}

// Stops the queries still running and waits until they have ended.
Future<void, Raises<>> cancelAll(std::vector<DnsQueryFuture> queries) {
  // The vector is a by-value parameter, so the loop runs over the coroutine's own copy while it is
  // suspended.
  for (const auto& q : queries)
    if (!q.finished()) co_await cancelAndWait(FutureBaseRef(q));
}

}  // namespace

DnsResolver::DnsResolver(std::vector<TransportAddress> servers, HmacDrbgRef rng)
    : nameServers(std::move(servers)), rng_(std::move(rng)) {
  RAVO_ASSERT(bool(rng_), "DnsResolver needs a random generator");
}

Bytes DnsResolver::questionToBuf(std::string_view address, DnsType kind) {
  auto id = rng_->generate<2>();
  try {
    // The first random byte becomes the high half, which the encoder writes first: 0x12 and 0x34
    // give id 0x1234 and message bytes 12 34.
    return encodeDnsMessage(dnsQuery(static_cast<uint16_t>(id[0] << 8 | id[1]), address, kind));
  } catch (const ValueError& e) {
    RAVO_INFO("Failed to created DNS buffer", (description, e.msg()));
    // Empty works as the failure sign because an encoded message has at least its 12 header bytes.
    return {};
  }
}

void DnsResolver::demote(const TransportAddress& server) {
  // By value, not by position: another lookup may have moved the head since.
  auto it = std::find(nameServers.begin(), nameServers.end(), server);
  if (it == nameServers.end()) return;
  // The others keep their order: demoting A in A, B, C gives B, C, A, and demoting B gives A, C,
  // B.
  std::rotate(it, it + 1, nameServers.end());
}

DnsQueryFuture DnsResolver::getDnsResponse(TransportAddress server, std::string address,
                                           DnsType kind) {
  // This reference keeps the resolver alive while the coroutine is suspended.
  Rc<DnsResolver> self(this);
  Bytes message = questionToBuf(address, kind);
  if (message.empty()) throw ValueError("Incorrect DNS query");
  auto query = makeRc<PendingQuery>();
  query->server = server;
  // The id is taken from the encoded bytes, in wire order, and before the message is moved into
  // exchange.
  query->id[0] = message[0];
  query->id[1] = message[1];
  // The local socket has to be of the server's address family to reach it.
  bool v6 = server.family == AddressFamily::IPv6;
  auto transp = newDatagramTransport(datagramDataReceived(query), TransportAddress{},
                                     v6 ? AnyAddress6 : AnyAddress, -1, {}, nullptr, nullptr,
                                     DnsReceiveBufferSize);
  auto reply = exchange(transp, query, std::move(message));
  // Waits for the end without throwing, so the socket is closed on every outcome before the result
  // is looked at.
  co_await awaitFinished(reply);
  co_await closeWait(transp);
  if (reply.cancelled()) throw CancelledError();
  if (reply.failed()) std::rethrow_exception(reply.error());
  co_return parseResponse(reply.value());
}

ResolveIpFuture DnsResolver::resolveIp(std::string address, uint16_t port, SocketDomain domain) {
  Rc<DnsResolver> self(this);
  RAVO_TRACE("Resolving IP using DNS", (address, address), (servers, serverTexts(nameServers)),
             (domain, domainName(domain)));
  // Fixed at the start, so each lookup makes a bounded number of rounds. With no servers the loop
  // is skipped and front() is not called on an empty list.
  size_t repetitions = nameServers.size();
  for (size_t round = 0; round < repetitions; ++round) {
    // A copy, since another lookup may rotate the list during the awaits below.
    TransportAddress server = nameServers.front();
    std::vector<DnsType> kinds;
    if (domain.value == AF_INET || domain.value == AF_UNSPEC) kinds.push_back(DnsType::A);
    if (domain.value == AF_INET6 || domain.value == AF_UNSPEC) kinds.push_back(DnsType::AAAA);
    if (server.family == AddressFamily::IPv6 && kinds.size() == 2) {
      RAVO_TRACE("IPv6 DNS server, puting AAAA records first", (server, toString(server)));
      // The order of kinds is also the order of the results, as texts are collected query by
      // query.
      std::swap(kinds[0], kinds[1]);
    }
    std::vector<DnsQueryFuture> queries;
    // Every query is created before the first is awaited. queries[i] belongs to kinds[i], which
    // collect relies on below.
    for (DnsType kind : kinds) queries.push_back(getDnsResponse(server, address, kind));

    // Fresh in each round: if the A query succeeds and the AAAA query fails, the addresses already
    // collected are dropped and the next server is asked for both.
    std::vector<std::string> texts;
    bool serverFailed = false;
    for (size_t i = 0; i < queries.size(); ++i) {
      DnsQueryFuture q = queries[i];
      co_await awaitFinished(q);
      if (q.cancelled()) {
        // The remaining queries are ended first, so none outlives the lookup with its socket open.
        co_await cancelAll(queries);
        throw CancelledError();
      }
      // Tested before the general branch, because failed() holds for a ValueError as well.
      if (failedWith<ValueError>(*q.base())) {
        RAVO_INFO("Invalid DNS query", (address, address), (error, errorMsg(q.error())));
        co_await cancelAll(queries);
        co_return std::vector<TransportAddress>{};
      }
      if (q.failed()) {  // IOError, OSError or TransportError
        RAVO_INFO("Failed to query DNS", (address, address), (error, errorMsg(q.error())));
        co_await cancelAll(queries);
        demote(server);
        serverFailed = true;
        break;
      }
      collect(q.value(), kinds[i], texts);
    }
    // The break above leaves just the inner loop; this moves on to the next server.
    if (serverFailed) continue;

    std::vector<std::string> unique;
    std::unordered_set<std::string> seen;
    // The set stores its own copy, so the text can be moved out after the insert, and the order of
    // first appearance is kept.
    for (auto& t : texts)
      if (seen.insert(t).second) unique.push_back(std::move(t));
    RAVO_TRACE("Got IPs from DNS server", (resolvedAddresses, unique), (server, toString(server)));
    std::vector<TransportAddress> out;
    out.reserve(unique.size());
    for (const auto& t : unique) out.push_back(initTAddress(t, port));
    co_return out;
  }
  RAVO_DEBUG("Failed to resolve address, returning empty set");
  co_return std::vector<TransportAddress>{};
}

ResolveTxtFuture DnsResolver::resolveTxt(std::string address) {
  Rc<DnsResolver> self(this);
  RAVO_TRACE("Resolving TXT using DNS", (address, address), (servers, serverTexts(nameServers)));
  size_t repetitions = nameServers.size();
  for (size_t round = 0; round < repetitions; ++round) {
    TransportAddress server = nameServers.front();
    auto q = getDnsResponse(server, address, DnsType::TXT);
    co_await awaitFinished(q);
    if (q.cancelled()) throw CancelledError();
    if (q.failed()) {
      RAVO_INFO("Failed to query DNS", (address, address), (error, errorMsg(q.error())));
      // If all n servers fail, n demotions bring the list back to its starting order, unless
      // another lookup changed it meanwhile.
      demote(server);
      continue;
    }
    std::vector<std::string> texts;
    collect(q.value(), DnsType::TXT, texts);
    RAVO_TRACE("Got TXT response", (server, toString(server)), (answer, texts));
    // An empty list is a valid result here: a server that answered without TXT records ends the
    // lookup.
    co_return texts;
  }
  RAVO_DEBUG("Failed to resolve TXT, returning empty set");
  co_return std::vector<std::string>{};
}

}  // namespace ravo
