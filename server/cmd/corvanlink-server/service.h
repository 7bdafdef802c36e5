#pragma once

// The control-plane service: start-up from the environment, serving, and shutdown on SIGINT or
// SIGTERM.

#include <memory>

#include "platform/http/server.h"
#include "platform/log.h"
#include "server/cmd/corvanlink-server/transport_error_log.h"
#include "server/internal/config/config.h"
#include "server/internal/edgekey/edgekey.h"
#include "server/internal/httpapi/server.h"

namespace corvanlink::server {

// The HTTP server with the settings of the configuration; its diagnostics go to a transport error
// writer holding the same logger and the system clock.
struct ControlPlaneHTTPServer {
  std::shared_ptr<httpServerErrorWriter> error_writer;
  std::unique_ptr<http::Server> server;
};

ControlPlaneHTTPServer newControlPlaneHTTPServer(http::Handler handler, const log::Logger& logger,
                                                 const config::Config& cfg);

// The handler's settings from the configuration and the two service keys.
httpapi::Options apiOptions(const config::Config& cfg, const crypto::Ed25519PrivateKey& ticket_key,
                            const edgekey::Key& edge_key, const log::Logger& logger);

// Runs the service until it stops; returns the process exit status. Start-up failures end the
// process at once with status 1.
int runService();

}  // namespace corvanlink::server
