#include "discovery/eth/net/nat.h"

#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <natpmp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>

#include "foundation/errors.h"
#include "foundation/quillspire/log.h"

namespace ravo {

RAVO_LOG_TOPICS("nat");

namespace {

constexpr int kUpnpDiscoveryWaitMs = 200;
constexpr unsigned char kUpnpMulticastTtl = 2;
constexpr const char* kUpnpLease = "3600";
// What a gateway that answers OnlyPermanentLeasesSupported is asked instead.
constexpr const char* kUpnpPermanentLease = "0";
constexpr int kUpnpOnlyPermanentLeasesSupported = 725;
constexpr uint32_t kPmpLifetimeSeconds = 3600;

// Every object below is trivially destructible, or never destroyed: the
// destructor function runs after the static destructors of a program that
// links this module, and must still find them intact.
std::atomic<NatStrategy> strategy{NatStrategy::NatNone};
std::atomic<uint16_t> internalTcpPort{0};
std::atomic<uint16_t> internalUdpPort{0};
std::atomic<uint16_t> externalTcpPort{0};
std::atomic<uint16_t> externalUdpPort{0};
// Set once a gateway refused a timed UPnP lease; later passes ask for a
// permanent one straight away.
std::atomic<bool> upnpPermanentOnly{false};
std::atomic<int64_t> renewalIntervalMs{1'200'000};
std::atomic<int64_t> pollingSleepMs{1'000};

// The close channel: a flag under its own lock that the renewal thread polls
// without waiting.
std::mutex natCloseLock;
bool natCloseSent = false;
static_assert(std::is_trivially_destructible_v<std::mutex>);

// Start and stop of the renewal thread, under `lifecycleLock`. Once `Running`,
// the mappings are owed a removal; `Stopped` is final.
enum class Renewal : uint8_t { NotStarted, Running, Stopped };
std::mutex lifecycleLock;
Renewal renewal = Renewal::NotStarted;
std::thread* natThread = nullptr;
// The process whose renewal thread runs. A forked child inherits the state
// (and maybe a lock held mid-call) but neither the thread nor the mappings:
// its exit must touch neither.
std::atomic<pid_t> renewalOwner{0};

// ---- per-thread gateway handles ----

struct UpnpHandle {
  UPNPDev* devices = nullptr;
  UPNPUrls urls{};
  IGDdatas data{};
  char lanAddress[40]{};
  char wanAddress[40]{};
  bool haveGateway = false;

  UpnpHandle() = default;
  UpnpHandle(const UpnpHandle&) = delete;
  UpnpHandle& operator=(const UpnpHandle&) = delete;
  ~UpnpHandle() { release(); }
  void release() {
    if (devices) freeUPNPDevlist(devices);
    devices = nullptr;
    FreeUPNPUrls(&urls);
    haveGateway = false;
  }
};

struct PmpHandle {
  natpmp_t handle{};
  bool open = false;

  PmpHandle() = default;
  PmpHandle(const PmpHandle&) = delete;
  PmpHandle& operator=(const PmpHandle&) = delete;
  ~PmpHandle() { close(); }
  void close() {
    if (open) closenatpmp(&handle);
    open = false;
  }
};

struct ThreadHandles {
  std::unique_ptr<UpnpHandle> upnp;
  std::unique_ptr<PmpHandle> npmp;
};

// A pthread key rather than `thread_local`: glibc keeps a shared object that
// has pending thread-local destructors mapped through `dlclose`, which would
// hold the removal back until the host's thread ends.
std::once_flag handlesKeyOnce;
pthread_key_t handlesKey;
std::atomic<bool> handlesKeyMade{false};

void destroyHandles(void* handles) {
  delete static_cast<ThreadHandles*>(handles);
}

ThreadHandles& threadHandles() {
  std::call_once(handlesKeyOnce, [] {
    if (int rc = pthread_key_create(&handlesKey, destroyHandles); rc != 0)
      raiseDefect("ResourceExhaustedDefect",
                  "NAT port mapping: no thread key: " + osErrorMsg(OSErrorCode{rc}));
    handlesKeyMade = true;
  });
  auto* handles = static_cast<ThreadHandles*>(pthread_getspecific(handlesKey));
  if (!handles) {
    handles = new ThreadHandles;
    pthread_setspecific(handlesKey, handles);
  }
  return *handles;
}

// ---- UPnP ----

// miniupnpc changed `UPNP_GetValidIGD` at API 18: it takes a WAN-address
// buffer and defines more results. Every defined result but "no IGD" names a
// usable gateway, whatever it says of the gateway's state; a result outside
// the defined ones counts as none.
bool selectUpnpGateway(UpnpHandle& u) {
#if MINIUPNPC_API_VERSION >= 18
  int rc = UPNP_GetValidIGD(u.devices, &u.urls, &u.data, u.lanAddress, sizeof u.lanAddress,
                            u.wanAddress, sizeof u.wanAddress);
  constexpr int kLastDefined = UPNP_UNKNOWN_DEVICE;
#else
  int rc = UPNP_GetValidIGD(u.devices, &u.urls, &u.data, u.lanAddress, sizeof u.lanAddress);
  constexpr int kLastDefined = 3;  // a UPnP device not recognised as an IGD
#endif
  return rc >= 1 && rc <= kLastDefined;
}

struct UpnpAnswer {
  std::optional<IpAddress> ip;
  // The gateway answered an address that is not one: NAT-PMP is not tried.
  bool unparsable = false;
};

UpnpAnswer upnpExternalIP(ThreadHandles& handles) {
  if (!handles.upnp) handles.upnp = std::make_unique<UpnpHandle>();
  UpnpHandle& u = *handles.upnp;
  u.release();
  int error = 0;
  u.devices = upnpDiscover(kUpnpDiscoveryWaitMs, nullptr, nullptr, UPNP_LOCAL_PORT_ANY, 0,
                           kUpnpMulticastTtl, &error);
  if (!u.devices || !selectUpnpGateway(u)) return {};
  u.haveGateway = true;
  char text[40]{};
  if (UPNP_GetExternalIPAddress(u.urls.controlURL, u.data.first.servicetype, text) !=
      UPNPCOMMAND_SUCCESS)
    return {};
  try {
    return {parseIpAddress(std::string_view(text, ::strnlen(text, sizeof text))), false};
  } catch (const ValueError&) {
    return {std::nullopt, true};
  }
}

bool upnpMap(UpnpHandle& u, const char* protocol, uint16_t port, const std::string& description) {
  std::string portText = std::to_string(port);
  auto add = [&](const char* lease) {
    return UPNP_AddPortMapping(u.urls.controlURL, u.data.first.servicetype, portText.c_str(),
                               portText.c_str(), u.lanAddress, description.c_str(), protocol,
                               nullptr, lease);
  };
  int rc = add(upnpPermanentOnly ? kUpnpPermanentLease : kUpnpLease);
  if (rc == kUpnpOnlyPermanentLeasesSupported && !upnpPermanentOnly) {
    upnpPermanentOnly = true;
    rc = add(kUpnpPermanentLease);
  }
  if (rc != UPNPCOMMAND_SUCCESS) return false;
  // Read back as a check on the gateway; the answer changes nothing.
  char client[16]{}, internalPort[6]{}, desc[80]{}, enabled[4]{}, lease[16]{};
  (void)UPNP_GetSpecificPortMappingEntry(u.urls.controlURL, u.data.first.servicetype,
                                         portText.c_str(), protocol, nullptr, client, internalPort,
                                         desc, enabled, lease);
  return true;
}

void upnpUnmap(UpnpHandle& u, const char* protocol, uint16_t port) {
  std::string portText = std::to_string(port);
  (void)UPNP_DeletePortMapping(u.urls.controlURL, u.data.first.servicetype, portText.c_str(),
                               protocol, nullptr);
}

// ---- NAT-PMP ----

// A gateway answers each retransmission of a request, so a second answer to
// the last request may wait on the socket, or come while the next one waits.
void dropLateAnswers(natpmp_t& h) {
  char buf[16];
  while (::recv(h.s, buf, sizeof buf, MSG_DONTWAIT) >= 0) {
  }
}

// Late answers passed over in one request before it counts as failed: each
// costs a request, and a gateway that only ever answers something else must
// not hold the caller for ever.
constexpr int kMaxLateAnswers = 4;

// One request and its answer, over libnatpmp's own retransmission schedule.
// `send` sends the request; `answers` tells this request's answer from a late
// one to an earlier request, which is passed over (libnatpmp then forgets the
// request, so it is sent again). poll rather than select: a host
// application's descriptors may run past FD_SETSIZE.
template <class Send, class Answers>
bool pmpRequest(natpmp_t& h, natpmpresp_t& response, Send send, Answers answers) {
  dropLateAnswers(h);
  if (send() < 0) return false;
  int late = 0;
  for (;;) {
    timeval timeout{};
    if (getnatpmprequesttimeout(&h, &timeout) < 0) return false;
    long long ms = timeout.tv_sec * 1000LL + (timeout.tv_usec + 999) / 1000;
    pollfd p{h.s, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::clamp(ms, 0LL, static_cast<long long>(INT_MAX)))) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    int rc = readnatpmpresponseorretry(&h, &response);
    if (rc == NATPMP_TRYAGAIN) continue;
    if (rc < 0) return false;
    if (answers(response)) return true;
    if (++late > kMaxLateAnswers || send() < 0) return false;
  }
}

std::optional<IpAddress> pmpExternalIP(ThreadHandles& handles) {
  if (!handles.npmp) handles.npmp = std::make_unique<PmpHandle>();
  PmpHandle& n = *handles.npmp;
  n.close();
  if (initnatpmp(&n.handle, 0, 0) != 0) return std::nullopt;
  n.open = true;
  natpmpresp_t response{};
  if (!pmpRequest(
          n.handle, response, [&] { return sendpublicaddressrequest(&n.handle); },
          [](const natpmpresp_t& r) { return r.type == NATPMP_RESPTYPE_PUBLICADDRESS; }))
    return std::nullopt;
  IpAddress ip;
  ip.family = AddressFamily::IPv4;
  std::memcpy(ip.address_v4.data(), &response.pnu.publicaddress.addr, 4);
  return ip;
}

// The public port of a mapping of `privatePort`, asked to be the same number;
// a lifetime of 0 deletes the mapping of `privatePort`.
std::optional<uint16_t> pmpMap(PmpHandle& n, bool tcp, uint16_t privatePort, uint16_t publicPort,
                               uint32_t lifetime) {
  natpmpresp_t response{};
  int protocol = tcp ? NATPMP_PROTOCOL_TCP : NATPMP_PROTOCOL_UDP;
  uint16_t expected = tcp ? NATPMP_RESPTYPE_TCPPORTMAPPING : NATPMP_RESPTYPE_UDPPORTMAPPING;
  if (!pmpRequest(
          n.handle, response,
          [&] {
            return sendnewportmappingrequest(&n.handle, protocol, privatePort, publicPort,
                                             lifetime);
          },
          [&](const natpmpresp_t& r) {
            return r.type == expected && r.pnu.newportmapping.privateport == privatePort;
          }))
    return std::nullopt;
  return response.pnu.newportmapping.mappedpublicport;
}

// ---- renewal ----

struct PortMappingArgs {
  uint16_t tcpPort;
  uint16_t udpPort;
  std::string description;
};

bool closeReceived() {
  std::unique_lock lock(natCloseLock, std::try_to_lock);
  return lock.owns_lock() && natCloseSent;
}

void setCloseChannel(bool sent) {
  std::lock_guard lock(natCloseLock);
  natCloseSent = sent;
}

void repeatPortMapping(PortMappingArgs args) {
  // Signals are the host's business, on its own threads.
  sigset_t all;
  sigfillset(&all);
  if (int rc = pthread_sigmask(SIG_BLOCK, &all, nullptr); rc != 0) {
    RAVO_ERROR("NAT renewal ends: cannot block signals", (error, osErrorMsg(OSErrorCode{rc})));
    return;
  }
  // A monotonic clock, so that a wall clock set back cannot hold renewals
  // past the lease.
  auto lastMapping = std::chrono::steady_clock::now();
  if (!getExternalIP(strategy)) return;
  for (;;) {
    if (closeReceived()) return;
    auto now = std::chrono::steady_clock::now();
    if (lastMapping + std::chrono::milliseconds(renewalIntervalMs.load()) <= now) {
      (void)doPortMapping(args.tcpPort, args.udpPort, args.description);
      lastMapping = std::chrono::steady_clock::now();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(pollingSleepMs.load()));
  }
}

class PortMappingLayer final : public NatLayer {
 public:
  // Nothing here logs, so `quiet` has nothing to silence.
  std::optional<IpAddress> getExternalIP(NatStrategy s, bool) override {
    return ravo::getExternalIP(s);
  }
  std::optional<std::pair<uint16_t, uint16_t>> redirectPorts(
      uint16_t tcpPort, uint16_t udpPort, std::string_view description) override {
    return ravo::redirectPorts(tcpPort, udpPort, description);
  }
};

// At process exit, and when the shared object holding this module is
// unloaded. (An atexit handler would outlive an unloaded library's code.)
__attribute__((destructor)) void removeMappingsAtUnload() {
  stopNatThread();
  if (handlesKeyMade) {
    destroyHandles(pthread_getspecific(handlesKey));
    pthread_setspecific(handlesKey, nullptr);
    // Handles of other threads that are still alive are left behind: their
    // destructor would run code that is no longer mapped.
    pthread_key_delete(handlesKey);
  }
}

}  // namespace

NatLayer& defaultNatLayer() {
  // Never destroyed: it holds nothing, and the NAT set-up of a host's late
  // static destructor may still reach it.
  static auto* layer = new PortMappingLayer;
  return *layer;
}

std::optional<IpAddress> getExternalIP(NatStrategy s) {
  bool upnp = s == NatStrategy::NatAny || s == NatStrategy::NatUpnp;
  bool pmp = s == NatStrategy::NatAny || s == NatStrategy::NatPmp;
  if (!upnp && !pmp) return std::nullopt;
  ThreadHandles& handles = threadHandles();
  if (upnp) {
    UpnpAnswer answer = upnpExternalIP(handles);
    if (answer.ip) {
      strategy = NatStrategy::NatUpnp;
      return answer.ip;
    }
    if (answer.unparsable) return std::nullopt;
  }
  if (pmp) {
    if (auto ip = pmpExternalIP(handles)) {
      strategy = NatStrategy::NatPmp;
      return ip;
    }
  }
  return std::nullopt;
}

NatStrategy natStrategy() {
  return strategy;
}

std::optional<std::pair<uint16_t, uint16_t>> doPortMapping(uint16_t tcpPort, uint16_t udpPort,
                                                           std::string_view description) {
  switch (strategy.load()) {
    case NatStrategy::NatUpnp: {
      UpnpHandle* u = threadHandles().upnp.get();
      if (!u || !u->haveGateway) return std::nullopt;
      std::string desc(description);
      if (!upnpMap(*u, "TCP", tcpPort, desc) || !upnpMap(*u, "UDP", udpPort, desc))
        return std::nullopt;
      return std::pair{tcpPort, udpPort};
    }
    case NatStrategy::NatPmp: {
      PmpHandle* n = threadHandles().npmp.get();
      if (!n || !n->open) return std::nullopt;
      auto tcp = pmpMap(*n, true, tcpPort, tcpPort, kPmpLifetimeSeconds);
      if (!tcp) return std::nullopt;
      auto udp = pmpMap(*n, false, udpPort, udpPort, kPmpLifetimeSeconds);
      if (!udp) return std::nullopt;
      return std::pair{*tcp, *udp};
    }
    default:
      return std::pair<uint16_t, uint16_t>{0, 0};
  }
}

std::optional<std::pair<uint16_t, uint16_t>> redirectPorts(uint16_t tcpPort, uint16_t udpPort,
                                                           std::string_view description) {
  std::lock_guard lock(lifecycleLock);
  if (renewal != Renewal::NotStarted)
    raiseDefect("NatDefect", "redirectPorts: this process already holds its port mapping");
  auto ports = doPortMapping(tcpPort, udpPort, description);
  if (!ports) return std::nullopt;
  internalTcpPort = tcpPort;
  internalUdpPort = udpPort;
  externalTcpPort = ports->first;
  externalUdpPort = ports->second;
  setCloseChannel(false);
  try {
    natThread = new std::thread(repeatPortMapping,
                                PortMappingArgs{tcpPort, udpPort, std::string(description)});
    renewal = Renewal::Running;
    renewalOwner = ::getpid();
  } catch (const std::system_error&) {
    // No renewal, and no removal either: the mapping stays as made.
  }
  return ports;
}

void stopNatThread() {
  if (renewalOwner != ::getpid()) return;
  std::lock_guard lock(lifecycleLock);
  if (renewal != Renewal::Running) return;
  renewal = Renewal::Stopped;
  setCloseChannel(true);
  try {
    natThread->join();
  } catch (const std::system_error&) {
    natThread->detach();
  }
  delete natThread;
  natThread = nullptr;
  setCloseChannel(false);

  NatStrategy s = strategy;
  if (!getExternalIP(s)) return;
  ThreadHandles& handles = threadHandles();
  if (s == NatStrategy::NatUpnp) {
    upnpUnmap(*handles.upnp, "TCP", externalTcpPort);
    upnpUnmap(*handles.upnp, "UDP", externalUdpPort);
  } else if (s == NatStrategy::NatPmp) {
    (void)pmpMap(*handles.npmp, true, internalTcpPort, externalTcpPort, 0);
    (void)pmpMap(*handles.npmp, false, internalUdpPort, externalUdpPort, 0);
  }
}

void setNatRenewalTiming(std::chrono::milliseconds renewalInterval,
                         std::chrono::milliseconds pollingSleep) {
  renewalIntervalMs = renewalInterval.count();
  pollingSleepMs = pollingSleep.count();
}

}  // namespace ravo
