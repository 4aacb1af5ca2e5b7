#include "library/ravo_thread_requests/requests/peer_manager_request.h"

#include "dravent/asyncfutures.h"
#include "foundation/json_serialization/writer.h"
#include "foundation/quillspire/log.h"
#include "foundation/quillspire/output.h"
#include "library/ravo_thread_requests/dispatch.h"
#include "ravo/node/ravo_node.h"

namespace ravo::library {

namespace {

constexpr std::string_view kFailedDialing = "failed dialing peer";

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::vector<PeerId> idsOf(const std::vector<Rc<RemotePeerInfo>>& peers, bool connectedOnly) {
  std::vector<PeerId> ids;
  for (const auto& p : peers)
    if (!connectedOnly || p->connectedness == Connectedness::Connected) ids.push_back(p->peerId);
  return ids;
}

std::string connectedPeersInfo(PeerStore& store) {
  auto out = memoryOutput();
  BasicJsonWriter<> w(out);
  w.beginObject();
  for (const auto& p : peers(store)) {
    if (p->connectedness != Connectedness::Connected) continue;
    std::vector<std::string> protocols, addresses;
    // What a peer announced comes from the network: kept valid UTF-8.
    for (const auto& proto : p->protocols) protocols.push_back(replaceInvalidUtf8(proto));
    for (const auto& a : p->addrs) addresses.push_back(replaceInvalidUtf8(toString(a)));
    w.writeName(toString(p->peerId));
    w.beginObject();
    w.writeMember("protocols", protocols);
    w.writeMember("addresses", addresses);
    w.endObject();
  }
  w.endObject();
  return out.getOutput();
}

Duration dialLimit(Duration requested) {
  return requested > ZeroDuration ? requested : DefaultDialTimeout;
}

// Connects every piece at once, each within `limit`; the failure names the
// pieces that did not parse or were not reached, in their order.
Future<RequestResult> connectTo(Rc<PeerManager> pm, std::vector<std::string> pieces,
                                Duration limit) {
  std::vector<Future<bool, CancelOnly>> attempts(pieces.size());
  std::vector<FutureBaseRef> started;
  for (size_t i = 0; i < pieces.size(); ++i) {
    auto peer = parsePeerInfo(std::string_view(pieces[i]));
    if (peer.isErr()) {
      RAVO_ERROR("Couldn't parse node info", (error, peer.error()));
      continue;
    }
    attempts[i] = pm->connectPeer(peer.value(), limit, "static");
    started.push_back(FutureBaseRef(attempts[i]));
  }
  auto all = allFutures(started);
  co_await all;
  std::vector<std::string> failed;
  for (size_t i = 0; i < pieces.size(); ++i)
    if (!attempts[i] || !attempts[i].completed() || !attempts[i].value())
      failed.push_back(pieces[i]);
  if (failed.empty()) co_return ok(std::string());
  std::string text = "failed to connect to: " + joinTexts(failed, ",");
  RAVO_ERROR("CONNECT_TO failed", (error, text));
  co_return err(std::move(text));
}

// One stream for the protocol within `limit`, closed again at once: the host
// asked for the connection, and nobody would read the stream.
Future<RequestResult> dial(Future<std::optional<Rc<Connection>>, CancelOnly> dialing,
                           Duration limit, PeerId peer, bool byId) {
  const bool inTime = co_await withTimeout(dialing, limit);
  std::string failure;
  if (!inTime)
    failure = "dial timed out";
  else if (!dialing.value())
    failure = std::string(kFailedDialing);
  if (!failure.empty()) {
    if (byId)
      RAVO_ERROR("DIAL_PEER_BY_ID failed", (error, failure), (peerId, toString(peer)));
    else
      RAVO_ERROR("DIAL_PEER failed", (error, failure), (peerId, toString(peer)));
    co_return err(std::move(failure));
  }
  auto stream = *dialing.value();
  auto closed = stream->close();
  co_await awaitFinished(closed);
  co_return ok(std::string());
}

}  // namespace

std::vector<std::string> connectPieces(std::string_view list) {
  std::vector<std::string> pieces;
  for (const std::string& raw : splitText(list, ',')) {
    std::string_view piece = raw;
    while (!piece.empty() && isSpace(piece.front())) piece.remove_prefix(1);
    while (!piece.empty() && isSpace(piece.back())) piece.remove_suffix(1);
    if (!piece.empty()) pieces.emplace_back(piece);
  }
  return pieces;
}

Future<RequestResult> process(PeerManagementRequest& req, NodeSlot& slot) {
  if (!slot.ravo) co_return err(std::string(kNodeNotInitialized));
  Rc<RavoNode> node = slot.ravo->node;
  Rc<PeerManager> pm = node->peerManager;
  switch (req.operation) {
    case PeerManagementOp::CONNECT_TO: {
      auto connecting = connectTo(pm, connectPieces(req.peerMultiAddr), dialLimit(req.dialTimeout));
      auto answer = co_await connecting;
      co_return answer;
    }
    case PeerManagementOp::GET_ALL_PEER_IDS:
      co_return ok(peerIdList(idsOf(peers(pm->peerStore()), false)));
    case PeerManagementOp::GET_CONNECTED_PEERS_INFO:
      co_return ok(connectedPeersInfo(pm->peerStore()));
    case PeerManagementOp::GET_PEER_IDS_BY_PROTOCOL:
      co_return ok(peerIdList(idsOf(peers(pm->peerStore(), std::string_view(req.protocol)), true)));
    case PeerManagementOp::DISCONNECT_PEER_BY_ID: {
      auto id = PeerId::init(std::string_view(req.peerId));
      if (id.isErr()) {
        RAVO_ERROR("DISCONNECT_PEER_BY_ID failed", (error, id.error()));
        co_return err(id.error());
      }
      auto disconnecting = pm->disconnectNode(id.value());
      co_await disconnecting;
      co_return ok(std::string());
    }
    case PeerManagementOp::DISCONNECT_ALL_PEERS: {
      auto disconnecting = pm->disconnectAllPeers();
      co_await disconnecting;
      co_return ok(std::string());
    }
    case PeerManagementOp::DIAL_PEER: {
      auto peer = parsePeerInfo(std::string_view(req.peerMultiAddr));
      if (peer.isErr()) {
        RAVO_ERROR("DIAL_PEER failed", (error, peer.error()));
        co_return err(peer.error());
      }
      const PeerId id = peer.value()->peerId;
      auto dialing = dial(pm->dialPeer(peer.value(), req.protocol, InfiniteDuration),
                          dialLimit(req.dialTimeout), id, false);
      auto answer = co_await dialing;
      co_return answer;
    }
    case PeerManagementOp::DIAL_PEER_BY_ID: {
      auto id = PeerId::init(std::string_view(req.peerId));
      if (id.isErr()) {
        RAVO_ERROR("DIAL_PEER_BY_ID failed", (error, id.error()));
        co_return err(id.error());
      }
      auto dialing = dial(pm->dialPeer(id.value(), req.protocol, InfiniteDuration),
                          dialLimit(req.dialTimeout), id.value(), true);
      auto answer = co_await dialing;
      co_return answer;
    }
    case PeerManagementOp::GET_CONNECTED_PEERS: {
      auto [in, out] = pm->connectedPeers();
      in.insert(in.end(), out.begin(), out.end());
      co_return ok(peerIdList(in));
    }
  }
  co_return err(std::string("peer manager request not handled"));
}

}  // namespace ravo::library
