// The asynchronous runtime in one include: futures, async procedures,
// combinators, the dispatcher and descriptor registration, the async
// primitives, the cross-thread signal and the descriptor utilities.
#pragma once

#include "dravent/asyncengine.h"
#include "dravent/asyncfutures.h"
#include "dravent/asyncsync.h"
#include "dravent/bipbuffer.h"
#include "dravent/futures.h"
#include "dravent/handles.h"
#include "dravent/osutils.h"
#include "dravent/ratelimit.h"
#include "dravent/sendfile.h"
#include "dravent/threadsync.h"
#include "dravent/timer.h"
