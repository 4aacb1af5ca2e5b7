// What the delivery monitors report and how: the outcome of one message
// (`DeliverySuccess`, `DeliveryDirection`, a fixed comment, its hash and the
// message itself) handed to the host's `DeliveryFeedbackCallback`, and the
// clock and sleep the monitors read, which tests replace.
//
// The callback is called on the node's loop, synchronously, one message at a
// time, from inside the monitors' loops (and, for a message the send monitor
// must drop to stay bounded, from inside the publish that overflowed it); it
// must return promptly and must not raise.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "dravent/asyncfutures.h"
#include "dravent/timer.h"
#include "foundation/enums.h"
#include "ravo/ravo_core/message/codec.h"
#include "ravo/ravo_core/message/digest.h"
#include "ravo/ravo_core/time.h"

namespace ravo {

enum class DeliverySuccess : uint8_t { SUCCESSFUL = 0, UNSUCCESSFUL = 1 };
RAVO_ENUM_NAMES(DeliverySuccess, SUCCESSFUL, UNSUCCESSFUL)

enum class DeliveryDirection : uint8_t { PUBLISHING = 0, RECEIVING = 1 };
RAVO_ENUM_NAMES(DeliveryDirection, PUBLISHING, RECEIVING)

using DeliveryFeedbackCallback =
    std::function<void(DeliverySuccess success, DeliveryDirection dir, std::string comment,
                       RavoMessageHash msgHash, RavoMessage msg)>;

// The comments of the three outcomes.
inline constexpr std::string_view PublishedComment = "messages published correctly";
inline constexpr std::string_view NotPublishedComment =
    "Could not publish messages. Please try again.";
inline constexpr std::string_view MissedComment = "Missed message";

// Nanoseconds since the Unix epoch; the real-time clock when empty.
using DeliveryClock = std::function<node::Timestamp()>;
// `sleepAsync` when empty.
using DeliverySleep = std::function<Future<void, CancelOnly>(Duration)>;

}  // namespace ravo
