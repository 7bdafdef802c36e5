/*
 * Builds the byte message a joining device signs, then signs or checks it with Ed25519. Message
 * validates and normalises the inputs and lays out the fields in order. Sign passes the device's
 * own public key into Message, so a signature binds the key that made it. Verify rebuilds the
 * message from the claimed values and checks the signature against it.
 */
#include "protocol/joinsignature/joinsignature.h"

#include "protocol/requestproof/requestproof.h"

namespace corvanlink::joinsignature {
namespace {

// Writes the low bytes of v, most significant first: with bytes 2 and v 0x0110 it writes 0x01 then
// 0x10.
void appendBigEndian(std::vector<uint8_t>& out, uint64_t v, int bytes) {
  for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8) {
    out.push_back(static_cast<uint8_t>(v >> shift));
  }
}

}  // namespace

Result<std::vector<uint8_t>> Message(std::span<const uint8_t> nonce, Time timestamp,
                                     std::string_view network_name,
                                     std::span<const uint8_t> public_key) {
  Result<std::string> name = requestproof::NormalizeNetworkName(network_name);
  if (!name.ok() || nonce.size() < requestproof::kMinNonceBytes ||
      nonce.size() > requestproof::kMaxNonceBytes ||
      public_key.size() != crypto::kEd25519PublicKeySize) {
    return ErrInvalidJoinSignatureInput;
  }
  std::vector<uint8_t> out;
  // For a 16-byte nonce and the name "office": 35 label bytes, 1, 2, 16, 12 for the time stamp, 2,
  // 6 and 32, so 106 bytes.
  out.reserve(kLabel.size() + 1 + 2 + nonce.size() + 12 + 2 + name->size() + public_key.size());
  out.insert(out.end(), kLabel.begin(), kLabel.end());
  out.push_back(0);
  appendBigEndian(out, nonce.size(), 2);
  out.insert(out.end(), nonce.begin(), nonce.end());
  // A time before 1970 gives negative seconds, stored as their two's complement.
  appendBigEndian(out, static_cast<uint64_t>(timestamp.Unix()), 8);
  appendBigEndian(out, static_cast<uint32_t>(timestamp.Nanosecond()), 4);
  appendBigEndian(out, name->size(), 2);
  out.insert(out.end(), name->begin(), name->end());
  out.insert(out.end(), public_key.begin(), public_key.end());
  return out;
}

Result<crypto::Ed25519Signature> Sign(const crypto::Ed25519PrivateKey& device_key,
                                      std::span<const uint8_t> nonce, Time timestamp,
                                      std::string_view network_name) {
  crypto::Ed25519PublicKey public_key = device_key.PublicKey();
  Result<std::vector<uint8_t>> message = Message(nonce, timestamp, network_name, public_key);
  if (!message.ok()) {
    return message.error();
  }
  return device_key.Sign(*message);
}

bool Verify(std::span<const uint8_t> public_key, std::span<const uint8_t> nonce, Time timestamp,
            std::string_view network_name, std::span<const uint8_t> signature) {
  Result<std::vector<uint8_t>> message = Message(nonce, timestamp, network_name, public_key);
  // Inputs that Message refuses give false, not an error.
  return message.ok() && crypto::Ed25519Verify(public_key, *message, signature);
}

}  // namespace corvanlink::joinsignature
