#include "ravo/ravo_metadata/protocol.h"

#include <utility>

#include "dravent/asyncfutures.h"
#include "foundation/errors.h"
#include "foundation/quillspire/log.h"
#include "libp2p/peerid.h"
#include "ravo/ravo_metadata/rpc_codec.h"

namespace ravo {

RAVO_LOG_TOPICS("ravo metadata");

namespace {

std::string clusterText(const std::optional<uint32_t>& c) {
  return c ? "some(" + std::to_string(*c) + ")" : std::string("none(uint32)");
}

template <class T>
std::string listText(const std::vector<T>& values) {
  std::string s = "@[";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) s += ", ";
    s += std::to_string(values[i]);
  }
  return s + "]";
}

}  // namespace

RavoMetadata::RavoMetadata(uint32_t clusterId, MetadataShardGetter getShards,
                           Duration requestTimeout)
    : clusterId(clusterId), getShards(std::move(getShards)) {
  this->requestTimeout = requestTimeout;
}

Rc<RavoMetadata> RavoMetadata::create(uint32_t clusterId, MetadataShardGetter getShards,
                                      Duration requestTimeout) {
  auto m = makeRc<RavoMetadata>(clusterId, std::move(getShards), requestTimeout);
  RequestReplySteps steps;
  steps.codec = std::string(RavoMetadataCodec);
  steps.maxRequestBytes = MetadataMaxMessageSize;
  steps.readFailed = [](const PeerId&, const std::string& error) -> Opt<Reply> {
    RAVO_ERROR("Connection reading error", (error, error));
    return none();
  };
  RavoMetadata* raw = m.get();
  steps.handle = [raw](PeerId peer, Bytes request) {
    return Future<Opt<Reply>>::completedWith(raw->answer(peer, request));
  };
  m->serveRequestsWith(std::move(steps));
  m->setCodec(std::string(RavoMetadataCodec));
  {
    RAVO_LOG_TOPICS("ravo node");
    RAVO_INFO("Created RavoMetadata protocol", (clusterId, clusterId),
              (shards, listText(m->getShards())));
  }
  return m;
}

RavoMetadataResponse RavoMetadata::ownRecord() const {
  RavoMetadataResponse r;
  r.clusterId = clusterId;
  for (uint16_t s : getShards()) r.shards.push_back(s);
  return r;
}

Opt<Reply> RavoMetadata::answer(const PeerId& peer, const Bytes& request) const {
  auto decoded = decodeMetadata(request);
  if (decoded.isErr()) {
    RAVO_ERROR("Response decoding error", (error, toString(decoded.error())));
    return none();
  }
  RAVO_DEBUG("Received RavoMetadata request",
             (remoteClusterId, clusterText(decoded.value().clusterId)),
             (remoteShards, listText(decoded.value().shards)), (localClusterId, clusterId),
             (localShards, listText(getShards())), (peer, shortLog(peer)));
  return ok(Reply{encode(ownRecord()), [](const Result<void, std::string>& sent) {
                    if (sent.isErr())
                      RAVO_ERROR("Failed to respond to RavoMetadata request",
                                 (error, sent.error()));
                  }});
}

Future<MetadataResult> RavoMetadata::request(Rc<Connection> conn, Moment deadline) {
  Rc<RavoMetadata> self(this);
  auto left = [&] { return deadline - now(); };

  // Past the limit nothing counts but the missing answer: a write that stalls
  // is a peer that does not answer too.
  bool timedOut = false;
  std::string writeError;
  auto wrote = conn->writeLp(encode(ownRecord()));
  if (!co_await withTimeout(wrote, left()))
    timedOut = true;
  else if (wrote.cancelled())
    throw CancelledError();
  else if (wrote.failed())
    writeError = errorMsg(wrote.error());

  // Read also after a failed write: the peer may still have answered.
  std::string readError;
  Bytes answer;
  if (!timedOut) {
    auto read = conn->readLp(MetadataMaxMessageSize);
    if (!co_await withTimeout(read, left()))
      timedOut = true;
    else if (read.cancelled())
      throw CancelledError();
    else if (read.failed())
      readError = errorMsg(read.error());
    else
      answer = std::move(read.value());
  }

  if (timedOut) {
    // The peer holds the stream without answering: drop it rather than wait
    // for an end of stream that may never come.
    co_await conn->close();
    co_return MetadataResult(err(std::string("read failed: Timeout exceeded!")));
  }
  auto closing = conn->closeWithEOF();
  if (!co_await withTimeout(closing, left())) co_await conn->close();

  if (!writeError.empty()) co_return MetadataResult(err("write failed: " + writeError));
  if (!readError.empty()) co_return MetadataResult(err("read failed: " + readError));
  auto decoded = decodeMetadata(answer);
  if (decoded.isErr())
    co_return MetadataResult(err("decode failed: " + std::string(toString(decoded.error()))));
  co_return MetadataResult(ok(std::move(decoded.value())));
}

void addMetadataFactory(ProtocolFactories& factories) {
  factories.metadata = [](uint32_t clusterId, ShardGetter getShards) {
    auto service = RavoMetadata::create(clusterId, std::move(getShards));
    return MetadataProtocol{makeRc<RavoMetadataClient>(service), service};
  };
}

}  // namespace ravo
