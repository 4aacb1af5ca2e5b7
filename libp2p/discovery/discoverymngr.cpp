#include "libp2p/discovery/discoverymngr.h"
