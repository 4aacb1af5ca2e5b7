#include "libp2p/utils/future.h"
