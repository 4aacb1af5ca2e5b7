// Base64 for the byte fields of messages in JSON: the C interface's message
// events and the REST API's relay, filter and store messages use the
// `Standard` alphabet ("+", "/", "=" padding), the default of the coder. The
// coder itself is the foundation's (foundation/base64.h), shared with the node
// records' URL-safe text form; this module is where the node's code finds it.
//
// Constant tables and pure functions; usable from any thread.
#pragma once

#include "foundation/base64.h"
