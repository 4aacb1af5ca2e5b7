// `MuxedUpgrade`: the switch's upgrader. It secures a raw connection (the base
// `secure`), then agrees on a stream multiplexer over the secured connection
// with the same multistream-select exchange (the side whose connection is
// `Out` proposes its `muxers` in order; the other side takes the first
// proposal it has), builds the muxer, installs the stream handler and starts
// the muxer's read loop. Every stream the remote then opens is negotiated
// against the switch's `ms` and served by the mounted protocol, and is closed
// once that protocol is done with it.
//
// The upgrade stores nothing, identifies nobody, counts nothing and closes no
// raw connection after a failure: its callers (the switch's accept path and
// the dialer) do that.
//
// One per switch, made by the builder and given to every transport; belongs
// to the loop of the thread that made it. Its lists are read-only.
#pragma once

#include <string_view>
#include <vector>

#include "libp2p/upgrademngrs/upgrade.h"

namespace ravo {

class MuxedUpgrade : public Upgrade {
 public:
  MuxedUpgrade(std::vector<MuxerProvider> muxers, std::vector<Rc<Secure>> secureManagers,
               Rc<MultistreamSelect> ms);

  // In order of preference.
  std::vector<MuxerProvider> muxers;
  // Installed on every muxer made here; it dispatches through `ms`.
  StreamHandler streamHandler;

  // The connection secured and multiplexed, the muxer running. Besides the
  // errors of `secure` and `mux`: `UpgradeFailedError` "a muxer is required
  // for outgoing connections" (no muxer agreed, whichever the direction) and
  // "Connection closed or missing peer info, stopping upgrade" (the secured
  // connection closed while the muxer was being agreed; it is closed).
  Future<Rc<Muxer>, UpgradeErrors> upgrade(Rc<Connection> conn, Opt<PeerId> peerId) override;
  // Agrees on a muxer over the secured connection and starts it; none when no
  // muxer is registered or none was agreed.
  Future<Rc<Muxer>, MultistreamErrors> mux(Rc<Connection> conn);
  // The first provider with exactly that codec; never one for "" or "na".
  Opt<MuxerProvider> getMuxerByCodec(std::string_view muxerName) const;
};

}  // namespace ravo
