#include "libp2p/protocols/connectivity/autonat/types.h"
