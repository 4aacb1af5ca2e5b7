/*
 * Turns stream calls into anonymous sends and one buffered answer. Writes go through `send` to the
 * mix protocol object, along with the queue on which answers may arrive. When an answer is
 * expected, `make` starts a task that moves the first one from that queue into a shared `Reply`;
 * reads wait for its event and then drain its buffer. Closing fires the same event, so a waiting
 * reader wakes in either case.
 */
#include "mix/entry_connection.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "foundation/errors.h"
#include "foundation/quillspire/log.h"
#include "libp2p/varint.h"
#include "mix/fragmentation.h"

namespace ravo::mix {

namespace {

// A 300-byte message gets the prefix ac 02 and becomes 302 bytes. Ten bytes of room cover a 64-bit
// length at seven bits a byte.
Bytes withLengthPrefix(Bytes msg) {
  uint8_t prefix[10];
  int len = 0;
  (void)putUVarint(VarintKind::LP, prefix, len, msg.size());
  msg.insert(msg.begin(), prefix, prefix + len);
  return msg;
}

}  // namespace

Rc<MixEntryConnection> MixEntryConnection::make(Rc<MixProtocol> srcMix, MixDestination destination,
                                                std::string codec, Opt<MixParameters> params) {
  auto c = makeRc<MixEntryConnection>();
  MixParameters p = params.isOk() ? params.value() : MixParameters{};
  const bool expectReply = p.expectReply.isOk() && p.expectReply.value();
  // Asking for a reply without giving a count means 4 reply blocks; a count given without asking
  // for a reply is ignored.
  c->numSurbs_ = expectReply ? (p.numSurbs.isOk() ? p.numSurbs.value() : 4) : 0;
  c->destination = std::move(destination);
  c->codec = std::move(codec);
  c->params = p;
  c->objName = "MixEntryConnection";
  c->closeEvent = newAsyncEvent();
  c->srcMix_ = std::move(srcMix);
  if (expectReply) {
    c->incoming_ = newAsyncQueue<Bytes>();
    c->reply_ = makeRc<Reply>();
    c->replyTask_ = awaitReply(c->incoming_, c->reply_, c->srcMix_->answersLengthPrefixed(c->codec));
    c->srcMix_->spawn(c->replyTask_);
  }
  return c;
}

MixEntryConnection::~MixEntryConnection() {
  if (replyTask_ && !replyTask_.finished()) cancelSoon(baseOf(replyTask_));
}

// Takes a single answer, so later ones stay in the queue. `answered` is set before the event
// fires, because a woken reader decides by that flag.
Future<void, CancelOnly> MixEntryConnection::awaitReply(Rc<AsyncQueue<Bytes>> incoming, Rc<Reply> reply,
                                                       bool reframe) {
  Bytes answer = co_await incoming->popFirst();
  reply->cached = reframe ? withLengthPrefix(std::move(answer)) : std::move(answer);
  reply->answered = true;
  reply->ready->fire();
}

Future<int64_t, LPStreamErrors> MixEntryConnection::readOnce(uint8_t* pbytes, int64_t nbytes) {
  // Keeps the connection alive while the coroutine is suspended, even if the caller drops its
  // reference.
  Rc<MixEntryConnection> self(this);
  if (isEof) throw LPStreamEOFError();
  // Nothing will ever come for a connection that asked for no answer.
  if (!reply_) {
    isEof = true;
    throw LPStreamEOFError();
  }
  Rc<Reply> reply = reply_;
  if (!reply->answered && !reply->closed) co_await reply->ready->wait();
  // Awake without an answer means the connection was closed; an answer stored before the close can
  // still be read.
  if (!reply->answered) throw LPStreamClosedError();
  if (reply->cached.empty()) {
    isEof = true;
    throw LPStreamEOFError();
  }
  // A 10-byte answer read 4 bytes at a time gives 4, 4 and 2, and the next call reports the end.
  const int64_t n = std::min<int64_t>(nbytes, static_cast<int64_t>(reply->cached.size()));
  std::memcpy(pbytes, reply->cached.data(), static_cast<size_t>(n));
  reply->cached.erase(reply->cached.begin(), reply->cached.begin() + n);
  co_return n;
}

Future<void, CancelOnly> MixEntryConnection::send(Bytes msg) {
  Rc<MixEntryConnection> self(this);
  auto sent = srcMix_->follow(srcMix_->anonymizeLocalProtocolSend(incoming_, std::move(msg), codec, destination,
                                                                   numSurbs_));
  // Waits for the end without raising the send's outcome, so a cancelled send is logged and the
  // write still completes.
  co_await awaitFinished(sent);
  if (sent.cancelled())
    RAVO_ERROR("Error during execution of anonymizeLocalProtocolSend: ", (err, std::string(CancelledError().what())));
}

Future<void, LPStreamErrors> MixEntryConnection::write(Bytes msg) {
  auto sent = send(std::move(msg));
  co_await sent;
}

Future<void, LPStreamErrors> MixEntryConnection::writeLp(Bytes msg) {
  if (msg.size() > paddedDataSize) throw LPStreamError("exceeds max msg size of 3962 bytes");
  auto sent = send(withLengthPrefix(std::move(msg)));
  co_await sent;
}

Future<void, Raises<>> MixEntryConnection::closeImpl() {
  if (replyTask_ && !replyTask_.finished()) cancelSoon(baseOf(replyTask_));
  if (reply_) {
    // Set before the event fires, so a woken reader finds the connection closed and a later
    // `readOnce` skips the wait.
    reply_->closed = true;
    reply_->ready->fire();
  }
  // No answer will be read here any more: its credentials would only wait.
  if (incoming_) srcMix_->connCreds->removeGroupsOf(incoming_.get());
  closeEvent->fire();
  return Future<void, Raises<>>::completedVoid();
}

Result<Rc<Connection>, std::string> toConnection(Rc<MixProtocol> srcMix, MixDestination destination,
                                                 std::string codec, Opt<MixParameters> params) {
  // Absent parameters count as expecting no answer, so they lead to the warning only.
  if (!srcMix->hasDestReadBehavior(codec)) {
    const bool expectReply = params.isOk() && params.value().expectReply.isOk() && params.value().expectReply.value();
    if (expectReply) return err(std::string("no destination read behavior for codec"));
    RAVO_WARN("no destination read behavior for codec", (codec, codec));
  }
  return ok(Rc<Connection>(MixEntryConnection::make(std::move(srcMix), std::move(destination), std::move(codec),
                                                    std::move(params))));
}

std::string shortLog(const MixEntryConnection* c) {
  if (!c) return "MixEntryConnection(nil)";
  return "MixEntryConnection(" + toString(c->destination) + ")";
}

}  // namespace ravo::mix
