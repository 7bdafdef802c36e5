// One discovery datagram through the edge's whole answer computation, with the fixed edge key,
// clock and a repeatable random source. Structured inputs carry a ticket plaintext, a source
// address and a request plaintext that the target seals the way a device would; raw inputs are
// the datagram itself. Every answer opens on the device side for the request's identifier,
// reports the source as the edge saw it, and carries an attestation the server accepts.

#include <algorithm>

#include "client/discovery.h"
#include "fuzz/sealed_input.h"
#include "platform/binary.h"
#include "protocol/endpointattestation/endpointattestation.h"
#include "server/internal/discovery/response.h"

namespace discovery = corvanlink::discovery;
namespace netip = corvanlink::netip;
namespace packet = corvanlink::discoverypacket;
using corvanlink::Status;

namespace {

constexpr std::string_view kTicketData = "corvanlink-discovery-ticket-v1";
// Mode byte, ticket plaintext, source (family, 16 address bytes, port).
constexpr size_t kTicketAt = 1;
constexpr size_t kSourceAt = kTicketAt + corvanlink::discoveryticket::kPayloadSize;
constexpr size_t kRequestAt = kSourceAt + 1 + 16 + 2;

netip::AddrPort sourceFrom(std::span<const uint8_t> b) {
  std::array<uint8_t, 16> raw{};
  std::copy_n(b.begin() + 1, 16, raw.begin());
  uint16_t port = corvanlink::binary::Uint16BE(b.subspan(17, 2));
  netip::Addr addr;
  switch (b[0] % 5) {
    case 0:
      addr = netip::Addr::From4({raw[0], raw[1], raw[2], raw[3]});
      break;
    case 1:
      addr = netip::Addr::From16(raw);
      break;
    case 2:
      addr = netip::Addr::From4({raw[0], raw[1], raw[2], raw[3]});
      addr = netip::Addr::From16(addr.As16());  // IPv4-mapped
      break;
    case 3:
      addr = netip::Addr::From16(raw).WithZone("eth0");
      break;
    default:
      break;  // the invalid address
  }
  return netip::AddrPort(addr, port);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvanlink::fuzz;
  static const discovery::authenticator auth(kEdgeKey);
  if (size == 0) {
    return 0;
  }
  const bool structured = (data[0] & 1) != 0;
  const bool admitted = (data[0] & 2) == 0;
  std::vector<uint8_t> in(data, data + size);
  if (structured && in.size() < kRequestAt) {
    in.resize(kRequestAt, 0);
  }

  std::vector<uint8_t> datagram;
  netip::AddrPort source = *netip::ParseAddrPort("198.51.100.7:40000");
  corvanlink::client::DiscoveryCredentials creds;
  std::span<const uint8_t> plaintext;
  if (structured) {
    std::span<const uint8_t> ticket_plain(in.data() + kTicketAt, kSourceAt - kTicketAt);
    creds.Ticket = SealNonceFirst(kEdgeKey, ticket_plain, kTicketData);
    std::copy_n(ticket_plain.begin() + 17, 32, creds.Material.DiscoveryID.begin());
    std::copy_n(ticket_plain.begin() + 49, 32, creds.Material.DiscoveryKey.begin());
    source = sourceFrom(std::span(in).subspan(kSourceAt, 19));
    plaintext = std::span(in).subspan(kRequestAt);
    std::string_view aad(reinterpret_cast<const char*>(creds.Ticket.data()), creds.Ticket.size());
    std::vector<uint8_t> request = SealNonceFirst(creds.Material.DiscoveryKey, plaintext, aad);
    datagram = creds.Ticket;
    datagram.insert(datagram.end(), request.begin(), request.end());
  } else {
    datagram.assign(in.begin() + 1, in.end());
  }

  uint8_t counter = 0;
  discovery::RandomSource random = [&counter](std::span<uint8_t> out) -> Status {
    for (uint8_t& b : out) {
      b = static_cast<uint8_t>(counter++ * 37 + 11);
    }
    return {};
  };
  bool asked = false;
  discovery::Admission admit = [&](const discovery::DiscoveryID& id) {
    asked = true;
    if (structured) {
      FUZZ_CHECK(std::equal(id.begin(), id.end(), creds.Material.DiscoveryID.begin()));
    }
    return admitted;
  };
  discovery::ResponseBuffer out{};
  const auto now = FixedNow();
  auto len = discovery::responseForWithAdmission(auth, datagram, source, now, admit, random, out);
  if (!len.ok()) {
    return 0;
  }
  FUZZ_CHECK(asked && admitted);
  FUZZ_CHECK(*len >= packet::kMinResponseSize && *len <= packet::kMaxResponseSize);
  if (!structured) {
    return 0;
  }

  corvanlink::client::RequestID id{};
  FUZZ_CHECK(plaintext.size() >= packet::kRequestHeaderSize);
  std::copy_n(plaintext.begin() + packet::kIDOffset, id.size(), id.begin());
  auto opened = corvanlink::client::OpenDiscoveryResponse(creds, std::span(out).first(*len), id);
  FUZZ_CHECK(opened.ok());
  auto expected = discovery::endpointFromUDP(source);
  FUZZ_CHECK(expected && opened->Observed == *expected);
  FUZZ_CHECK(opened->EdgeTime.Unix() == now.Unix());
  auto attested = corvanlink::endpointattestation::Open(opened->Attestation, now,
                                                        corvanlink::Duration(), kEdgeKey);
  FUZZ_CHECK(attested.ok());
  FUZZ_CHECK(attested->DiscoveryID == creds.Material.DiscoveryID);
  FUZZ_CHECK(attested->Endpoint == *expected);
  return 0;
}
