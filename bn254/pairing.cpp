#include "bn254/pairing.h"

namespace ravo::bn254 {

namespace {

constexpr uint64_t kX = 4965661367192848881ull;

// 6x + 2 in non-adjacent form, least significant digit first.
const std::vector<int>& ateLoopDigits() {
  static const std::vector<int> digits = [] {
    UInt256 n = u256(6) * u256(kX) + u256(2);
    std::vector<int> out;
    while (!isZero(n)) {
      int d = 0;
      if (n.words[0] & 1) {
        d = (n.words[0] & 3) == 3 ? -1 : 1;
        n = d == 1 ? n - u256(1) : n + u256(1);
      }
      out.push_back(d);
      n = n >> 1;
    }
    return out;
  }();
  return digits;
}

// The running point T of the loop, in homogeneous projective coordinates
// (x = X/Z, y = Y/Z) on the twist, which the line formulas below are written for.
struct Projective {
  Fq2 x, y, z;
};

// Doubles T and gives the tangent's line: coefficients of yP, xP and 1, which
// land on w⁰, w¹ and w³ (the twist is of D type, untwisted by (x·w², y·w³)).
G2Prepared::Line doublingStep(Projective& t) {
  static const Fq twoInv = Fq::fromU64(2).inverse();
  Fq2 a = (t.x * t.y).scale(twoInv);
  Fq2 b = t.y.square();
  Fq2 c = t.z.square();
  Fq2 e = G2Curve::b() * (c.dbl() + c);
  Fq2 f = e.dbl() + e;
  Fq2 g = (b + f).scale(twoInv);
  Fq2 h = (t.y + t.z).square() - (b + c);
  Fq2 i = e - b;
  Fq2 j = t.x.square();
  Fq2 eSquare = e.square();
  t.x = a * (b - f);
  t.y = g.square() - (eSquare.dbl() + eSquare);
  t.z = b * h;
  return {-h, j.dbl() + j, i};
}

// Adds Q to T and gives the chord's line, as above.
G2Prepared::Line additionStep(Projective& t, const G2Affine& q) {
  Fq2 theta = t.y - q.y * t.z;
  Fq2 lambda = t.x - q.x * t.z;
  Fq2 c = theta.square();
  Fq2 d = lambda.square();
  Fq2 e = lambda * d;
  Fq2 f = t.z * c;
  Fq2 g = t.x * d;
  Fq2 h = e + f - g.dbl();
  t.x = lambda * h;
  t.y = theta * (g - h) - e * t.y;
  t.z = t.z * e;
  Fq2 j = theta * q.x - lambda * q.y;
  return {lambda, -theta, j};
}

Fq12 applyLine(const Fq12& f, const G2Prepared::Line& l, const G1Affine& p) {
  return f.mulByLine(l.a.scale(p.y), l.b.scale(p.x), l.c);
}

// f^x for f in the cyclotomic subgroup.
Fq12 expByX(const Fq12& f) {
  Fq12 r = Fq12::one();
  for (int i = 63; i >= 0; --i) {
    r = r.cyclotomicSquare();
    if ((kX >> i) & 1) r *= f;
  }
  return r;
}

}  // namespace

G2Prepared::G2Prepared(const G2Affine& q) {
  if (q.infinity) return;
  infinity = false;
  const auto& digits = ateLoopDigits();
  Projective t{q.x, q.y, Fq2::one()};
  G2Affine negQ = -q;
  for (size_t i = digits.size() - 1; i > 0; --i) {
    lines.push_back(doublingStep(t));
    int d = digits[i - 1];
    if (d == 1) lines.push_back(additionStep(t, q));
    if (d == -1) lines.push_back(additionStep(t, negQ));
  }
  G2Affine q1 = psi(G2(q)).toAffine();
  G2Affine q2 = -psi(G2(q1)).toAffine();
  lines.push_back(additionStep(t, q1));
  lines.push_back(additionStep(t, q2));
}

Fq12 millerLoop(std::span<const std::pair<G1Affine, const G2Prepared*>> pairs) {
  std::vector<std::pair<G1Affine, const G2Prepared*>> live;
  for (const auto& pr : pairs)
    if (!pr.first.infinity && !pr.second->infinity) live.push_back(pr);
  Fq12 f = Fq12::one();
  if (live.empty()) return f;
  const auto& digits = ateLoopDigits();
  size_t at = 0;
  for (size_t i = digits.size() - 1; i > 0; --i) {
    if (i != digits.size() - 1) f = f.square();
    for (const auto& [p, q] : live) f = applyLine(f, q->lines[at], p);
    ++at;
    if (digits[i - 1] != 0) {
      for (const auto& [p, q] : live) f = applyLine(f, q->lines[at], p);
      ++at;
    }
  }
  for (int k = 0; k < 2; ++k, ++at)
    for (const auto& [p, q] : live) f = applyLine(f, q->lines[at], p);
  return f;
}

Fq12 finalExponentiation(const Fq12& f) {
  // Easy part: f^((q⁶ − 1)(q² + 1)), after which inverses are conjugates.
  Fq12 t = f.conjugate() * f.inverse();
  t = t.frobenius().frobenius() * t;
  // Hard part: (q⁴ − q² + 1)/r = λ3·q³ + λ2·q² + λ1·q + λ0 with λ3 = 1,
  // λ2 = 6x² + 1, λ1 = −36x³ − 18x² − 12x + 1, λ0 = −36x³ − 30x² − 18x − 2.
  Fq12 a = expByX(t), b = expByX(a), c = expByX(b);
  auto sq = [](const Fq12& v) { return v.cyclotomicSquare(); };
  Fq12 a2 = sq(a), a4 = sq(a2), a8 = sq(a4), a16 = sq(a8);
  Fq12 b2 = sq(b), b4 = sq(b2), b8 = sq(b4), b16 = sq(b8);
  Fq12 c4 = sq(sq(c)), c32 = sq(sq(sq(c4)));
  Fq12 c36 = c32 * c4;
  Fq12 l0 = (c36 * b16 * b8 * b4 * b2 * a16 * a2 * sq(t)).conjugate();
  Fq12 l1 = (c36 * b16 * b2 * a8 * a4).conjugate() * t;
  Fq12 l2 = b4 * b2 * t;
  return l0 * l1.frobenius() * l2.frobenius().frobenius() * t.frobenius().frobenius().frobenius();
}

Fq12 pairing(const G1Affine& p, const G2Affine& q) {
  G2Prepared prepared(q);
  std::pair<G1Affine, const G2Prepared*> pr{p, &prepared};
  return finalExponentiation(millerLoop({&pr, 1}));
}

Fq12 multiPairing(std::span<const std::pair<G1Affine, G2Affine>> pairs) {
  std::vector<G2Prepared> prepared;
  prepared.reserve(pairs.size());
  for (const auto& pr : pairs) prepared.emplace_back(pr.second);
  std::vector<std::pair<G1Affine, const G2Prepared*>> refs;
  for (size_t i = 0; i < pairs.size(); ++i) refs.push_back({pairs[i].first, &prepared[i]});
  return finalExponentiation(millerLoop(refs));
}

}  // namespace ravo::bn254
