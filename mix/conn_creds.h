// The sender's table of reply-block credentials: for every SURB this node built
// and whose answer has not come back, the secrets that peel the answer and the
// queue of the connection that waits for it.
//
// The SURBs of one outgoing message form a group: the first answer through any
// of them removes the whole group, so a message is answered once. Without
// bounds an anonymous sender whose answers never arrive (a lost packet, a silent
// destination, a caller that never reads) would keep every group forever, so a
// group lives at most `lifetime` after it was sent, and the table holds at most
// `capacity` credentials; registering beyond that drops the oldest groups first.
//
// Belongs to the loop of the mix protocol object that holds it; the clock is
// called on that loop. The queues are shared with their connections.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <unordered_map>
#include <vector>

#include "dravent/asyncsync.h"
#include "dravent/timer.h"
#include "mix/crypto.h"
#include "mix/curve25519.h"
#include "mix/serialization.h"

namespace ravo::mix {

using GroupId = uint64_t;

// What opens one answer.
struct SurbCredential {
  SURBIdentifier id{};
  std::vector<FieldElement> surbSecret;
  Key16 surbKey{};
};

// One looked-up entry; `incoming` takes the answer's bytes.
struct ConnCreds {
  GroupId igroup = 0;
  Rc<AsyncQueue<Bytes>> incoming;
  std::vector<FieldElement> surbSecret;
  Key16 surbKey{};
};

class ConnCredsTable {
 public:
  static constexpr size_t DefaultCapacity = 4096;
  static constexpr Duration DefaultLifetime = seconds(60);

  // `capacity` at least 1.
  explicit ConnCredsTable(std::function<Moment()> now, size_t capacity = DefaultCapacity,
                          Duration lifetime = DefaultLifetime);
  ~ConnCredsTable();
  ConnCredsTable(const ConnCredsTable&) = delete;
  ConnCredsTable& operator=(const ConnCredsTable&) = delete;

  // Registers the credentials of one message, sent now, after dropping the
  // groups that have expired and then, oldest first, as many as room requires.
  // An identifier already present is replaced (its old group loses it). A group
  // larger than the whole table is refused: its answer could never be kept.
  Opt<GroupId> addGroup(Rc<AsyncQueue<Bytes>> incoming, std::vector<SurbCredential> members);
  // Removes every credential of the group; nothing when it is gone already.
  void removeGroup(GroupId group);

  // Removes every group whose answers go to `incoming`.
  void removeGroupsOf(const AsyncQueue<Bytes>* incoming);

  // Both drop expired groups first, so a late answer finds nothing.
  bool contains(const SURBIdentifier& id);
  // Null when absent; valid until the table is next changed.
  const ConnCreds* find(const SURBIdentifier& id);

  // Credentials held, and groups.
  size_t size() const { return creds_.size(); }
  size_t groups() const { return groups_.size(); }

 private:
  struct Group {
    Moment sentAt;
    std::vector<SURBIdentifier> members;
  };
  struct IdHash {
    size_t operator()(const SURBIdentifier& id) const noexcept;
  };

  void expire();
  void eraseCredential(const SURBIdentifier& id);

  std::function<Moment()> now_;
  size_t capacity_;
  Duration lifetime_;
  GroupId nextGroup_ = 1;
  // Ordered by group id, which is the order of sending: the oldest group first.
  std::map<GroupId, Group> groups_;
  std::unordered_map<SURBIdentifier, ConnCreds, IdHash> creds_;
};

}  // namespace ravo::mix
