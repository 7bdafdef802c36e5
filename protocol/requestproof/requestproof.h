#pragma once

// The X-Request-Proof header: its grammar and parser, the time window, the signed canonical
// message, signature, body and replay checks, and the join key derivation from a network's name
// and join secret.

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/crypto.h"
#include "platform/duration.h"
#include "platform/errors.h"
#include "platform/result.h"
#include "platform/time.h"

namespace corvanlink::requestproof {

inline const Error ErrMissingRequestProof = NewError("missing request proof");
inline const Error ErrInvalidRequestProof = NewError("invalid request proof");
inline const Error ErrExpiredRequestProof = NewError("expired request proof");
inline const Error ErrReplayedRequestProof = NewError("replayed request proof");
inline const Error ErrInvalidNetworkName = NewError("invalid network name");
inline const Error ErrInvalidNetworkJoinSecret = NewError("invalid network join secret");

inline constexpr std::string_view kHeaderName = "X-Request-Proof";
inline constexpr std::string_view kKindDevice = "device";
inline constexpr std::string_view kKindJoin = "join";
inline constexpr size_t kMaxHeaderBytes = 1024;
inline constexpr size_t kMinNonceBytes = 16;
inline constexpr size_t kMaxNonceBytes = 64;
inline constexpr uint32_t kJoinKeyIterations = 600000;

// A parsed request proof.
struct Proof {
  std::string Kind;  // kKindDevice or kKindJoin
  Time Timestamp;    // UTC
  std::vector<uint8_t> Nonce;
  std::array<uint8_t, 32> BodyHash{};
  int64_t BodySize = 0;
  std::string Identity;  // device identifier or join selector
  std::array<uint8_t, 64> Signature{};
};

// Parses a header value; no time or body-size check.
Result<Proof> Parse(std::string_view header);

// Parse, then the body-size bound and the time window (a skew of zero or less turns the time
// check off).
Result<Proof> ParseAndValidate(std::string_view header, int64_t max_body_bytes,
                               Duration max_clock_skew, Time now);

// The request line as the transport received it. The transport adapts its own request type to
// this until RequestFromHTTP takes that type directly.
struct HTTPRequestLine {
  std::string_view Method;
  std::string_view EscapedPath;  // the path as sent on the request line, without the query
  std::string_view RawQuery;     // the text after "?", without it
};

// The four request values a proof's signature covers.
struct RequestValues {
  std::string Method;
  std::string Path;
  std::string RawQuery;
  std::string AccessToken;
};

RequestValues RequestFromHTTP(const HTTPRequestLine& request, std::string_view access_token);

// Called with a proof's nonce once its signature is valid; returns true when the nonce is fresh
// (and records it), false when it was seen before. An empty function means no replay check.
using ReplayCheck = std::function<bool(std::span<const uint8_t> nonce)>;

Status VerifyDevice(std::string_view method, std::string_view path, std::string_view raw_query,
                    std::string_view access_token, const ReplayCheck& replay, const Proof& proof,
                    std::span<const uint8_t> public_key);

Status VerifyJoin(std::string_view method, std::string_view path, std::string_view raw_query,
                  std::string_view access_token, const ReplayCheck& replay, const Proof& proof,
                  std::string_view expected_selector, std::span<const uint8_t> public_key);

Status VerifyBody(std::span<const uint8_t> body, const Proof& proof);

// Trimmed, lower-cased (Unicode simple case mapping), 1 to 64 bytes of Unicode letters, decimal
// digits, "-", "." and "_".
Result<std::string> NormalizeNetworkName(std::string_view name);

// The trimmed secret: 24 to 256 bytes of valid UTF-8 without control characters.
Result<std::string> ValidateJoinSecret(std::string_view secret);

// base64url of SHA-256("corvanlink-join-selector-v2" 0 name 0 public_key) of the normalised name.
Result<std::string> JoinSelector(std::string_view network_name,
                                 std::span<const uint8_t> public_key);

// The public side of a network's join key pair, for a network record.
struct JoinVerifier {
  std::string Selector;
  crypto::Ed25519PublicKey PublicKey{};
};
Result<JoinVerifier> DeriveJoinVerifier(std::string_view network_name,
                                        std::string_view join_secret);

// The header value for a proof: the inverse of Parse.
std::string Format(const Proof& proof);

// --- Lower-level pieces, used by the device side (client/) and by tests. ---

struct JoinKeyPair {
  crypto::Ed25519PrivateKey PrivateKey;  // wiped when destroyed
  std::string Selector;
  crypto::Ed25519PublicKey PublicKey{};
};

// PBKDF2-HMAC-SHA-256 of the secret (600 000 iterations), the Ed25519 key pair with that seed,
// and the selector of the normalised name.
Result<JoinKeyPair> deriveJoinKeyPair(std::string_view network_name, std::string_view join_secret);

// The exact bytes a proof signs.
std::string canonicalMessage(std::string_view method, std::string_view path,
                             std::string_view raw_query, std::string_view access_token,
                             const Proof& proof);

// Sorted, re-encoded form data; the trimmed raw query itself when it does not parse.
std::string canonicalQuery(std::string_view raw_query);

// Empty for an empty (trimmed) token, else base64url of the SHA-256 of the trimmed token.
std::string tokenHash(std::string_view access_token);

// base64url that re-encodes to exactly the given text; ErrInvalidRequestProof otherwise.
Result<std::vector<uint8_t>> decodeCanonical(std::string_view text);

}  // namespace corvanlink::requestproof
