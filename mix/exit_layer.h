// The exit hop's last step: it hands a forward message to its destination
// protocol on a stream of its own and, when reply blocks (SURBs) came with the
// message, reads the destination's answer the way registered for the codec and
// sends it back through every SURB.
//
// What an anonymous sender can make it hold: one delivery per exit packet, whose
// dial and write end within `deliverTimeout` and whose answer is read within
// `answerTimeout`; the read is bounded by the codec's behaviour. Only codecs with
// a registered behaviour are delivered to (the packet handling refuses others),
// so the exit is no open proxy.
//
// Held by value by the mix protocol object, on its loop; the switch and the
// behaviour table belong to that object and outlive it. A delivery runs inside
// the packet-handling task that owns it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "dravent/dravent.h"
#include "libp2p/dial.h"
#include "libp2p/multiaddress.h"
#include "libp2p/peerid.h"
#include "mix/reply_connection.h"
#include "mix/serialization.h"

namespace ravo::mix {

// Codec → how the destination's answer is read.
using DestReadBehaviors = std::unordered_map<std::string, DestReadBehaviorCb>;
// Sends one answer through one SURB; fails only by cancellation.
using OnReplyDialer = std::function<Future<void, CancelOnly>(SURB, Bytes)>;

class ExitLayer {
 public:
  Dial* sw = nullptr;
  OnReplyDialer onReplyDialer;
  std::shared_ptr<DestReadBehaviors> destReadBehavior;
  Duration deliverTimeout = seconds(10);
  Duration answerTimeout = seconds(30);

  static ExitLayer init(Dial* sw, OnReplyDialer onReplyDialer,
                        std::shared_ptr<DestReadBehaviors> destReadBehavior);

  // Delivers `message` as it came (any framing is the sender's) and answers
  // through `surbs`. Dial, write and read failures, time-outs included, are
  // logged and counted here ("ExitLayer", "DIAL_FAILED"); only a cancellation of
  // the reply step is passed on.
  Future<void, CancelOnly> onMessage(std::string codec, Bytes message, MultiAddress destAddr,
                                     PeerId destPeerId, std::vector<SURB> surbs);
  // The same answer through every SURB at once; an answer over 3962 bytes is
  // counted ("ExitLayer", "REPLY_FAILED") and uses none.
  Future<void, CancelOnly> reply(std::vector<SURB> surbs, Bytes response);
  // The dispatch a reply connection calls when written to.
  MixReplyDialer replyDialerCbFactory() const;
};

}  // namespace ravo::mix
