/*
 * Shrinks a witness graph held as a flat node list, in which a node refers to its operands by
 * index and operands come before their users. That order lets each pass finish in one or two
 * linear walks without recursion. Two passes compare nodes by the values `random_eval` gives them
 * instead of by structure, so nodes built differently but computing the same polynomial are still
 * matched. Passes that renumber or redirect nodes also rewrite the caller's output list, so the
 * nodes and outputs must always be passed as a pair.
 */
#include "rln/src/circuit/graph_passes.h"

#include <unordered_map>

#include "rln/src/random.h"

namespace ravo::rln {

namespace {

std::string outOfRange(size_t index) {
  return "graph index out of range: " + std::to_string(index);
}

// The reduction keeps draws in the field's range, so they mix with the results of the exact
// modular operations.
UInt256 randomValue() {
  auto& rng = threadRng();
  UInt256 v{{rng.nextU64(), rng.nextU64(), rng.nextU64(), rng.nextU64()}};
  return v % kScalarModulus;
}

// Keys of the memo tables: an operation code and up to three values.
struct MemoKey {
  // Tells operations apart within one table. Inputs and ternaries both use 0, which cannot clash
  // because each has a table of its own.
  uint8_t code = 0;
  std::array<UInt256, 3> values{};
  friend bool operator==(const MemoKey&, const MemoKey&) = default;
};
// The hash only picks the bucket; equality compares the full key, so a hash collision never merges
// two operations.
struct MemoHash {
  size_t operator()(const MemoKey& k) const {
    uint64_t h = 0x9e3779b97f4a7c15ull * (k.code + 1);
    for (const auto& v : k.values)
      for (uint64_t w : v.words) h = (h ^ w) * 0x100000001b3ull + (h >> 29);
    return static_cast<size_t>(h);
  }
};
using MemoTable = std::unordered_map<MemoKey, UInt256, MemoHash>;

// A key draws its value once and returns it on every later call with the same table, which makes
// the operation behave as a function.
UInt256 memoized(MemoTable& table, const MemoKey& key) {
  auto [it, fresh] = table.try_emplace(key);
  if (fresh) it->second = randomValue();
  return it->second;
}

// Outputs before the first bad index are already rewritten when this fails.
Result<void, std::string> rewriteOutputs(std::vector<size_t>& outputs, const std::vector<size_t>& map,
                                         size_t count) {
  for (size_t& o : outputs) {
    if (o >= count) return err(outOfRange(o));
    o = map[o];
  }
  return ok();
}

}  // namespace

// The memo tables live for one call only, so a second call gives inputs and opaque operations
// fresh values. `constants` depends on that.
Result<std::vector<UInt256>, std::string> random_eval(std::span<const Node> nodes) {
  MemoTable inputs, uno, duo, tres;
  std::vector<UInt256> v;
  v.reserve(nodes.size());
  for (size_t i = 0; i < nodes.size(); ++i) {
    const Node& n = nodes[i];
    // `v` holds exactly i values here, so an operand at or past i has no value yet.
    for (size_t o : n.operands())
      if (o >= i) return err(outOfRange(o));
    const auto& a = n.args;
    switch (n.kind) {
      // The key is the signal index, so two nodes reading the same signal agree.
      case Node::Kind::Input: v.push_back(memoized(inputs, {0, {u256(a[0])}})); break;
      case Node::Kind::Constant: v.push_back(n.value); break;
      case Node::Kind::MontConstant: return err(std::string("not implemented: should not be used"));
      case Node::Kind::UnoOp: v.push_back(memoized(uno, {n.code, {v[a[0]]}})); break;
      case Node::Kind::Op: {
        const Operation op = n.operation();
        // Exact arithmetic exposes algebraic identities: (x + y) - y gets the value of x, and x *
        // y that of y * x.
        if (op == Operation::Mul || op == Operation::Add || op == Operation::Sub) {
          v.push_back(eval(op, v[a[0]], v[a[1]]).value());  // these never fail
        } else {
          // Operand order is part of the key, so Lt(x, y) and Lt(y, x) draw separate values.
          v.push_back(memoized(duo, {n.code, {v[a[0]], v[a[1]]}}));
        }
        break;
      }
      case Node::Kind::TresOp: v.push_back(memoized(tres, {0, {v[a[0]], v[a[1]], v[a[2]]}})); break;
    }
  }
  return ok(std::move(v));
}

// Marks what the outputs reach, then compacts in place. With nodes 0 to 4, output 4 using 1 and 3,
// and 3 using 1, the kept nodes 1, 3, 4 become 0, 1, 2. A bad output index is reported before any
// node moves.
Result<void, std::string> tree_shake(std::vector<Node>& nodes, std::vector<size_t>& outputs) {
  if (auto r = assert_valid(nodes); r.isErr()) return r;
  std::vector<bool> used(nodes.size());
  for (size_t o : outputs) {
    if (o >= nodes.size()) return err(outOfRange(o));
    used[o] = true;
  }
  // Walking backwards settles a node's mark before its operands are visited, since all its users
  // come later.
  for (size_t i = nodes.size(); i-- > 0;)
    if (used[i])
      for (size_t o : nodes[i].operands()) used[o] = true;
  std::vector<size_t> renumbered(nodes.size());
  size_t kept = 0;
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (!used[i]) continue;
    renumbered[i] = kept;
    Node n = nodes[i];
    // Operands were renumbered earlier in this loop, and `kept` never exceeds i, so no unread node
    // is overwritten.
    for (size_t& o : n.operands()) o = renumbered[o];
    nodes[kept++] = n;
  }
  nodes.resize(kept);
  for (size_t& o : outputs) o = renumbered[o];
  return ok();
}

// One pass folds whole chains because a folded node is already a constant when its users are
// reached: 2 + 3 becomes 5, then 5 * 4 becomes 20.
Result<void, std::string> propagate(std::vector<Node>& nodes) {
  if (auto r = assert_valid(nodes); r.isErr()) return r;
  auto isConstant = [&](size_t i) { return nodes[i].kind == Node::Kind::Constant; };
  for (Node& n : nodes) {
    const auto& a = n.args;
    switch (n.kind) {
      case Node::Kind::UnoOp:
        if (isConstant(a[0])) n = Node::constant(eval(n.unoOperation(), nodes[a[0]].value));
        break;
      case Node::Kind::Op: {
        const Operation op = n.operation();
        if (isConstant(a[0]) && isConstant(a[1])) {
          auto v = eval(op, nodes[a[0]].value, nodes[a[1]].value);
          if (v.isErr()) return err(v.error());
          n = Node::constant(v.value());
        } else if (a[0] == a[1]) {
          // The same index means the same value whatever the inputs are. Sub(x, x) is left alone
          // here; `constants` finds it, as it is 0 in every random evaluation.
          switch (op) {
            case Operation::Eq:
            case Operation::Leq:
            case Operation::Geq: n = Node::constant(u256(1)); break;
            case Operation::Neq:
            case Operation::Lt:
            case Operation::Gt: n = Node::constant(u256(0)); break;
            default: break;
          }
        }
        break;
      }
      case Node::Kind::TresOp:
        if (isConstant(a[0]) && isConstant(a[1]) && isConstant(a[2]))
          n = Node::constant(eval(TresOperation::TernCond, nodes[a[0]].value, nodes[a[1]].value,
                                  nodes[a[2]].value));
        break;
      default: break;
    }
  }
  return ok();
}

// Equal random values are taken as equality. Distinct functions could agree by chance, but with
// values drawn from a field of about 2^254 elements that is negligible.
Result<void, std::string> value_numbering(std::vector<Node>& nodes, std::vector<size_t>& outputs) {
  if (auto r = assert_valid(nodes); r.isErr()) return r;
  auto values = random_eval(nodes);
  if (values.isErr()) return err(values.error());
  std::unordered_map<MemoKey, size_t, MemoHash> first;
  std::vector<size_t> representative(nodes.size());
  // `try_emplace` keeps the earliest index, so a representative is never later than the node it
  // stands for and operands still precede their users.
  for (size_t i = 0; i < nodes.size(); ++i)
    representative[i] = first.try_emplace(MemoKey{0, {values.value()[i]}}, i).first->second;
  for (Node& n : nodes)
    for (size_t& o : n.operands()) o = representative[o];
  return rewriteOutputs(outputs, representative, nodes.size());
}

// A node that depends on an input normally changes between the two evaluations, while x - x gives
// 0 in both and becomes the constant 0.
Result<void, std::string> constants(std::vector<Node>& nodes) {
  if (auto r = assert_valid(nodes); r.isErr()) return r;
  auto first = random_eval(nodes);
  if (first.isErr()) return err(first.error());
  auto second = random_eval(nodes);
  if (second.isErr()) return err(second.error());
  for (size_t i = 0; i < nodes.size(); ++i)
    if (nodes[i].kind != Node::Kind::Constant && first.value()[i] == second.value()[i])
      nodes[i] = Node::constant(first.value()[i]);
  return ok();
}

Result<void, std::string> montgomery_form(std::vector<Node>& nodes) {
  for (Node& n : nodes) {
    if (n.kind == Node::Kind::Constant) {
      auto f = Fr::fromCanonical(n.value);
      if (!f) return err(std::string("Failed to convert U256 to Fr"));
      n = Node::montConstant(*f);
    } else if (n.kind == Node::Kind::UnoOp && n.unoOperation() == UnoOperation::Id) {
      return err("not implemented: Uno Operators Montgomery form: " + enumName(n.unoOperation()));
    } else if (n.kind == Node::Kind::Op && n.operation() == Operation::Pow) {
      return err("not implemented: Operators Montgomery form: " + enumName(n.operation()));
    }
  }
  return ok();
}

// Montgomery conversion must come last, because the earlier passes recognise only plain constants
// and `random_eval` refuses converted ones. The second shake drops the duplicates and the operands
// of folded nodes, so an `Id` or `Pow` no longer in use does not make the conversion fail.
Result<void, std::string> optimize(std::vector<Node>& nodes, std::vector<size_t>& outputs) {
  if (auto r = tree_shake(nodes, outputs); r.isErr()) return r;
  if (auto r = propagate(nodes); r.isErr()) return r;
  if (auto r = value_numbering(nodes, outputs); r.isErr()) return r;
  if (auto r = constants(nodes); r.isErr()) return r;
  if (auto r = tree_shake(nodes, outputs); r.isErr()) return r;
  return montgomery_form(nodes);
}

}  // namespace ravo::rln
