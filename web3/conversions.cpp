/*
 * Converts Ethereum values between C++ types and the hex strings of JSON-RPC. Most readers pass
 * the token's text through withText to a hex parse, and parsed turns a refusal into an error at
 * the reader's position; the UInt256 reader takes a decoded copy and bounds its length first. Byte
 * data is written through writeHexBytes and 64-bit numbers through writeMinimalHex, both straight
 * into the output stream. No state is kept between calls.
 */
#include "web3/conversions.h"

#include <charconv>

namespace ravo {

namespace {

constexpr char kDigits[] = "0123456789abcdef";

// Runs `use` on the text of the next JSON value, which must be a string: a
// view into the input for a plain string (hex always is), else the decoded one.
template <class F>
auto withText(JsonReader& r, F&& use) {
  // The view lives only while `use` runs, and `decoded` below dies on return, so `use` must return
  // a value that owns its data.
  if (auto plain = takePlainString(r)) return use(*plain);
  std::string decoded = r.parseString();
  return use(std::string_view(decoded));
}

// Runs a hex parse, raising its `ValueError` as the reader's positioned error.
template <class F>
auto parsed(JsonReader& r, F&& parse) {
  try {
    return parse();
  } catch (const ValueError& e) {
    r.raiseUnexpectedValue(e.msg());
  }
}

bool hasLowerPrefix(std::string_view text) {
  return text.size() >= 2 && text[0] == '0' && text[1] == 'x';
}

// Eighteen characters hold the prefix and the 16 digits of the largest 64-bit value, so to_chars
// cannot run out of room. It writes no terminator, hence the explicit length; zero gives "0x0".
void writeMinimalHex(JsonRpcWriter& w, uint64_t v) {
  char buf[2 + 16];
  buf[0] = '0';
  buf[1] = 'x';
  auto end = std::to_chars(buf + 2, buf + sizeof buf, v, 16).ptr;
  w.beginElement();
  w.stream().write('"');
  w.stream().write(buf, end - buf);
  w.stream().write('"');
  w.endElement();
}

}  // namespace

std::string encodeQuantity(uint64_t v) {
  char buf[16];
  auto end = std::to_chars(buf, buf + sizeof buf, v, 16).ptr;
  return "0x" + std::string(buf, end);
}

// Folds in one digit at a time: "0x1a" gives 1, then 1 * 16 + 10 = 26. Underscores are skipped
// wherever they stand after the prefix, but do not count as digits, so "0x_" is refused like "0x".
uint64_t fromHex(std::string_view text) {
  size_t at = 0;
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
    at = 2;
  else if (!text.empty() && text[0] == '#')
    at = 1;
  uint64_t v = 0;
  bool digits = false;
  for (; at < text.size(); ++at) {
    char c = text[at];
    if (c == '_') continue;
    int d = JsonLexer::hexCharValue(static_cast<uint8_t>(c));
    if (d < 0) break;
    // Refused, not cut to the low 64 bits: leading zeros never get here.
    if (v >> 60 != 0) throw ValueError("invalid hex integer: " + std::string(text));
    v = v << 4 | static_cast<uint64_t>(d);
    digits = true;
  }
  // Stopping early at a foreign character leaves `at` short of the end, so "0x1g" is refused and
  // not read as 1.
  if (!digits || at != text.size()) throw ValueError("invalid hex integer: " + std::string(text));
  return v;
}

std::string toHex(const UInt256& v) {
  return toString(v, 16);
}

void readJsonValue(JsonReader& r, Quantity& v) {
  v.value = withText(r, [&](std::string_view text) {
    // Stricter than fromHex, which also takes "0X1a", "#1a" and a bare "1a": on the wire only "0x"
    // followed by at least one character gets through to it.
    if (!hasLowerPrefix(text) || text.size() == 2)
      r.raiseUnexpectedValue("Quantity value has invalid leading 0");
    return parsed(r, [&] { return fromHex(text); });
  });
}

void readJsonValue(JsonReader& r, UInt256& v) {
  JsonValueKind kind = r.tokKind();
  if (kind != JsonValueKind::String)
    r.raiseUnexpectedValue("Expected string for UInt256, got=" + std::string(enumName(kind)));
  std::string text = r.parseString();
  // Checked first, so that no text can make the parse run long or overflow.
  if (text.size() > 66)
    r.raiseUnexpectedValue("String value too long for UInt256: " + std::to_string(text.size()));
  if (!hasLowerPrefix(text) || text.size() == 2)
    r.raiseUnexpectedValue("UInt256 value has invalid leading 0");
  v = parsed(r, [&] { return UInt256::parse(text, 16); });
}

void readJsonValue(JsonReader& r, EthAddress& v) {
  v = withText(r, [&](std::string_view text) {
    return parsed(r, [&] { return EthAddress::fromHex(text); });
  });
}

void readJsonValue(JsonReader& r, Hash32& v) {
  v = withText(r, [&](std::string_view text) {
    return parsed(r, [&] { return Hash32::fromHex(text); });
  });
}

void readJsonValue(JsonReader& r, LogsBloom& v) {
  withText(r, [&](std::string_view text) {
    return parsed(r, [&] {
      // The bytes land directly in the array of `v`, so the lambda has no result of its own and
      // the 0 is discarded.
      hexToByteArrayStrict(text, v.data);
      return 0;
    });
  });
}

void readJsonValue(JsonReader& r, EthBytes& v) {
  v.data = withText(r, [&](std::string_view text) {
    // "0x" alone is a valid empty byte sequence, unlike for a quantity, where it is refused.
    return parsed(r, [&] { return text == "0x" ? Bytes{} : hexToSeqByte(text); });
  });
}

void writeHexBytes(JsonRpcWriter& w, ByteView bytes) {
  w.beginElement();
  OutputStream& out = w.stream();
  out.write("\"0x", 3);
  // Each byte takes two characters and the size is even, so `used` meets 256 exactly, after 128
  // bytes. A 131,072-byte blob goes out in 1,024 full chunks.
  char chunk[256];
  size_t used = 0;
  for (uint8_t b : bytes) {
    chunk[used++] = kDigits[b >> 4];
    chunk[used++] = kDigits[b & 15];
    if (used == sizeof chunk) {
      out.write(chunk, static_cast<int64_t>(used));
      used = 0;
    }
  }
  // Writes the remainder, which is empty for no bytes or a multiple of 128; an empty sequence
  // comes out as "0x".
  out.write(chunk, static_cast<int64_t>(used));
  out.write('"');
  w.endElement();
}

void writeJsonValue(JsonRpcWriter& w, Quantity v) {
  writeMinimalHex(w, v.value);
}

void writeJsonValue(JsonRpcWriter& w, const UInt256& v) {
  w.writeValue("0x" + toHex(v));
}

void writeJsonValue(JsonRpcWriter& w, const EthAddress& v) {
  writeHexBytes(w, ByteView(v.data));
}

void writeJsonValue(JsonRpcWriter& w, const Hash32& v) {
  writeHexBytes(w, ByteView(v.data));
}

void writeJsonValue(JsonRpcWriter& w, const EthBytes& v) {
  writeHexBytes(w, ByteView(v.data));
}

void writeJsonValue(JsonRpcWriter& w, const Authorization& v) {
  w.beginObject();
  w.writeMember("chainId", v.chainId);
  w.writeMember("address", v.address);
  // The nonce and parity are plain integers with no hex overload here, so they are named and
  // written by hand.
  w.writeName("nonce");
  writeMinimalHex(w, v.nonce);
  w.writeName("yParity");
  writeMinimalHex(w, v.yParity);
  w.writeMember("r", v.r);
  w.writeMember("s", v.s);
  w.endObject();
}

namespace {
// A member written whether present or not: null when absent.
template <class T>
void writeAlways(JsonRpcWriter& w, std::string_view name, const std::optional<T>& v) {
  w.writeName(name);
  w.writeValue(v);
}
}  // namespace

void writeJsonValue(JsonRpcWriter& w, const TransactionArgs& v) {
  w.beginObject();
  writeAlways(w, "from", v.from);
  writeAlways(w, "to", v.to);
  writeAlways(w, "gas", v.gas);
  writeAlways(w, "gasPrice", v.gasPrice);
  writeAlways(w, "maxFeePerGas", v.maxFeePerGas);
  writeAlways(w, "maxPriorityFeePerGas", v.maxPriorityFeePerGas);
  writeAlways(w, "value", v.value);
  writeAlways(w, "nonce", v.nonce);
  // With both set only "data" is written, whereas payload prefers "input"; the two agree when just
  // one is set or both are equal. With neither set no member appears, not even a null.
  if (v.data)
    writeAlways(w, "data", v.data);
  else if (v.input)
    writeAlways(w, "input", v.input);
  writeAlways(w, "accessList", v.accessList);
  writeAlways(w, "chainId", v.chainId);
  writeAlways(w, "maxFeePerBlobGas", v.maxFeePerBlobGas);
  writeAlways(w, "blobVersionedHashes", v.blobVersionedHashes);
  writeAlways(w, "blobs", v.blobs);
  writeAlways(w, "commitments", v.commitments);
  writeAlways(w, "proofs", v.proofs);
  writeAlways(w, "authorizationList", v.authorizationList);
  w.endObject();
}

Bytes payload(const TransactionArgs& args) {
  if (args.input) return args.input->data;
  if (args.data) return args.data->data;
  return {};
}

}  // namespace ravo
