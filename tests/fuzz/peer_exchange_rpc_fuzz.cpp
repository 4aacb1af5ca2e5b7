// Peer-exchange messages come from any peer: whatever the bytes, each decoder
// ends with a record or an error, never a crash, and a decoded envelope
// re-encodes to bytes that decode to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "ravo/ravo_peer_exchange/rpc_codec.h"

using namespace ravo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ByteView bytes(data, size);
  (void)decodeRequest(bytes);
  (void)decodeResponse(bytes);
  (void)decodePeerInfo(bytes);
  auto rpc = decodeRpc(bytes);
  if (rpc.isErr()) {
    if (recordText(rpc.error()).empty()) std::abort();
    return 0;
  }
  auto again = decodeRpc(encode(rpc.value()));
  if (again.isErr()) std::abort();
  const auto& a = rpc.value();
  const auto& b = again.value();
  if (a.request.numPeers != b.request.numPeers) std::abort();
  if (a.response.peerInfos.size() != b.response.peerInfos.size()) std::abort();
  for (size_t i = 0; i < a.response.peerInfos.size(); ++i)
    if (a.response.peerInfos[i].enr != b.response.peerInfos[i].enr) std::abort();
  // A status the wire does not accept was read as UNKNOWN, which stays UNKNOWN.
  if (!(a.response.status == b.response.status)) std::abort();
  return 0;
}
