// The X-Request-Proof header: Parse and ParseAndValidate on any text. A parsed proof formats to
// a header that parses back to the same proof, and validation never admits what Parse refuses.

#include "fuzz/fuzz_check.h"
#include "protocol/requestproof/requestproof.h"

namespace rp = corvanlink::requestproof;
using corvanlink::Duration;

namespace {

bool sameProof(const rp::Proof& a, const rp::Proof& b) {
  return a.Kind == b.Kind && a.Timestamp.FormatRFC3339Nano() == b.Timestamp.FormatRFC3339Nano() &&
         a.Nonce == b.Nonce && a.BodyHash == b.BodyHash && a.BodySize == b.BodySize &&
         a.Identity == b.Identity && a.Signature == b.Signature;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view header = corvanlink::fuzz::Text(data, size);
  auto parsed = rp::Parse(header);
  auto validated =
      rp::ParseAndValidate(header, 65536, Duration::Seconds(300), corvanlink::fuzz::FixedNow());
  if (!parsed.ok()) {
    FUZZ_CHECK(!validated.ok());
    return 0;
  }
  FUZZ_CHECK(parsed->Kind == rp::kKindDevice || parsed->Kind == rp::kKindJoin);
  FUZZ_CHECK(parsed->Nonce.size() >= rp::kMinNonceBytes &&
             parsed->Nonce.size() <= rp::kMaxNonceBytes);
  FUZZ_CHECK(parsed->BodySize >= 0);
  if (validated.ok()) {
    FUZZ_CHECK(sameProof(*parsed, *validated));
    FUZZ_CHECK(validated->BodySize <= 65536);
  }
  std::string formatted = rp::Format(*parsed);
  auto again = rp::Parse(formatted);
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(sameProof(*parsed, *again));

  // The signed message is built for any parsed proof; a signature never verifies under a key it
  // was not made with.
  (void)rp::canonicalMessage("POST", "/v1/sessions", "", "", *parsed);
  std::array<uint8_t, 32> key{};
  FUZZ_CHECK(!rp::VerifyDevice("POST", "/v1/sessions", "", "", {}, *parsed, key).ok());
  return 0;
}
