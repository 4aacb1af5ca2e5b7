// A DCUtR message comes from whichever peer a relay put us in touch with.
// Decoding one must never crash, and what it accepts must hold together: a
// type of the two on the wire, valid addresses, and an encoding that reads
// back as the same message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "libp2p/protocols/connectivity/dcutr/core.h"

using namespace ravo;
using namespace ravo::dcutr;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  DcutrMsg msg;
  try {
    msg = decode({data, size});
  } catch (const DcutrError&) {
    return 0;
  }
  if (msg.msgType != MsgType::Connect && msg.msgType != MsgType::Sync) std::abort();
  for (const auto& a : msg.addrs)
    if (!a.validate()) std::abort();
  if (!msg.addrs.empty() && decode(encode(msg).buffer) != msg) std::abort();
  for (const auto& a : getHolePunchableAddrs(msg.addrs))
    if (!a.validate() || a.len().value() != 2) std::abort();
  return 0;
}
