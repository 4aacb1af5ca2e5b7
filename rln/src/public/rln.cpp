/*
 * Gives the RLN operations a byte-level interface: a call decodes its input, works on the object's
 * tree or key, and appends the encoded result to the caller's buffer. Failures from the layers
 * below are turned into RLNError by the small helpers at the top, which pick the kind and the
 * prefix. An object holds a shared read-only key, the bytes of a witness graph, and a tree. The
 * graph is parsed on the first proof and then kept. Proving goes through proveWitness, while the
 * two verifiers that take a signal share readVerifyInput and pairing. Output buffers are appended
 * to without being cleared, so callers can gather several results in one.
 */
#include "rln/src/public/rln.h"

#include <mutex>

#include "foundation/quillspire/output.h"
#include "foundation/serialization.h"
#include "rln/src/circuit/embedded.h"
#include "rln/src/hashers/hashers.h"
#include "rln/src/protocol/identity.h"
#include "rln/src/protocol/json_forms.h"
#include "rln/src/protocol/proof.h"
#include "utils/src/poseidon/poseidon.h"

namespace ravo::rln {

namespace {

using Kind = RLNError::Kind;

// Keeps the cause twice, once behind the prefix for display and once alone, so a caller can get
// the inner text without cutting the string.
RLNError error(Kind kind, const char* prefix, std::string cause) {
  return {kind, prefix + cause, cause};
}
RLNError protocol(const ProtocolError& e) {
  return error(Kind::Protocol, "Protocol error: ", e.message);
}
RLNError tree(const utils::TolvaneMerkleTreeError& e) {
  return error(Kind::MerkleTree, "Merkle tree error: ", utils::toString(e));
}
RLNError proofError(const ProofError& e) {
  return error(Kind::Proof, "Proof error: ", e.message);
}
RLNError zkey(const std::string& text) {
  return error(Kind::ZKey, "ZKey error: ", text);
}

// Drops the value of a tree call and keeps only success or the translated error, which lets tree
// calls with different result types share one return path.
template <class T>
RlnResult<void> treeDone(const utils::TreeResult<T>& r) {
  if (r.isErr()) return err(tree(r.error()));
  return ok();
}

// The view shares the caller's bytes without copying them, so it must not outlive the span it was
// made from. The same holds for what utf8 returns.
std::string_view text(std::span<const uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

RlnResult<std::string_view> utf8(std::span<const uint8_t> b) {
  if (!isValidUtf8(text(b))) return err(error(Kind::Utf8, "Utf8 error: ", "invalid utf-8 sequence"));
  return ok(text(b));
}

// Unset leaves start as the zero field element, for the trees of both constructors and of set_tree
// alike.
RlnResult<PmTree> newTree(uint64_t depth, const PmtreeConfig& config) {
  auto t = PmTree::new_(depth, Fr::zero(), config);
  if (t.isErr()) return err(tree(t.error()));
  return ok(std::move(t.value()));
}

RlnResult<PmtreeConfig> treeConfig(std::string_view json) {
  auto c = PmtreeConfig::from_str(json);
  if (c.isErr()) return err(error(Kind::Config, "Config error: ", toString(c.error())));
  return ok(std::move(c.value()));
}

// The embedded key, decoded once and shared without copies.
RlnResult<std::shared_ptr<const ProvingKeyWithMatrices>> embeddedKey() {
  const auto& k = ZKEY.get();
  if (k.isErr()) return err(zkey(bn254::toString(k.error())));
  // Sharing ownership with an empty pointer gives a shared_ptr that points at the key but owns
  // nothing, so dropping the last copy frees nothing. This works because the decoded key stays in
  // ZKEY, outside any RLN object.
  return ok(std::shared_ptr<const ProvingKeyWithMatrices>(std::shared_ptr<void>(), &k.value()));
}

// Appends the little-endian encoding, so the value 1 is written as 01 followed by 31 zero bytes.
void put(const Fr& v, Bytes& out) {
  auto b = v.toBytesLE();
  out.insert(out.end(), b.begin(), b.end());
}

}  // namespace

// graph is only a view. Either graphOwner holds its bytes, or graphOwner is null and the view must
// refer to the embedded graph; parsedGraph relies on that distinction.
RLN::RLN(std::shared_ptr<const ProvingKeyWithMatrices> key, std::shared_ptr<const Bytes> graphOwner,
         std::span<const uint8_t> graph, PmTree tree)
    : key_(std::move(key)), graphOwner_(std::move(graphOwner)), graph_(graph), tree_(std::move(tree)) {}

RlnResult<RLN> RLN::new_(uint64_t depth, std::span<const uint8_t> config) {
  auto t = utf8(config);
  if (t.isErr()) return err(t.error());
  JsonNode json;
  try {
    json = JsonNode::parse(t.value());
  } catch (const JsonError& e) {
    return err(error(Kind::JSON, "foundation json error: ", e.what()));
  }
  // A document that is not an object, or has no "tree_config" member, is not refused here. The
  // text "null" goes to the configuration parser, which decides what becomes of it.
  const JsonNode* member = json.isObject() ? json.find("tree_config") : nullptr;
  const std::string treeText = member ? member->toJson() : "null";
  // The key comes before the tree configuration, so if both are bad the ZKey error is the one
  // reported. The tree is made last, once nothing else can fail.
  auto key = embeddedKey();
  if (key.isErr()) return err(key.error());
  auto c = treeConfig(treeText);
  if (c.isErr()) return err(c.error());
  auto tr = newTree(depth, c.value());
  if (tr.isErr()) return err(tr.error());
  return ok(RLN(key.value(), nullptr, embeddedWitnessGraph(), std::move(tr.value())));
}

RlnResult<RLN> RLN::new_with_params(uint64_t depth, std::span<const uint8_t> keyBytes,
                                    std::span<const uint8_t> graph, std::span<const uint8_t> treeConfigBytes) {
  auto key = zkey_from_raw(keyBytes);
  if (key.isErr()) return err(zkey(toString(key.error())));
  // Verification trusts these points: a caller's key is checked first.
  if (auto v = validate_verifying_key(key.value().key().vk); v.isErr()) return err(zkey(v.error()));
  auto t = utf8(treeConfigBytes);
  if (t.isErr()) return err(t.error());
  // Here an empty configuration selects the defaults without being parsed, whereas new_ always
  // parses its bytes as JSON.
  auto c = t.value().empty() ? RlnResult<PmtreeConfig>(ok(PmtreeConfig::default_())) : treeConfig(t.value());
  if (c.isErr()) return err(c.error());
  auto tr = newTree(depth, c.value());
  if (tr.isErr()) return err(tr.error());
  // The graph is copied, so the caller may release its buffer after the call. The view is taken
  // from the heap copy before the owner is moved; moving the shared_ptr does not move the bytes,
  // so the view stays valid.
  auto owner = std::make_shared<const Bytes>(graph.begin(), graph.end());
  std::span<const uint8_t> view(*owner);
  return ok(RLN(std::make_shared<const ProvingKeyWithMatrices>(std::move(key.value())), std::move(owner), view,
                std::move(tr.value())));
}

// Parses on first use and hands out a raw pointer that lives as long as parsed_ does. The lock
// makes concurrent first calls on one object parse its graph once; it covers parsed_ only, not the
// tree.
RlnResult<const WitnessGraph*> RLN::parsedGraph() {
  std::lock_guard<std::mutex> g(*graphLock_);
  if (!parsed_) {
    if (!graphOwner_) {
      // The embedded graph is parsed once per process for every object.
      static const std::shared_ptr<const WitnessGraph> embedded = [] {
        auto g = read_witness_graph(embeddedWitnessGraph());
        // A failed parse is remembered as null, since a static is initialised once. The general
        // branch below then parses the same bytes again, this time to obtain the error text.
        return g.isOk() ? std::make_shared<const WitnessGraph>(std::move(g.value())) : nullptr;
      }();
      parsed_ = embedded;
    }
    if (!parsed_) {
      auto g = read_witness_graph(graph_);
      if (g.isErr()) return err(error(Kind::Proof, "Proof error: ", "Error producing proof: " + g.error().message));
      parsed_ = std::make_shared<const WitnessGraph>(std::move(g.value()));
    }
  }
  return ok(parsed_.get());
}

// ---- tree ----

RlnResult<void> RLN::set_tree(uint64_t depth) {
  // The new tree is complete before it replaces the old one, so a failure leaves the object as it
  // was. It is built with the default configuration, not with the one given at construction.
  auto t = newTree(depth, PmtreeConfig::default_());
  if (t.isErr()) return err(t.error());
  tree_ = std::move(t.value());
  return ok();
}

RlnResult<void> RLN::set_leaf(uint64_t index, std::span<const uint8_t> in) {
  auto v = deserialize_field_element(in);
  if (v.isErr()) return err(protocol(v.error()));
  return treeDone(tree_.set(index, v.value()));
}

RlnResult<void> RLN::get_leaf(uint64_t index, Bytes& out) {
  auto v = tree_.get(index);
  if (v.isErr()) return err(tree(v.error()));
  put(v.value(), out);
  return ok();
}

RlnResult<void> RLN::set_next_leaf(std::span<const uint8_t> in) {
  auto v = deserialize_field_element(in);
  if (v.isErr()) return err(protocol(v.error()));
  return treeDone(tree_.update_next(v.value()));
}

// Writes the decoded leaves one after another from index on; the empty last argument means that no
// leaves are removed.
RlnResult<void> RLN::set_leaves_from(uint64_t index, std::span<const uint8_t> in) {
  auto v = deserialize_field_element_vec(in);
  if (v.isErr()) return err(protocol(v.error()));
  return treeDone(tree_.override_range(index, v.value().first, {}));
}

RlnResult<void> RLN::init_tree_with_leaves(std::span<const uint8_t> in) {
  // A refused input leaves the tree alone; an empty vector fails after the
  // tree was replaced, as the adapter refuses the empty update.
  auto v = deserialize_field_element_vec(in);
  if (v.isErr()) return err(protocol(v.error()));
  if (auto r = set_tree(tree_.depth()); r.isErr()) return r;
  return treeDone(tree_.override_range(0, v.value().first, {}));
}

RlnResult<void> RLN::atomic_operation(uint64_t index, std::span<const uint8_t> leaves,
                                      std::span<const uint8_t> indices) {
  auto v = deserialize_field_element_vec(leaves);
  if (v.isErr()) return err(protocol(v.error()));
  auto i = deserialize_byte_vec(indices);
  if (i.isErr()) return err(protocol(i.error()));
  // Each index arrives as a single byte and is widened to the type the tree takes, so the bytes 3
  // and 200 become the indices 3 and 200. Both vectors are decoded before the tree is touched, so
  // a malformed second one changes nothing.
  std::vector<uint64_t> wide(i.value().first.begin(), i.value().first.end());
  return treeDone(tree_.override_range(index, v.value().first, wide));
}

RlnResult<void> RLN::seq_atomic_operation(std::span<const uint8_t> leaves, std::span<const uint8_t> indices) {
  // The start is the tree's count of leaves set, read before the inputs are decoded. With 5 leaves
  // set, new ones go in from index 5.
  return atomic_operation(tree_.leaves_set(), leaves, indices);
}

RlnResult<void> RLN::delete_leaf(uint64_t index) {
  return treeDone(tree_.delete_(index));
}

void RLN::get_root(Bytes& out) const {
  put(tree_.root(), out);
}

RlnResult<void> RLN::get_proof(uint64_t index, Bytes& out) {
  auto p = tree_.proof(index);
  if (p.isErr()) return err(tree(p.error()));
  // Readers depend on this order: first the sibling hashes, then the index bytes, each vector in
  // its own serialized form.
  serialize_field_element_vec(p.value().get_path_elements(), out);
  serialize_byte_vec(p.value().get_path_index(), out);
  return ok();
}

// ---- proofs ----

RlnResult<void> RLN::proveWitness(const RLNWitnessInput& w, Bytes& out, bool withValues) {
  RLNProofValues values;
  // The values are computed before the proof, so a message id out of range fails as a Protocol
  // error ahead of the costly work. Without values the same check happens inside generate_proof
  // and is reported as a Proof error.
  if (withValues) {
    auto v = proof_values_from_witness(w);
    if (v.isErr()) return err(protocol(v.error()));
    values = v.value();
  }
  auto graph = parsedGraph();
  if (graph.isErr()) return err(graph.error());
  auto p = generate_proof(*key_, w, *graph.value());
  if (p.isErr()) return err(proofError(p.error()));
  // Nothing is appended until the proof has succeeded, so on failure the caller's buffer is
  // unchanged.
  Bytes proof = serialize_proof(p.value());
  out.insert(out.end(), proof.begin(), proof.end());
  if (withValues) {
    Bytes v = serialize_proof_values(values);
    out.insert(out.end(), v.begin(), v.end());
  }
  return ok();
}

RlnResult<void> RLN::prove(std::span<const uint8_t> witness, Bytes& out) {
  auto w = deserialize_witness(witness);
  if (w.isErr()) return err(protocol(w.error()));
  // Takes the witness alone and ignores the second half of the decoded pair. The output is the
  // bare proof, too short for verify, which also needs the values behind it.
  return proveWitness(w.value().first, out, false);
}

RlnResult<void> RLN::generate_rln_proof(std::span<const uint8_t> proveInput, Bytes& out) {
  // The Merkle path is read from the tree as it stands now, so the proof is tied to the current
  // root. The message id of the prove input is first checked in proveWitness.
  auto w = proof_inputs_to_rln_witness(tree_, proveInput);
  if (w.isErr())
    return err(w.error().kind == WitnessFromTreeError::Kind::Tree ? tree(w.error().tree) : protocol(w.error().protocol));
  return proveWitness(w.value(), out, true);
}

RlnResult<void> RLN::generate_rln_proof_with_witness(std::span<const uint8_t> witness, Bytes& out) {
  auto w = deserialize_witness(witness);
  if (w.isErr()) return err(protocol(w.error()));
  return proveWitness(w.value().first, out, true);
}

namespace {

// 160 bytes are the five public values at 32 bytes each. With the proof's 128 bytes in front, the
// values start at offset 128 and end at 288.
constexpr size_t kProofWithValues = kProofSize + 160;

// The proof and values of the first 288 bytes, the proof's points checked.
RlnResult<std::pair<bn254::Proof, RLNProofValues>> proofWithValues(std::span<const uint8_t> in) {
  if (in.size() < kProofWithValues)
    return err(protocol(invalidReadLen(std::to_string(kProofWithValues), std::to_string(in.size()))));
  // A bad proof encoding is reported as Serialization, while a short input or bad values are
  // reported as Protocol. The size test above must come first, because first and subspan do no
  // checking of their own.
  auto p = deserialize_proof(in.first(kProofSize));
  if (p.isErr()) return err(error(Kind::Serialization, "Serialization error: ", p.error().message));
  auto v = deserialize_proof_values(in.subspan(kProofSize, 160));
  if (v.isErr()) return err(protocol(v.error()));
  return ok(std::pair{p.value(), v.value().first});
}

}  // namespace

// Checks the proof against the values it is sent with and nothing more: neither this object's tree
// nor a signal is consulted, and bytes past the first 288 are ignored. verify_rln_proof and
// verify_with_roots add those comparisons.
RlnResult<bool> RLN::verify(std::span<const uint8_t> in) const {
  auto pv = proofWithValues(in);
  if (pv.isErr()) return err(pv.error());
  auto verdict = verify_proof(*key_, pv.value().first, pv.value().second);
  if (verdict.isErr()) return err(proofError(verdict.error()));
  return ok(verdict.value());
}

// Reads proof, values, then a signal preceded by its 8-byte length, so the signal itself begins at
// offset 296. Only its hash is kept, for comparison with x.
RlnResult<RLN::VerifyInput> RLN::readVerifyInput(std::span<const uint8_t> in) const {
  auto pv = proofWithValues(in);
  if (pv.isErr()) return err(pv.error());
  auto signal = deserialize_byte_vec(in.subspan(kProofWithValues));
  if (signal.isErr()) {
    // The text counts from the start of the whole input.
    const auto rest = in.size() - kProofWithValues;
    uint64_t len = 0;
    // Rebuilds the little-endian length from its highest byte down; with fewer than 8 bytes left
    // the loop does not run. For a 300-byte input whose length field says 10, the text asks for
    // 296 + 10 = 306 bytes and reports 300.
    for (int i = 7; rest >= 8 && i >= 0; --i) len = (len << 8) | in[kProofWithValues + static_cast<size_t>(i)];
    const std::string need =
        rest < 8 ? std::to_string(kProofWithValues + 8) : toString(u256(kProofWithValues + 8) + u256(len));
    return err(protocol(invalidReadLen(need, std::to_string(in.size()))));
  }
  return ok(VerifyInput{pv.value().first, pv.value().second, hash_to_field(signal.value().first)});
}

RlnResult<bool> RLN::pairing(const VerifyInput& input) const {
  auto verdict = verify_proof(*key_, input.proof, input.values);
  if (verdict.isErr()) return err(proofError(verdict.error()));
  return ok(verdict.value());
}

// The tests of x and of the root cost nothing beside the pairing: a proof
// that fails them is refused without it, with the same verdict.
RlnResult<bool> RLN::verify_rln_proof(std::span<const uint8_t> in) const {
  auto r = readVerifyInput(in);
  if (r.isErr()) return err(r.error());
  const VerifyInput& input = r.value();
  // Malformed input is an error, but a well-formed proof for another signal or root is an ok
  // result holding false. The root compared is the current one, so a proof made before the tree's
  // root changed is refused; verify_with_roots serves callers that accept other roots.
  if (input.values.x != input.signalHash || input.values.root != tree_.root()) return ok(false);
  return pairing(input);
}

RlnResult<bool> RLN::verify_with_roots(std::span<const uint8_t> in, std::span<const uint8_t> roots) const {
  auto r = readVerifyInput(in);
  if (r.isErr()) return err(r.error());
  const VerifyInput& input = r.value();
  // Every root is read, the list refused as a whole for one of r or more.
  bool listed = false;
  // The loop takes whole 32-byte roots only: 70 bytes give two roots and leave the last 6 unread.
  // An empty list matches nothing, so the verdict is false.
  for (size_t at = 0; at + 32 <= roots.size(); at += 32) {
    auto root = Fr::fromCanonical(UInt256::fromBytesLE(roots.subspan(at, 32)));
    if (!root) return err(protocol(notBelowR("root " + std::to_string(at / 32) + " of the list")));
    // A match does not end the loop, because a later entry may still be out of range and must then
    // refuse the list.
    listed |= *root == input.values.root;
  }
  if (input.values.x != input.signalHash || !listed) return ok(false);
  return pairing(input);
}

// ---- keys and recovery ----

void RLN::key_gen(Bytes& out) {
  // Writes the secret first and the commitment second, 64 bytes in all. seeded_key_gen uses the
  // same layout.
  auto [secret, commitment] = keygen();
  put(secret, out);
  put(commitment, out);
}

void RLN::seeded_key_gen(std::span<const uint8_t> seed, Bytes& out) {
  auto [secret, commitment] = seeded_keygen(seed);
  put(secret, out);
  put(commitment, out);
}

void RLN::extended_key_gen(Bytes& out) {
  // The elements are written in the order extended_keygen returns them, so a change of that order
  // changes the output format.
  for (const Fr& f : extended_keygen()) put(f, out);
}

void RLN::seeded_extended_key_gen(std::span<const uint8_t> seed, Bytes& out) {
  for (const Fr& f : extended_seeded_keygen(seed)) put(f, out);
}

// Two points on the line y = secret + x * a1 give the secret when both share the same a1. With (1,
// 8) and (2, 11) the slope is 3 and the secret 8 - 3 = 5. The proofs are skipped over, not
// verified; only the values behind them are read.
RlnResult<void> RLN::recover_id_secret(std::span<const uint8_t> first, std::span<const uint8_t> second, Bytes& out) {
  RLNProofValues v[2];
  std::span<const uint8_t> inputs[2] = {first, second};
  for (int i = 0; i < 2; ++i) {
    if (inputs[i].size() < kProofWithValues)
      return err(protocol(invalidReadLen(std::to_string(kProofWithValues), std::to_string(inputs[i].size()))));
    auto values = deserialize_proof_values(inputs[i].subspan(kProofSize, 160));
    if (values.isErr()) return err(protocol(values.error()));
    v[i] = values.value().first;
  }
  // Different external nullifiers mean different lines, from which nothing can be recovered. The
  // call then succeeds without appending anything, so a caller must check whether the buffer grew.
  if (v[0].external_nullifier != v[1].external_nullifier) return ok();
  auto secret = compute_id_secret({v[0].x, v[0].y}, {v[1].x, v[1].y});
  // The message is a fixed text here, with the detail found only in the cause, unlike the errors
  // made by the helper at the top.
  if (secret.isErr()) return err(RLNError{Kind::RecoverSecret, "Unable to extract secret", secret.error().message});
  put(secret.value(), out);
  return ok();
}

// ---- metadata and store ----

RlnResult<void> RLN::set_metadata(std::span<const uint8_t> metadata) {
  return treeDone(tree_.set_metadata(metadata));
}

RlnResult<void> RLN::get_metadata(Bytes& out) {
  auto m = tree_.metadata();
  if (m.isErr()) return err(tree(m.error()));
  out.insert(out.end(), m.value().begin(), m.value().end());
  return ok();
}

RlnResult<void> RLN::flush() {
  return treeDone(tree_.close_db_connection());
}

// ---- JSON forms ----

ProtocolResult<JsonNode> RLN::get_rln_witness_json(std::span<const uint8_t> witness) {
  auto w = deserialize_witness(witness);
  if (w.isErr()) return err(w.error());
  // The range check runs before the conversion. Errors of both JSON calls are plain
  // ProtocolErrors, without the "Protocol error: " prefix that the other methods add.
  if (auto c = message_id_range_check(w.value().first.message_id, w.value().first.user_message_limit); c.isErr())
    return err(c.error());
  return rln_witness_to_json(w.value().first);
}

ProtocolResult<JsonNode> RLN::get_rln_witness_bigint_json(std::span<const uint8_t> witness) {
  auto w = deserialize_witness(witness);
  if (w.isErr()) return err(w.error());
  return rln_witness_to_bigint_json(w.value().first);
}

// ---- free functions ----

void hash(std::span<const uint8_t> in, Bytes& out) {
  // Hashes the raw bytes as they come, with no length in front, whereas the Poseidon call below
  // expects a serialized vector of field elements.
  put(hash_to_field(in), out);
}

RlnResult<void> poseidon_hash(std::span<const uint8_t> in, Bytes& out) {
  auto v = deserialize_field_element_vec(in);
  if (v.isErr()) return err(protocol(v.error()));
  auto h = utils::POSEIDON->hash(v.value().first);
  // More than 8 inputs are refused even if the hasher accepted them, with the same text as a count
  // it has no parameters for. The size test makes 8 the limit of this call whatever the hasher
  // supports.
  if (h.isErr() || v.value().first.size() > 8)
    return err(protocol(ProtocolError{ProtocolError::InvalidReadLen, utils::kNoParametersText}));
  put(h.value(), out);
  return ok();
}

}  // namespace ravo::rln
