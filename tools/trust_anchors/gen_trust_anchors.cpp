// Build-time generator of the compiled trust anchors: reads a PEM bundle of root
// certificates (the system's CA bundle) and writes a C++ source that defines
// `compiledTrustAnchors()` with one BearSSL trust anchor (subject name and
// public key, marked as a certification authority) per certificate that
// BearSSL can decode. Certificates it cannot decode are skipped and counted.
//
//   gen_trust_anchors <bundle.pem> <output.cpp>
#include <bearssl.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

struct Anchor {
  Bytes dn;
  int keyType = 0;
  Bytes n, e;  // RSA
  int curve = 0;
  Bytes q;  // EC
};

void appendTo(void* ctx, const void* data, size_t len) {
  auto* out = static_cast<Bytes*>(ctx);
  auto* p = static_cast<const unsigned char*>(data);
  out->insert(out->end(), p, p + len);
}

std::vector<Bytes> certificates(const std::string& pem) {
  std::vector<Bytes> out;
  br_pem_decoder_context pc;
  br_pem_decoder_init(&pc);
  Bytes current;
  bool inCert = false;
  size_t off = 0;
  while (off < pem.size()) {
    off += br_pem_decoder_push(&pc, pem.data() + off, pem.size() - off);
    switch (br_pem_decoder_event(&pc)) {
      case BR_PEM_BEGIN_OBJ:
        inCert = std::string(br_pem_decoder_name(&pc)) == "CERTIFICATE";
        current.clear();
        br_pem_decoder_setdest(&pc, inCert ? &appendTo : nullptr, &current);
        break;
      case BR_PEM_END_OBJ:
        if (inCert) out.push_back(current);
        inCert = false;
        break;
      case BR_PEM_ERROR:
        std::fprintf(stderr, "gen_trust_anchors: invalid PEM in the bundle\n");
        std::exit(1);
      default:
        break;
    }
  }
  return out;
}

bool decode(const Bytes& der, Anchor& a) {
  br_x509_decoder_context dc;
  br_x509_decoder_init(&dc, &appendTo, &a.dn);
  br_x509_decoder_push(&dc, der.data(), der.size());
  if (br_x509_decoder_last_error(&dc) != 0) return false;
  const br_x509_pkey* pk = br_x509_decoder_get_pkey(&dc);
  if (!pk) return false;
  a.keyType = pk->key_type;
  if (pk->key_type == BR_KEYTYPE_RSA) {
    a.n.assign(pk->key.rsa.n, pk->key.rsa.n + pk->key.rsa.nlen);
    a.e.assign(pk->key.rsa.e, pk->key.rsa.e + pk->key.rsa.elen);
  } else if (pk->key_type == BR_KEYTYPE_EC) {
    a.curve = pk->key.ec.curve;
    a.q.assign(pk->key.ec.q, pk->key.ec.q + pk->key.ec.qlen);
  } else {
    return false;
  }
  return true;
}

void array(std::ostream& out, const std::string& name, const Bytes& b) {
  out << "unsigned char " << name << "[] = {";
  for (size_t i = 0; i < b.size(); ++i) out << (i % 16 == 0 ? "\n    " : " ") << int(b[i]) << ",";
  out << "\n};\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: gen_trust_anchors <bundle.pem> <output.cpp>\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "gen_trust_anchors: cannot read %s\n", argv[1]);
    return 1;
  }
  std::stringstream text;
  text << in.rdbuf();
  std::vector<Anchor> anchors;
  size_t skipped = 0;
  for (const Bytes& der : certificates(text.str())) {
    Anchor a;
    if (decode(der, a))
      anchors.push_back(std::move(a));
    else
      ++skipped;
  }
  if (anchors.empty()) {
    std::fprintf(stderr, "gen_trust_anchors: no usable certificate in %s\n", argv[1]);
    return 1;
  }

  std::ostringstream out;
  out << "// Generated from " << argv[1] << " by gen_trust_anchors; do not edit.\n"
      << "// " << anchors.size() << " anchors, " << skipped << " certificates skipped.\n"
      << "#include \"dravent/streams/tlsstream.h\"\n\nnamespace ravo {\nnamespace {\n\n";
  for (size_t i = 0; i < anchors.size(); ++i) {
    const Anchor& a = anchors[i];
    std::string id = std::to_string(i);
    array(out, "dn" + id, a.dn);
    if (a.keyType == BR_KEYTYPE_RSA) {
      array(out, "n" + id, a.n);
      array(out, "e" + id, a.e);
    } else {
      array(out, "q" + id, a.q);
    }
  }
  out << "\nconst br_x509_trust_anchor anchors[] = {\n";
  for (size_t i = 0; i < anchors.size(); ++i) {
    const Anchor& a = anchors[i];
    std::string id = std::to_string(i);
    out << "    {{dn" << id << ", sizeof dn" << id << "}, BR_X509_TA_CA, ";
    if (a.keyType == BR_KEYTYPE_RSA)
      out << "{BR_KEYTYPE_RSA, {.rsa = {n" << id << ", sizeof n" << id << ", e" << id
          << ", sizeof e" << id << "}}}},\n";
    else
      out << "{BR_KEYTYPE_EC, {.ec = {" << a.curve << ", q" << id << ", sizeof q" << id
          << "}}}},\n";
  }
  out << "};\n\n}  // namespace\n\nstd::span<const br_x509_trust_anchor> compiledTrustAnchors() {\n"
      << "  return anchors;\n}\n\n}  // namespace ravo\n";

  std::ofstream file(argv[2], std::ios::binary);
  file << out.str();
  if (!file) {
    std::fprintf(stderr, "gen_trust_anchors: cannot write %s\n", argv[2]);
    return 1;
  }
  std::printf("gen_trust_anchors: %zu trust anchors, %zu certificates skipped\n", anchors.size(),
              skipped);
  return 0;
}
