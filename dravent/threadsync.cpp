#include "dravent/threadsync.h"

#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace ravo {

namespace {

std::string osText(int code) {
  return osErrorMsg(OSErrorCode{code});
}

Duration timeLeft(Duration remaining, Moment start) {
  return remaining.isInfinite() ? remaining : remaining - (now() - start);
}

// Blocks until `fd` is readable (or writable): true when ready, false when
// `timeout` passed. ppoll rather than select, which cannot watch descriptor
// numbers of 1024 and above; an interrupted wait goes on with the time left.
Result<bool, OSErrorCode> waitReady(int fd, bool write, Duration timeout) {
  pollfd p{fd, static_cast<short>(write ? POLLOUT : POLLIN), 0};
  Duration remaining = timeout.nanos() < 0 ? ZeroDuration : timeout;
  for (;;) {
    timespec ts{};
    if (!remaining.isInfinite()) {
      ts.tv_sec = static_cast<time_t>(remaining.nanos() / 1000000000);
      ts.tv_nsec = static_cast<long>(remaining.nanos() % 1000000000);
    }
    Moment start = now();
    int n = ::ppoll(&p, 1, remaining.isInfinite() ? nullptr : &ts, nullptr);
    if (n > 0) {
      if (p.revents & POLLNVAL) return err(OSErrorCode{EBADF});
      return ok(true);
    }
    if (n == 0) return ok(false);
    if (errno != EINTR) return err(OSErrorCode{errno});
    remaining = timeLeft(remaining, start);
  }
}

// One 8-byte transfer on the eventfd, repeated on EINTR: the byte count, or -1
// with errno set.
ssize_t readCount(int fd, uint64_t& v) {
  ssize_t n;
  do {
    n = ::read(fd, &v, sizeof v);
  } while (n == -1 && errno == EINTR);
  return n;
}

class SignalWaitEnv : public RcObject {
 public:
  ThreadSignalPtr::WaitFuture fut;
  AsyncFD fd = -1;

  void failWith(int code) { fut.fail(AsyncError(osText(code))); }

  RAVO_ENV_CALLBACK static void onReadable(RcObject* env, void*) {
    auto* e = static_cast<SignalWaitEnv*>(env);
    if (e->fut.finished()) {
      // Ended by its holder, not by us: the eventfd is level-triggered, so a
      // watch left behind would run at every step while the count is up. (A
      // newer wait may have taken the watch since this run was queued.)
      if (watching(e->fd) == e) (void)removeReader2(e->fd);
      return;
    }
    uint64_t v = 0;
    ssize_t n = readCount(e->fd, v);
    if (n == -1 && errno == EAGAIN) return;  // another consumer took the count
    int code = n == -1 ? errno : n != sizeof v ? EINVAL : 0;
    auto r = removeReader2(e->fd);
    if (code != 0)
      e->failWith(code);
    else if (r.isErr())
      e->failWith(r.error().value);
    else
      e->fut.complete();
  }

  RAVO_ENV_CALLBACK static void onCancel(RcObject* env, void*) {
    auto* e = static_cast<SignalWaitEnv*>(env);
    if (!e->fut.finished()) (void)removeReader2(e->fd);
  }

  // The wait that watches `fd` on this thread's loop, if any (finished or not).
  static SignalWaitEnv* watching(AsyncFD fd) {
    SelectorKey* k = getThreadDispatcher().selector->find(fd);
    if (!k || k->data.reader.function.code != &onReadable) return nullptr;
    return static_cast<SignalWaitEnv*>(k->data.reader.function.env.get());
  }
};

}  // namespace

int32_t ThreadSignalPtr::fd() const {
  RAVO_ASSERT(p_ != nullptr, "Use of an empty ThreadSignalPtr");
  return p_->efd;
}

Result<ThreadSignalPtr, std::string> ThreadSignalPtr::create() {
  auto* rec = new ThreadSignal{};
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd == -1) {
    int code = errno;
    delete rec;
    return err(osText(code));
  }
  rec->efd = fd;
  return ok(ThreadSignalPtr(rec));
}

Result<bool, std::string> ThreadSignalPtr::fireSync(Duration timeout) const {
  const int efd = fd();
  Duration remaining = timeout;
  for (;;) {
    const uint64_t one = 1;
    ssize_t n;
    do {
      n = ::write(efd, &one, sizeof one);
    } while (n == -1 && errno == EINTR);
    if (n == sizeof one) return ok(true);
    if (n != -1) return err(osText(EINVAL));
    if (errno != EAGAIN) return err(osText(errno));
    // The counter is full: wait for a reader to make room, within what is left
    // of the limit.
    Moment start = now();
    auto r = waitReady(efd, true, remaining);
    remaining = timeLeft(remaining, start);
    if (r.isErr()) return err(osErrorMsg(r.error()));
    if (!r.value()) return ok(false);
  }
}

Result<bool, std::string> ThreadSignalPtr::waitSync(Duration timeout) const {
  const int efd = fd();
  Duration remaining = timeout;
  for (;;) {
    Moment start = now();
    auto r = waitReady(efd, false, remaining);
    remaining = timeLeft(remaining, start);
    if (r.isErr()) return err(osErrorMsg(r.error()));
    if (!r.value()) return ok(false);
    uint64_t v = 0;
    ssize_t n = readCount(efd, v);
    if (n == sizeof v) return ok(true);
    if (n == -1 && errno == EAGAIN) continue;  // another waiter took the count
    return err(osText(n == -1 ? errno : EINVAL));
  }
}

ThreadSignalPtr::WaitFuture ThreadSignalPtr::wait() const {
  const int efd = fd();
  auto fut = WaitFuture::init("ThreadSignalPtr.wait");
  if (!contains(getThreadDispatcher(), efd)) {
    auto r = register2(efd);
    if (r.isErr()) {
      fut.fail(AsyncError(osErrorMsg(r.error())));
      return fut;
    }
  }
  // A second wait would take the watch from the first, which would then never
  // end; nothing would tell either caller.
  if (SignalWaitEnv* other = SignalWaitEnv::watching(efd); other && !other->fut.finished())
    raiseAssert(
        "ThreadSignalPtr.wait: the signal already has a pending wait on this loop; one waiter at "
        "a time is the contract");
  auto env = makeRc<SignalWaitEnv>();
  env->fut = fut;
  env->fd = efd;
  auto r = addReader2(efd, CallbackFunc(&SignalWaitEnv::onReadable, env));
  if (r.isErr()) {
    fut.fail(AsyncError(osErrorMsg(r.error())));
    return fut;
  }
  fut.setCancelCallback(CallbackFunc(&SignalWaitEnv::onCancel, env));
  return fut;
}

Result<void, std::string> ThreadSignalPtr::close() {
  const int efd = fd();
  Result<void, std::string> result = ok();
  // A thread without a loop cannot have the descriptor registered; asking for
  // its dispatcher would make one just to find that out.
  bool registered = hasThreadDispatcher() && contains(getThreadDispatcher(), efd);
  if (registered) {
    // Unregistering drops the watch: a pending wait would never end.
    Rc<SignalWaitEnv> pending(SignalWaitEnv::watching(efd));
    if (pending && !pending->fut.finished())
      pending->fut.fail(AsyncError("ThreadSignalPtr closed while a wait was pending"));
  }
  auto unreg = registered ? unregister2(efd) : OsResult(ok());
  if (unreg.isErr())
    result = err(osErrorMsg(unreg.error()));
  else if (closeFd(efd) != 0)
    result = err(osText(errno));
  delete p_;
  p_ = nullptr;
  return result;
}

}  // namespace ravo
