// Node lists of the tests' own, written and signed with fixed keys: a zone of
// TXT texts by fully qualified name, as a list publisher lays it out (hash
// names of 16 bytes, branches of a chosen width, the root signed with the
// recoverable signature).
#pragma once

#include <map>
#include <string>
#include <vector>

#include "discovery/dnsdisc/tree.h"
#include "discovery/eth/common/keys.h"
#include "foundation/base64.h"

namespace ravo::testing {

inline EthPrivateKey listKey(uint8_t seed = 0x5A) {
  return EthPrivateKey::fromRaw(Bytes(32, seed)).value();
}

inline std::string base32Key(const EthPublicKey& key) {
  auto c = key.toRawCompressed();
  return base32::encode(base32::Upper, ByteView(c));
}

// The name a publisher gives a text: base32 of the first 16 digest bytes.
inline std::string hashName(std::string_view text) {
  Hash32 h = keccak256(byteView(text));
  return base32::encode(base32::Upper, ByteView(h.data).first(16));
}

inline std::string rootText(const std::string& eroot, const std::string& lroot,
                            const std::string& seq, const EthPrivateKey& key) {
  std::string content = "enrtree-root:v1 e=" + eroot + " l=" + lroot + " seq=" + seq;
  auto sig = sign(key, keccak256(byteView(content))).toRaw();
  return content + " sig=" + base64::encode(ByteView(sig), base64::Url);
}

inline std::string leafText(uint8_t seed, std::vector<FieldPair> extra = {}) {
  auto rec = Record::init(seed, EthPrivateKey::fromRaw(Bytes(32, seed)).value(),
                          IpAddress{AddressFamily::IPv4, {10, 0, 0, seed}, {}}, 30303, 9000, extra)
                 .value();
  return "enr:" + toBase64(rec);
}

struct TestZone {
  std::string domain;
  EthPrivateKey key;
  std::map<std::string, std::string> txt;  // fully qualified name -> text
  std::string eroot, lroot;

  LinkEntry link() const {
    return parseLinkEntry("enrtree://" + base32Key(key.toPublicKey()) + "@" + domain).value();
  }
  void put(const std::string& name, const std::string& text) { txt[name + "." + domain] = text; }

  // Publishes `entries` under one name: the entry itself when there is one,
  // else branches of at most `width` children; returns that name. No entries
  // give an empty branch, which publishers write and readers drop.
  std::string subtree(const std::vector<std::string>& entries, size_t width) {
    if (entries.empty()) {
      put(hashName("enrtree-branch:"), "enrtree-branch:");
      return hashName("enrtree-branch:");
    }
    std::vector<std::string> names;
    for (const auto& e : entries) {
      names.push_back(hashName(e));
      put(names.back(), e);
    }
    while (names.size() > 1) {
      std::vector<std::string> parents;
      for (size_t i = 0; i < names.size(); i += width) {
        std::string text = "enrtree-branch:";
        for (size_t k = i; k < std::min(names.size(), i + width); ++k)
          text += (k > i ? "," : "") + names[k];
        parents.push_back(hashName(text));
        put(parents.back(), text);
      }
      names = parents;
    }
    return names[0];
  }

  void signRoot(const std::string& seq = "1") { txt[domain] = rootText(eroot, lroot, seq, key); }
};

// A list of the leaves and links given, e= and l= on their own subtrees.
inline TestZone makeZone(const std::string& domain, const std::vector<std::string>& leaves,
                         const std::vector<std::string>& links = {}, size_t width = 3) {
  TestZone z{domain, listKey(), {}, {}, {}};
  z.eroot = z.subtree(leaves, width);
  z.lroot = z.subtree(links, width);
  z.signRoot();
  return z;
}

}  // namespace ravo::testing
