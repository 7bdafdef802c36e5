#pragma once

#include <string>
#include <vector>

namespace corvanlink::bench {

// The fleet mode of the load generator: its flags, without the mode's name. Returns the exit code.
int runFleet(const std::vector<std::string>& args);

}  // namespace corvanlink::bench
