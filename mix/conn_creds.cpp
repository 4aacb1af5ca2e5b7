#include "mix/conn_creds.h"

#include <cstring>

#include "foundation/errors.h"
#include "libp2p/crypto/util.h"

namespace ravo::mix {

namespace {

// An empty list has no storage to hand to the wipe.
void wipeSecrets(std::vector<FieldElement>& secrets) {
  if (!secrets.empty()) burnMem(secrets.data(), secrets.size() * sizeof(FieldElement));
}

}  // namespace

size_t ConnCredsTable::IdHash::operator()(const SURBIdentifier& id) const noexcept {
  // The identifiers are drawn at random by this node, so their bytes hash well.
  uint64_t h;
  std::memcpy(&h, id.data(), sizeof h);
  return static_cast<size_t>(h);
}

ConnCredsTable::ConnCredsTable(std::function<Moment()> now, size_t capacity, Duration lifetime)
    : now_(std::move(now)), capacity_(capacity), lifetime_(lifetime) {
  if (capacity_ == 0) raiseAssert("ConnCredsTable: capacity must be at least 1");
}

ConnCredsTable::~ConnCredsTable() {
  for (auto& [id, c] : creds_) {
    wipeSecrets(c.surbSecret);
    burnMem(c.surbKey.data(), c.surbKey.size());
  }
}

void ConnCredsTable::eraseCredential(const SURBIdentifier& id) {
  auto it = creds_.find(id);
  if (it == creds_.end()) return;
  wipeSecrets(it->second.surbSecret);
  burnMem(it->second.surbKey.data(), it->second.surbKey.size());
  creds_.erase(it);
}

void ConnCredsTable::removeGroup(GroupId group) {
  auto g = groups_.find(group);
  if (g == groups_.end()) return;
  for (const auto& id : g->second.members) {
    auto it = creds_.find(id);
    // A member replaced by a later group belongs to that group now.
    if (it != creds_.end() && it->second.igroup == group) eraseCredential(id);
  }
  groups_.erase(g);
}

void ConnCredsTable::removeGroupsOf(const AsyncQueue<Bytes>* incoming) {
  std::vector<GroupId> owned;
  for (const auto& [id, c] : creds_)
    if (c.incoming.get() == incoming) owned.push_back(c.igroup);
  for (GroupId g : owned) removeGroup(g);
}

void ConnCredsTable::expire() {
  Moment t = now_();
  while (!groups_.empty() && t - groups_.begin()->second.sentAt >= lifetime_) removeGroup(groups_.begin()->first);
}

Opt<GroupId> ConnCredsTable::addGroup(Rc<AsyncQueue<Bytes>> incoming, std::vector<SurbCredential> members) {
  if (members.size() > capacity_) return none();
  expire();
  // Replaced identifiers leave their old groups before room is counted.
  for (const auto& m : members) {
    auto it = creds_.find(m.id);
    if (it == creds_.end()) continue;
    auto g = groups_.find(it->second.igroup);
    eraseCredential(m.id);
    if (g != groups_.end()) std::erase(g->second.members, m.id);
  }
  while (creds_.size() + members.size() > capacity_) removeGroup(groups_.begin()->first);

  GroupId id = nextGroup_++;
  Group group{now_(), {}};
  for (auto& m : members) {
    group.members.push_back(m.id);
    creds_.insert_or_assign(m.id, ConnCreds{id, incoming, std::move(m.surbSecret), m.surbKey});
    burnMem(m.surbKey.data(), m.surbKey.size());
  }
  groups_.emplace(id, std::move(group));
  return ok(id);
}

bool ConnCredsTable::contains(const SURBIdentifier& id) {
  expire();
  return creds_.contains(id);
}

const ConnCreds* ConnCredsTable::find(const SURBIdentifier& id) {
  expire();
  auto it = creds_.find(id);
  return it == creds_.end() ? nullptr : &it->second;
}

}  // namespace ravo::mix
