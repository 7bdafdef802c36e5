/*
 * Sets up curl and the stop signals, then hands Run the arguments after the program name and an
 * environment lookup; Run's status becomes the exit status.
 */
#include <curl/curl.h>
#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <iostream>

#include "client/cmd/corvanlink-device/cli.h"

namespace {

std::atomic<bool> stopRequested{false};

extern "C" void onStopSignal(int /*signo*/) { stopRequested.store(true); }

}  // namespace

int main(int argc, char** argv) {
  // The signal handler only stores to this flag, which a handler may do only if the atomic needs
  // no lock; the build fails otherwise.
  static_assert(std::atomic<bool>::is_always_lock_free);
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    std::cerr << "corvanlink-device: curl: initialisation failed\n";
    return 1;
  }
  // SIGINT and SIGTERM end a peers --watch between two polls, with status 0.
  struct sigaction sa {};
  sa.sa_handler = onStopSignal;
  sigemptyset(&sa.sa_mask);
  if (sigaction(SIGINT, &sa, nullptr) != 0 || sigaction(SIGTERM, &sa, nullptr) != 0) {
    std::cerr << "corvanlink-device: signals: cannot install handlers\n";
    return 1;
  }
  std::vector<std::string> args(argv + 1, argv + argc);
  auto getenv = [](std::string_view key) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(key).c_str());
    // An unset variable gives nothing rather than an empty string, so Run can tell the two apart.
    return v != nullptr ? std::optional<std::string>(v) : std::nullopt;
  };
  int status = corvanlink::device::Run(args, getenv, std::cout, std::cerr, &stopRequested);
  curl_global_cleanup();
  return status;
}
