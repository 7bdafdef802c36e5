// Secret files as the server and the edge read their keys: the first byte picks the key size,
// the second the file's permissions, the rest is the file. A secret that is read writes back to a
// new file that reads the same.

#include <array>

#include "fuzz/fuzz_check.h"
#include "platform/base64url.h"
#include "server/internal/secretfile/secretfile.h"

namespace secretfile = corvanlink::secretfile;

namespace {

constexpr std::array<int64_t, 8> kSizes = {32, 64, 16, 1, 2, 3, 48, 4096};
constexpr std::array<mode_t, 4> kModes = {0600, 0400, 0640, 0604};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) {
    return 0;
  }
  const int64_t key_size = kSizes[data[0] % kSizes.size()];
  const mode_t mode = kModes[data[1] % kModes.size()];
  const std::string& dir = corvanlink::fuzz::ScratchDir();
  const std::string path = dir + "/secret";
  corvanlink::fuzz::WriteFile(path, std::span(data + 2, size - 2), mode);

  auto secret = secretfile::ReadBase64URL(path, key_size);
  if (!secret.ok()) {
    return 0;
  }
  FUZZ_CHECK((mode & 027) == 0);
  FUZZ_CHECK(static_cast<int64_t>(secret->size()) == key_size);
  FUZZ_CHECK(size - 2 >= corvanlink::base64url::EncodedLen(secret->size()));

  const std::string copy = dir + "/copy/secret";
  ::unlink(copy.c_str());
  FUZZ_CHECK(secretfile::WriteNewBase64URL(copy, *secret).ok());
  auto again = secretfile::ReadBase64URL(copy, key_size);
  FUZZ_CHECK(again.ok() && *again == *secret);
  return 0;
}
