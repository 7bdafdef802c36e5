#include "protocol/discoverymaterial/discoverymaterial.h"

#include "platform/crypto.h"

namespace corvanlink::discoverymaterial {
namespace {

// The labels are the HMAC keys; the token is the message.
constexpr std::string_view kIDLabel = "corvanlink udp discovery id v1";
constexpr std::string_view kKeyLabel = "corvanlink udp discovery key v1";

}  // namespace

Material::~Material() { crypto::Wipe(DiscoveryKey); }

Material Derive(std::string_view access_token) {
  Material m;
  m.DiscoveryID = crypto::HmacSha256Sum(crypto::AsBytes(kIDLabel), crypto::AsBytes(access_token));
  m.DiscoveryKey = crypto::HmacSha256Sum(crypto::AsBytes(kKeyLabel), crypto::AsBytes(access_token));
  return m;
}

}  // namespace corvanlink::discoverymaterial
