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
// clang-format off
inline constexpr std::array<std::string_view, 3> kSelvonBootstrapNodePlaceholders = {
    // PLACEHOLDER 1 of 3: test key of bytes 0x01, TCP 60001, UDP 9001.
    "enr:-Km4QB88vZFUq6wldhPBfwslUE61uIaGY_jIP5kN0oPxxwGjH3zCfOxDJZTeNcXfjhFDhtoO596nxQlfX8hC"
    "QGo_8vIBgmlkgnY0gmlwhH8AAAGFcmF2bzIBgnJzkwABCAAAAAEAAgADAAQABQAGAAeJc2VjcDI1NmsxoQMbhMVW"
    "exJkQJldPtWqugVl1x4YNGBIGf-cF_Xp1d0Hj4N0Y3CC6mGDdWRwgiMp",
    // PLACEHOLDER 2 of 3: test key of bytes 0x02, TCP 60002, UDP 9002.
    "enr:-Km4QPnZ0WXH3d-8ow6oSC0xq8LbIttB6Wm1Caj-VA2hT6pLczJbHQM8VDEqzjQ1Q3qgXM1-_sfkZaKFcNNq"
    "x7aHa2QBgmlkgnY0gmlwhH8AAAGFcmF2bzIBgnJzkwABCAAAAAEAAgADAAQABQAGAAeJc2VjcDI1NmsxoQJNS2zR"
    "NhAyypvSrrnZAKpNRdnq2ArJQjN0xFGnJU0HZoN0Y3CC6mKDdWRwgiMq",
    // PLACEHOLDER 3 of 3: test key of bytes 0x03, TCP 60003, UDP 9003.
    "enr:-Km4QOQtIrQOju5cChxlYoGArmQomu4BuaM2GVYYsNBtg8pbYxuA0gT-79Fhfer4G2RJP8ke2QpvZtswBeQ3"
    "7kEEvO0BgmlkgnY0gmlwhH8AAAGFcmF2bzIBgnJzkwABCAAAAAEAAgADAAQABQAGAAeJc2VjcDI1NmsxoQJTH-YG"
    "gTRQPScjEzInyGesj6bIPFN-mkTDxb29yx_jN4N0Y3CC6mODdWRwgiMr",
};
// clang-format on

}  // namespace ravo
