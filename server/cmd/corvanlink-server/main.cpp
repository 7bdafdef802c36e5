#include <cstdio>
#include <string_view>

#include "server/cmd/corvanlink-server/service.h"
#include "server/internal/version/version.h"

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "version") {
    std::printf("%s\n", corvanlink::version::String().c_str());
    return 0;
  }
  if (argc >= 2 && std::string_view(argv[1]) == "admin") {
    // The administration command line is a package of its own that is not in this build yet.
    std::fprintf(stderr, "error: the admin command line is not available in this build\n");
    return 1;
  }
  return corvanlink::server::runService();
}
