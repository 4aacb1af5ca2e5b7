/*
 * Reads one membership out of the keystore file, first creating an empty file when none is there.
 * `getMembershipCredentials` calls `loadAppKeystore`, which strips blanks, cuts the text at the
 * separator and hands the first object-like piece to `examine`; from the checked object one entry
 * is picked, decrypted and decoded. Failures come back as an `AppKeystoreError`, and a failed call
 * yields no partial result. Two orders matter: the required fields are checked before
 * `credentials` is dereferenced, and the plaintext is wiped before the outcome of decoding is
 * looked at.
 */
#include "ravo/ravo_keystore/keystore.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "foundation/serialization.h"
#include "ravo/ravo_keystore/conversion_utils.h"
#include "ravo/ravo_keystore/utils.h"

namespace ravo::keystore {

namespace {

AppKeystoreError failure(AppKeystoreErrorKind kind, std::string msg) {
  return AppKeystoreError{kind, std::move(msg)};
}

// The text with the spaces and line feeds between tokens removed; those inside
// strings are part of the values and stay.
std::string withoutBlanks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // `escaped` lasts for one character after a backslash, so in "a\" b" the inner quote does not
  // end the string and the space after it stays. Tabs and carriage returns are copied wherever
  // they stand.
  bool inString = false, escaped = false;
  for (char c : text) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == ' ' || c == '\n') {
      continue;
    } else if (c == '"') {
      inString = true;
    }
    out += c;
  }
  return out;
}

// A missing member and one that is not a string both give empty text, so a numeric version 0.2 is
// reported by `checkTag` as: Expected '0.2' but got ''.
std::string stringMember(const JsonNode& obj, std::string_view name) {
  const JsonNode* n = obj.find(name);
  return n && n->isString() ? n->text() : std::string();
}

Result<void, AppKeystoreError> checkTag(const JsonNode& obj, std::string_view name,
                                        const char* label, const std::string& expected) {
  std::string found = stringMember(obj, name);
  if (found == expected) return ok();
  return err(failure(
      AppKeystoreErrorKind::JsonValueMismatch,
      std::string(label) + " does not match. Expected '" + expected + "' but got '" + found + "'"));
}

Result<JsonNode, AppKeystoreError> examine(const std::string& piece, const AppInfo& app) {
  JsonNode obj;
  // A syntax error arrives as an exception; it becomes an error value here, as the callers look
  // only at the Result.
  try {
    obj = JsonNode::parse(piece);
  } catch (const JsonReaderError& e) {
    return err(
        failure(AppKeystoreErrorKind::JsonCodecError,
                "error during loading keystore, JsonParsingError: " + e.formatMsg("keystore")));
  }
  // Presence only: the type of "credentials" is left to `getMembershipCredentials`. A piece that
  // parses to something other than an object also fails here.
  if (!hasKeys(obj, {"application", "appIdentifier", "credentials", "version"}))
    return err(
        failure(AppKeystoreErrorKind::FieldsNotPresent, "Missing required fields in keystore"));
  // The three checks all run while the list is built; the loop then reports the first mismatch in
  // this order, so a wrong application hides a wrong version.
  for (auto check : {checkTag(obj, "application", "Application", app.application),
                     checkTag(obj, "appIdentifier", "AppIdentifier", app.appIdentifier),
                     checkTag(obj, "version", "Version", app.version)})
    if (check.isErr()) return err(check.error());
  return ok(std::move(obj));
}

// The file's whole content; none with the errno when it cannot be read.
Result<std::string, int> readAll(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) return ok(std::move(out));
    if (n < 0) {
      // A signal that interrupts the read is no failure: nothing was consumed, so the same read is
      // tried again.
      if (errno == EINTR) continue;
      return err(errno);
    }
    out.append(buf, size_t(n));
  }
}

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // A write may take only part of the data: if 60 of 100 bytes go out, the next turn sends the
    // remaining 40.
    data.remove_prefix(size_t(n));
  }
  return true;
}

}  // namespace

namespace {

// Writes an empty keystore at the path; `fresh`: only as a new file, leaving
// whatever is there (EEXIST) alone.
Result<void, AppKeystoreError> writeEmptyKeystore(const std::string& path, const AppInfo& app,
                                                  std::string_view separator, bool fresh,
                                                  bool* existed = nullptr) {
  AppKeystore keystore{app.application, app.appIdentifier, {}, app.version};
  JsonNode credentials = JsonNode::object();
  // The map was just built empty, so nothing is added and the file gets an empty object under
  // "credentials".
  for (const auto& [key, membership] : keystore.credentials)
    credentials.add(key, toJson(membership));
  const std::string text =
      JsonNode::object({{"application", JsonNode::string(keystore.application)},
                        {"appIdentifier", JsonNode::string(keystore.appIdentifier)},
                        {"credentials", std::move(credentials)},
                        {"version", JsonNode::string(keystore.version)}})
          .toJson();
  // Non-blocking, so that a FIFO left at the path refuses the open instead of
  // waiting for a reader.
  int fd = ::open(path.c_str(),
                  O_WRONLY | O_CREAT | (fresh ? O_EXCL : O_TRUNC) | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) {
    // errno is read before the error text is built, since later calls may overwrite it. EEXIST
    // arises from O_EXCL, so `existed` becomes true only when `fresh` lost to a file already
    // there.
    if (existed) *existed = errno == EEXIST;
    return err(failure(AppKeystoreErrorKind::OsSpecificError, "Cannot open file for writing"));
  }
  std::string problem;
  // The mode given to open applies only to a file it creates, and the umask can narrow it; fchmod
  // sets 0600 on a replaced file too, before any content is written. The chain stops at the first
  // failing step, and the separator goes last.
  if (::fchmod(fd, 0600) != 0 || !writeAll(fd, text) || !writeAll(fd, separator))
    problem = std::strerror(errno);
  ::close(fd);
  if (!problem.empty())
    return err(
        failure(AppKeystoreErrorKind::OsSpecificError, "error while writing keystore: " + problem));
  return ok();
}

}  // namespace

Result<void, AppKeystoreError> createAppKeystore(const std::string& path, const AppInfo& app,
                                                 std::string_view separator) {
  // Opens with O_TRUNC: the old content is gone once the open succeeds, even if a later write
  // fails.
  return writeEmptyKeystore(path, app, separator, false);
}

Result<JsonNode, AppKeystoreError> loadAppKeystore(const std::string& path, const AppInfo& app,
                                                   std::string_view separator) {
  struct stat st;
  // Refused before the open below, because opening a FIFO for reading would block until a writer
  // came. stat follows symbolic links, so a link to a regular file passes.
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
    return err(failure(AppKeystoreErrorKind::OsSpecificError, "Cannot open file for writing"));
  if (::stat(path.c_str(), &st) != 0) {
    // Only as a new file: one that another process wrote since the check is
    // read, not truncated.
    bool existed = false;
    auto made = writeEmptyKeystore(path, app, separator, true, &existed);
    if (made.isErr() && !existed) return err(made.error());
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return err(failure(AppKeystoreErrorKind::OsSpecificError, "Cannot open file for reading"));
  auto content = readAll(fd);
  ::close(fd);
  if (content.isErr())
    return err(failure(
        AppKeystoreErrorKind::IoSpecificError,
        std::string("error during loading keystore, IOError: ") + std::strerror(content.error())));
  const std::string text = withoutBlanks(content.value());
  // An empty separator would be found at `from` itself on every turn, and `from` would never
  // advance.
  if (separator.empty()) separator = "\n";
  for (size_t from = 0;;) {
    size_t at = text.find(separator, from);
    std::string piece = text.substr(from, at == std::string::npos ? std::string::npos : at - from);
    // Only the first and last characters are tested, and the first match settles the result: with
    // separator "|", the text x|{"a":1}|{"b":2} skips x and examines {"a":1}; the third piece is
    // not tried even when that fails.
    if (!piece.empty() && piece.front() == '{' && piece.back() == '}') return examine(piece, app);
    if (at == std::string::npos) break;
    from = at + separator.size();
  }
  return err(
      failure(AppKeystoreErrorKind::FileDoesNotExist, "The keystore file could not be parsed"));
}

Result<KeystoreMembership, AppKeystoreError> getMembershipCredentials(
    const std::string& path, std::string_view password, const KeystoreMembership& query,
    const AppInfo& app, const KeyFileLimits& limits) {
  auto loaded = loadAppKeystore(path, app, "\n");
  if (loaded.isErr()) return err(loaded.error());
  // The pointer is not null: `examine` refuses an object without this key. The reference points
  // into `loaded`, which must outlive `entry`.
  const JsonNode& credentials = *loaded.value().find("credentials");
  // An empty array or a plain string counts as 0 and ends as CredentialNotFound; an array with
  // items passes that test and ends as JsonCodecError.
  const size_t count = credentials.isObject()  ? credentials.members().size()
                       : credentials.isArray() ? credentials.items().size()
                                               : 0;
  if (count == 0)
    return err(
        failure(AppKeystoreErrorKind::CredentialNotFound, "No credentials found in keystore"));
  if (!credentials.isObject())
    return err(failure(AppKeystoreErrorKind::JsonCodecError, "credentials is not a JSON object"));
  // With a single entry its key is not compared with the query; with two or more, the key must
  // equal the query's hash exactly, upper-case digits included.
  const JsonNode* entry =
      count == 1 ? &credentials.members().front().second : credentials.find(hash(query));
  if (!entry)
    return err(failure(
        AppKeystoreErrorKind::CredentialNotFound,
        "Credential not found in keystore. There are multiple credentials in this keystore, please "
        "check if you have used the correct parameters."));
  auto plaintext = decodeKeyFileJson(*entry, password, limits);
  if (plaintext.isErr())
    return err(failure(AppKeystoreErrorKind::ReadingKeyfileFailed, toString(plaintext.error())));
  auto decoded = decode(plaintext.value());
  // Wiped before the checks below, so that both their error returns and the success path leave no
  // decrypted bytes in this buffer.
  OPENSSL_cleanse(plaintext.value().data(), plaintext.value().size());
  if (decoded.isErr()) return err(decoded.error());
  if (!decoded.value())
    return err(failure(AppKeystoreErrorKind::OsSpecificError,
                       "error in conversion_utils decode: empty membership"));
  return ok(std::move(*decoded.value()));
}

}  // namespace ravo::keystore
