/*
 * Checks how a keystore file is created, loaded and searched for a membership, using real files on
 * disk and comparing exact bytes and error texts. Most tests write or pick a file, call
 * getMembershipCredentials with a password and a query, and compare the result with a membership
 * decoded from the vectors or with a full message. Malformed content is made by small edits of one
 * valid empty keystore, so each refusal comes from a known change. The other tests cover what
 * happens around the file itself: its creation and permissions, paths that cannot be opened and a
 * dangling link.
 */
#include "ravo/ravo_keystore/keystore.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <sys/stat.h>

#include <fstream>

#include "keystore_vectors.h"
#include "ravo/common/databases/temp_dir.h"
#include "ravo/ravo_keystore/conversion_utils.h"

namespace ravo::keystore {
namespace {

using ravo::testing::readFile;
using ravo::testing::TempDir;

// Holds no line ending, because the tests append the separator they expect: a default creation
// gives this text plus "\n". Member order and the lack of blanks matter, since it is compared byte
// for byte and edited by substring.
const std::string kEmpty =
    R"({"application":"ravo-rln-relay","appIdentifier":"01234567890abcdef","credentials":{},"version":"0.2"})";

// Binary mode keeps endings such as "\r\n" exactly as given, which the refusal table relies on.
// The temporary stream is closed at the end of the statement, so the content is on disk before the
// next call opens the path.
void write(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Turns the vector's JSON node back into text and passes it through decode, so expected values are
// built by the same decoder the library offers. The index must exist and the entry must decode to
// a non-empty membership, since both results are used unchecked.
KeystoreMembership membershipAt(size_t i) {
  JsonNode file = ravo::testing::keystoreVectorJson("memberships.json");
  return *decode(byteView(file.find("memberships")->items().at(i).find("membership")->toJson()))
              .value();
}

// Fills in only the contract and the tree index; the other fields keep their defaults. A lookup
// that returns the full membership therefore took the rest from the keystore and not from the
// query.
KeystoreMembership query(const std::string& chainId, const std::string& address,
                         MembershipIndex index) {
  KeystoreMembership q;
  q.membershipContract = {chainId, address};
  q.treeIndex = index;
  return q;
}

// The keystore text spread over lines and indented, as an editor would leave it.
std::string pretty(const std::string& compact) {
  std::string out;
  bool inString = false;
  for (char c : compact) {
    out += c;
    // The character is already appended, so the one before it is at size - 2; the size test guards
    // the very first character. A quote after a backslash does not toggle the state, so blanks are
    // added between tokens and not inside a string.
    if (c == '"' && (out.size() < 2 || out[out.size() - 2] != '\\')) inString = !inString;
    if (!inString && (c == '{' || c == ',')) out += "\n    ";
    if (!inString && c == ':') out += ' ';
  }
  return out + "\n\n";
}

TEST(Keystore, AMissingFileBecomesAnEmptyKeystore) {
  TempDir dir;
  const std::string path = dir.file("keystore.json");
  // Nothing exists at this path yet. The call creates the keystore and then fails only because the
  // new one has no credentials, so the error and the file are both checked below.
  auto r = getMembershipCredentials(path, "pw", query("1", "0x", 0), RLNAppInfo);
  ASSERT_TRUE(r.isErr());
  EXPECT_EQ(toString(r.error()),
            "Error while searching credentials in keystore: credential not found: No credentials "
            "found in keystore");
  EXPECT_EQ(readFile(path), kEmpty + "\n");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The mask leaves just the permission bits: read and write for the owner, nothing for group or
  // others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE(createAppKeystore(dir.file("other"), RLNAppInfo, "\r\n").isOk());
  EXPECT_EQ(readFile(dir.file("other")), kEmpty + "\r\n");
}

TEST(Keystore, IndependentKeystoresGiveTheirMemberships) {
  JsonNode entries = ravo::testing::keystoreVectorJson("entries.json");
  const KeystoreMembership alice = membershipAt(0), bob = membershipAt(1);
  struct Row {
    const char* file;
    std::string password;
    KeystoreMembership query, expected;
  };
  const auto password = [](const char* name) {
    return ravo::testing::keyFileVector(name).password;
  };
  const Row rows[] = {
      // One credential answers any query.
      {"keystore-one.json", password("pbkdf2-sha256"), query("5", "0xother", 99), alice},
      {"keystore-one.json", password("pbkdf2-sha256"), alice, alice},
      {"keystore-two.json", password("pbkdf2-keccak256"),
       query("1337", alice.membershipContract.address, 4), alice},
      {"keystore-two.json", password("scrypt"),
       query("11155111", bob.membershipContract.address, 17), bob},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.file);
    auto m = getMembershipCredentials(ravo::testing::keystoreVector(r.file), r.password, r.query,
                                      RLNAppInfo);
    ASSERT_TRUE(m.isOk()) << toString(m.error());
    EXPECT_EQ(m.value(), r.expected);
  }
}

TEST(Keystore, Refusals) {
  TempDir dir;
  const std::string one = readFile(ravo::testing::keystoreVector("keystore-one.json"));
  const std::string two = readFile(ravo::testing::keystoreVector("keystore-two.json"));
  const std::string password = ravo::testing::keyFileVector("pbkdf2-sha256").password;
  // Edits the first match only, in a copy of the text. If `from` is absent, find returns npos and
  // replace throws std::out_of_range, so a row whose edit no longer applies fails instead of
  // testing unedited content.
  const auto replaced = [](std::string text, const std::string& from, const std::string& to) {
    return text.replace(text.find(from), from.size(), to);
  };
  // The value is pasted in as raw JSON, so a string has to bring its own quotes: "x" with quotes
  // is a string, 5 is a number.
  const auto withCredentials = [&](const std::string& value) {
    return replaced(kEmpty, R"("credentials":{})", "\"credentials\":" + value);
  };
  JsonNode nullEntry = ravo::testing::keyFileVector("null-payload").keyfile;
  struct Row {
    const char* name;
    std::string content;
    std::string pw;
    std::string error;  // the text form
  };
  // Some rows also fix the order of checks. With both identifier and version changed, the error
  // names the identifier, so that is compared first. Credentials of "x", 5, null and [] count as
  // none found, while [1] gets as far as the object check.
  const Row rows[] = {
      {"two objects on two lines", kEmpty + "\n" + kEmpty + "\n", password,
       "keystore error: JSON encoder/decoder error: error during loading keystore, "
       "JsonParsingError: "},
      {"a CR after the brace", kEmpty + "\r\n", password,
       "keystore error: file does not exist: The keystore file could not be parsed"},
      {"a tab after the brace", kEmpty + "\t\n", password,
       "keystore error: file does not exist: The keystore file could not be parsed"},
      {"an empty file", "", password,
       "keystore error: file does not exist: The keystore file could not be parsed"},
      {"cut short", kEmpty.substr(0, 40), password,
       "keystore error: file does not exist: The keystore file could not be parsed"},
      {"a missing tag", replaced(kEmpty, R"("version":"0.2")", R"("versions":"0.2")"), password,
       "keystore error: fields not present in JSON: Missing required fields in keystore"},
      {"a numeric application", replaced(kEmpty, R"("ravo-rln-relay")", "5"), password,
       "keystore error: JSON value mismatch: Application does not match. Expected 'ravo-rln-relay' "
       "but got ''"},
      {"identifier and version wrong", replaced(replaced(kEmpty, "0.2", "0.3"), "0123", "9123"),
       password,
       "keystore error: JSON value mismatch: AppIdentifier does not match. Expected "
       "'01234567890abcdef' but got "
       "'91234567890abcdef'"},
      {"a wrong version", replaced(kEmpty, "0.2", "0.3"), password,
       "keystore error: JSON value mismatch: Version does not match. Expected '0.2' but got '0.3'"},
      {"credentials a string", withCredentials(R"("x")"), password,
       "Error while searching credentials in keystore: credential not found: No credentials found "
       "in keystore"},
      {"credentials a number", withCredentials("5"), password,
       "Error while searching credentials in keystore: credential not found: No credentials found "
       "in keystore"},
      {"credentials null", withCredentials("null"), password,
       "Error while searching credentials in keystore: credential not found: No credentials found "
       "in keystore"},
      {"credentials []", withCredentials("[]"), password,
       "Error while searching credentials in keystore: credential not found: No credentials found "
       "in keystore"},
      {"credentials [1]", withCredentials("[1]"), password,
       "keystore error: JSON encoder/decoder error: credentials is not a JSON object"},
      {"two credentials, neither queried", two, password,
       "Error while searching credentials in keystore: credential not found: Credential not found "
       "in keystore. There "
       "are multiple credentials in this keystore, please check if you have used the correct "
       "parameters."},
      {"a wrong password", one, "wrong " + password,
       "Error while reading keyfile for credentials: keyfile error: `mac` verification failed"},
      {"an entry that is not a key file", withCredentials(R"({"K":{"crypto":5}})"), password,
       "Error while reading keyfile for credentials: keyfile error: JSON has incorrect structure"},
      {"a null payload", withCredentials(R"({"K":)" + nullEntry.toJson() + "}"), "null",
       "keystore error: OS specific error: error in conversion_utils decode: empty membership"},
  };
  int n = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string path = dir.file("ks" + std::to_string(n++));
    write(path, r.content);
    // This query matches neither entry of the two-credential file. For a file with one credential
    // it makes no difference, so the wrong password row still reaches the `mac` check.
    auto m = getMembershipCredentials(path, r.pw, query("1", "0x", 12345), RLNAppInfo);
    ASSERT_TRUE(m.isErr());
    const std::string text = toString(m.error());
    // An expected text that ends in a blank is a prefix, used where the parser's own message
    // follows. Only the "two objects" row does this; the others must match in full.
    if (r.error.back() == ' ') {
      EXPECT_EQ(text.rfind(r.error, 0), 0u) << text;
    } else {
      EXPECT_EQ(text, r.error);
    }
    EXPECT_EQ(text.find(r.pw), std::string::npos) << "the password reached the error";
    // An empty string is found at position 0 of any text, so the empty file row would fail this
    // check without the guard.
    if (!r.content.empty()) {
      EXPECT_EQ(text.find(r.content), std::string::npos) << "the file reached the error";
    }
    EXPECT_EQ(readFile(path), r.content) << "a refusal wrote to the file";
  }
}

TEST(Keystore, BlanksOutsideStringsOnly) {
  TempDir dir;
  const std::string path = dir.file("pretty.json");
  const std::string one = readFile(ravo::testing::keystoreVector("keystore-one.json"));
  // The file's last character is dropped because the helper adds its own ending of two newlines.
  write(path, pretty(one.substr(0, one.size() - 1)));
  auto m = getMembershipCredentials(path, ravo::testing::keyFileVector("pbkdf2-sha256").password,
                                    query("", "", 0), RLNAppInfo);
  ASSERT_TRUE(m.isOk()) << toString(m.error());
  EXPECT_EQ(m.value(), membershipAt(0));

  // A tag with a space keeps it.
  const AppInfo spaced{"ravo rln relay", "id with  two", "0.2"};
  // The path still holds the indented keystore, so this also shows that creation replaces an
  // existing one.
  ASSERT_TRUE(createAppKeystore(path, spaced).isOk());
  auto loaded = loadAppKeystore(path, spaced);
  ASSERT_TRUE(loaded.isOk()) << toString(loaded.error());
  EXPECT_EQ(loaded.value().find("appIdentifier")->text(), "id with  two");
  // The same tags with their blanks squeezed out must not match. A loader that removed blanks
  // inside strings as well would accept them here.
  EXPECT_EQ(toString(loadAppKeystore(path, {"ravorlnrelay", "idwithtwo", "0.2"}).error()),
            "keystore error: JSON value mismatch: Application does not match. Expected "
            "'ravorlnrelay' but got "
            "'ravo rln relay'");
}

TEST(Keystore, PathsThatCannotHoldAKeystore) {
  TempDir dir;
  // The path is the directory itself, which exists but cannot be opened as a file.
  auto r = getMembershipCredentials(dir.path(), "pw", query("", "", 0), RLNAppInfo);
  ASSERT_TRUE(r.isErr());
  EXPECT_EQ(toString(r.error()), "keystore error: OS specific error: Cannot open file for writing");
  // Parent directories are not made on the way, so creating the empty keystore fails here too.
  auto missingDir = loadAppKeystore(dir.file("no/such/dir"), RLNAppInfo);
  EXPECT_EQ(toString(missingDir.error()),
            "keystore error: OS specific error: Cannot open file for writing");
}

// The check that no keystore is there and the creation of the empty one are
// two steps; a name that appears between them is not written through or
// truncated. A dangling link stands for it: the check finds nothing, the name
// exists.
TEST(Keystore, ANameThatAppearsAfterTheCheckIsNotWrittenThrough) {
  TempDir dir;
  const std::string target = dir.file("elsewhere");
  // The target is never created, so the link exists as a name while opening it for reading finds
  // nothing.
  ASSERT_EQ(::symlink(target.c_str(), dir.file("keystore").c_str()), 0);
  auto r = loadAppKeystore(dir.file("keystore"), RLNAppInfo);
  ASSERT_TRUE(r.isErr());
  EXPECT_EQ(toString(r.error()), "keystore error: OS specific error: Cannot open file for reading");
  struct stat st;
  // A non-zero result means the target still does not exist.
  EXPECT_NE(::stat(target.c_str(), &st), 0) << "the link was followed and its target written";
}

}  // namespace
}  // namespace ravo::keystore
