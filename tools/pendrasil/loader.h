// Loading the node's option record: `loadImpl` runs the option loader
// (pendrasil/loader.h) over the node's option table, and
// `defaultRavoNodeConf` gives every node the library creates its defaults
// record, the table's defaults changed only by environment variables named
// after the host's executable (<EXE>_TCP_PORT for "tcp-port").
//
// Both run on the calling thread and keep nothing; the environment is read at
// each call, the executable's name once per process.
#pragma once

#include <functional>
#include <string>

#include "foundation/results.h"
#include "pendrasil/loader.h"
#include "tools/pendrasil/ravo_node_conf.h"
#include "tools/pendrasil/secondary_sources.h"

namespace ravo {

// May add source records before the missing options are filled; raises
// `pendrasil::ConfigurationError` to fail the load.
using SecondarySourcesProc = std::function<void(RavoNodeConf& conf, SecondarySources& sources)>;

// The record loaded from the settings' command line, the environment, the
// sources and the defaults. After a completion request it is the fresh record
// and `outcome` says so. Failures go through `io` (pendrasil/loader.h).
RavoNodeConf loadImpl(const pendrasil::LoadSettings& settings, const pendrasil::LoaderIo& io,
                      SecondarySources& sources, const SecondarySourcesProc& proc = nullptr,
                      pendrasil::LoadOutcome* outcome = nullptr);

// The defaults record: an empty command line, the host executable's name as
// the environment prefix, no sources, nothing written and the host never
// ended. A failure is the error "exception in defaultRavoNodeConf: " and the
// loader's failure text.
Result<RavoNodeConf, std::string> defaultRavoNodeConf();

}  // namespace ravo
