#pragma once

// The conventional names that services log for the signals that stop them.

#include <signal.h>

#include <string_view>

namespace corvanlink {

// "interrupt" for SIGINT, "terminated" for SIGTERM, "signal" for any other.
inline std::string_view SignalName(int signo) {
  switch (signo) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    default:
      return "signal";
  }
}

}  // namespace corvanlink
