#pragma once

// Test support for the admin command line: what one run produced, and networks that stores
// accept without the slow join key derivation.

#include <ostream>
#include <string>
#include <string_view>

#include "platform/crypto.h"
#include "server/internal/control/model.h"
#include "server/internal/control/network_join_proof.h"
#include "server/internal/identity/identity.h"

namespace corvanlink::admincli {

// What one run produced, compared as a whole so that a failure shows the exit status and both
// streams at once.
struct Outcome {
  int code = 0;
  std::string out;
  std::string err;

  friend bool operator==(const Outcome&, const Outcome&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Outcome& o) {
    return os << "{code=" << o.code << " out=\"" << o.out << "\" err=\"" << o.err << "\"}";
  }
};

// Success with exactly this standard output.
inline Outcome ok(std::string out) { return {0, std::move(out), ""}; }

// Failure with exactly this error line and nothing on standard output.
inline Outcome fails(std::string_view message) {
  return {1, "", "error: " + std::string(message) + "\n"};
}

// A 43-character identifier derived from seed.
inline std::string TestID(std::string_view seed) {
  return *identity::EncodePublicKey(crypto::Sha256Sum(crypto::AsBytes(seed)));
}

// A network called name with a join key that no secret derives, created at 2026-01-02T03:04:05Z;
// an empty cidr and a zero limit leave the defaults to the store.
inline control::Network TestNetwork(const std::string& name, const std::string& cidr = "",
                                    int64_t limit = 0) {
  control::Network n;
  n.ID = TestID("network:" + name);
  n.Name = name;
  crypto::Digest key = crypto::Sha256Sum(crypto::AsBytes("key:" + name));
  n.JoinProofPublicKey.assign(key.begin(), key.end());
  n.JoinProofSelector = *control::NetworkJoinProofSelector(name, n.JoinProofPublicKey);
  n.VirtualIPv4CIDR = cidr;
  n.MemberLimit = limit;
  n.CreatedAt = n.UpdatedAt = Time::Date(2026, 1, 2, 3, 4, 5, 0);
  return n;
}

}  // namespace corvanlink::admincli
