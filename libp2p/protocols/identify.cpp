#include "libp2p/protocols/identify.h"

#include <utility>

#include "foundation/quillspire/log.h"
#include "libp2p/routing_record.h"

namespace ravo {

RAVO_LOG_TOPICS("libp2p identify");

namespace {

std::string connText(const Rc<Connection>& conn) {
  return shortLog(static_cast<const Connection*>(conn.get()));
}

std::string optText(const Opt<std::string>& v) {
  return v.isOk() ? v.value() : "None";
}

std::vector<std::string> addrTexts(const std::vector<MultiAddress>& addrs) {
  std::vector<std::string> out;
  for (const auto& a : addrs) out.push_back(toString(a));
  return out;
}

// Whether our own address, as a peer reports it, may vote on what we announce:
// an address through a relay, or one that names a peer rather than a host, says
// nothing about where we can be reached directly.
bool isDirectAddress(const MultiAddress& observed) {
  auto circuit = observed.contains(codec("p2p-circuit"));
  if (circuit.isOk() && circuit.value()) return false;
  return !matchPartial(P2PPattern, observed);
}

}  // namespace

ProtoBuffer encodeMsg(const PeerInfo& peerInfo, const Opt<MultiAddress>& observedAddr,
                      bool sendSignedPeerRecord) {
  ProtoBuffer pb = initProtoBuffer();
  write(pb, 1, peerInfo.publicKey);
  for (const MultiAddress& a : peerInfo.addrs) write(pb, 2, ByteView(a.data.buffer));
  for (const std::string& p : peerInfo.protocols) write(pb, 3, p);
  if (observedAddr.isOk()) write(pb, 4, ByteView(observedAddr.value().data.buffer));
  write(pb, 5, IdentifyProtoVersion);
  write(pb, 6,
        peerInfo.agentVersion.empty() ? IdentifyDefaultAgentVersion
                                      : std::string_view(peerInfo.agentVersion));
  if (sendSignedPeerRecord) {
    auto envelope = encode(peerInfo.signedPeerRecord.envelope);
    if (envelope.isOk()) write(pb, 8, ByteView(envelope.value()));
  }
  return pb;
}

Opt<IdentifyInfo> decodeMsg(ByteView bytes) {
  ProtoBuffer pb = initProtoBuffer(bytes);
  IdentifyInfo info;

  PublicKey key;
  auto hasKey = getField(pb, 1, key);
  if (hasKey.isErr()) return none();
  if (hasKey.value()) {
    info.pubkey = some(key);
    Bytes record;
    auto hasRecord = getField(pb, 8, record);
    if (hasRecord.isErr()) return none();
    if (hasRecord.value()) {
      // The full check: signature, payload type, and the record naming its signer.
      auto spr = SignedPeerRecord::decode(record);
      if (spr.isErr()) return none();
      if (spr.value().envelope.publicKey == key)
        info.signedPeerRecord = some(std::move(spr.value().envelope));
      else
        RAVO_TRACE("Dropping a signed peer record of another key");
    }
  }

  // The address reader fails with `IncorrectBlob` when not one announced address
  // parses; that is a peer announcing only transports we do not know, not a
  // malformed message.
  auto addrs = getRepeatedField(pb, 2, info.addrs);
  if (addrs.isErr() && addrs.error() != ProtoError::IncorrectBlob) return none();
  if (getRepeatedField(pb, 3, info.protos).isErr()) return none();

  MultiAddress observed;
  auto hasObserved = getField(pb, 4, observed);
  if (hasObserved.isErr()) return none();
  if (hasObserved.value()) info.observedAddr = some(std::move(observed));

  std::string text;
  auto hasProtoVersion = getField(pb, 5, text);
  if (hasProtoVersion.isErr()) return none();
  if (hasProtoVersion.value()) info.protoVersion = some(text);
  auto hasAgentVersion = getField(pb, 6, text);
  if (hasAgentVersion.isErr()) return none();
  if (hasAgentVersion.value()) info.agentVersion = some(text);
  return some(std::move(info));
}

Rc<Identify> Identify::create(Rc<PeerInfo> peerInfo, bool sendSignedPeerRecord,
                              Rc<ObservedAddrManager> observedAddrManager) {
  auto id = makeRc<Identify>();
  id->peerInfo = std::move(peerInfo);
  id->sendSignedPeerRecord = sendSignedPeerRecord;
  id->observedAddrManager =
      observedAddrManager ? std::move(observedAddrManager) : ObservedAddrManager::create();
  id->init();
  return id;
}

void Identify::init() {
  // Unowned: the handler runs only while multistream holds the protocol, and
  // `handle` takes its own reference before it first suspends.
  setHandler([this](Rc<Connection> conn, std::string proto) -> Future<void> {
    return handle(std::move(conn), std::move(proto));
  });
  setCodec(std::string(IdentifyCodec));
}

Future<void, CancelOnly> Identify::handle(Rc<Connection> conn, std::string) {
  Rc<Identify> self(this);
  RAVO_TRACE("handling identify request", (conn, connText(conn)));
  bool cancelled = false;
  std::exception_ptr error;
  // Encoding raises only for a local key that does not encode; that too must
  // end here, not as an undeclared error of the handler.
  try {
    ProtoBuffer pb = encodeMsg(*peerInfo, conn->observedAddr, sendSignedPeerRecord);
    auto written = conn->writeLp(std::move(pb.buffer));
    co_await awaitFinished(written);
    cancelled = written.cancelled();
    if (written.failed()) error = written.error();
  } catch (const CatchableError&) {
    error = std::current_exception();
  }
  if (cancelled)
    RAVO_TRACE("cancelled identify handler");
  else if (error)
    RAVO_TRACE("exception in identify handler", (description, errorMsg(error)),
               (conn, connText(conn)));
  RAVO_TRACE("exiting identify handler", (conn, connText(conn)));
  co_await conn->closeWithEOF();
  if (cancelled) throw CancelledError();
}

Future<IdentifyInfo, IdentifyErrors> Identify::identify(Rc<Connection> conn, PeerId remotePeerId) {
  Rc<Identify> self(this);
  RAVO_TRACE("initiating identify", (conn, connText(conn)));
  Bytes message = co_await conn->readLp(IdentifyMaxMessageSize);
  if (message.empty()) {
    RAVO_TRACE("identify: Empty message received!", (conn, connText(conn)));
    throw IdentityInvalidMsgError("Empty message received!");
  }
  auto decoded = decodeMsg(message);
  if (decoded.isErr()) throw IdentityInvalidMsgError("Incorrect message received!");
  IdentifyInfo info = std::move(decoded.value());
  RAVO_TRACE(
      "identify: decoded message", (conn, connText(conn)),
      (pubkey, info.pubkey.isOk() ? toString(info.pubkey.value()) : "None"),
      (addresses, addrTexts(info.addrs)), (protocols, info.protos),
      (observable_address, info.observedAddr.isOk() ? toString(info.observedAddr.value()) : "None"),
      (proto_version, optText(info.protoVersion)), (agent_version, optText(info.agentVersion)),
      (signedPeerRecord, info.signedPeerRecord.isOk() ? "Some" : "None"));

  if (info.pubkey.isErr()) throw IdentityInvalidMsgError("No pubkey in identify");
  auto peerId = PeerId::init(info.pubkey.value());
  if (peerId.isErr()) throw IdentityInvalidMsgError(peerId.error());
  if (peerId.value() != remotePeerId) {
    RAVO_TRACE("Peer ids don't match", (remote, shortLog(peerId.value())),
               (local, shortLog(remotePeerId)));
    throw IdentityNoMatchError("Peer ids don't match");
  }
  info.peerId = std::move(peerId.value());
  // The record's signer is field 1's key, whose id was just checked; kept
  // explicit so that the record stays bound to the connection's peer whatever
  // the decoder accepts.
  if (info.signedPeerRecord.isOk() && !match(remotePeerId, info.signedPeerRecord.value().publicKey))
    info.signedPeerRecord = none();

  if (info.observedAddr.isOk()) {
    const MultiAddress& observed = info.observedAddr.value();
    if (!isDirectAddress(observed))
      RAVO_TRACE("Not adding address to ObservedAddrManager.", (observed, toString(observed)));
    else
      observedAddrManager->addObservation(observed, conn->observedAddr);
  }
  co_return info;
}

}  // namespace ravo
