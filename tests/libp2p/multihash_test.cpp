/*
 * Checks hashing by codec name into a MultiHash, and reading one back from wire bytes. The layout
 * under test is a varint code, a varint digest length and then the digest, all in one buffer, with
 * digestOffset marking where the digest starts. Stored digests and published files pin the hash
 * results, while short hand-built byte strings pin what decode and validate refuse. Calls return a
 * value or an error text; decode returns the number of bytes it consumed and fills an output
 * object.
 */
#include "libp2p/multihash.h"

#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <sstream>

#include "test_support.h"

namespace ravo {
namespace {

// Builds the message for an input index of the digest table. The 200-byte message is longer than
// one block of each function in that table, the largest being 168 bytes for shake-128, so data
// must carry over between blocks. 1031 is prime, so the last message spans many blocks and does
// not end on a block edge.
Bytes input(int which) {
  switch (which) {
    case 0:
      return {};
    case 1:
      return toBytes("abc");
    case 2:
      return Bytes(200, 0xA3);
    default: {
      Bytes b(1031);
      // The cast keeps the low byte: i = 37 gives 262, stored as 6.
      for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i * 7 + 3);
      return b;
    }
  }
}

// Digests computed once with python3 hashlib (the Keccak rows with a Keccak-f
// sponge that reproduces hashlib's SHA-3 under the SHA-3 padding); inputs: the
// empty message, "abc", 200 bytes of 0xA3, and 1031 bytes of (7i + 3) mod 256.
struct DigestCase {
  // Codec name, used both to choose the hash and to look up the code expected in the result.
  const char* name;
  // An index for the function input(), not the message itself.
  int input;
  // The digest alone, without the code and length header. It is compared as text with toHex, so it
  // must be lowercase, and its length also sets the expected size.
  const char* hex;
};
// Adjacent string literals join, so a digest split over two lines is one field. The shake
// functions can give output of any length, but are fixed here at 32 bytes for shake-128 and 64 for
// shake-256. Short BLAKE2 digests are not cut from longer ones, because the length is mixed into
// the hash: for the empty message blake2b-8 is 2e, while blake2b-512 begins with 78. dbl-sha2-256
// is SHA-256 applied to the 32 raw bytes of a SHA-256 digest.
const DigestCase kDigests[] = {
    {"sha1", 0, "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
    {"sha2-256", 0, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"sha2-512", 0,
     "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877ee"
     "c2f63b931bd47417a81a538327af927da3e"},
    {"sha3-224", 0, "6b4e03423667dbb73b6e15454f0eb1abd4597f9a1b078e3f5b5a6bc7"},
    {"sha3-256", 0, "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a"},
    {"sha3-384", 0,
     "0c63a75b845e4f7d01107d852e4c2485c51a50aaaa94fc61995e71bbee983a2ac3713831264adb47fb6bd1e058d5f"
     "004"},
    {"sha3-512", 0,
     "a69f73cca23a9ac5c8b567dc185a756e97c982164fe25859e0d1dcc1475c80a615b2123af1f5f94c11e3e9402c3ac"
     "558f500199d95b6d3e301758586281dcd26"},
    {"shake-128", 0, "7f9c2ba4e88f827d616045507605853ed73b8093f6efbc88eb1a6eacfa66ef26"},
    {"shake-256", 0,
     "46b9dd2b0ba88d13233b3feb743eeb243fcd52ea62b81b82b50c27646ed5762fd75dc4ddd8c0f200cb05019d67b59"
     "2f6fc821c49479ab48640292eacb3b7c4be"},
    {"dbl-sha2-256", 0, "5df6e0e2761359d30a8275058e299fcc0381534545f55cf43e41983f5d4c9456"},
    {"blake2b-8", 0, "2e"},
    {"blake2b-160", 0, "3345524abf6bbe1809449224b5972c41790b6cf2"},
    {"blake2b-256", 0, "0e5751c026e543b2e8ab2eb06099daa1d1e5df47778f7787faab45cdf12fe3a8"},
    {"blake2b-512", 0,
     "786a02f742015903c6c6fd852552d272912f4740e15847618a86e217f71f5419d25e1031afee585313896444934eb"
     "04b903a685b1448b755d56f701afe9be2ce"},
    {"blake2s-8", 0, "a1"},
    {"blake2s-128", 0, "64550d6ffe2c0a01a14aba1eade0200c"},
    {"blake2s-256", 0, "69217a3079908094e11121d042354a7c1f55b6482ca1a51e1b250dfd1ed0eef9"},
    {"keccak-224", 0, "f71837502ba8e10837bdd8d365adb85591895602fc552b48b7390abd"},
    {"keccak-384", 0,
     "2c23146a63a29acf99e73b88f8c24eaa7dc60aa771780ccc006afbfa8fe2479b2dd2b21362337441ac12b51591195"
     "7ff"},
    {"keccak-512", 0,
     "0eab42de4c3ceb9235fc91acffe746b29c29a8c366b7c60e4e67c466f36a4304c00fa9caf9d87976ba469bcbe0671"
     "3b435f091ef2769fb160cdab33d3670680e"},
    {"sha1", 1, "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {"sha2-256", 1, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"sha2-512", 1,
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3fee"
     "bbd454d4423643ce80e2a9ac94fa54ca49f"},
    {"sha3-224", 1, "e642824c3f8cf24ad09234ee7d3c766fc9a3a5168d0c94ad73b46fdf"},
    {"sha3-256", 1, "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532"},
    {"sha3-384", 1,
     "ec01498288516fc926459f58e2c6ad8df9b473cb0fc08c2596da7cf0e49be4b298d88cea927ac7f539f1edf228376"
     "d25"},
    {"sha3-512", 1,
     "b751850b1a57168a5693cd924b6b096e08f621827444f70d884f5d0240d2712e10e116e9192af3c91a7ec57647e39"
     "34057340b4cf408d5a56592f8274eec53f0"},
    {"shake-128", 1, "5881092dd818bf5cf8a3ddb793fbcba74097d5c526a6d35f97b83351940f2cc8"},
    {"shake-256", 1,
     "483366601360a8771c6863080cc4114d8db44530f8f1e1ee4f94ea37e78b5739d5a15bef186a5386c75744c0527e1"
     "faa9f8726e462a12a4feb06bd8801e751e4"},
    {"dbl-sha2-256", 1, "4f8b42c22dd3729b519ba6f68d2da7cc5b2d606d05daed5ad5128cc03e6c6358"},
    {"blake2b-8", 1, "6b"},
    {"blake2b-160", 1, "384264f676f39536840523f284921cdc68b6846b"},
    {"blake2b-256", 1, "bddd813c634239723171ef3fee98579b94964e3bb1cb3e427262c8c068d52319"},
    {"blake2b-512", 1,
     "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d17d87c5392aab792dc252d5de4533c"
     "c9518d38aa8dbf1925ab92386edd4009923"},
    {"blake2s-8", 1, "0d"},
    {"blake2s-128", 1, "aa4938119b1dc7b87cbad0ffd200d0ae"},
    {"blake2s-256", 1, "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982"},
    {"keccak-224", 1, "c30411768506ebe1c2871b1ee2e87d38df342317300a9b97a95ec6a8"},
    {"keccak-384", 1,
     "f7df1165f033337be098e7d288ad6a2f74409d7a60b49c36642218de161b1f99f8c681e4afaf31a34db29fb763e3c"
     "28e"},
    {"keccak-512", 1,
     "18587dc2ea106b9a1563e32b3312421ca164c7f1f07bc922a9c83d77cea3a1e5d0c69910739025372dc14ac964262"
     "9379540c17e2a65b19d77aa511a9d00bb96"},
    {"sha1", 2, "6aaf938e4468057253d09df7fa65e98a30e7e43e"},
    {"sha2-256", 2, "8edfea24cad8f0e6da7fb5ebde442300fdf913be8a3bdfce06557e34d8f4efa3"},
    {"sha2-512", 2,
     "520b59722e8c69059942d075f63f0bf43cd470984a3765acda44afccf490ba6b728497e5031b26cd1e4ad395afefd"
     "14d2e847cf9e7712ab0b2e19b2d9f0427e1"},
    {"sha3-224", 2, "9376816aba503f72f96ce7eb65ac095deee3be4bf9bbc2a1cb7e11e0"},
    {"sha3-256", 2, "79f38adec5c20307a98ef76e8324afbfd46cfd81b22e3973c65fa1bd9de31787"},
    {"sha3-384", 2,
     "1881de2ca7e41ef95dc4732b8f5f002b189cc1e42b74168ed1732649ce1dbcdd76197a31fd55ee989f2d7050dd473"
     "e8f"},
    {"sha3-512", 2,
     "e76dfad22084a8b1467fcf2ffa58361bec7628edf5f3fdc0e4805dc48caeeca81b7c13c30adf52a3659584739a2df"
     "46be589c51ca1a4a8416df6545a1ce8ba00"},
    {"shake-128", 2, "131ab8d2b594946b9c81333f9bb6e0ce75c3b93104fa3469d3917457385da037"},
    {"shake-256", 2,
     "cd8a920ed141aa0407a22d59288652e9d9f1a7ee0c1e7c1ca699424da84a904d2d700caae7396ece96604440577da"
     "4f3aa22aeb8857f961c4cd8e06f0ae6610b"},
    {"dbl-sha2-256", 2, "51683563a085426b3344d5da0053615f1f9b2816daa7b97d9fb6935131ad4d39"},
    {"blake2b-8", 2, "df"},
    {"blake2b-160", 2, "6523131e8cf0d753af4ab40abd72da42172a1e58"},
    {"blake2b-256", 2, "e6b91cb946c484410765105d964fa6c53acc830587024fa3b12ba3c780e21d8e"},
    {"blake2b-512", 2,
     "763688d800631280e9ffe005af43679c5958cceb80a42d20baac8858ecc25dbc9870520c773e2b2d26fbc35f88f40"
     "987f88bcaa7af5eed654cb7c15675852f39"},
    {"blake2s-8", 2, "76"},
    {"blake2s-128", 2, "7d4f1851cf848945314ba4a651942d83"},
    {"blake2s-256", 2, "462f5a236559c276cd0bdac7ae17ee36c279e968befe254e3ee04b7ed0a02b50"},
    {"keccak-224", 2, "42cc3f045bb950fcee6cba87ac0880296a1133936d620549901adbb7"},
    {"keccak-384", 2,
     "94026c78412d4739a463ec02ef157216ba9001e18d870c3575d69f17c77b21646e8dbc4e6436d207cec1785159bb7"
     "897"},
    {"keccak-512", 2,
     "f4f846d140847539f53c3f082cc4e6810e143a5b4fc62a20597b5d76043246b86bd7149b906140bb9665a6ce83d99"
     "1f032f2291d2fae80eedfc6f845cc16d5ae"},
    {"sha1", 3, "2ff799dece18723b840487105ef3ec6311d6dc90"},
    {"sha2-256", 3, "2f2d3f6844f01a8bd1755d8ba07a92b4566bfdb022a8b2145c0addf2732dc3de"},
    {"sha2-512", 3,
     "c9857fde82b0af2dc2c34815701677ad2ba4fc6b028d0431e07364562178abbe9995a2a473986602ebbdb3424c404"
     "db4c82207748814b3c1e5c4fe481f1665e8"},
    {"sha3-224", 3, "940ef635060bfbf5211a62a54b577f0b96454198bc73eae498014966"},
    {"sha3-256", 3, "e301c17790178f1417de12e35624056e8f95768486463710608fbeca09f4e8fa"},
    {"sha3-384", 3,
     "266a45dd52f21eb5ac2d5f33d7ae7b8c1694767e9c70007bae59a09e16bc2acf6c9532962bb2d2425632fb9410ce9"
     "408"},
    {"sha3-512", 3,
     "5a38b0ebb7f8f2c4db0fb6f267316634852ea4f0d1842ca4e0cb5a346bf6ce2f47e888d95ce79a1371305c48988eb"
     "4223b77c8c52221e005ad44e6b171d30bbe"},
    {"shake-128", 3, "02fb4fec4fb6ce13801e0edbefe744643089c43224d39ed16d81974f559b1fdb"},
    {"shake-256", 3,
     "f39ccb62b60f5721d6fa9bdbceeeee7401bb62169cff2ab46b498857f1c580c101f78cdd077e592ac176bd428bfcc"
     "4e4209c52583cc5ca32e0936854112dd42f"},
    {"dbl-sha2-256", 3, "4a3e2a198272a16f25cfcf620d0cfb7d2d5f04363ca66443b695dde50bab350b"},
    {"blake2b-8", 3, "34"},
    {"blake2b-160", 3, "fd5f43791dd6e73070cee3ed3d194950438dd4b4"},
    {"blake2b-256", 3, "c7ad994d56ffb87ccf733a377746ba5156d15abd71bf9c9bc866d416c42027dc"},
    {"blake2b-512", 3,
     "5e4e3133d346e851450e1f466f99a24e985e497152be893d1360c7b44c3477addb31596c985d0f0529a08cca0c5ba"
     "500dc878516c32d5b0cd5e1ecef98056121"},
    {"blake2s-8", 3, "54"},
    {"blake2s-128", 3, "5a668b60039a6c84f2bce85398753dbb"},
    {"blake2s-256", 3, "c9447a8b42417366c17a2a2c7035690966ce29914dbddf1bda09e4ed721f8f7e"},
    {"keccak-224", 3, "c45fca1fb50c58662494d0ebc55f71fd667cf4ca5f42faad029498ff"},
    {"keccak-384", 3,
     "c8c7742fb6691817e76d3eee2416455e87252c7008beef1a3d1b9b26dfce0b0eebbd98f49e1a4d2a98b4d294dfcca"
     "1c2"},
    {"keccak-512", 3,
     "3bcef96744f1984ee148580cefd0f49e81a29daa67f7002f5086a430ca74c95b7a8fadfc381e0c9d95070a782031c"
     "756e1e8dad9628e561a432b3b654060b43a"},
};

TEST(MultiHash, DigestsMatchTheReference) {
  for (const auto& c : kDigests) {
    SCOPED_TRACE(std::string(c.name) + " of input " + std::to_string(c.input));
    auto r = MultiHash::digest(c.name, input(c.input));
    // The checks below need a value, so a failure ends the test here. The macro evaluates its
    // message only on failure, so error() is not called on a good result.
    ASSERT_TRUE(r.isOk()) << r.error();
    const MultiHash& mh = r.value();
    Bytes digest = hexToSeqByte(c.hex);
    EXPECT_EQ(toHex(mh.digestBytes()), c.hex);
    EXPECT_EQ(mh.size, static_cast<int>(digest.size()));
    EXPECT_EQ(mh.mcodec, codec(c.name));
    // Header: code and length as LP varints.
    VBuffer header = initVBuffer();
    // The header's length varies with the code. For sha2-256 it is 12 20, so the digest starts at
    // 2; blake2b-256 has code 0xB220, which takes three varint bytes, so its digest starts at 4.
    // Building the header with the same write call avoids a table of offsets.
    write(header, mh.mcodec);
    header.writeVarint(digest.size());
    EXPECT_EQ(mh.digestOffset, static_cast<int>(header.buffer.size()));
    // Only the header bytes are compared here, since the digest behind them was checked above.
    EXPECT_EQ(toHex(ByteView(mh.data.buffer).first(header.buffer.size())), toHex(header.buffer));
    EXPECT_EQ(mh.data.offset, 0);
  }
}

TEST(MultiHash, PublishedKeccak256) {
  std::string json = testing::readFile(testing::testdataPath("hashes/keccak256.json"));
  // Group 1 may be empty, which lets the empty message match; group 2 must be exactly 64 hex
  // digits, a 32-byte digest. The \s* also matches line breaks, so the two fields may stand on
  // separate lines.
  std::regex row("\"input_hex\": \"([0-9a-f]*)\",\\s*\"keccak256\": \"([0-9a-f]{64})\"");
  int seen = 0;
  // The iterator refers to json and row without copying them, so both must outlive the loop. A
  // default-constructed iterator marks the end.
  for (auto it = std::sregex_iterator(json.begin(), json.end(), row); it != std::sregex_iterator();
       ++it) {
    auto r = MultiHash::digest("keccak-256", hexToSeqByte((*it)[1].str()));
    ASSERT_TRUE(r.isOk());
    EXPECT_EQ(toHex(r.value().digestBytes()), (*it)[2].str());
    ++seen;
  }
  // If the file's layout stopped matching the pattern, the loop would run zero times and compare
  // nothing; the exact count turns that into a failure.
  EXPECT_EQ(seen, 8);
}

TEST(MultiHash, PublishedBlake2) {
  std::string json = testing::readFile(testing::testdataPath("hashes/blake2.json"));
  // The pattern fixes the order of the fields, so groups 2, 3 and 4 are the blake2b-512,
  // blake2b-256 and blake2s-256 digests. A change of order here must be matched in the checks
  // below.
  std::regex row(
      "\"input_hex\": \"([0-9a-f]*)\",\\s*\"blake2b_512\": \"([0-9a-f]+)\",\\s*\"blake2b_256\": "
      "\"([0-9a-f]+)\",\\s*\"blake2s_256\": \"([0-9a-f]+)\"");
  int seen = 0;
  for (auto it = std::sregex_iterator(json.begin(), json.end(), row); it != std::sregex_iterator();
       ++it) {
    Bytes in = hexToSeqByte((*it)[1].str());
    EXPECT_EQ(toHex(MultiHash::digest("blake2b-512", in).value().digestBytes()), (*it)[2].str());
    EXPECT_EQ(toHex(MultiHash::digest("blake2b-256", in).value().digestBytes()), (*it)[3].str());
    EXPECT_EQ(toHex(MultiHash::digest("blake2s-256", in).value().digestBytes()), (*it)[4].str());
    ++seen;
  }
  EXPECT_EQ(seen, 3);
}

// The published multihash cases: full-length digests must match; truncated ones
// are refused, since every supported function has a fixed length here.
TEST(MultiHash, PublishedTestCases) {
  std::istringstream csv(
      testing::readFile(testing::testdataPath("multiformats/multihash/test_cases.csv")));
  std::string line;
  std::getline(csv, line);
  int full = 0, truncated = 0;
  while (std::getline(csv, line)) {
    std::istringstream row(line);
    std::string algo, bits, in, hex;
    std::getline(row, algo, ',');
    std::getline(row, bits, ',');
    std::getline(row, in, ',');
    std::getline(row, hex, ',');
    // The lookup needs a name with a size. After this mapping, sha3 rows of fewer than 512 bits
    // count as truncated.
    if (algo == "sha3") algo = "sha3-512";
    SCOPED_TRACE(line);
    const HashDescriptor* h = findHash(codec(algo));
    // The descriptor's size is read below, so a name without a hash function has to stop the test
    // here.
    ASSERT_NE(h, nullptr);
    Bytes wire = hexToSeqByte(hex);
    MultiHash decoded;
    // Decoding comes before the branch because both outcomes are judged by it. The hex column
    // holds the whole wire form, header included.
    auto d = MultiHash::decode(wire, decoded);
    // The file counts bits and the descriptor bytes: sha2-256 has size 32, so a 256-bit row is
    // full and a 160-bit row is truncated.
    if (std::stoi(bits) == h->size * 8) {
      ++full;
      // Hashing the text must rebuild the complete wire form, so this checks the code and length
      // bytes as well as the digest.
      EXPECT_EQ(toHex(MultiHash::digest(algo, toBytes(in)).value().data.buffer), hex);
      ASSERT_TRUE(d.isOk());
      // Nothing follows the digest in these rows, so decode must consume all the bytes.
      EXPECT_EQ(d.value(), static_cast<int>(wire.size()));
      EXPECT_TRUE(MultiHash::validate(wire));
    } else {
      ++truncated;
      // A truncated row is consistent in itself, since its length field matches its digest; it is
      // refused because that length is not the function's own.
      EXPECT_TRUE(d.isErr());
      EXPECT_FALSE(MultiHash::validate(wire));
    }
  }
  // Both kinds of row must occur, otherwise one of the two branches above would have tested
  // nothing.
  EXPECT_GT(full, 0);
  EXPECT_GT(truncated, 0);
}

TEST(MultiHash, IdentityAndErrors) {
  Bytes key(36, 0x42);
  auto id = MultiHash::digest("identity", key);
  ASSERT_TRUE(id.isOk());
  // Identity has code 0 and its digest is the input itself, so the length is 36, or 0x24, and the
  // header is 00 24.
  EXPECT_EQ(toHex(ByteView(id.value().data.buffer).first(2)), "0024");
  EXPECT_EQ(id.value().size, 36);
  EXPECT_EQ(id.value().digestOffset, 2);

  // The two texts tell two failures apart: sha256 is not a codec name at all, while skein256-256
  // is a known name without a hash function behind it.
  EXPECT_EQ(MultiHash::digest("sha256", key).error(), "Incorrect hash name");
  EXPECT_EQ(MultiHash::digest("skein256-256", key).error(), "Hash not supported");
  // init wraps a digest that already exists, so it can only check the size: 31 bytes are one short
  // for sha2-256. For a code without a hash function there is no size to compare, and the other
  // error is given.
  EXPECT_EQ(MultiHash::init(MultiCodec(0x12), Bytes(31)).error(), "Incorrect digest size");
  EXPECT_EQ(MultiHash::init(MultiCodec(0xB301), Bytes(1)).error(), "Hash not supported");
  auto wrapped = MultiHash::init(MultiCodec(0x12), Bytes(32, 1));
  ASSERT_TRUE(wrapped.isOk());
  // Two header bytes, 12 20, and the 32 digest bytes.
  EXPECT_EQ(wrapped.value().data.buffer.size(), 34u);
}

TEST(MultiHash, DecodeAndValidate) {
  // Turns the hex into bytes and appends the given number of filler bytes, each 0x11. The filler
  // stands in for a digest, as decoding checks lengths and never hashes anything.
  auto bytes = [](const char* hex, size_t zeros) {
    Bytes b = hexToSeqByte(hex);
    b.resize(b.size() + zeros, 0x11);
    return b;
  };
  struct Case {
    const char* name;
    Bytes data;
    // On success this is header plus digest, without bytes that follow: 1220 with 37 filler bytes
    // uses 2 + 32 = 34 of its 39.
    int used;  // -1: refused
  };
  // 121f is refused although its 31 bytes are present, because sha2-256 needs 32. 9200 decodes to
  // 0x12 but takes two bytes where one is enough. b301 is the varint for 0xB3. In the row above
  // 2^31 - 1, four 80 bytes add nothing and the first filler byte ends the varint, giving 17 *
  // 2^28. Identity has no fixed size, so lengths 0 and 3 both pass. 8001 is a complete code, 128,
  // that leaves no byte for the length.
  const Case cases[] = {
      {"sha2-256 with trailing bytes", bytes("1220", 37), 34},
      {"sha2-256 one digest byte short", bytes("1220", 31), -1},
      {"length differs from the function's", bytes("121f", 31), -1},
      {"identity, empty digest", bytes("0000", 0), 2},
      {"identity with digest", bytes("0003", 3), 5},
      {"overlong code", bytes("920020", 32), -1},
      {"unsupported code", bytes("b30120", 32), -1},
      {"length above 2^31 - 1", bytes("0080808080", 8), -1},
      {"length varint truncated", bytes("0080", 0), -1},
      {"single byte", bytes("00", 0), -1},
      {"code alone", bytes("12", 0), -1},
      {"code uses all bytes", bytes("8001", 0), -1},
      {"empty", bytes("", 0), -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MultiHash out;
    // A marker value: a refused decode must leave the output's size as it was.
    out.size = 99;
    auto r = MultiHash::decode(c.data, out);
    // validate must agree with decode on each row, so it also accepts the first one, which has
    // bytes after the hash.
    EXPECT_EQ(MultiHash::validate(c.data), c.used != -1);
    if (c.used == -1) {
      ASSERT_TRUE(r.isErr());
      // The different causes share one error text, so a caller cannot tell from it which check
      // failed.
      EXPECT_EQ(r.error(), "Decoding error from bytes");
      EXPECT_EQ(out.size, 99);
    } else {
      ASSERT_TRUE(r.isOk());
      EXPECT_EQ(r.value(), c.used);
      // The result holds only the bytes consumed; the five trailing bytes of the first row must
      // not be in it.
      EXPECT_EQ(out.data.buffer, Bytes(c.data.begin(), c.data.begin() + c.used));
    }
  }
}

TEST(MultiHash, DigestFunctionsFillOnlyTheirArea) {
  const HashDescriptor* sha = findHash(MultiCodec(0x12));
  ASSERT_NE(sha, nullptr);
  uint8_t area[40];
  // The fill value makes a write past the given span visible.
  std::memset(area, 0xEE, sizeof area);
  // The raw digest function cuts its output to the area it gets, where init refuses a wrong size.
  // With room for 4 bytes it writes ba7816bf, and the fifth byte must still be ee.
  sha->coder(toBytes("abc"), std::span<uint8_t>(area, 4));
  EXPECT_EQ(toHex(ByteView(area, 5)), "ba7816bfee");
  // An empty span has no room at all; the call must simply return.
  sha->coder(toBytes("abc"), std::span<uint8_t>());
  EXPECT_EQ(findHash(MultiCodec(0x57)), nullptr);
  // BLAKE2 codes rise by one for each digest byte. blake2b runs from 0xB201 with 1 byte to 0xB240
  // with 64; blake2s starts again at 0xB241 with 1 byte and ends at 0xB260 with 32, so 0xB261 has
  // no function. The sizes checked below sit on both sides of the change from one family to the
  // other.
  EXPECT_EQ(findHash(MultiCodec(0xB261)), nullptr);
  EXPECT_EQ(findHash(MultiCodec(0xB240))->size, 64);
  EXPECT_EQ(findHash(MultiCodec(0xB241))->size, 1);
}

}  // namespace
}  // namespace ravo
