#pragma once

// The commands of corvanlink-device, run against the server and the edge.

#include <atomic>
#include <ostream>

#include "client/cmd/corvanlink-device/cli.h"
#include "platform/result.h"

namespace corvanlink::device {

// Runs one parsed command; its output goes to out. The error's text begins with the step that
// failed ("peers: server answered 404"). stop, when set, ends a peers --watch.
Status RunCommand(const Invocation& inv, std::ostream& out, const std::atomic<bool>* stop);

}  // namespace corvanlink::device
