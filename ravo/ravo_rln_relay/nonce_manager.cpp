/*
 * Hands out message ids per epoch, counting up from 0, and refuses when the epoch's limit, a
 * client share or an unreadable record stands in the way. getNonce drops finished epochs, checks
 * the shares, takes the next id and, if there is a record path, has the counters on disk before it
 * returns the id. The constructor with a path reads that record back so that a restart goes on
 * after the last id; if it cannot, it blocks a range of epochs instead. The counters are plain
 * maps changed without a lock, so calls on one manager must not overlap.
 */
#include "ravo/ravo_rln_relay/nonce_manager.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>

#include "foundation/quillspire/log.h"

namespace ravo {

RAVO_LOG_TOPICS("ravo rln_relay");

namespace {

// parseRecord demands this exact text, newline included. Changing it makes existing records
// unreadable, and the next start then blocks epochs as it does for a damaged file.
constexpr std::string_view kRecordHeader = "rln message ids v1\n";

// Reads errno, so it must be called before close, unlink or another system call can overwrite it.
std::string osError(const char* what, const std::string& path) {
  return std::string(what) + " " + path + ": " + std::strerror(errno);
}

constexpr std::string_view kUnknownThrough = "unknown-through ";

struct Record {
  // Epoch number to the next id to hand out: 7 mapped to 3 means ids 0, 1 and 2 of epoch 7 are
  // used.
  std::map<uint64_t, uint64_t> next;
  // Inclusive: the epoch after it is the first in which ids may be handed out.
  std::optional<uint64_t> unknownThrough;
};

// The record's text: the header, the epoch through which ids are unknown
// when there is one, then "<epoch> <next id>" per line.
std::string recordText(const Record& r) {
  std::string text(kRecordHeader);
  // This line must come first, as parseRecord accepts it nowhere else. A bound of 6 with epoch 7
  // at 3 gives the lines "unknown-through 6" and "7 3".
  if (r.unknownThrough) text += std::string(kUnknownThrough) + std::to_string(*r.unknownThrough) + "\n";
  for (const auto& [e, n] : r.next) text += std::to_string(e) + " " + std::to_string(n) + "\n";
  return text;
}

// The decimal number at the line's start, taken off with the space after it;
// the `last` one must end the line.
bool number(std::string_view& line, uint64_t& v, bool last) {
  // For an unsigned type from_chars takes no leading space and no sign, and it reports a number
  // above 64 bits as an error, so such lines are refused rather than read as something else.
  auto [ptr, ec] = std::from_chars(line.data(), line.data() + line.size(), v);
  if (ec != std::errc() || ptr == line.data()) return false;
  line.remove_prefix(static_cast<size_t>(ptr - line.data()));
  if (last) return line.empty();
  if (!line.starts_with(' ')) return false;
  line.remove_prefix(1);
  return true;
}

// All or nothing: one bad line discards the whole record, since a partly read one could hand out
// used ids again. An empty file fails for want of the header, while the header alone is a valid
// record with no epochs.
Result<Record, std::string> parseRecord(std::string_view text) {
  if (!text.starts_with(kRecordHeader)) return err(std::string("not a record of message ids"));
  text.remove_prefix(kRecordHeader.size());
  Record r;
  bool first = true;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    // Without its newline a line may have lost digits: "7 12" could be the start of "7 123", which
    // would bring used ids back.
    if (end == std::string_view::npos) return err(std::string("the last line is cut"));
    std::string_view line = text.substr(0, end);
    // Copied now because number() takes the front off the line, and the error should show all of
    // it.
    const std::string shown(line);
    text.remove_prefix(end + 1);
    uint64_t e = 0, n = 0;
    if (first && line.starts_with(kUnknownThrough)) {
      line.remove_prefix(kUnknownThrough.size());
      if (!number(line, e, true)) return err("a malformed line: " + shown);
      r.unknownThrough = e;
    } else if (!number(line, e, false) || !number(line, n, true) || !r.next.emplace(e, n).second) {
      // An epoch listed twice also ends here: emplace refuses the second entry, so neither counter
      // wins silently.
      return err("a malformed line: " + shown);
    }
    first = false;
  }
  return ok(std::move(r));
}

// The whole file; none when it does not exist.
Result<std::optional<std::string>, std::string> readFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A missing file is a success without text, which the constructor treats differently from a
    // file that exists but cannot be opened.
    if (errno == ENOENT) return ok(std::optional<std::string>());
    return err(osError("cannot open", path));
  }
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The text is built before close, which may change errno.
      const std::string failure = osError("cannot read", path);
      ::close(fd);
      return err(failure);
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    // A record holds a few lines; anything far larger is not one.
    if (text.size() > 65536) {
      ::close(fd);
      return err(std::string("not a record of message ids"));
    }
  }
  ::close(fd);
  return ok(std::optional<std::string>(std::move(text)));
}

// One write may take fewer bytes than offered, so the loop drops what was taken and offers the
// rest.
Result<void, std::string> writeAll(int fd, std::string_view text, const std::string& path) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return err(osError("cannot write", path));
    text.remove_prefix(static_cast<size_t>(n));
  }
  return ok();
}

// The text replaces the file whole or not at all, and is on the disk when
// this returns: a temporary beside it, synced, renamed over it, and the
// directory synced so the rename itself survives a crash.
Result<void, std::string> replaceDurably(const std::string& path, std::string_view text) {
  // The temporary is in the same directory because rename replaces a file atomically only within
  // one file system. Its name is fixed, so two managers must not share a record path.
  const std::string tmp = path + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return err(osError("cannot create", tmp));
  Result<void, std::string> written = writeAll(fd, text, tmp);
  // Synced before the rename; otherwise a crash could leave the record's name pointing to contents
  // that never reached the disk.
  if (written.isOk() && ::fsync(fd) != 0) written = err(osError("cannot sync", tmp));
  // The close comes first in the condition so that it runs after a failure too, while the earlier
  // error is the one kept.
  if (::close(fd) != 0 && written.isOk()) written = err(osError("cannot close", tmp));
  if (written.isErr()) {
    ::unlink(tmp.c_str());
    return written;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const std::string failure = osError("cannot rename over", path);
    ::unlink(tmp.c_str());
    return err(failure);
  }
  const size_t slash = path.rfind('/');
  // "ids" gives ".", "/ids" gives "/" and "/data/ids" gives "/data".
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // From here on the new record is already in place, so an error means that its durability is in
  // doubt, not that the old text is still there.
  if (dirFd < 0) return err(osError("cannot open the directory", dir));
  const bool synced = ::fsync(dirFd) == 0;
  const std::string failure = synced ? std::string() : osError("cannot sync the directory", dir);
  ::close(dirFd);
  if (!synced) return err(failure);
  return ok();
}

// Time 25 with epochs of length 10 is epoch 2.
uint64_t epochOf(double t, double epoch) {
  const double n = std::floor(t / epoch);
  // Written as a negation so that NaN ends here too, along with zero and negative times.
  if (!(n > 0)) return 0;
  // The constant is 2^64, the first double too large for the result; converting it or anything
  // above would be undefined.
  if (n >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<uint64_t>(n);
}

}  // namespace

std::string toString(const NonceManagerError& e) {
  switch (e.kind) {
    case NonceManagerErrorKind::NonceLimitReached: return "NonceLimitReached: " + e.error;
    case NonceManagerErrorKind::MessageIdsUnknown: return "MessageIdsUnknown: " + e.error;
    case NonceManagerErrorKind::RecordNotWritten: return "RecordNotWritten: " + e.error;
    case NonceManagerErrorKind::AddressShareReached: return "AddressShareReached: " + e.error;
    case NonceManagerErrorKind::ClientShareReached: return "ClientShareReached: " + e.error;
  }
  return e.error;
}

MessageIdShares messageIdShares(uint64_t nonceLimit) {
  // The part that calls with an address cannot use up. A limit of 0 or 1 keeps nothing, because
  // holding back the single id would leave clients none; from 2 on at least one is kept.
  const uint64_t kept = nonceLimit < 2 ? 0 : std::max<uint64_t>(1, nonceLimit / MessageIdsKeptDivisor);
  return MessageIdShares{std::max<uint64_t>(1, nonceLimit / MessageIdAddressDivisor),
                         nonceLimit - kept};
}

// Without a record path the counters start empty and nothing is written to disk.
NonceManager::NonceManager(uint64_t limit, double epochLength, double keptGap)
    : nonceLimit(limit), epoch(epochLength), keptGap_(keptGap), shares_(messageIdShares(limit)) {}

NonceManager::NonceManager(uint64_t limit, double epochLength, double keptGap,
                           std::string recordPath, double now)
    : NonceManager(limit, epochLength, keptGap) {
  recordPath_ = std::move(recordPath);
  Result<std::optional<std::string>, std::string> read = readFile(*recordPath_);
  Result<Record, std::string> parsed = err(std::string());
  if (read.isOk()) {
    // No file counts as a first run: no epoch is blocked and ids start at 0.
    if (!read.value()) return;
    parsed = parseRecord(*read.value());
    if (parsed.isOk()) {
      nextNonce_ = std::move(parsed.value().next);
      unknownThrough_ = parsed.value().unknownThrough;
      return;
    }
  }
  // The previous run may have proved for any epoch up to now + the gap. The
  // bound is written with the next record, for a run after this one.
  unknownThrough_ = epochOf(now + keptGap_, epoch);
  // With now 1000, a gap of 20 and epochs of length 10, the bound is epochOf(1020) = 102, and
  // proofs resume in epoch 103.
  RAVO_WARN("the record of used message ids could not be read; no proof before the next epoch",
            (path, *recordPath_), (error, read.isErr() ? read.error() : parsed.error()),
            (resumesInEpoch, *unknownThrough_ + 1));
}

// Writes the full state for every id handed out, which stays cheap because getNonce drops ended
// epochs. The caller must have checked that there is a record path.
Result<void, std::string> NonceManager::writeRecord() const {
  return replaceDurably(*recordPath_, recordText(Record{nextNonce_, unknownThrough_}));
}

uint64_t NonceManager::clientIds(uint64_t epochNumber, const std::string& address) const {
  auto it = clientIds_.find(epochNumber);
  if (it == clientIds_.end()) return 0;
  // An empty address asks for the total over all addresses. Lookups use find, so asking creates no
  // entry.
  if (address.empty()) return it->second.all;
  auto at = it->second.byAddress.find(address);
  return at == it->second.byAddress.end() ? 0 : at->second;
}

Result<void, NonceManagerError> NonceManager::shareLeft(uint64_t epochNumber,
                                                       const std::string& address) const {
  // Calls without an address are bound by nonceLimit alone, which is how they reach the ids kept
  // back from clients.
  if (address.empty()) return ok();
  const uint64_t all = clientIds(epochNumber), ofAddress = clientIds(epochNumber, address);
  // Tested before the id is taken: with a share of 5, the fifth request sees 4 and passes, the
  // sixth sees 5 and is refused. When both shares are used, the clients' one is reported.
  if (all >= shares_.clients) {
    return err(NonceManagerError{NonceManagerErrorKind::ClientShareReached,
                                 "the clients' share of the epoch's message ids is used: " +
                                     std::to_string(all) + " of " + std::to_string(shares_.clients)});
  }
  if (ofAddress >= shares_.perAddress) {
    return err(NonceManagerError{
        NonceManagerErrorKind::AddressShareReached,
        "the share of the epoch's message ids of " + address + " is used: " +
            std::to_string(ofAddress) + " of " + std::to_string(shares_.perAddress)});
  }
  return ok();
}

Result<uint64_t, NonceManagerError> NonceManager::getNonce(uint64_t epochNumber, double now,
                                                           const std::string& address) {
  // Once no accepted timestamp can lie in them, unknown epochs are over.
  if (unknownThrough_ && static_cast<double>(*unknownThrough_ + 1) * epoch <= now - keptGap_)
    unknownThrough_.reset();
  // The constructor that sets this bound has also set recordPath_, so the path can be
  // dereferenced. A refusal here uses up no id.
  if (unknownThrough_ && epochNumber <= *unknownThrough_) {
    return err(NonceManagerError{
        NonceManagerErrorKind::MessageIdsUnknown,
        "the message ids used in epoch " + std::to_string(epochNumber) +
            " are unknown, the record " + *recordPath_ +
            " could not be read. Please wait for epoch " + std::to_string(*unknownThrough_ + 1)});
  }
  // The oldest epochs first: drop those that ended before the kept gap.
  while (!nextNonce_.empty() &&
         static_cast<double>(nextNonce_.begin()->first + 1) * epoch <= now - keptGap_ &&
         nextNonce_.begin()->first != epochNumber) {
    // With epochs of length 10, a gap of 20 and now 100, epoch 7 ended at 80 and goes, while epoch
    // 8 stays. The requested epoch is spared whatever its age, since losing its counter would
    // restart it at 0.
    nextNonce_.erase(nextNonce_.begin());
  }
  // Client counts live as long as their epoch's counter; dropping them sooner would give the
  // clients a fresh share of an epoch still in use.
  while (!clientIds_.empty() && clientIds_.begin()->first < epochNumber &&
         !nextNonce_.contains(clientIds_.begin()->first))
    clientIds_.erase(clientIds_.begin());
  // Comes before the counter moves, so a refused client costs the epoch no id.
  if (auto left = shareLeft(epochNumber, address); left.isErr()) return err(left.error());
  uint64_t& next = nextNonce_[epochNumber];
  // In RLN, two different messages proved with one epoch and id reveal the identity secret, so the
  // id is used up as soon as it is read. The counter moves on a refusal too: with a limit of 3,
  // ids 0 to 2 are given and later calls are refused as 3, 4 and so on.
  const uint64_t id = next++;
  if (id >= nonceLimit) {
    return err(NonceManagerError{NonceManagerErrorKind::NonceLimitReached,
                                 "Nonce limit reached. Please wait for the next epoch. requested "
                                 "nonce: " +
                                     std::to_string(id) + " & nonceLimit: " +
                                     std::to_string(nonceLimit)});
  }
  if (!address.empty()) {
    // Counted before the record is written, so an id lost to a failed write still counts against
    // the client's share.
    ClientIds& clients = clientIds_[epochNumber];
    ++clients.all;
    ++clients.byAddress[address];
  }
  // On the disk before the id can leave in a proof. A failed write keeps
  // the id used up here: it may have reached the disk all the same.
  if (recordPath_) {
    Result<void, std::string> written = writeRecord();
    if (written.isErr()) {
      return err(NonceManagerError{NonceManagerErrorKind::RecordNotWritten,
                                   "could not record message id " + std::to_string(id) +
                                       " of epoch " + std::to_string(epochNumber) + ": " +
                                       written.error()});
    }
  }
  return ok(id);
}

}  // namespace ravo
