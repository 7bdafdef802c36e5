#include <cstdio>
#include <string_view>

#include "platform/version/version.h"
#include "server/cmd/corvanlink-edge/edge.h"

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "version") {
    std::printf("%s\n", corvanlink::version::String().c_str());
    return 0;
  }
  if (argc == 2 && std::string_view(argv[1]) == "init-key") {
    return corvanlink::edge::initKey();
  }
  // Anything else, including no arguments, runs the service; other arguments are ignored.
  return corvanlink::edge::runEdge();
}
