// The library's once-only start, and node creation with context options for
// the C++ tests (the exported `ravo_new` uses the defaults). Any thread.
#pragma once

#include "library/libravo.h"
#include "library/ravo_context.h"

namespace ravo::library {

// Runs the start once per process, whoever calls first; later calls return
// once it has finished.
void initializeLibrary();

// `ravo_new` with `options`: the context (creation's outcome comes through
// `callback`), or null after telling `callback` why.
RavoContext* newNode(const char* configJson, ContextOptions options, ResultCallback callback,
                     void* userData);

// Calls `callback` with `code` and `text` (followed by a zero byte).
void reply(ResultCallback callback, void* userData, int code, std::string_view text);

}  // namespace ravo::library
