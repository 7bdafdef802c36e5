// Micro-benchmarks of the protocol formats. The figure that matters is the ratio of
// BM_ParseAndValidateThenVerifyDevice to BM_BareEd25519Verify of the same message, in one run.

#include <benchmark/benchmark.h>
#include <sodium.h>

#include <string>
#include <vector>

#include "client/proof.h"
#include "platform/crypto.h"
#include "protocol/discoveryticket/discoveryticket.h"
#include "protocol/endpointattestation/endpointattestation.h"
#include "protocol/requestproof/requestproof.h"
#include "protocol/ticket/ticket.h"

namespace corvanlink {
namespace {

using Bytes = std::vector<uint8_t>;

// Micro-benchmarks of the protocol code: request-proof parsing and verification, canonical message
// and query building, ticket signing, and sealing and opening of discovery tickets and endpoint
// attestations. Inputs come from fixed keys and the fixed time kNow, so each run measures the same
// kind of input. The request-proof benchmarks share one TypicalProof built on first use by
// Typical(), so its signing cost falls outside every timed loop.
const Time kNow = Time::FromUnix(1772366405, 250000000);
// One fixed key for both the sealing and the opening benchmarks, so Open reads what Seal wrote.
const Bytes kEdgeKey(32, 0xE1);

// A typical authenticated request: the peers listing with a session token and a small body.
struct TypicalProof {
  crypto::Ed25519PrivateKey key = crypto::Ed25519PrivateKey::FromSeed(Bytes(32, 7));
  crypto::Ed25519PublicKey public_key = key.PublicKey();
  std::string token = "Jq3Xw9bqk6L0m3cE0bW7o8x2d2rQ5Yk1s4TgU1vA3hE";
  std::string body = "{\"networkId\":\"EBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBA\"}";
  std::string header;
  std::string message;
  requestproof::Proof proof;

  TypicalProof() {
    client::Request request{.Method = "POST",
                            .Path = "/v1/networks/peers",
                            .RawQuery = "",
                            .Body = crypto::AsBytes(body),
                            .AccessToken = token};
    // The header is signed at kNow, the same time ParseAndValidate checks it against in the
    // benchmarks.
    header = *client::ProofSigner::ForDevice(key).Header(request, kNow, Bytes(32, 0x5E));
    proof = *requestproof::Parse(header);
    // Built from the method, path, empty query and token that BM_ParseAndValidateThenVerifyDevice
    // passes, so both benchmarks work on the same request.
    message = requestproof::canonicalMessage("POST", "/v1/networks/peers", "", token, proof);
  }
};

const TypicalProof& Typical() {
  // Built once on the first call; later calls return the same object.
  static const TypicalProof p;
  return p;
}

void BM_BareEd25519Verify(benchmark::State& state) {
  const TypicalProof& p = Typical();
  for (auto _ : state) {
    // Times only the signature check; rc is 0 for a valid signature and is kept live by
    // DoNotOptimize.
    int rc = crypto_sign_ed25519_verify_detached(p.proof.Signature.data(),
                                                 reinterpret_cast<const uint8_t*>(p.message.data()),
                                                 p.message.size(), p.public_key.data());
    benchmark::DoNotOptimize(rc);
  }
}
BENCHMARK(BM_BareEd25519Verify);

void BM_ParseAndValidateThenVerifyDevice(benchmark::State& state) {
  const TypicalProof& p = Typical();
  // Every iteration presents the same proof, so the replay check accepts all of them, or later
  // iterations would fail.
  const requestproof::ReplayCheck fresh = [](std::span<const uint8_t>) { return true; };
  for (auto _ : state) {
    // Parsing runs in every iteration, so this figure holds the cost of BM_ParseAndValidate plus
    // verification.
    auto proof = requestproof::ParseAndValidate(p.header, 1 << 20, Duration::Seconds(300), kNow);
    Status st = requestproof::VerifyDevice("POST", "/v1/networks/peers", "", p.token, fresh, *proof,
                                           p.public_key);
    if (!st.ok()) {
      // Stops at once so a failure is reported rather than timed.
      state.SkipWithError("verification failed");
      break;
    }
  }
}
BENCHMARK(BM_ParseAndValidateThenVerifyDevice);

void BM_ParseAndValidate(benchmark::State& state) {
  const TypicalProof& p = Typical();
  for (auto _ : state) {
    auto proof = requestproof::ParseAndValidate(p.header, 1 << 20, Duration::Seconds(300), kNow);
    benchmark::DoNotOptimize(proof);
  }
}
BENCHMARK(BM_ParseAndValidate);

void BM_CanonicalMessage(benchmark::State& state) {
  const TypicalProof& p = Typical();
  for (auto _ : state) {
    auto msg = requestproof::canonicalMessage("POST", "/v1/networks/peers", "", p.token, p.proof);
    benchmark::DoNotOptimize(msg);
  }
}
BENCHMARK(BM_CanonicalMessage);

void BM_CanonicalQueryFivePairs(benchmark::State& state) {
  // Five key=value pairs, with percent and plus encodings.
  const std::string query = "sort=desc&limit=50&name=home%20lab&after=EBAQEBAQ&tag=a+b";
  for (auto _ : state) {
    auto q = requestproof::canonicalQuery(query);
    benchmark::DoNotOptimize(q);
  }
}
BENCHMARK(BM_CanonicalQueryFivePairs);

void BM_TicketSign(benchmark::State& state) {
  // The key is derived outside the loop; only Sign is timed.
  auto key = crypto::Ed25519PrivateKey::FromSeed(Bytes(32, 1));
  const std::string id = "EBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBA";
  const Time expires = kNow.Add(Duration::Minutes(15));
  for (auto _ : state) {
    // One id string is passed for four of the arguments.
    auto t = ticket::Sign(key.Raw(), id, id, id, "10.253.0.7", id, kNow, expires);
    benchmark::DoNotOptimize(t);
  }
}
BENCHMARK(BM_TicketSign);

discoveryticket::Claims TicketClaims() {
  discoveryticket::Claims c;
  c.DiscoveryID.fill(1);
  c.DiscoveryKey.fill(2);
  c.IssuedAt = kNow;
  c.ExpiresAt = kNow.Add(Duration::Minutes(15));
  return c;
}

void BM_DiscoveryTicketSeal(benchmark::State& state) {
  const discoveryticket::Claims c = TicketClaims();
  for (auto _ : state) {
    auto sealed = discoveryticket::Seal(kEdgeKey, c);
    benchmark::DoNotOptimize(sealed);
  }
}
BENCHMARK(BM_DiscoveryTicketSeal);

void BM_DiscoveryTicketOpen(benchmark::State& state) {
  // Sealed once outside the loop, so only Open is timed, at kNow, within the 15 minutes the claims
  // allow.
  const Bytes sealed = *discoveryticket::Seal(kEdgeKey, TicketClaims());
  for (auto _ : state) {
    auto claims = discoveryticket::Open(sealed, kNow, Duration::Seconds(30), kEdgeKey);
    benchmark::DoNotOptimize(claims);
  }
}
BENCHMARK(BM_DiscoveryTicketOpen);

endpointattestation::Claims AttestationClaims() {
  endpointattestation::Claims c;
  c.DiscoveryID.fill(1);
  c.Endpoint = netip::AddrPort(netip::Addr::From4({203, 0, 113, 5}), 41641);
  c.IssuedAt = kNow;
  // Valid for 120 seconds from kNow, so opening at kNow falls inside.
  c.ExpiresAt = kNow.Add(Duration::Seconds(120));
  return c;
}

void BM_AttestationSeal(benchmark::State& state) {
  const endpointattestation::Claims c = AttestationClaims();
  for (auto _ : state) {
    auto sealed = endpointattestation::Seal(kEdgeKey, c);
    benchmark::DoNotOptimize(sealed);
  }
}
BENCHMARK(BM_AttestationSeal);

void BM_AttestationOpen(benchmark::State& state) {
  const Bytes sealed = *endpointattestation::Seal(kEdgeKey, AttestationClaims());
  for (auto _ : state) {
    auto claims = endpointattestation::Open(sealed, kNow, Duration::Seconds(30), kEdgeKey);
    benchmark::DoNotOptimize(claims);
  }
}
BENCHMARK(BM_AttestationOpen);

}  // namespace
}  // namespace corvanlink

BENCHMARK_MAIN();
