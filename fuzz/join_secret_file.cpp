// Join secret files as the administration command line reads them. A secret that is read is a
// valid join secret in its trimmed form, and written to a file of its own it reads the same.

#include "fuzz/fuzz_check.h"
#include "platform/strings.h"
#include "protocol/joinsecret/joinsecret.h"
#include "protocol/requestproof/requestproof.h"

namespace joinsecret = corvanlink::joinsecret;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& dir = corvanlink::fuzz::ScratchDir();
  const std::string path = dir + "/join-secret";
  corvanlink::fuzz::WriteFile(path, std::span(data, size), 0600);

  auto secret = joinsecret::ReadFile(path);
  if (!secret.ok()) {
    return 0;
  }
  FUZZ_CHECK(size <= joinsecret::kMaxFileBytes);
  auto valid = corvanlink::requestproof::ValidateJoinSecret(*secret);
  FUZZ_CHECK(valid.ok() && *valid == *secret);

  // A secret that itself begins with a byte order mark loses it when read again, by design.
  if (secret->starts_with("\xEF\xBB\xBF")) {
    return 0;
  }
  corvanlink::fuzz::WriteFile(path, corvanlink::strings::Bytes(*secret), 0600);
  auto again = joinsecret::ReadFile(path);
  FUZZ_CHECK(again.ok() && *again == *secret);
  return 0;
}
