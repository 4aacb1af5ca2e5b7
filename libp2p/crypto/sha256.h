// SHA-256 with a state that can be copied part way: absorb a common prefix once
// (a salt, a domain tag), copy the state, and finish each copy with its own
// bytes. The pub/sub routers salt every message id this way, and the message
// hash and the automatic sharding of the node hash through the same type.
//
// A value type: each object owns its OpenSSL digest context and belongs to
// whoever holds it; distinct objects may be used from distinct threads.
// Running out of memory or an OpenSSL failure is a defect.
#pragma once

#include <array>
#include <cstdint>

#include "foundation/bytes.h"

struct evp_md_ctx_st;

namespace ravo {

class Sha256 {
 public:
  static constexpr size_t DigestSize = 32;
  using Digest = std::array<uint8_t, DigestSize>;

  // A fresh state.
  Sha256();
  Sha256(const Sha256& other);
  Sha256& operator=(const Sha256& other);
  Sha256(Sha256&& other) noexcept;
  Sha256& operator=(Sha256&& other) noexcept;
  ~Sha256();

  void update(ByteView data);
  // The digest of everything absorbed; the object starts afresh afterwards.
  Digest finish();
  // The same, leaving the object spent until another state is assigned to it:
  // for a scratch state that is overwritten before each use.
  Digest finishSpent();

  // The digest of one buffer.
  static Digest digest(ByteView data);

 private:
  evp_md_ctx_st* ctx_;
};

}  // namespace ravo
