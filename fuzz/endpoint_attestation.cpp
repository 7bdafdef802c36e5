// Endpoint attestations as the server opens them. One that opens re-seals, whenever its claims
// can be sealed, to one that opens to the same claims (a mapped address as plain IPv4), and its
// times and endpoint are within the rules.

#include "fuzz/sealed_input.h"
#include "protocol/endpointattestation/endpointattestation.h"

namespace ea = corvanlink::endpointattestation;

namespace {

constexpr std::string_view kAssociatedData = "corvanlink-endpoint-attestation-v1";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvanlink::fuzz;
  auto [sealed, skew] = ReadSealedInput(data, size, ea::kPayloadSize, kAssociatedData);
  const auto now = FixedNow();

  auto claims = ea::Open(sealed, now, skew, kEdgeKey);
  if (!claims.ok()) {
    return 0;
  }
  CheckOpenedTimes(claims->IssuedAt, claims->ExpiresAt, now, skew, ea::kDefaultSkew,
                   ea::kMaxIssueAhead);
  FUZZ_CHECK(claims->ExpiresAt.Sub(claims->IssuedAt) <= ea::kMaxLifetime);
  FUZZ_CHECK(claims->Endpoint.port() != 0 && !claims->Endpoint.addr().Unmap().IsUnspecified());
  FUZZ_CHECK(ea::MatchesDiscoveryID(*claims, claims->DiscoveryID));

  // The endpoint block on its own.
  std::array<uint8_t, ea::kEndpointSize> block{};
  FUZZ_CHECK(ea::EncodeEndpoint(claims->Endpoint, block));
  auto decoded = ea::DecodeEndpoint(block);
  FUZZ_CHECK(decoded && decoded->addr().Unmap() == claims->Endpoint.addr().Unmap() &&
             decoded->port() == claims->Endpoint.port());

  auto resealed = ea::Seal(kEdgeKey, *claims);
  if (!resealed.ok()) {
    FUZZ_CHECK(!claims->ExpiresAt.After(claims->IssuedAt) || claims->IssuedAt.Unix() <= 0);
    return 0;
  }
  auto reopened = ea::Open(*resealed, now, skew, kEdgeKey);
  FUZZ_CHECK(reopened.ok());
  FUZZ_CHECK(reopened->DiscoveryID == claims->DiscoveryID &&
             reopened->IssuedAt.Unix() == claims->IssuedAt.Unix() &&
             reopened->ExpiresAt.Unix() == claims->ExpiresAt.Unix());
  FUZZ_CHECK(reopened->Endpoint.addr() == claims->Endpoint.addr().Unmap() &&
             reopened->Endpoint.port() == claims->Endpoint.port());
  return 0;
}
