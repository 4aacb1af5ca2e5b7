/*
 * Builds the local node's identity from its private key and keeps its announced addresses and
 * signed record current. Creation leaves the addresses and the record empty; an update runs the
 * listen addresses through the mappers in order, then signs the result. The remaining functions
 * split a full peer address and turn the identity into text for logs.
 */
#include "libp2p/peerinfo.h"

#include <algorithm>
#include <chrono>

#include "foundation/quillspire/log.h"

namespace ravo {

RAVO_LOG_TOPICS("libp2p");

Rc<PeerInfo> PeerInfo::create(PrivateKey key, std::vector<MultiAddress> listenAddrs,
                              std::vector<std::string> protocols, std::string protoVersion,
                              std::string agentVersion, std::vector<AddressMapper> addressMappers) {
  // Derived while `key` is still whole; it is moved into the object further down, once everything
  // that can be refused has passed.
  auto pub = getPublicKey(key);
  if (pub.isErr()) {
    std::string name = toString(pub.error());
    throw PeerInfoError("invalid private key creating PeerInfo: " + name,
                        std::make_exception_ptr(ResultError<CryptoError>(name, pub.error())));
  }
  auto pid = PeerId::init(pub.value());
  if (pid.isErr()) throw toException(pid.error());
  auto info = makeRc<PeerInfo>();
  info->peerId = std::move(pid.value());
  info->publicKey = std::move(pub.value());
  info->privateKey = std::move(key);
  info->protoVersion = std::move(protoVersion);
  info->agentVersion = std::move(agentVersion);
  info->listenAddrs = std::move(listenAddrs);
  info->protocols = std::move(protocols);
  info->addressMappers = std::move(addressMappers);
  return info;
}

Future<void, Raises<CancelledError>> update(PeerInfoRef info) {
  // Starts again from the listen addresses, so that what mappers added last time does not pile up.
  // If the update is cancelled at a mapper, `addrs` keeps the output so far while the record still
  // carries the earlier addresses.
  info->addrs = info->listenAddrs;
  // The mappers in place when the update began; a change reaches the next one.
  auto mappers = info->addressMappers;
  for (const auto& mapper : mappers) {
    // Each mapper gets the previous one's output: if the first turns L into P, the second sees P
    // and not L.
    auto mapped = mapper(info->addrs);
    auto next = co_await mapped;
    info->addrs = std::move(next);
  }
  auto now = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  // With a previous number of 1000, a clock at 1000 or set back to 900 gives 1001, and a clock at
  // 5000 gives 5000. A failed signing uses up no number, since the old record stays.
  uint64_t seqNo = std::max(static_cast<uint64_t>(now), info->signedPeerRecord.data.seqNo + 1);
  auto record = PeerRecord::init(info->peerId, info->addrs, seqNo);
  auto spr = SignedPeerRecord::init(info->privateKey, std::move(record));
  // A record that cannot be signed leaves the previous one in place.
  if (spr.isOk()) {
    info->signedPeerRecord = std::move(spr.value());
  } else {
    RAVO_INFO("Can't update the signed peer record", (error, spr.error()));
  }
}

MaResult<std::pair<PeerId, MultiAddress>> parseFullAddress(const MultiAddress& address) {
  auto last = address[fromEnd(1)];
  if (last.isErr()) return err(last.error());
  auto code = last.value().protoCode();
  if (code.isErr()) return err(code.error());
  // The last component alone decides, so a relayed address splits at its end:
  // /R/p2p/X/p2p-circuit/p2p/Y gives Y and /R/p2p/X/p2p-circuit.
  if (code.value() != codec("p2p")) return err(std::string("Missing p2p part from multiaddress!"));
  auto arg = last.value().protoAddress();
  if (arg.isErr()) return err(arg.error());
  PeerId pid;
  // The component's argument is the binary multihash, so the view selects the binary `init` and
  // not the base58 one.
  if (!init(pid, ByteView(arg.value()))) return err(std::string("invalid peerid"));
  // Everything before the last component; empty when there is nothing before it.
  auto transport = address.getParts(0, fromEnd(2));
  if (transport.isErr()) return err(transport.error());
  return ok(std::make_pair(std::move(pid), std::move(transport.value())));
}

// Copies everything into text, so the result does not change with `info`. Neither key is among the
// fields.
PeerInfoLog shortLog(const PeerInfo& info) {
  auto texts = [](const std::vector<MultiAddress>& v) {
    std::vector<std::string> out;
    out.reserve(v.size());
    for (const auto& a : v) out.push_back(toString(a));
    return out;
  };
  return {toString(info.peerId), texts(info.listenAddrs), texts(info.addrs),
          info.protocols,        info.protoVersion,       info.agentVersion};
}

}  // namespace ravo
