// Endpoint texts: what a device reports, and the address, prefix and host:port parsers under it.
// Whatever parses prints a text that parses back to the same value; a reported endpoint that is
// accepted is still accepted in its printed form.

#include "fuzz/fuzz_check.h"
#include "platform/http/headers.h"
#include "platform/netip.h"
#include "server/internal/httpapi/endpoints.h"
#include "server/internal/httpapi/remote_host.h"

namespace netip = corvanlink::netip;
namespace httpapi = corvanlink::httpapi;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = corvanlink::fuzz::Text(data, size);

  if (auto addr = netip::ParseAddr(text); addr.ok()) {
    auto again = netip::ParseAddr(addr->String());
    FUZZ_CHECK(again.ok() && *again == *addr);
  }
  if (auto prefix = netip::ParsePrefix(text); prefix.ok()) {
    auto again = netip::ParsePrefix(prefix->String());
    FUZZ_CHECK(again.ok() && *again == *prefix);
  }
  if (auto ap = netip::ParseAddrPort(text); ap.ok()) {
    auto again = netip::ParseAddrPort(ap->String());
    FUZZ_CHECK(again.ok() && *again == *ap);
  }
  if (auto reported = httpapi::parseReportedEndpoint(text); reported.ok()) {
    FUZZ_CHECK(reported->port() != 0 && reported->addr().Zone().empty());
    FUZZ_CHECK(!reported->addr().Is4In6());
    auto again = httpapi::parseReportedEndpoint(reported->String());
    FUZZ_CHECK(again.ok() && *again == *reported);
    // A member's virtual range only ever takes permission away.
    const std::string ranges[] = {"10.20.0.0/16"};
    FUZZ_CHECK(!httpapi::UnattestedEndpointAllowed(*reported, ranges) ||
               httpapi::UnattestedEndpointAllowed(*reported, {}));
  }

  // The same text where the API reads client addresses: the peer address and proxy headers.
  std::string host = httpapi::remoteHostFromAddr(text);
  if (netip::ParseAddr(host).ok()) {
    FUZZ_CHECK(httpapi::remoteHostFromAddr(host) == host);
  }
  corvanlink::http::Headers headers;
  headers.Add("X-Forwarded-For", text);
  static const std::vector<netip::Prefix> kTrusted = {*netip::ParsePrefix("10.0.0.0/8")};
  if (auto proxied = httpapi::ForwardedClientHost(headers, "X-Forwarded-For", kTrusted)) {
    auto addr = netip::ParseAddr(*proxied);
    FUZZ_CHECK(addr.ok() && addr->Zone().empty());
  }
  return 0;
}
