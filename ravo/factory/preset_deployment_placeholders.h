// PLACEHOLDERS: the deployment values of the built-in "selvon" preset. The
// preset names one deployed network: the address of its RLN membership
// contract on the chain with id 59141 and the node records of its three
// discovery bootstrap nodes. No deployment has supplied them yet, so these
// stand in, in the forms the preset needs: a contract address of "0x" and 40
// hexadecimal digits, and signed node records ("enr:" and URL-safe base64)
// that point at 127.0.0.1. A node built from the preset runs, but it cannot
// reach that network until a deployment fills this file in; nothing else in
// the tree holds these values.
//
// The records were made once from fixed test keys with the node-record
// builder: address 127.0.0.1, TCP ports 60001 to 60003, UDP ports 9001 to
// 9003, the relay capability and the relay shards 0 to 7 of cluster 1.
//
// Constants; any thread.
#pragma once

#include <array>
#include <string_view>

namespace ravo {

// PLACEHOLDER: not a deployed contract.
inline constexpr std::string_view kSelvonRlnContractAddressPlaceholder =
    "0x0000000000000000000000000000000000000000";

// PLACEHOLDER: records of no deployed node; they point at 127.0.0.1.
inline constexpr std::array<std::string_view, 3> kSelvonBootstrapNodePlaceholders = {
    "enr:-Km4QB88vZFUq6wldhPBfwslUE61uIaGY_jIP5kN0oPxxwGjH3zCfOxDJZTeNcXfjhFDhtoO596nxQlfX8hCQGo_"
    "8vIBgmlkgnY0gm"
    "lwhH8AAAGFcmF2bzIBgnJzkwABCAAAAAEAAgADAAQABQAGAAeJc2VjcDI1NmsxoQMbhMVWexJkQJldPtWqugVl1x4YNGBI"
    "Gf-cF_Xp1d0Hj4"
    "N0Y3CC6mGDdWRwgiMp",
    "enr:-Km4QPnZ0WXH3d-8ow6oSC0xq8LbIttB6Wm1Caj-VA2hT6pLczJbHQM8VDEqzjQ1Q3qgXM1-_"
    "sfkZaKFcNNqx7aHa2QBgmlkgnY0gm"
    "lwhH8AAAGFcmF2bzIBgnJzkwABCAAAAAEAAgADAAQABQAGAAeJc2VjcDI1NmsxoQJNS2zRNhAyypvSrrnZAKpNRdnq2ArJ"
    "QjN0xFGnJU0HZo"
    "N0Y3CC6mKDdWRwgiMq",
    "enr:-Km4QOQtIrQOju5cChxlYoGArmQomu4BuaM2GVYYsNBtg8pbYxuA0gT-"
    "79Fhfer4G2RJP8ke2QpvZtswBeQ37kEEvO0BgmlkgnY0gm"
    "lwhH8AAAGFcmF2bzIBgnJzkwABCAAAAAEAAgADAAQABQAGAAeJc2VjcDI1NmsxoQJTH-YGgTRQPScjEzInyGesj6bIPFN-"
    "mkTDxb29yx_jN4"
    "N0Y3CC6mODdWRwgiMr",
};

}  // namespace ravo
