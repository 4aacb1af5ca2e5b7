#include "libp2p/protocols/identify.h"

#include <optional>
#include <utility>

#include "foundation/metrics.h"
#include "foundation/quillspire/log.h"
#include "libp2p/routing_record.h"

namespace ravo {

RAVO_LOG_TOPICS("libp2p identify");

namespace {

Counter& identifyDropped() {
  static std::shared_ptr<Counter> counter =
      newCounter("libp2p_identify_dropped",
                 "entries of a peer's identify record (or of a record that discovery brings) "
                 "left out beyond what is kept of a peer",
                 {"field"});
  return *counter;
}

const DeclareAtLoad declared{[] { identifyDropped(); }};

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

void countDropped(const IdentifyInfo::Dropped& dropped) {
  const std::pair<const char*, size_t> fields[] = {
      {"address", dropped.addrs},
      {"protocol", dropped.protos},
      {"observed_address", dropped.observedAddr},
      {"version", dropped.versions},
      {"signed_peer_record", dropped.signedPeerRecord},
  };
  for (const auto& [field, n] : fields)
    if (n > 0) incCounter(identifyDropped(), {field}, static_cast<double>(n));
}

bool KeptList::fits(size_t bytes) const {
  return entries_ < bound_.entries && bytes <= bound_.entryBytes &&
         bytes_ + bytes <= bound_.totalBytes;
}

void KeptList::keep(size_t bytes) {
  ++entries_;
  bytes_ += bytes;
}

bool KeptList::take(size_t bytes) {
  if (!fits(bytes)) {
    drop();
    return false;
  }
  keep(bytes);
  return true;
}

size_t keepWithin(std::vector<MultiAddress>& addrs, IdentifyListBound bound) {
  return keepWithin(addrs, bound, [](const MultiAddress& a) { return a.data.buffer.size(); });
}

size_t keepWithin(std::vector<std::string>& protos, IdentifyListBound bound) {
  return keepWithin(protos, bound, [](const std::string& p) { return p.size(); });
}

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

  // One walk over the message. The repeated fields are taken as they come,
  // while they fit; what does not fit is not even parsed. An address that does
  // not parse is skipped, in the room it took, so that a record of addresses
  // nobody can read costs no more than one of addresses kept. Of the other
  // fields the last occurrence wins, as a query of one field would have it.
  KeptList addrs(IdentifyAddrsKept);
  KeptList protos(IdentifyProtocolsKept);
  std::optional<ByteView> last[9];
  auto walked = forEachLengthField(pb, [&](uint64_t field, ByteView value) {
    switch (field) {
      case 2: {
        if (!addrs.take(value.size())) return;
        auto ma = MultiAddress::init(value);
        if (ma.isErr())
          RAVO_DEBUG("Unsupported MultiAddress in blob", (ma, Bytes(value.begin(), value.end())));
        else
          info.addrs.push_back(std::move(ma.value()));
        return;
      }
      case 3:
        if (protos.take(value.size())) info.protos.emplace_back(value.begin(), value.end());
        return;
      case 1:
      case 4:
      case 5:
      case 6:
      case 8:
        last[field] = value;
        return;
      default:
        return;
    }
  });
  if (walked.isErr()) return none();
  info.dropped.addrs = addrs.dropped();
  info.dropped.protos = protos.dropped();

  if (last[1]) {
    PublicKey key;
    if (!init(key, *last[1])) return none();
    info.pubkey = some(key);
    if (last[8] && last[8]->size() > IdentifyMaxSignedRecordBytes) {
      // Not even verified: its signature would cost as much as its size.
      ++info.dropped.signedPeerRecord;
    } else if (last[8]) {
      // The full check: signature, payload type, and the record naming its signer.
      auto spr = SignedPeerRecord::decode(*last[8]);
      if (spr.isErr()) return none();
      if (spr.value().envelope.publicKey == key)
        info.signedPeerRecord = some(std::move(spr.value().envelope));
      else
        RAVO_TRACE("Dropping a signed peer record of another key");
    }
  }

  if (last[4]) {
    auto ma = MultiAddress::init(*last[4]);
    if (ma.isErr()) return none();
    if (last[4]->size() > IdentifyAddrsKept.entryBytes)
      ++info.dropped.observedAddr;
    else
      info.observedAddr = some(std::move(ma.value()));
  }
  auto version = [&](const std::optional<ByteView>& text, Opt<std::string>& out) {
    if (!text) return;
    if (text->size() > IdentifyMaxVersionBytes)
      ++info.dropped.versions;
    else
      out = some(std::string(text->begin(), text->end()));
  };
  version(last[5], info.protoVersion);
  version(last[6], info.agentVersion);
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
  if (info.dropped.total() > 0) {
    countDropped(info.dropped);
    if (droppedLogged_.first(toString(info.peerId)))
      RAVO_INFO("Dropping what an identify record holds beyond what is kept of a peer",
                (peer, shortLog(info.peerId)), (conn, connText(conn)),
                (addresses, info.dropped.addrs), (protocols, info.dropped.protos),
                (observed_address, info.dropped.observedAddr), (versions, info.dropped.versions),
                (signed_peer_record, info.dropped.signedPeerRecord),
                (kept_addresses, IdentifyAddrsKept.entries),
                (kept_protocols, IdentifyProtocolsKept.entries));
  }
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
