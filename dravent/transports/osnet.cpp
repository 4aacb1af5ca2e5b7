/*
 * Lists the host's network interfaces and their addresses by asking the kernel over a netlink
 * route socket. getInterfaces sends two dump requests on one socket: the link dump creates the
 * entries, and the address dump then attaches addresses to them by interface index, so the link
 * dump has to come first. readDump walks the messages of a datagram and hands them to parseLink or
 * parseAddress, which walk the attributes inside one message. Failures are not reported to the
 * caller: the list comes back empty or with what was gathered until then.
 */
#include "dravent/transports/osnet.h"

#include <linux/if_arp.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>

namespace ravo {

namespace osnet_detail {

// Folds the kernel's ARPHRD_ device types into the smaller InterfaceType set, so several hardware
// types may share one result, as the four SLIP variants do.
InterfaceType toInterfaceType(uint16_t deviceType) {
  switch (deviceType) {
    case ARPHRD_ETHER:
    case ARPHRD_EETHER:
      return InterfaceType::IfEthernetCsmacd;
    case ARPHRD_ARCNET:
      return InterfaceType::IfArcNet;
    case ARPHRD_ATM:
      return InterfaceType::IfAtm;
    case ARPHRD_IEEE1394:
      return InterfaceType::IfIeee1394;
    case ARPHRD_SLIP:
    case ARPHRD_CSLIP:
    case ARPHRD_SLIP6:
    case ARPHRD_CSLIP6:
      return InterfaceType::IfSlip;
    case ARPHRD_PPP:
      return InterfaceType::IfPpp;
    case ARPHRD_CISCO:
      return InterfaceType::IfHdlc;
    case ARPHRD_LAPB:
      return InterfaceType::IfLapB;
    case ARPHRD_FRAD:
      return InterfaceType::IfFrameRelay;
    case ARPHRD_LOOPBACK:
      return InterfaceType::IfSoftwareLoopback;
    case ARPHRD_HIPPI:
      return InterfaceType::IfHippiInterface;
    case ARPHRD_IEEE80211:
    case ARPHRD_IEEE80211_PRISM:
    case ARPHRD_IEEE80211_RADIOTAP:
      return InterfaceType::IfIeee80211;
    default:
      // Fibre Channel fabrics take a block of consecutive numbers, 787 through 799, so a range
      // test replaces thirteen case labels.
      if (deviceType >= ARPHRD_FCFABRIC && deviceType <= ARPHRD_FCFABRIC + 12)
        return InterfaceType::IfFibreChannel;
      return InterfaceType::IfOther;
  }
}

// IF_OPER_UNKNOWN, common for drivers that do not track the operational state, has no case of its
// own and ends in the default.
InterfaceState toInterfaceState(uint8_t operState) {
  switch (operState) {
    case IF_OPER_NOTPRESENT:
      return InterfaceState::StatusNotPresent;
    case IF_OPER_DOWN:
      return InterfaceState::StatusDown;
    case IF_OPER_LOWERLAYERDOWN:
      return InterfaceState::StatusLowerLayerDown;
    case IF_OPER_TESTING:
      return InterfaceState::StatusTesting;
    case IF_OPER_DORMANT:
      return InterfaceState::StatusDormant;
    case IF_OPER_UP:
      return InterfaceState::StatusUp;
    default:
      return InterfaceState::StatusUnknown;
  }
}

}  // namespace osnet_detail

namespace {

constexpr size_t kReceiveSize = 8192;

// One dump request: the header and a single family byte (AF_PACKET), 17 bytes.
bool sendDumpRequest(int fd, uint16_t type, uint32_t seq) {
  uint8_t msg[NLMSG_HDRLEN + 1] = {};
  nlmsghdr h{};
  // The length counts header and payload without trailing padding: 16 + 1 = 17.
  h.nlmsg_len = sizeof msg;
  h.nlmsg_type = type;
  // ROOT and MATCH together make the request a dump, answered with one message per object instead
  // of a single reply.
  h.nlmsg_flags = NLM_F_REQUEST | NLM_F_ROOT | NLM_F_MATCH;
  h.nlmsg_seq = seq;
  h.nlmsg_pid = 0;
  std::memcpy(msg, &h, sizeof h);
  msg[NLMSG_HDRLEN] = AF_PACKET;
  // nl_pid stays 0, which addresses the kernel.
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  iovec iov{msg, sizeof msg};
  msghdr mh{};
  mh.msg_name = &kernel;
  mh.msg_namelen = sizeof kernel;
  mh.msg_iov = &iov;
  mh.msg_iovlen = 1;
  ssize_t n;
  do {
    n = ::sendmsg(fd, &mh, 0);
  } while (n < 0 && errno == EINTR);
  // A partial send counts as a failure, so the caller skips readDump and does not block waiting
  // for replies.
  return n == static_cast<ssize_t>(sizeof msg);
}

// Reads the replies of one dump until its end, a failure or an error message,
// handing each reply to `handle`. Messages are walked by the netlink rules, so
// a short or lying length ends the walk of that datagram.
void readDump(int fd, std::vector<uint8_t>& buf,
              const std::function<void(const nlmsghdr&)>& handle) {
  for (;;) {
    iovec iov{buf.data(), buf.size()};
    msghdr mh{};
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    ssize_t n;
    do {
      n = ::recvmsg(fd, &mh, 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return;
    size_t len = std::min(static_cast<size_t>(n), buf.size());
    for (auto* h = reinterpret_cast<const nlmsghdr*>(buf.data()); NLMSG_OK(h, len);
         h = NLMSG_NEXT(h, len)) {
      // The end of a dump is a message of its own, so a dump may span several datagrams. Entries
      // handled before an error message stay in the list.
      if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) return;
      handle(*h);
    }
  }
}

// Walks the attributes in `len` bytes at `first` by the attribute rules.
template <class F>
void forEachAttribute(const rtattr* first, size_t len, F&& f) {
  for (const rtattr* a = first; RTA_OK(a, len); a = RTA_NEXT(a, len))
    f(a->rta_type, static_cast<const uint8_t*>(RTA_DATA(a)), RTA_PAYLOAD(a));
}

void parseLink(const nlmsghdr& h, std::vector<NetworkInterface>& out) {
  constexpr size_t kHead = NLMSG_HDRLEN + sizeof(ifinfomsg);
  // A message too short for its fixed part is skipped; the check also keeps the subtraction below
  // from wrapping. With a 32-byte head, a 100-byte message leaves 68 bytes of attributes.
  if (h.nlmsg_len < kHead) return;
  const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(&h));
  NetworkInterface ni;
  ni.ifIndex = info->ifi_index;
  ni.flags = info->ifi_flags;
  ni.ifType = osnet_detail::toInterfaceType(info->ifi_type);
  forEachAttribute(IFLA_RTA(info), h.nlmsg_len - kHead,
                   [&ni](int type, const uint8_t* p, size_t n) {
                     switch (type) {
                       case IFLA_IFNAME:
                         // strnlen bounds the name by the attribute's size, so a missing
                         // terminator cannot lead past its end.
                         ni.name.assign(reinterpret_cast<const char*>(p),
                                        strnlen(reinterpret_cast<const char*>(p), n));
                         break;
                       case IFLA_ADDRESS:
                         // Hardware addresses differ in length by link type; maclen tells how many
                         // bytes of `mac` are valid, and longer ones are cut to the array.
                         ni.maclen = static_cast<int>(std::min<size_t>(n, ni.mac.size()));
                         std::memcpy(ni.mac.data(), p, static_cast<size_t>(ni.maclen));
                         break;
                       case IFLA_MTU:
                         if (n >= 4) {
                           uint32_t mtu;
                           std::memcpy(&mtu, p, 4);
                           ni.mtu = mtu;
                         }
                         break;
                       case IFLA_OPERSTATE:
                         if (n >= 1) ni.state = osnet_detail::toInterfaceState(p[0]);
                         break;
                       default:
                         break;
                     }
                   });
  out.push_back(std::move(ni));
}

// Builds an address with port 0 from the raw attribute bytes. An unknown family or too few bytes
// give a None address.
TransportAddress addressOf(uint8_t family, const uint8_t* p, size_t n) {
  if (family == AF_INET && n >= 4) return TransportAddress::ipv4({p[0], p[1], p[2], p[3]}, 0);
  if (family == AF_INET6 && n >= 16) {
    std::array<uint8_t, 16> a;
    std::memcpy(a.data(), p, 16);
    return TransportAddress::ipv6(a, 0);
  }
  return TransportAddress{};
}

void parseAddress(const nlmsghdr& h, std::vector<NetworkInterface>& links) {
  constexpr size_t kHead = NLMSG_HDRLEN + sizeof(ifaddrmsg);
  if (h.nlmsg_len < kHead) return;
  const auto* info = static_cast<const ifaddrmsg*>(NLMSG_DATA(&h));
  TransportAddress address, local;
  bool hasAddress = false, hasLocal = false;
  forEachAttribute(IFA_RTA(info), h.nlmsg_len - kHead, [&](int type, const uint8_t* p, size_t n) {
    if (type == IFA_ADDRESS) {
      address = addressOf(info->ifa_family, p, n);
      hasAddress = true;
    } else if (type == IFA_LOCAL) {
      // On a point-to-point link IFA_ADDRESS is the peer; IFA_LOCAL is ours.
      local = addressOf(info->ifa_family, p, n);
      hasLocal = true;
    }
  });
  // IFA_LOCAL wins whatever the order of the attributes, which is why both are collected before
  // the choice. IPv6 interfaces usually send only IFA_ADDRESS.
  TransportAddress host = hasLocal ? local : hasAddress ? address : TransportAddress{};
  InterfaceAddress ia{host, IpNet{host, IpMask::init(host.family, info->ifa_prefixlen)}};
  // Addresses are matched by index, not by name; one whose interface is not in `links` is dropped.
  for (auto& link : links)
    if (link.ifIndex == static_cast<int>(info->ifa_index)) link.addresses.push_back(ia);
}

}  // namespace

// The socket is blocking, so the call returns only after both dumps have ended or failed.
std::vector<NetworkInterface> getInterfaces() {
  std::vector<NetworkInterface> links;
  int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return links;
  // Port id 0 lets the kernel pick a free one: the process id may already be
  // taken by another netlink socket of the host process.
  sockaddr_nl self{};
  self.nl_family = AF_NETLINK;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0) {
    closeFd(fd);
    return links;
  }
  std::vector<uint8_t> buf(kReceiveSize);
  if (sendDumpRequest(fd, RTM_GETLINK, 1))
    readDump(fd, buf, [&links](const nlmsghdr& h) { parseLink(h, links); });
  // The first dump has been read to its end here, so its replies cannot mix with those of this one
  // on the shared socket.
  if (sendDumpRequest(fd, RTM_GETADDR, 2))
    readDump(fd, buf, [&links](const nlmsghdr& h) { parseAddress(h, links); });
  std::stable_sort(
      links.begin(), links.end(),
      [](const NetworkInterface& a, const NetworkInterface& b) { return a.ifIndex < b.ifIndex; });
  closeFd(fd);
  return links;
}

}  // namespace ravo
