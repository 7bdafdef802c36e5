#include <cstdio>
#include <string_view>

#include "server/internal/version/version.h"

int main(int argc, char** argv) {
  using corvanlink::version::String;
  if (argc == 2 && std::string_view(argv[1]) == "version") {
    std::printf("%s\n", String().c_str());
    return 0;
  }
  // The service itself arrives with the transport; until then say what this build is.
  std::printf("%s\n", String().c_str());
  return 0;
}
