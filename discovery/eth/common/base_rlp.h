// The RLP form of the Ethereum value types: a digest and an address are blobs
// of their 32 and 20 bytes. Found by the writers' generic `append` (eth/rlp/
// writer.h) through the value's type, so records holding them encode as they
// are.
//
// Templates over writers; no state.
#pragma once

#include "discovery/eth/common/addresses.h"
#include "discovery/eth/common/hashes.h"
#include "discovery/eth/rlp/writer.h"

namespace ravo {

template <class W>
void append(W& w, const Hash32& h) {
  w.writeBlob(ByteView(h.data));
}
template <class W>
void append(W& w, const EthAddress& a) {
  w.writeBlob(ByteView(a.data));
}

}  // namespace ravo
