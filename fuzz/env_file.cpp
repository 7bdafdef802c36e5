// The environment file, loaded into an emptied environment each time. Whatever it sets (also when
// a later line fails) written back as KEY="VALUE" lines loads to the same environment. The
// process's own environment is put back after every input.

#include "server/internal/config/env_file.h"

#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "platform/strings.h"

extern char** environ;

namespace {

using Env = std::map<std::string, std::string>;

Env currentEnv() {
  Env env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    size_t eq = entry.find('=');
    FUZZ_CHECK(eq != std::string_view::npos && eq > 0);
    env.emplace(entry.substr(0, eq), entry.substr(eq + 1));
  }
  return env;
}

void replaceEnv(const Env& env) {
  clearenv();
  for (const auto& [k, v] : env) {
    setenv(k.c_str(), v.c_str(), 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Env original = currentEnv();
  const std::string path = corvanlink::fuzz::ScratchDir() + "/env";
  corvanlink::fuzz::WriteFile(path, std::span(data, size), 0600);

  clearenv();
  (void)corvanlink::config::LoadEnvFile(path);
  Env loaded = currentEnv();

  std::string text;
  bool fits = true;
  for (const auto& [k, v] : loaded) {
    FUZZ_CHECK(v.find('\n') == std::string::npos);
    text.append(k).append("=\"").append(v).append("\"\n");
    // The quotes may push a line just under the limit over it.
    fits = fits && k.size() + v.size() + 4 <= 65536;
  }
  if (!fits) {
    replaceEnv(original);
    return 0;
  }
  corvanlink::fuzz::WriteFile(path, corvanlink::strings::Bytes(text), 0600);
  clearenv();
  auto st = corvanlink::config::LoadEnvFile(path);
  FUZZ_CHECK(st.ok());
  FUZZ_CHECK(currentEnv() == loaded);

  replaceEnv(original);
  return 0;
}
