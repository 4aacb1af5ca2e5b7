// Peer ids arrive as bytes (protobuf fields, multiaddresses) and as base58 text
// (configuration, REST). Neither form may crash the decoder, and an accepted id
// must print and read back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "libp2p/peerid.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ravo::PeerId pid;
  if (ravo::init(pid, ravo::ByteView(data, size))) {
    if (!ravo::validate(pid)) std::abort();
    ravo::PeerId back;
    if (!ravo::init(back, std::string_view(ravo::toString(pid))) || !(back == pid)) std::abort();
    ravo::PublicKey key;
    if (ravo::extractPublicKey(pid, key) && !ravo::hasPublicKey(pid)) std::abort();
    (void)ravo::shortLog(pid);
  }
  ravo::PeerId fromText;
  (void)ravo::init(fromText, std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
