#pragma once

// Lines of advice printed after an error whose text alone leaves a device's owner guessing: the
// server and the edge refuse without saying why, by design.

#include <string>
#include <string_view>

namespace corvanlink::device {

// The edge answers nothing it cannot check, so both usual faults look alike.
inline constexpr std::string_view kNoEdgeAnswerHint =
    "hint: either --edge does not name the edge's address and port, or the edge's ticket key is "
    "not the server's edge ticket key";

// The hint for an answer with status and body to a request sent to base_url; empty when the
// status says enough.
std::string RefusalHint(int status, std::string_view body, std::string_view base_url);

}  // namespace corvanlink::device
