// The asynchronous runtime in one include: futures, async procedures,
// combinators, the dispatcher and descriptor registration.
#pragma once

#include "dravent/futures.h"
#include "dravent/internal/asyncengine.h"
#include "dravent/internal/asyncfutures.h"
#include "dravent/timer.h"
