// DNS replies come from the network: parsing any bytes must end in a message
// or in `IOError` / `ValueError`, never in a crash. A parsed message holds
// exactly the records its header counts, address records print as addresses,
// and questions whose names need no escapes encode and parse back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "dravent/transports/common.h"
#include "libp2p/nameresolving/dnsmessage.h"

using namespace ravo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  DnsMessage msg;
  try {
    msg = decodeDnsMessage(ByteView(data, size));
  } catch (const IOError&) {
    return 0;
  } catch (const ValueError&) {
    return 0;
  }
  if (msg.questions.size() != msg.header.qdcount || msg.answers.size() != msg.header.ancount ||
      msg.authorities.size() != msg.header.nscount)
    std::abort();
  for (const auto& rr : msg.answers) {
    if (rr.type == DnsType::A || rr.type == DnsType::AAAA) {
      IpAddress ip = parseIpAddress(rr.text);
      if ((ip.family == AddressFamily::IPv6) != (rr.type == DnsType::AAAA)) std::abort();
    }
  }
  DnsMessage plain;
  plain.header = msg.header;
  for (const auto& q : msg.questions)
    if (q.name.find('\\') == std::string::npos) plain.questions.push_back(q);
  DnsMessage again = decodeDnsMessage(encodeDnsMessage(plain));
  if (again.questions.size() != plain.questions.size()) std::abort();
  for (size_t i = 0; i < again.questions.size(); ++i)
    if (again.questions[i].name != plain.questions[i].name ||
        again.questions[i].type != plain.questions[i].type ||
        again.questions[i].qclass != plain.questions[i].qclass)
      std::abort();
  return 0;
}
