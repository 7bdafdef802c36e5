// Discovery tickets as the edge opens them. A ticket that opens re-seals to one that opens to the
// same claims whenever the claims can be sealed at all, and its times are inside the window.

#include "fuzz/sealed_input.h"
#include "protocol/discoveryticket/discoveryticket.h"

namespace dt = corvanlink::discoveryticket;

namespace {

constexpr std::string_view kAssociatedData = "corvanlink-discovery-ticket-v1";

bool sameClaims(const dt::Claims& a, const dt::Claims& b) {
  return a.DiscoveryID == b.DiscoveryID && a.DiscoveryKey == b.DiscoveryKey &&
         a.IssuedAt.Unix() == b.IssuedAt.Unix() && a.ExpiresAt.Unix() == b.ExpiresAt.Unix();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvanlink::fuzz;
  auto [sealed, skew] = ReadSealedInput(data, size, dt::kPayloadSize, kAssociatedData);
  const auto now = FixedNow();

  auto claims = dt::Open(sealed, now, skew, kEdgeKey);
  corvanlink::crypto::AesGcmKey expanded(kEdgeKey);
  auto same = dt::Open(sealed, now, skew, expanded);
  FUZZ_CHECK(claims.ok() == same.ok());
  if (!claims.ok()) {
    FUZZ_CHECK(claims.error() == same.error());
    return 0;
  }
  FUZZ_CHECK(sameClaims(*claims, *same));
  CheckOpenedTimes(claims->IssuedAt, claims->ExpiresAt, now, skew, dt::kDefaultSkew,
                   dt::kMaxIssueAhead);

  auto resealed = dt::Seal(kEdgeKey, *claims);
  if (!resealed.ok()) {
    FUZZ_CHECK(!claims->ExpiresAt.After(claims->IssuedAt) || claims->IssuedAt.Unix() <= 0);
    return 0;
  }
  FUZZ_CHECK(resealed->size() == dt::kSealedSize);
  auto reopened = dt::Open(*resealed, now, skew, kEdgeKey);
  FUZZ_CHECK(reopened.ok() && sameClaims(*claims, *reopened));
  return 0;
}
