// The JSON forms of snarkjs that the conversion tools read and write: field
// elements as decimal strings, points as projective triples in affine form
// ([x, y, "1"]; G2 coordinates [c0, c1]; infinity [0, 1, 0]), verification
// keys, proofs and public-signal lists. Shared by zkey-convert and
// proof-convert; failures raise `ValueError` naming what was missing.
#pragma once

#include <string>

#include "bn254/groth16/keys.h"
#include "foundation/errors.h"
#include "foundation/json_serialization/json_node.h"

namespace ravo::snarkjs {

// The reference is to the node that find() returned, so j has to outlive its use.
inline const JsonNode& member(const JsonNode& j, const char* key) {
  const JsonNode* m = j.find(key);
  if (!m) throw ValueError(std::string("missing member \"") + key + "\"");
  return *m;
}

// Takes both "12" and 12, since the counts and the field elements may come in either form.
inline UInt256 integer(const JsonNode& n) {
  if (!n.isString() && !n.isInteger()) throw ValueError("a decimal number was expected: " + n.toJson());
  return UInt256::parse(n.text(), 10);
}
// Has no failure branch of its own, whereas fq turns a coordinate outside the field into a
// ValueError.
inline bn254::Fr fr(const JsonNode& n) {
  return bn254::Fr::fromReduced(integer(n));
}
inline bn254::Fq fq(const JsonNode& n) {
  auto v = bn254::Fq::fromCanonical(integer(n));
  if (!v) throw ValueError("a coordinate of q or more: " + n.toJson());
  return *v;
}
inline bn254::Fq2 fq2(const JsonNode& n) {
  if (n.items().size() != 2) throw ValueError("an Fq2 pair was expected: " + n.toJson());
  return {fq(n.items()[0]), fq(n.items()[1])};
}
// The third coordinate only tells infinity from the rest: when it is zero, x and y are not read
// and the default point is returned. Otherwise x and y are taken as they stand, without a
// division, so the triple must already be affine.
inline bn254::G1Affine g1(const JsonNode& n) {
  if (n.items().size() != 3) throw ValueError("a G1 triple was expected: " + n.toJson());
  if (isZero(integer(n.items()[2]))) return {};
  return {fq(n.items()[0]), fq(n.items()[1]), false};
}
// Infinity needs both halves of the third pair to be zero, as in [[0,0],[1,0],[0,0]].
inline bn254::G2Affine g2(const JsonNode& n) {
  if (n.items().size() != 3) throw ValueError("a G2 triple was expected: " + n.toJson());
  if (fq2(n.items()[2]).isZero()) return {};
  return {fq2(n.items()[0]), fq2(n.items()[1]), false};
}

inline JsonNode text(const bn254::Fq& v) {
  return JsonNode::string(toString(v.value()));
}
inline JsonNode text(const bn254::Fr& v) {
  return JsonNode::string(toString(v.value()));
}
// c0 comes first, the order in which fq2 reads the pair back.
inline JsonNode text(const bn254::Fq2& v) {
  return JsonNode::array({text(v.c0), text(v.c1)});
}
// Infinity is written as a fixed triple without looking at p.x and p.y; its zero third coordinate
// is what g1 recognises on reading.
inline JsonNode g1Json(const bn254::G1Affine& p) {
  if (p.infinity) return JsonNode::array({JsonNode::string("0"), JsonNode::string("1"), JsonNode::string("0")});
  return JsonNode::array({text(p.x), text(p.y), JsonNode::string("1")});
}
inline JsonNode g2Json(const bn254::G2Affine& p) {
  auto pair = [](const char* a, const char* b) { return JsonNode::array({JsonNode::string(a), JsonNode::string(b)}); };
  if (p.infinity) return JsonNode::array({pair("0", "0"), pair("1", "0"), pair("0", "0")});
  return JsonNode::array({text(p.x), text(p.y), pair("1", "0")});
}

inline JsonNode verificationKeyJson(const bn254::VerifyingKey& vk) {
  JsonNode j = JsonNode::object();
  j.add("protocol", JsonNode::string("groth16"));
  j.add("curve", JsonNode::string("bn128"));
  // gammaAbc holds one point for the constant and one per public input, so six points give 5. The
  // test for empty keeps 0 − 1 from wrapping round.
  j.add("nPublic", JsonNode::unsignedInteger(vk.gammaAbc.empty() ? 0 : vk.gammaAbc.size() - 1));
  j.add("vk_alpha_1", g1Json(vk.alpha));
  j.add("vk_beta_2", g2Json(vk.beta));
  j.add("vk_gamma_2", g2Json(vk.gamma));
  j.add("vk_delta_2", g2Json(vk.delta));
  JsonNode ic = JsonNode::array();
  for (const auto& p : vk.gammaAbc) ic.push(g1Json(p));
  j.add("IC", std::move(ic));
  return j;
}

inline JsonNode proofJson(const bn254::Proof& p) {
  JsonNode j = JsonNode::object();
  j.add("pi_a", g1Json(p.a));
  j.add("pi_b", g2Json(p.b));
  j.add("pi_c", g1Json(p.c));
  j.add("protocol", JsonNode::string("groth16"));
  j.add("curve", JsonNode::string("bn128"));
  return j;
}

// Only the three points are read; "protocol" and "curve" are ignored. A missing point raises
// ValueError through member().
inline bn254::Proof proofFromJson(const JsonNode& j) {
  return {g1(member(j, "pi_a")), g2(member(j, "pi_b")), g1(member(j, "pi_c"))};
}

}  // namespace ravo::snarkjs
