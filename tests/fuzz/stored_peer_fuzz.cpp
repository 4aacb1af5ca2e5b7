// Rows of "peers.db" are whatever the file holds: the stored-info decoder must
// never crash, and what it accepts must encode to bytes that decode to the
// same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "ravo/node/peer_manager/peer_store/ravo_peer_storage.h"

using ravo::RavoPeerStorage;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto peer = RavoPeerStorage::decode(ravo::ByteView(data, size));
  if (peer.isErr()) return 0;
  const auto& p = *peer.value();
  // A message without field 1 reads as the empty id, which the writer (whose
  // field 1 is always there) cannot give back; every stored row has an id.
  if (p.peerId.data.empty()) return 0;
  auto again = RavoPeerStorage::decode(RavoPeerStorage::encode(p).buffer);
  if (again.isErr()) std::abort();
  const auto& q = *again.value();
  if (!(q.peerId == p.peerId) || !(q.addrs == p.addrs) || q.protocols != p.protocols ||
      !(q.publicKey == p.publicKey) || q.connectedness != p.connectedness ||
      q.disconnectTime != p.disconnectTime || q.enr != p.enr)
    std::abort();
  return 0;
}
