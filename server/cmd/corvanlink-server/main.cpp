#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "server/cmd/corvanlink-server/admin_entry.h"
#include "server/internal/version/version.h"

int main(int argc, char** argv) {
  using corvanlink::version::String;
  if (argc == 2 && std::string_view(argv[1]) == "version") {
    std::printf("%s\n", String().c_str());
    return 0;
  }
  if (argc >= 2 && std::string_view(argv[1]) == "admin") {
    return corvanlink::server::runAdmin(std::vector<std::string>(argv + 2, argv + argc));
  }
  // The service itself arrives with the transport; until then say what this build is.
  std::printf("%s\n", String().c_str());
  return 0;
}
