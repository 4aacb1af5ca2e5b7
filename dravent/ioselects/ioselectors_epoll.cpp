#include "dravent/ioselects/ioselectors_epoll.h"

#include <errno.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <string>

namespace ravo {

namespace {

// The peer's end of stream (EPOLLRDHUP) is asked for only with a reader: it is
// level-triggered and would otherwise wake a writer that waits for room at
// every step for as long as a half-closed peer does not read. Errors and
// hang-ups are reported to every registration anyway.
epoll_event kernelForm(int32_t fd, EventSet s) {
  epoll_event ev{};
  if (s.has(Event::Read)) ev.events |= EPOLLIN | EPOLLRDHUP;
  if (s.has(Event::Write)) ev.events |= EPOLLOUT;
  ev.data.u64 = static_cast<uint32_t>(fd);
  return ev;
}

// How many descriptors the epoll sets of this thread's selectors hold: a
// selector, like its loop, is used from one thread only. A selector destroyed
// while watching leaves its count behind, which only costs waits that could
// have been skipped.
thread_local size_t tWatched = 0;

}  // namespace

Result<Selector*, OSErrorCode> Selector::create() {
  int fd = epoll_create1(EPOLL_CLOEXEC);
  if (fd < 0) return err(OSErrorCode{errno});
  return ok(new Selector(fd));
}

Selector::~Selector() {
  if (epollFd_ >= 0) ::close(epollFd_);
}

void Selector::notRegistered(int32_t fd) {
  raiseAssert("Descriptor [" + std::to_string(fd) + "] is not registered in the selector!");
}

void Selector::registerHandle(int32_t fd) {
  RAVO_ASSERT(fd >= 0, "negative descriptor");
  if (contains(fd))
    raiseAssert("Descriptor [" + std::to_string(fd) + "] is already registered in the selector!");
  if (static_cast<size_t>(fd) >= keys_.size()) keys_.resize(static_cast<size_t>(fd) + 1);
  keys_[fd] = SelectorKey{fd, {}, {}};
}

OsResult Selector::updateHandle2(int32_t fd, EventSet events) {
  SelectorKey* k = find(fd);
  if (!k) notRegistered(fd);
  if (k->events == events) return ok();
  int op = k->events.empty() ? EPOLL_CTL_ADD : events.empty() ? EPOLL_CTL_DEL : EPOLL_CTL_MOD;
  epoll_event ev = kernelForm(fd, events);
  if (epoll_ctl(epollFd_, op, fd, &ev) != 0) return err(OSErrorCode{errno});
  if (op == EPOLL_CTL_ADD) ++tWatched;
  if (op == EPOLL_CTL_DEL) --tWatched;
  k->events = events;
  return ok();
}

OsResult Selector::unregister2(int32_t fd) {
  SelectorKey* k = find(fd);
  if (!k) notRegistered(fd);
  if (!k->events.empty()) {
    epoll_event ev{};
    if (epoll_ctl(epollFd_, EPOLL_CTL_DEL, fd, &ev) != 0) return err(OSErrorCode{errno});
    --tWatched;
  }
  *k = SelectorKey{};
  return ok();
}

std::vector<SelectorData> Selector::takeCallbacks() {
  std::vector<SelectorData> out;
  for (auto& k : keys_) {
    if (k.ident == InvalidIdent || (!k.data.reader.function && !k.data.writer.function)) continue;
    out.push_back(std::move(k.data));
    k.data = {};
  }
  return out;
}

Result<int, OSErrorCode> Selector::selectInto2(int timeout, ReadyKey* keys, int slots) {
  if (timeout < -1)
    raiseAssert("Cannot select with incorrect timeout value, got " + std::to_string(timeout));
  // A wait that may not block, with nothing in any epoll set of this thread,
  // can only report nothing: it costs no kernel call.
  if (timeout == 0 && tWatched == 0) return ok(0);
  epoll_event buf[64];
  int max = slots < 64 ? slots : 64;
  int n;
  do {
    n = epoll_wait(epollFd_, buf, max, timeout);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return err(OSErrorCode{errno});
  for (int i = 0; i < n; ++i) {
    uint64_t data = buf[i].data.u64;
    if (data > 0xffffffffu) raiseAssert("Invalid user data value in epoll event object");
    auto fd = static_cast<int32_t>(data);
    SelectorKey* k = find(fd);
    if (!k) notRegistered(fd);
    uint32_t m = buf[i].events;
    EventSet e;
    if (m & EPOLLERR) e += Event::Error;
    if (m & (EPOLLHUP | EPOLLRDHUP)) e += Event::Error;
    if (m & EPOLLOUT) e += Event::Write;
    if ((m & EPOLLIN) && k->events.has(Event::Read)) e += Event::Read;
    keys[i] = ReadyKey{fd, e};
  }
  return ok(n);
}

}  // namespace ravo
