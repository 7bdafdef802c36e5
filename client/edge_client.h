#pragma once

// Asking the edge over UDP for the device's observed endpoint: a request datagram sent to the
// edge's address, repeated a few times while no answer that opens arrives.

#include <string_view>

#include "client/discovery.h"
#include "platform/duration.h"
#include "platform/errors.h"
#include "platform/result.h"

namespace corvanlink::client {

// What QueryEdge's silence error wraps.
inline const Error ErrNoEdgeAnswer = NewError("no answer from the edge");

struct EdgeQueryOptions {
  Duration WaitPerAttempt = Duration::Seconds(2);
  int Attempts = 3;
};

// Sends discovery requests to edge ("host:port", a name or an address) and returns the first
// response that opens for one of them. The edge answers nothing it refuses, so silence until
// the last attempt ends is the error "no answer from the edge at <edge>".
Result<DiscoveryResponse> QueryEdge(const DiscoveryCredentials& credentials, std::string_view edge,
                                    const EdgeQueryOptions& options = {});

}  // namespace corvanlink::client
