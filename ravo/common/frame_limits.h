// The largest frames the node's light request/response protocols read from a
// peer, length prefix not counted. A peer announces a frame's length before
// sending it; reading refuses a longer one before taking any of its bytes, so
// what one stream can make a service hold stays bounded.
//
// Constants and pure functions; usable from any thread.
#pragma once

#include <cstdint>
#include <limits>

namespace ravo {

// The request frame of every light service.
inline constexpr int64_t MaxRpcRequestSize = 1'601'536;
// The relay's largest message when the configuration names none.
inline constexpr int64_t DefaultRelayMessageSize = 150 * 1024;
// Room for a reply's own fields beside the messages it carries.
inline constexpr int64_t RpcResponseOverhead = 65'536;

// A full store page (100 entries) of the largest messages the node relays:
// what the node's store clients read, since another store may cut its pages
// by their count alone; the largest 64-bit size for a maximum message size
// whose page would be larger.
constexpr int64_t maxStoreResponseSize(int64_t maxMessageSize) {
  constexpr int64_t most = std::numeric_limits<int64_t>::max();
  if (maxMessageSize > (most - RpcResponseOverhead) / 100) return most;
  return 100 * maxMessageSize + RpcResponseOverhead;
}

// Where the archives cut the pages the node's stores answer: a page takes
// its rows while those it holds come to fewer bytes than this, and answers
// the rest with a cursor. A page so holds at most this and one row more, a
// few messages of the largest sizes the help text offers; four addresses'
// pages in the making and in the muxers stay within their shares of the
// reply room, and a reader's thread keeps no more than this of the pages it
// read once they are gone (the cut by count alone, 100 of the largest
// messages, made a page of 1 MB messages hold 400 MiB in four copies).
inline constexpr int64_t StorePageBytes = 4 * 1024 * 1024;

// The room a store service takes for a page before it builds it: the page's
// bound and a row of at most the same size past it, and the reply's own
// fields; or a full page of the largest messages when that is less. Only a
// row larger than the bound (a message of a maximum message size above it)
// takes the page past this room, charged once it is built.
constexpr int64_t storePageRoom(int64_t maxMessageSize) {
  const int64_t row = maxMessageSize < 0 ? 0 : maxMessageSize;
  const int64_t cut =
      StorePageBytes + (row < StorePageBytes ? row : StorePageBytes) + RpcResponseOverhead;
  const int64_t full = maxStoreResponseSize(row);
  return full < cut ? full : cut;
}

// A legacy history query read by its service: a few hundred bytes of topics,
// times and a cursor, far below the other services' requests.
inline constexpr int64_t MaxLegacyStoreRequestSize = 65'536;

// Peer exchange, both ways: an answer of at most 60 records of at most 300
// bytes each fits far below it.
inline constexpr int64_t PeerExchangeMaxFrameSize = MaxRpcRequestSize;
// Metadata, both ways.
inline constexpr int64_t MetadataMaxMessageSize = 1'024;

// A filter subscribe request read by the service, and a message push read by
// the client: a relayed message of the largest size with its topics around it.
inline constexpr int64_t MaxFilterRequestSize = MaxRpcRequestSize;
inline constexpr int64_t MaxFilterPushSize = MaxRpcRequestSize;
// A filter subscribe response read by the client.
inline constexpr int64_t MaxFilterResponseSize = RpcResponseOverhead;

// Lightpush requests of both versions: a message of the relay's maximum size
// and the envelope around it; the largest 64-bit size for a maximum message
// size that leaves no room for the envelope.
inline constexpr int64_t lightpushRequestFrameLimit(int64_t maxMessageSize) {
  constexpr int64_t most = std::numeric_limits<int64_t>::max();
  if (maxMessageSize > most - RpcResponseOverhead) return most;
  return maxMessageSize + RpcResponseOverhead;
}
// Lightpush responses of both versions: an id, a status and a short text.
inline constexpr int64_t LightpushResponseFrameLimit = RpcResponseOverhead;

}  // namespace ravo
