// Signed DNS node lists served by dnsmasq, for the tests and the benchmark of
// DNS node-list discovery. tests/interop/dnsdisc/make_tree.mjs (npm packages,
// independent of our tree client) writes the lists and dnsmasq's
// configuration; dnsmasq then serves them on port 53, where the glue asks, of
// one loopback address. A list may be written before it is served, so that a
// node can start while no server answers.
//
// Free of gtest, so that the benchmarks use it too; callers decide whether a
// missing node or package skips or fails. A script that fails, or whose answer
// does not parse, is a fault of ours, never a missing tool. Single-threaded; the
// object owns its dnsmasq child and its configuration file.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "dnsmasq_support.h"
#include "source_path.h"

namespace ravo::testing {

// A secp256k1 key as hex: 32 bytes, each of them `seed`.
inline std::string hexKey(int seed) {
  char byte[3];
  std::snprintf(byte, sizeof byte, "%02x", seed);
  std::string out;
  for (int i = 0; i < 32; ++i) out += byte;
  return out;
}

// Leaves of a list: the record of a running node, by its "enr:" text...
inline std::string enrLeaf(const std::string& enr) {
  return "\"" + enr + "\"";
}
// ...or one that make_tree.mjs makes and signs with the key of `seed`; without
// `tcp` it has no address to dial.
inline std::string madeLeaf(int seed, int tcp = 0, const std::string& extraHex = "") {
  std::string leaf = "{\"privateKey\":\"" + hexKey(seed) + "\"";
  if (tcp) leaf += ",\"ip\":\"127.0.0.1\",\"tcp\":" + std::to_string(tcp) + ",\"udp\":9000";
  if (!extraHex.empty()) leaf += ",\"kvs\":{\"x\":\"" + extraHex + "\"}";
  return leaf + "}";
}

// A list to write: its domain, the seed of its signing key and its leaves.
struct TreeSpec {
  std::string domain;
  int keySeed;
  std::vector<std::string> leaves;
};

struct MadeTree {
  std::string url;
  std::map<std::string, std::string> txt;  // every name of the list, the root's too
  std::vector<std::string> leaves;         // "enr:" texts, in the order given
};

// The link of `keyed`'s key with another domain.
inline std::string withKeyOf(const MadeTree& keyed, const std::string& domain) {
  return keyed.url.substr(0, keyed.url.find('@') + 1) + domain;
}

class ServedTrees {
 public:
  // Writes `specs`, in order, into `trees`; `serve` then answers for them on
  // `address`:53, and for nothing else under `zone`.
  ServedTrees(std::string address, std::string zone, const std::vector<TreeSpec>& specs)
      : address(std::move(address)), zone_(std::move(zone)) {
    namespace fs = std::filesystem;
    const fs::path interop = sourcePath(__FILE__).parent_path() / "interop";
    const std::string script = (interop / "dnsdisc/make_tree.mjs").string();
    static int made = 0;
    const std::string scratch = (fs::temp_directory_path() / "dnsdisc_").string() +
                                std::to_string(getpid()) + "_" + std::to_string(made++);
    conf_ = scratch + ".conf";
    if (std::system("command -v node >/dev/null 2>&1") != 0) {
      failure = "node is missing";
      missing_ = true;
      return;
    }
    struct stat st;
    for (const char* package : {"@chainsafe/enr", "@noble/curves", "@noble/hashes", "@scure/base"})
      if (stat((interop / "records/node_modules" / package).c_str(), &st) != 0) {
        failure = std::string("the package ") + package + " of tests/interop/records is missing";
        missing_ = true;
        return;
      }
    const std::string request = scratch + ".json";
    {
      std::ofstream out(request);
      out << "[";
      for (size_t i = 0; i < specs.size(); ++i) {
        out << (i ? "," : "") << "{\"privateKey\":\"" << hexKey(specs[i].keySeed)
            << "\",\"domain\":\"" << specs[i].domain << "\",\"seq\":7,\"conf\":\"" << conf_
            << "\",\"leaves\":[";
        for (size_t j = 0; j < specs[i].leaves.size(); ++j)
          out << (j ? "," : "") << specs[i].leaves[j];
        out << "]}";
      }
      out << "]";
    }
    FILE* p = popen(("node " + script + " < " + request).c_str(), "r");
    std::string answer;
    char buf[4096];
    for (size_t n; p && (n = fread(buf, 1, sizeof buf, p)) > 0;) answer.append(buf, n);
    const int status = p ? pclose(p) : -1;
    std::remove(request.c_str());
    written_ = status == 0 && readAnswer(answer) && trees.size() == specs.size();
    if (!written_) {
      failure = "make_tree.mjs failed: " + answer;
      trees.clear();
    }
  }
  ~ServedTrees() { std::remove(conf_.c_str()); }
  ServedTrees(const ServedTrees&) = delete;
  ServedTrees& operator=(const ServedTrees&) = delete;

  // False (with `failure`) when node, a package or the script failed.
  bool written() const { return written_; }
  // Whether the lists are not written because node or a package is missing
  // (with `failure`): the one case a caller may skip on.
  bool missing() const { return missing_; }
  // Starts dnsmasq on the lists; false (with `failure`) when it did not start.
  bool serve() {
    if (!written()) return false;
    dns_ = std::make_unique<Dnsmasq>(
        std::vector<std::string>{address},
        std::vector<std::string>{"-C", conf_, "--local=/" + zone_ + "/"}, 53);
    if (!dns_->running()) failure = "dnsmasq (package dnsmasq-base) did not start on " + address;
    return dns_->running();
  }
  const MadeTree& operator[](size_t i) const { return trees.at(i); }

  const std::string address;
  std::vector<MadeTree> trees;
  std::string failure;

 private:
  // The script's answer: [{"url": text, "txt": {name: text}, "leaves": [text]}].
  // Its texts are base32, base64url and the entry prefixes, never escaped, so
  // a reader of quoted texts and brackets is enough.
  struct Reader {
    const std::string& s;
    size_t at = 0;
    bool ok = true;
    char peek() {
      while (at < s.size() && std::isspace(static_cast<unsigned char>(s[at]))) ++at;
      return at < s.size() ? s[at] : '\0';
    }
    bool take(char c) {
      if (peek() != c) return false;
      ++at;
      return true;
    }
    std::string text() {
      size_t end = take('"') ? s.find('"', at) : std::string::npos;
      if (end == std::string::npos || s.find('\\', at) < end) {
        ok = false;
        at = s.size();
        return {};
      }
      std::string out = s.substr(at, end - at);
      at = end + 1;
      return out;
    }
    // `each` once per element of the array or member of the object that opens here.
    template <class F>
    void items(char open, char close, F each) {
      ok = ok && take(open);
      if (ok && take(close)) return;
      while (ok) {
        each();
        if (take(close)) return;
        ok = ok && take(',');
      }
    }
  };

  bool readAnswer(const std::string& answer) {
    Reader r{answer};
    r.items('[', ']', [&] {
      MadeTree tree;
      r.items('{', '}', [&] {
        const std::string key = r.text();
        r.ok = r.ok && r.take(':');
        if (key == "url") {
          tree.url = r.text();
        } else if (key == "txt") {
          r.items('{', '}', [&] {
            std::string name = r.text();
            r.ok = r.ok && r.take(':');
            tree.txt[name] = r.text();
          });
        } else if (key == "leaves") {
          r.items('[', ']', [&] { tree.leaves.push_back(r.text()); });
        } else {
          r.ok = false;
        }
      });
      trees.push_back(std::move(tree));
    });
    return r.ok;
  }

  std::string zone_, conf_;
  bool written_ = false;
  bool missing_ = false;
  std::unique_ptr<Dnsmasq> dns_;
};

}  // namespace ravo::testing
