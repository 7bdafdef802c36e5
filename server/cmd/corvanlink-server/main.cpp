/*
 * Dispatches the server binary: "version" alone prints the version, "admin" passes the remaining
 * arguments to the admin command line, and anything else sets the allocator option and runs the
 * service.
 */
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "platform/allocator.h"
#include "platform/version/version.h"
#include "server/cmd/corvanlink-server/admin_entry.h"
#include "server/cmd/corvanlink-server/service.h"

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "version") {
    std::printf("%s\n", corvanlink::version::String().c_str());
    return 0;
  }
  if (argc >= 2 && std::string_view(argv[1]) == "admin") {
    return corvanlink::server::runAdmin(std::vector<std::string>(argv + 2, argv + argc));
  }
  corvanlink::allocator::KeepLargeBlocksOnHeap();
  return corvanlink::server::runService();
}
