#include "ravo/factory/conf_builder/mix_conf_builder.h"

#include <cctype>

#include "foundation/bytes.h"
#include "mix/curve25519.h"

namespace ravo {

namespace {

bool isHexDigit(char c) {
  return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

// The bytes of the digit pairs before the first character that is no
// hexadecimal digit (a lone last digit makes no byte); none unless exactly 32.
Opt<Curve25519Key> decodeMixKey(std::string_view text) {
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
    text.remove_prefix(2);
  Curve25519Key key{};
  size_t n = 0;
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    if (!isHexDigit(text[i]) || !isHexDigit(text[i + 1])) break;
    if (n == key.size()) {
      n = key.size() + 1;  // too long
      break;
    }
    key[n++] = static_cast<uint8_t>(readHexChar(text[i]) << 4 | readHexChar(text[i + 1]));
  }
  if (n != key.size()) return none();
  return some(key);
}

}  // namespace

Result<Opt<MixConfRef>, std::string> MixConfBuilder::build() const {
  if (!enabled.get(false)) return ok(Opt<MixConfRef>());
  auto conf = makeRc<MixConf>();
  if (mixKey.isOk()) {
    auto key = decodeMixKey(mixKey.value());
    if (key.isErr()) return err(std::string("invalid mix key: expected 32 bytes"));
    conf->mixKey = key.value();
    conf->mixPubKey = Curve25519::publicKey(conf->mixKey);
  } else {
    auto pair = mix::generateKeyPair();
    if (pair.isErr()) return err("Generate key pair error: " + pair.error());
    std::tie(conf->mixKey, conf->mixPubKey) = pair.value();
  }
  conf->mixnodes = mixNodes;
  return ok(some(conf));
}

}  // namespace ravo
