/*
 * Builds the byte message a device signs to open a session, and signs it. SignSession draws a
 * random nonce and derives the device identifier from the key's public half. It passes both to
 * SessionSigningMessage, then returns the time stamp, nonce and signature as texts.
 */
#include "client/session.h"

#include <array>

#include "client/proof.h"
#include "platform/base64url.h"

namespace corvanlink::client {
namespace {

constexpr std::string_view kSessionLabel = "session-v1\n";

}  // namespace

std::vector<uint8_t> SessionSigningMessage(std::string_view device_id, Time timestamp,
                                           std::span<const uint8_t> nonce) {
  std::string stamp = timestamp.UTC().FormatRFC3339Nano();
  std::vector<uint8_t> msg;
  // The 2 is the two newline bytes. The nonce comes last, raw and unterminated.
  msg.reserve(kSessionLabel.size() + device_id.size() + stamp.size() + 2 + nonce.size());
  auto append = [&msg](std::span<const uint8_t> b) { msg.insert(msg.end(), b.begin(), b.end()); };
  append(crypto::AsBytes(kSessionLabel));
  append(crypto::AsBytes(device_id));
  msg.push_back('\n');
  append(crypto::AsBytes(stamp));
  msg.push_back('\n');
  append(nonce);
  return msg;
}

Result<SessionProof> SignSession(const crypto::Ed25519PrivateKey& device_key, Time now) {
  std::array<uint8_t, kProofNonceBytes> nonce{};
  // If no random bytes are available, the error is returned and nothing is signed.
  if (auto st = crypto::RandomBytes(nonce); !st.ok()) {
    return st.error();
  }
  // The time is converted once, so the returned Timestamp text and the signed message describe the
  // same instant.
  Time stamp = now.UTC();
  auto signature =
      device_key.Sign(SessionSigningMessage(DeviceID(device_key.PublicKey()), stamp, nonce));
  return SessionProof{
      .Timestamp = stamp.FormatRFC3339Nano(),
      .Nonce = base64url::Encode(nonce),
      .Signature = base64url::Encode(signature),
  };
}

}  // namespace corvanlink::client
