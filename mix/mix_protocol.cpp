/*
 * Runs a mix node's traffic as cancellable tasks on one loop. An incoming stream is admitted
 * against the task bounds, read and closed, then peeled by `processSphinxPacket`, whose status
 * picks the exit, forward or reply steps. An outgoing message is wrapped from the inside out:
 * SURBs and payload, mix message, padded chunk, Sphinx packet. A send stores its SURB credentials
 * in `connCreds`, where the reply steps look them up to open the answer. `initMix` has to run
 * before any of this, and once `stop` has begun no new task is added.
 */
#include "mix/mix_protocol.h"

#include <utility>

#include "foundation/errors.h"
#include "foundation/quillspire/log.h"
#include "libp2p/source_address.h"
#include "mix/fragmentation.h"
#include "mix/mix_message.h"
#include "mix/mix_metrics.h"
#include "mix/utils.h"

namespace ravo::mix {

namespace {

const std::string kCancelled = CancelledError().what();

template <class F>
std::string failureText(const F& fut) {
  // Call this only on a finished future that did not complete: cancellation is tested first and
  // has its own fixed text, and otherwise the future's error is read.
  return fut.cancelled() ? kCancelled : errorMsg(fut.error());
}

// The values follow the order of the label names declared in `mixMessagesError`, type and then
// error; swapped, they would count under the wrong labels.
void countError(const char* type, const char* error) { incCounter(mixMessagesError(), {type, error}); }

// What is left of a step's time; never zero, which `wait` would not watch.
Duration remaining(Moment deadline) {
  // A deadline 4 s away gives 4 s; one already passed gives 1 ms, so a write after a slow dial
  // still has a bounded wait.
  Duration left = deadline - now();
  return left < milliseconds(1) ? milliseconds(1) : left;
}

// The text cut at every "/p2p/".
std::vector<std::string> splitAtP2p(std::string_view text) {
  static constexpr std::string_view sep = "/p2p/";
  // There is one part more than there are separators: "a/p2p/b" gives "a" and "b", a text without
  // a separator comes back whole, and an empty text gives one empty part. Callers ask for two
  // parts, which means exactly one "/p2p/" in the address.
  std::vector<std::string> parts;
  size_t from = 0;
  for (size_t at; (at = text.find(sep, from)) != std::string_view::npos; from = at + sep.size())
    parts.emplace_back(text.substr(from, at - from));
  parts.emplace_back(text.substr(from));
  return parts;
}

std::vector<int> idNumbers(const SURBIdentifier& id) { return {id.begin(), id.end()}; }

// The address and peer id of a hop's or destination's 94 address bytes, with the
// steps' records; none after a failure, which the caller counts.
Opt<HopTarget> hopTarget(const Hop& hop) {
  auto text = bytesToMultiAddr(hop.getHop());
  if (text.isErr()) {
    RAVO_ERROR("Failed to convert bytes to multiaddress", (err, text.error()));
    return none();
  }
  auto parts = splitAtP2p(text.value());
  if (parts.size() != 2) {
    RAVO_ERROR("Invalid multiaddress format", (parts, parts));
    return none();
  }
  auto address = MultiAddress::init(parts[0]);
  if (address.isErr()) {
    RAVO_ERROR("Failed to parse location multiaddress: ", (err, address.error()));
    return none();
  }
  auto peerId = PeerId::init(std::string_view(parts[1]));
  if (peerId.isErr()) {
    RAVO_ERROR("Failed to initialize PeerId", (err, peerId.error()));
    return none();
  }
  return some(HopTarget{std::move(address.value()), std::move(peerId.value())});
}

// The mix message inside a peeled chunk, with each failed step's record; none
// after a failure, which the caller counts.
Opt<MixMessage> openChunk(ByteView chunkBytes) {
  // Undoes `buildMessage` in reverse: the chunk is parsed, its padding taken off, and the rest
  // split into codec and message.
  auto chunk = MessageChunk::deserialize(chunkBytes);
  if (chunk.isErr()) {
    RAVO_ERROR("Deserialization failed", (err, chunk.error()));
    return none();
  }
  auto unpadded = unpadMessage(chunk.value());
  if (unpadded.isErr()) {
    RAVO_ERROR("Unpadding message failed", (err, unpadded.error()));
    return none();
  }
  auto msg = MixMessage::deserialize(unpadded.value());
  if (msg.isErr()) {
    RAVO_ERROR("Deserialization failed", (err, msg.error()));
    return none();
  }
  return some(std::move(msg.value()));
}

// Index `pos` of the available list, removed by moving the last one into it.
size_t takeAt(std::vector<size_t>& available, size_t pos) {
  // Draws without replacement in constant time, at the price of the list's order: {0, 1, 2, 3}
  // with `pos` 1 returns 1 and leaves {0, 3, 2}. `pos` must be below the list's size, so the list
  // must not be empty.
  size_t chosen = available[pos];
  available[pos] = available.back();
  available.pop_back();
  return chosen;
}

}  // namespace

// An address that has no text form leaves the part before "/p2p/" empty instead of failing, so the
// caller sees no error from here.
std::string toString(const MixDestination& d) {
  auto text = d.address.toString();
  return (text.isOk() ? text.value() : std::string()) + "/p2p/" + toString(d.peerId);
}

void MixProtocol::initMix(MixNodeInfo info, MixPool pool, Dial* dialer, std::shared_ptr<TagManager> tags,
                          HmacDrbgRef drbg, MixLimits lim, LoopClock clk) {
  mixNodeInfo = std::move(info);
  pubNodeInfo = std::move(pool);
  sw = dialer;
  // Packet processing dereferences the tag manager without a test, so a null argument is replaced
  // here.
  tagManager = tags ? std::move(tags) : std::make_shared<TagManager>();
  limits = lim;
  clock = std::move(clk);
  // This comes before the exit layer is made, because the table is one of its arguments, as is
  // `sw`.
  destReadBehavior = std::make_shared<DestReadBehaviors>();
  // Unowned: the exit layer lives inside this object, and its replies run in
  // packet tasks that hold the object.
  exitLayer = ExitLayer::init(
      sw, [this](SURB surb, Bytes answer) { return reply(std::move(surb), std::move(answer)); },
      destReadBehavior);
  exitLayer.deliverTimeout = limits.deliverTimeout;
  exitLayer.answerTimeout = limits.answerTimeout;
  codecs = {std::string(MixProtocolID)};
  if (drbg) {
    rng = std::move(drbg);
  } else {
    // Without system randomness the node raises an assertion here and does not go on with an empty
    // generator.
    auto fresh = newRng();
    if (fresh.isErr()) raiseAssert("MixProtocol: no system randomness for the generator");
    rng = fresh.value();
  }
  // A source set beforehand, as a test does, is kept. The default captures its own handle to the
  // generator, so it has to be made after `rng` is set.
  if (!random.surbId) {
    random.surbId = [g = rng]() -> Result<SURBIdentifier, std::string> { return ok(g->generate<16>()); };
  }
  // The table takes its time from `clock.now`, so the clock must already be in place.
  connCreds = std::make_unique<ConnCredsTable>(clock.now);
  setHandler([this](Rc<Connection> conn, std::string proto) -> Future<void> {
    return handleStream(std::move(conn), std::move(proto));
  });
}

// Needs `initMix` first, since the table pointer is null until then. A second behaviour for the
// same codec replaces the first.
void MixProtocol::registerDestReadBehavior(std::string codec, DestReadBehaviorCb behavior) {
  (*destReadBehavior)[std::move(codec)] = std::move(behavior);
}

void MixProtocol::registerDestReadBehavior(std::string codec, int64_t maxSize) {
  // The codec is recorded before the next line moves it away.
  lengthPrefixed_.insert(codec);
  registerDestReadBehavior(std::move(codec), readLp(maxSize));
}

// Before `initMix` there is no table and the answer is false. The exit steps use this as their
// test of which codecs may be delivered.
bool MixProtocol::hasDestReadBehavior(const std::string& codec) const {
  return destReadBehavior && destReadBehavior->contains(codec);
}

Future<void, Raises<>> MixProtocol::stop() {
  // Holds a reference to the object while the coroutine is suspended, so that it cannot be
  // destroyed between two steps. The other coroutines here that take `self` do it for the same
  // reason.
  Rc<MixProtocol> self(this);
  // Set before the first wait: from here on `follow` and `spawn` cancel new work and add none to
  // the set that is being emptied.
  stopping_ = true;
  co_await tasks.cancelAndWaitAll();
  co_await LPProtocol::stop();
}

Future<void, CancelOnly> MixProtocol::follow(Future<void, CancelOnly> work) {
  Rc<MixProtocol> self(this);
  // After `stop` nothing would end it.
  if (stopping_) {
    cancelSoon(baseOf(work));
    co_await awaitFinished(work);
    throw CancelledError();
  }
  auto task = ownTask(std::move(work));
  tasks.add(task);
  // The follower waits on a join and not on the task itself, so a cancelled wait shows up as the
  // join being cancelled. The task is then told separately to cancel.
  auto followed = join(task);
  co_await awaitFinished(followed);
  if (followed.cancelled()) {
    cancelSoon(baseOf(task));
    throw CancelledError();
  }
}

void MixProtocol::spawn(Future<void, CancelOnly> work) {
  if (stopping_) {
    cancelSoon(baseOf(work));
    return;
  }
  tasks.add(ownTask(std::move(work)));
}

// Wraps the work in a future of the kind the task set is given and holds the object until the work
// ends. Cancelled work is reported as a cancelled task, not as a normal end.
Future<void, Raises<>> MixProtocol::ownTask(Future<void, CancelOnly> work) {
  Rc<MixProtocol> self(this);
  co_await awaitFinished(work);
  if (work.cancelled()) throw CancelledError();
}

// The reason selects both the counter and the log text: "delay_capped" goes to the delay counter,
// any other reason to the refused streams with the reason as label. The counter moves on each
// call, the log does not.
void MixProtocol::refused(const char* reason, const std::string& source) {
  const std::string_view r(reason);
  if (r == "delay_capped")
    incCounter(mixDelaysCapped());
  else
    incCounter(mixStreamsRefused(), {reason});
  // The key joins reason and address, so one address can be logged once for a full pool and once
  // more for its own share.
  if (!refusalsLogged_.first(std::string(reason) + " " + source)) return;
  if (r == "pool_full")
    RAVO_INFO("Refusing mix streams: every packet task is busy", (address, source),
              (max, limits.maxPacketTasks));
  else if (r == "address_share")
    RAVO_INFO("Refusing mix streams from an address that holds its share of the packet tasks",
              (address, source), (max, limits.maxPacketTasksPerAddress));
  else
    RAVO_INFO("Cutting the hop delay of mix packets to the longest the node holds a packet",
              (address, source), (max, toString(limits.maxHopDelay)));
}

Future<void, CancelOnly> MixProtocol::handleStream(Rc<Connection> conn, std::string) {
  Rc<MixProtocol> self(this);
  // A flood of streams from many peers would otherwise hold a task, a stream and
  // a packet's buffer each.
  const std::string source = sourceAddressOf(*conn);
  // Looked up with `find`, since indexing would leave a zero entry behind for an address that is
  // then refused.
  auto from = tasksFrom_.find(source);
  const char* refusal = nullptr;
  // The whole pool is tested before the address's share. With the defaults of 256 and 32, a 33rd
  // stream at once from one address is refused while the pool has room, and eight such addresses
  // fill it.
  if (!stopping_ && packetTasks_ >= limits.maxPacketTasks)
    refusal = "pool_full";
  else if (!stopping_ && from != tasksFrom_.end() &&
           from->second >= limits.maxPacketTasksPerAddress)
    refusal = "address_share";
  if (stopping_ || refusal) {
    // A stream closed because the node is stopping is counted as NO_DATA only; no bound refused
    // it.
    if (refusal) refused(refusal, source);
    countError("Intermediate/Exit", "NO_DATA");
    co_await conn->close();
    co_return;
  }
  // Nothing suspends between the test above and these two increments, so two streams cannot both
  // take the last place.
  ++packetTasks_;
  ++tasksFrom_[source];
  auto handled = follow(handleMixNodeConnection(conn));
  co_await awaitFinished(handled);
  --packetTasks_;
  // The entry is looked up again because other streams may have changed the map during the wait,
  // which can invalidate `from`. Erasing at zero keeps only addresses that hold a task.
  if (auto held = tasksFrom_.find(source); held != tasksFrom_.end() && --held->second == 0)
    tasksFrom_.erase(held);
  // Thrown only after both counts are given back; thrown earlier, a cancelled task would keep its
  // place for good.
  if (handled.cancelled()) throw CancelledError();
}

Future<void, CancelOnly> MixProtocol::handleMixNodeConnection(Rc<Connection> conn) {
  Rc<MixProtocol> self(this);
  Bytes received;
  {
    auto reading = wait(conn->readLp(packetSize), limits.readTimeout);
    co_await awaitFinished(reading);
    if (reading.completed())
      received = std::move(reading.value());
    else
      RAVO_ERROR("Failed to read: ", (err, failureText(reading)));
  }
  // The incoming stream is released before the packet is processed, so it is not held through a
  // hop delay or an exit delivery.
  co_await conn->close();
  // A timeout, a failed read and an empty message all leave `received` empty and share this one
  // path.
  if (received.empty()) {
    countError("Intermediate/Exit", "NO_DATA");
    co_return;
  }
  auto packet = SphinxPacket::deserialize(received);
  if (packet.isErr()) {
    RAVO_ERROR("Sphinx packet deserialization error", (err, packet.error()));
    countError("Intermediate/Exit", "INVALID_SPHINX");
    co_return;
  }
  auto processed = processSphinxPacket(packet.value(), mixNodeInfo.mixPrivKey, *tagManager);
  if (processed.isErr()) {
    RAVO_ERROR("Failed to process Sphinx packet", (err, processed.error()));
    countError("Intermediate/Exit", "INVALID_SPHINX");
    co_return;
  }
  // Duplicates and packets with a bad MAC end at their counter. The other three kinds are awaited
  // here, so the packet task keeps its place until they are done.
  switch (processed.value().status) {
    case ProcessingStatus::Duplicate:
      countError("Intermediate/Exit", "DUPLICATE");
      break;
    case ProcessingStatus::InvalidMAC:
      countError("Intermediate/Exit", "INVALID_MAC");
      break;
    case ProcessingStatus::Exit:
      co_await exitSteps(std::move(processed.value()));
      break;
    case ProcessingStatus::Intermediate:
      co_await forwardSteps(std::move(processed.value()), sourceAddressOf(*conn));
      break;
    case ProcessingStatus::Reply:
      co_await replySteps(std::move(processed.value()));
      break;
  }
}

// Each check ends the packet under its own error label, and the exit layer is reached only when
// the message, SURBs, destination and codec have all passed.
Future<void, CancelOnly> MixProtocol::exitSteps(ProcessedSphinxPacket processed) {
  incCounter(mixMessagesRecvd(), {"Exit"});
  auto msg = openChunk(processed.messageChunk);
  if (msg.isErr()) {
    countError("Exit", "INVALID_SPHINX");
    co_return;
  }
  // The sender joined its SURBs to the payload before the mix message was built, so they are
  // separated again here, after unpadding.
  auto extracted = extractSURBs(msg.value().message);
  if (extracted.isErr()) {
    RAVO_ERROR("Extracting surbs from payload failed", (err, extracted.error()));
    countError("Exit", "INVALID_MSG_SURBS");
    co_return;
  }
  // The message's length, not its bytes: they are the anonymous sender's.
  RAVO_TRACE("Exit node - Received mix message", (receiver, mixNodeInfo.multiAddr),
             (length, msg.value().message.size()), (codec, msg.value().codec));
  if (processed.destination.isEmpty()) {
    RAVO_ERROR("no destination available");
    countError("Exit", "NO_DESTINATION");
    co_return;
  }
  auto dest = hopTarget(processed.destination);
  if (dest.isErr()) {
    countError("Exit", "INVALID_DEST");
    co_return;
  }
  // Only codecs the node answers for are delivered to: an exit that dialled any
  // address with any codec would be an open proxy for anonymous senders.
  if (!hasDestReadBehavior(msg.value().codec)) {
    RAVO_ERROR("No destReadBehavior for codec", (codec, msg.value().codec));
    countError("Exit", "UNSUPPORTED_CODEC");
    co_return;
  }
  // The references point into `extracted`, which lives in this coroutine until the delivery has
  // ended; both parts are then moved out.
  auto& [surbs, payload] = extracted.value();
  co_await exitLayer.onMessage(msg.value().codec, std::move(payload), std::move(dest.value().address),
                               std::move(dest.value().peerId), std::move(surbs));
  incCounter(mixMessagesForwarded(), {"Exit"});
}

Future<void, CancelOnly> MixProtocol::forwardSteps(ProcessedSphinxPacket processed,
                                                   std::string source) {
  Rc<MixProtocol> self(this);
  RAVO_TRACE("# Intermediate: ", (multiAddr, mixNodeInfo.multiAddr));
  incCounter(mixMessagesRecvd(), {"Intermediate"});
  // The packet's sender picks the delay, up to 65.5 s, and the task keeps its
  // place in the pool while it waits: a few packets a second would hold them all.
  Duration delay = milliseconds(processed.delayMs);
  // With the default limit of 2 ms, a packet asking for 500 ms waits 2 ms and is counted, while
  // one asking for 1 ms waits 1 ms and is not.
  if (delay > limits.maxHopDelay) {
    delay = limits.maxHopDelay;
    refused("delay_capped", source);
  }
  co_await clock.sleep(delay);
  auto next = hopTarget(processed.nextHop);
  if (next.isErr()) {
    countError("Intermediate", "INVALID_NEXTHOP");
    co_return;
  }
  // Dial and write share this one deadline: with 10 s in all, a dial that takes 4 s leaves the
  // write 6 s.
  const Moment deadline = fromNow(limits.hopTimeout);
  auto dialing = wait(sw->dial(next.value().peerId, {next.value().address}, {std::string(MixProtocolID)}, false),
                      limits.hopTimeout);
  co_await awaitFinished(dialing);
  if (!dialing.completed()) {
    RAVO_ERROR("Failed to dial next hop: ", (err, failureText(dialing)));
    countError("Intermediate", "DIAL_FAILED");
    co_return;
  }
  Rc<Connection> out = dialing.value();
  auto writing = wait(out->writeLp(std::move(processed.serializedSphinxPacket)), remaining(deadline));
  co_await awaitFinished(writing);
  if (writing.completed()) {
    incCounter(mixMessagesForwarded(), {"Intermediate"});
  } else {
    RAVO_ERROR("Failed to dial next hop: ", (err, failureText(writing)));
    countError("Intermediate", "DIAL_FAILED");
  }
  // The outgoing stream is closed after a failed write as well as after a good one.
  co_await out->close();
}

Future<void, CancelOnly> MixProtocol::replySteps(ProcessedSphinxPacket processed) {
  Rc<MixProtocol> self(this);
  RAVO_TRACE("# Reply", (id, idNumbers(processed.id)));
  // An identifier that is not in the table, such as one whose group has already been removed, ends
  // as NO_CONN_FOUND.
  const ConnCreds* found = connCreds->contains(processed.id) ? connCreds->find(processed.id) : nullptr;
  if (!found) {
    countError("Sender/Reply", "NO_CONN_FOUND");
    co_return;
  }
  auto content = processReply(found->surbKey, found->surbSecret, processed.delta_prime);
  // A reply that cannot be opened returns before the group is removed, so a bad packet does not
  // cost the connection its credentials.
  if (content.isErr()) {
    RAVO_ERROR("could not process reply", (id, idNumbers(processed.id)));
    countError("Reply", "INVALID_CREDS");
    co_return;
  }
  // `found` points into the table, so the queue is taken out before the group is removed. Reading
  // it afterwards could touch a destroyed entry.
  Rc<AsyncQueue<Bytes>> incoming = found->incoming;
  connCreds->removeGroup(found->igroup);
  auto msg = openChunk(content.value());
  if (msg.isErr()) {
    countError("Reply", "INVALID_SPHINX");
    co_return;
  }
  // Without a queue the answer is dropped, though its credentials are already used up. The codec
  // is not passed on.
  if (incoming) co_await incoming->addLast(std::move(msg.value().message));
}

Future<void, CancelOnly> MixProtocol::reply(SURB surb, Bytes message) {
  Rc<MixProtocol> self(this);
  // The SURB names the first hop of its own return path, so no pool lookup or path drawing is
  // needed for an answer.
  auto firstHop = bytesToMultiAddr(surb.hop.getHop());
  if (firstHop.isErr()) {
    RAVO_ERROR("could not obtain multiaddress from hop", (err, firstHop.error()));
    co_return;
  }
  // The codec is left empty because the receiving side hands on the bytes alone. Failures in this
  // method are only logged, while `sendPacket` also counts its own.
  auto built = buildMessage(message, "", firstHop.value());
  if (built.isErr()) {
    RAVO_ERROR("could not build reply message", (err, built.error()));
    co_return;
  }
  auto packet = useSURB(surb.header, surb.key, built.value());
  if (packet.isErr()) {
    RAVO_ERROR("Use SURB error", (err, packet.error()));
    co_return;
  }
  co_await sendPacket(firstHop.value(), std::move(packet.value()), {SendPacketType::Reply});
}

Future<void, CancelOnly> MixProtocol::sendPacket(std::string multiAddrs, Bytes sphinxPacket,
                                                 SendPacketConfig config) {
  // Drops the result that tells whether the packet was written; a caller that has to know uses
  // `sendPacketImpl`.
  auto sent = sendPacketImpl(std::move(multiAddrs), std::move(sphinxPacket), config);
  co_await sent;
}

// True means that the write completed, not that the next hop accepted or forwarded the packet.
// `anonymizeLocalProtocolSend` relies on false to discard the credentials of a send that failed.
Future<bool, CancelOnly> MixProtocol::sendPacketImpl(std::string multiAddrs, Bytes sphinxPacket,
                                                     SendPacketConfig config) {
  Rc<MixProtocol> self(this);
  const char* label = config.logType == SendPacketType::Entry ? "Entry" : "Reply";
  auto parts = splitAtP2p(multiAddrs);
  if (parts.size() != 2) {
    RAVO_ERROR("Invalid multiaddress format", (parts, parts));
    countError(label, "NON_RECOVERABLE");
    co_return false;
  }
  auto address = MultiAddress::init(parts[0]);
  if (address.isErr()) {
    RAVO_ERROR("Failed to initialize MultiAddress", (err, address.error()));
    countError(label, "NON_RECOVERABLE");
    co_return false;
  }
  auto peerId = PeerId::init(std::string_view(parts[1]));
  if (peerId.isErr()) {
    RAVO_ERROR("Failed to initialize PeerId", (err, peerId.error()));
    countError(label, "NON_RECOVERABLE");
    co_return false;
  }
  // One deadline covers dial and write, as in `forwardSteps`; the close comes after it and is not
  // bounded by it.
  const Moment deadline = fromNow(limits.hopTimeout);
  auto dialing = wait(sw->dial(peerId.value(), {address.value()}, {std::string(MixProtocolID)}, false),
                      limits.hopTimeout);
  co_await awaitFinished(dialing);
  if (!dialing.completed()) {
    RAVO_ERROR("Failed to send message to next hop: ", (err, failureText(dialing)));
    countError(label, "SEND_FAILED");
    co_return false;
  }
  Rc<Connection> out = dialing.value();
  auto writing = wait(out->writeLp(std::move(sphinxPacket)), remaining(deadline));
  co_await awaitFinished(writing);
  const bool written = writing.completed();
  if (written) {
    incCounter(mixMessagesForwarded(), {"Entry"});
  } else {
    RAVO_ERROR("Failed to send message to next hop: ", (err, failureText(writing)));
    countError(label, "SEND_FAILED");
  }
  co_await out->close();
  co_return written;
}

Result<Message, std::pair<std::string, std::string>> buildMessage(ByteView msg, const std::string& codec,
                                                                  const std::string& peerAddr) {
  using Failure = std::pair<std::string, std::string>;
  auto serialized = serialize(MixMessage::init(msg, codec));
  if (serialized.isErr())
    return err(Failure("message serialization failed: " + serialized.error(), "NON_RECOVERABLE"));
  // The limit covers the codec and its length as well as the message: a 10-byte codec takes 11
  // bytes of it. SURBs were joined to `msg` earlier and use the same room, so more SURBs mean a
  // smaller payload.
  if (serialized.value().size() > paddedDataSize)
    return err(Failure("message size exceeds maximum payload size", "INVALID_SIZE"));
  // The address must have the seven components that `getPeerIdFromMultiAddr` asks for. The second
  // half of each failure is the error label that the sending side counts.
  auto peerId = getPeerIdFromMultiAddr(peerAddr);
  if (peerId.isErr())
    return err(Failure("failed to get peer id from multiaddress: " + peerId.error(), "INVALID_DEST"));
  auto chunk = serialize(padMessage(serialized.value(), peerId.value()));
  if (chunk.isErr()) return err(Failure("failed to serialize padded message: " + chunk.error(), "NON_RECOVERABLE"));
  return ok(Message::init(chunk.value()));
}

// Each SURB gets an identifier and a return path of its own: `pathLength` - 1 nodes drawn from the
// pool, then this node. The first failure abandons the whole set, and zero SURBs give an empty
// one.
Result<MixProtocol::Surbs, std::string> MixProtocol::buildSurbs(uint8_t numSurbs, const PeerId& destPeerId,
                                                                const PeerId& exitPeerId) {
  Surbs out;
  for (uint8_t s = 0; s < numSurbs; ++s) {
    auto id = random.surbId();
    if (id.isErr()) return err(id.error());
    if (pubNodeInfo.size() < pathLength) return err(std::string("No. of public mix nodes less than path length"));
    std::vector<const MixPubInfo*> candidates;
    // The exit and the destination are kept off the return path. The caller has checked that
    // `pathLength` nodes remain without the destination, so without the exit there are still the
    // `pathLength` - 1 needed here: 2 for a path of 3.
    for (const auto& [peer, info] : pubNodeInfo)
      if (peer != exitPeerId && peer != destPeerId) candidates.push_back(&info);
    // Positions are drawn from a fresh list for each SURB, so a node appears once in a path but
    // may serve several SURBs.
    std::vector<size_t> available(candidates.size());
    for (size_t i = 0; i < available.size(); ++i) available[i] = i;
    std::vector<FieldElement> keys;
    std::vector<uint16_t> delays;
    std::vector<Hop> hops;
    for (size_t j = 0; j < pathLength; ++j) {
      std::string addr;
      if (j < pathLength - 1) {
        auto pos = cryptoRandomInt(static_cast<int64_t>(available.size()), random.ints);
        if (pos.isErr()) return err("failed to generate random num: " + pos.error());
        const MixPubInfo& info = *candidates[takeAt(available, static_cast<size_t>(pos.value()))];
        RAVO_DEBUG("Selected mix node for surbs: ", (indexInPath, j), (multiAddr, info.multiAddr));
        // The bound itself is not drawn, hence the + 1: delays are 0, 1 or 2 ms.
        auto delay = cryptoRandomInt(MaxOwnHopDelayMs + 1, random.ints);
        if (delay.isErr()) {
          countError("Entry/SURB", "NON_RECOVERABLE");
          return err("failed to generate random number: " + delay.error());
        }
        addr = info.multiAddr;
        keys.push_back(info.mixPubKey);
        delays.push_back(static_cast<uint16_t>(delay.value()));
      } else {
        // The answer comes back to this node.
        addr = mixNodeInfo.multiAddr;
        // Keys, delays and hops grow together, so that index j describes the same hop in all
        // three. This node peels the last layer itself and asks for no delay.
        keys.push_back(mixNodeInfo.mixPubKey);
        delays.push_back(0);
      }
      auto bytes = multiAddrToBytes(addr);
      if (bytes.isErr()) {
        countError("Entry/SURB", "INVALID_MIX_INFO");
        return err("failed to convert multiaddress to bytes: " + bytes.error());
      }
      hops.push_back(Hop::init(bytes.value()));
    }
    auto surb = createSURB(keys, delays, hops, id.value(), random.sphinx);
    if (surb.isErr()) return err(surb.error());
    // The credential is copied out before the next line moves the SURB away. It keeps the secret
    // and key that `processReply` needs later, filed under the same identifier.
    out.creds.push_back(SurbCredential{id.value(), surb.value().secret.value(), surb.value().key});
    out.surbs.push_back(std::move(surb.value()));
  }
  return ok(std::move(out));
}

Future<void, CancelOnly> MixProtocol::anonymizeLocalProtocolSend(Rc<AsyncQueue<Bytes>> incoming, Bytes msg,
                                                                 std::string codec, MixDestination destination,
                                                                 uint8_t numSurbs) {
  Rc<MixProtocol> self(this);
  // Counted before any check, so abandoned sends are included.
  incCounter(mixMessagesRecvd(), {"Entry"});
  RAVO_DEBUG("Destination data", (destination, toString(destination)));
  size_t numMixNodes = pubNodeInfo.size();
  // The destination may not be a hop of its own path. A pool of three that contains it therefore
  // leaves two and is too small, while three others are just enough.
  if (pubNodeInfo.contains(destination.peerId)) --numMixNodes;
  if (numMixNodes < pathLength) {
    RAVO_ERROR("No. of public mix nodes less than path length.", (numMixNodes, numMixNodes),
               (pathLength, pathLength));
    countError("Entry", "LOW_MIX_POOL");
    co_return;
  }
  // These pointers into the pool are used only before the first `co_await`; if kept across one, an
  // entry erased meanwhile would leave them dangling.
  std::vector<const std::pair<const PeerId, MixPubInfo>*> candidates;
  for (const auto& entry : pubNodeInfo)
    if (entry.first != destination.peerId) candidates.push_back(&entry);
  std::vector<size_t> available(candidates.size());
  for (size_t i = 0; i < available.size(); ++i) available[i] = i;
  std::vector<std::string> multiAddrs;
  std::vector<FieldElement> keys;
  std::vector<Hop> hops;
  std::vector<uint16_t> delays;
  PeerId exitPeerId;
  for (size_t i = 0; i < pathLength; ++i) {
    auto pos = cryptoRandomInt(static_cast<int64_t>(available.size()), random.ints);
    if (pos.isErr()) {
      RAVO_ERROR("Failed to genanrate random number", (err, pos.error()));
      countError("Entry", "NON_RECOVERABLE");
      co_return;
    }
    const auto* chosen = candidates[takeAt(available, static_cast<size_t>(pos.value()))];
    const PeerId& peer = chosen->first;
    const MixPubInfo& info = chosen->second;
    // The last node drawn is the exit. Its peer id is copied so that `buildSurbs` can leave it out
    // of the return paths.
    if (i == pathLength - 1) exitPeerId = peer;
    RAVO_DEBUG("Selected mix node: ", (indexInPath, i), (peerId, shortLog(peer)));
    multiAddrs.push_back(info.multiAddr);
    keys.push_back(info.mixPubKey);
    auto bytes = multiAddrToBytes(info.multiAddr);
    if (bytes.isErr()) {
      RAVO_ERROR("Failed to convert multiaddress to bytes", (err, bytes.error()));
      countError("Entry", "INVALID_MIX_INFO");
      co_return;
    }
    hops.push_back(Hop::init(bytes.value()));
    uint16_t delay = 0;
    // Only the hops before the exit get a drawn delay; the exit's stays zero.
    if (i < pathLength - 1) {
      auto drawn = cryptoRandomInt(MaxOwnHopDelayMs + 1, random.ints);
      if (drawn.isErr()) {
        RAVO_ERROR("Failed to generate random number", (err, drawn.error()));
        countError("Entry", "NON_RECOVERABLE");
        co_return;
      }
      delay = static_cast<uint16_t>(drawn.value());
    }
    delays.push_back(delay);
  }
  auto destBytes = multiAddrToBytes(toString(destination));
  if (destBytes.isErr()) {
    RAVO_ERROR("Failed to convert multiaddress to bytes", (err, destBytes.error()));
    countError("Entry", "INVALID_DEST");
    co_return;
  }
  const Hop destHop = Hop::init(destBytes.value());
  // Either failure, in making the SURBs or in serializing them, ends up in `withSurbs`. The SURBs
  // are read only when they were built, since the other branch is not evaluated.
  auto surbs = buildSurbs(numSurbs, destination.peerId, exitPeerId);
  Result<Bytes, std::string> withSurbs = surbs.isErr() ? Result<Bytes, std::string>(err(surbs.error()))
                                                       : serializeMessageWithSURBs(msg, surbs.value().surbs);
  if (withSurbs.isErr()) {
    RAVO_ERROR("Could not prepend SURBs", (err, withSurbs.error()));
    co_return;
  }
  // Padded under this node's own peer id, taken from its own address and not from the
  // destination's.
  auto built = buildMessage(withSurbs.value(), codec, mixNodeInfo.multiAddr);
  if (built.isErr()) {
    RAVO_ERROR("Error building message", (err, built.error()));
    countError("Entry", built.error().second.c_str());
    co_return;
  }
  auto packet = wrapInSphinxPacket(built.value(), keys, delays, hops, destHop, random.sphinx);
  if (packet.isErr()) {
    RAVO_ERROR("Failed to wrap in sphinx packet", (err, packet.error()));
    countError("Entry", "NON_RECOVERABLE");
    co_return;
  }
  // Registered only now that the packet exists: an abandoned send leaves no
  // credentials behind.
  Opt<GroupId> group = none();
  // Done before the send starts, because an answer may arrive while the send is still suspended
  // and `replySteps` must then find its identifier. With no SURBs there is no group to remove
  // later.
  if (numSurbs > 0) group = connCreds->addGroup(incoming, std::move(surbs.value().creds));
  // The packet goes to the first hop drawn; the later hops and the destination travel inside it.
  auto sent = sendPacketImpl(multiAddrs[0], std::move(packet.value()), {SendPacketType::Entry});
  // Waits for the end without throwing, so a cancelled send also reaches the removal of its
  // credentials before the cancellation is passed on.
  co_await awaitFinished(sent);
  // No answer can come for a packet that never left.
  if (group.isOk() && !(sent.completed() && sent.value())) connCreds->removeGroup(group.value());
  if (sent.cancelled()) throw CancelledError();
}

}  // namespace ravo::mix
