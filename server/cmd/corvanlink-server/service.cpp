#include "server/cmd/corvanlink-server/service.h"

#include <pthread.h>
#include <signal.h>

#include <cstdlib>
#include <optional>
#include <thread>

#include "platform/crypto.h"
#include "platform/files.h"
#include "platform/signal_name.h"
#include "platform/sync.h"
#include "platform/version/version.h"
#include "server/cmd/corvanlink-server/open_store.h"
#include "server/internal/config/unknown_settings.h"
#include "server/internal/control/presence_writer.h"
#include "server/internal/control/session_manager.h"
#include "server/internal/edgekey/edgekey.h"
#include "server/internal/httpapi/server.h"
#include "server/internal/membershipkey/membershipkey.h"
#include "server/internal/secretfile/secretfile.h"

namespace corvanlink::server {
namespace {

// Handler threads beyond the in-flight limit: for the requests still being admitted, or refused.
constexpr int kWorkersForAdmission = 16;

// One slot each for the first stopping signal and for the serving task's result, and a count of
// reloads asked for (SIGHUP); the main flow waits for whichever comes first.
struct Mailbox {
  Mutex mu;
  CondVar cv;
  std::optional<int> signal GUARDED_BY(mu);
  std::optional<Status> served GUARDED_BY(mu);
  int reloads GUARDED_BY(mu) = 0;
};

[[noreturn]] void exitNow(int status) {
  // Nothing opened before is closed: the records are already written (one write(2) each).
  std::_Exit(status);
}

// Settings that are set but do nothing: a misspelt name, a certificate insecure mode leaves out.
void warnAboutSettings(const config::Config& cfg, const log::Logger& logger) {
  // The admin command reads where its environment file is.
  static constexpr std::string_view kAlsoKnown[] = {"CORVANLINK_ENV_FILE"};
  for (const config::UnknownSetting& u : config::UnknownSettingsInEnvironment(kAlsoKnown)) {
    logger.Warn("unknown setting", {{"name", u.Name}, {"closest", u.Closest}});
  }
  if (cfg.AllowInsecureDev && (!cfg.TLSCertFile.empty() || !cfg.TLSKeyFile.empty())) {
    logger.Warn("insecure mode serves plain HTTP; the TLS certificate and key are not used",
                {{"cert_file", cfg.TLSCertFile}, {"key_file", cfg.TLSKeyFile}});
  }
}

// SIGHUP: new handshakes use the certificate and key as they are on disk now; a pair that fails
// to load leaves the one in use.
void reloadCertificate(http::Server& server, const config::Config& cfg, const log::Logger& logger) {
  if (cfg.AllowInsecureDev) {
    logger.Warn("tls reload skipped", {{"reason", "serving without TLS"}});
    return;
  }
  Status st = server.ReloadTLS(cfg.TLSCertFile, cfg.TLSKeyFile);
  if (!st.ok()) {
    logger.Error(
        "tls reload failed",
        {{"cert_file", cfg.TLSCertFile}, {"key_file", cfg.TLSKeyFile}, {"error", st.error()}});
    return;
  }
  logger.Info("tls reloaded", {{"cert_file", cfg.TLSCertFile}, {"key_file", cfg.TLSKeyFile}});
}

}  // namespace

httpapi::Options apiOptions(const config::Config& cfg, const crypto::Ed25519PrivateKey& ticket_key,
                            const edgekey::Key& edge_key, const log::Logger& logger) {
  httpapi::Options o;
  o.MaxBodyBytes = cfg.MaxBodyBytes;
  o.IngressRateLimitWindow = cfg.APIIngressRateLimitWindow;
  o.IngressRateLimitMax = cfg.APIIngressRateLimitMax;
  o.DeviceRateLimitWindow = cfg.APIDeviceRateLimitWindow;
  o.DeviceRateLimitMax = cfg.APIDeviceRateLimitMax;
  o.AuthRateLimitWindow = cfg.APIAuthRateLimitWindow;
  o.AuthRateLimitMax = cfg.APIAuthRateLimitMax;
  o.ReplayCapacity = cfg.APIReplayCapacity;
  o.IngressRateLimitKeys = cfg.APIIngressRateLimitKeys;
  o.DeviceRateLimitKeys = cfg.APIDeviceRateLimitKeys;
  o.DeviceRateLimitGlobalMax = cfg.APIDeviceRateLimitGlobalMax;
  o.AuthRateLimitKeys = cfg.APIAuthRateLimitKeys;
  o.AuthRateLimitGlobalMax = cfg.APIAuthRateLimitGlobalMax;
  o.MaxInFlightRequests = cfg.APIMaxInFlightRequests;
  o.TrustProxyHeaders = cfg.TrustProxyHeaders;
  o.RequireJoinDeviceSignature = cfg.APIJoinRequireDeviceSignature;
  o.TrustedProxyCIDRs = cfg.TrustedProxyCIDRs;
  o.ClientIPHeader = cfg.APIClientIPHeader;
  o.TicketSigningKey.assign(ticket_key.Raw().begin(), ticket_key.Raw().end());
  o.TicketTTL = cfg.TicketTTL;
  o.EdgeTicketKey = edge_key;
  // The clock stays empty: the handler reads the system clock.
  o.Logger = &logger;
  return o;
}

ControlPlaneHTTPServer newControlPlaneHTTPServer(http::Handler handler, const log::Logger& logger,
                                                 const config::Config& cfg) {
  ControlPlaneHTTPServer out;
  out.error_writer = std::make_shared<httpServerErrorWriter>(&logger, SystemClock());
  http::ServerOptions opts;
  opts.handler = std::move(handler);
  opts.max_header_bytes = cfg.MaxHeaderBytes;
  opts.read_header_timeout = cfg.ReadHeaderTimeout;
  opts.read_timeout = cfg.ReadTimeout;
  opts.write_timeout = cfg.WriteTimeout;
  opts.idle_timeout = cfg.IdleTimeout;
  opts.http2 = true;  // offered over TLS only; plain HTTP serves HTTP/1.1
  opts.http2_max_concurrent_streams = static_cast<uint32_t>(cfg.APIHTTP2MaxStreams);
  // The handler refuses a request at once while APIMaxInFlightRequests others are past its
  // admission checks. It can only do so on a thread of its own: there is one for each of those,
  // whatever they wait for, and some for the requests being checked or refused.
  opts.worker_threads = static_cast<int>(cfg.APIMaxInFlightRequests) + kWorkersForAdmission;
  opts.error_log = [writer = out.error_writer](std::string_view line) { writer->Write(line); };
  out.server = std::make_unique<http::Server>(std::move(opts));
  return out;
}

int runService() {
  // 1. The logger.
  log::Logger logger(1, log::Level::kInfo);

  // 2. Configuration.
  Result<config::Config> loaded = config::LoadFromEnv();
  if (!loaded.ok()) {
    logger.Error("configuration failed", {{"error", loaded.error()}});
    exitNow(1);
  }
  const config::Config& cfg = *loaded;
  warnAboutSettings(cfg, logger);

  // 3. The store.
  Result<OpenedStore> opened = openServerStore(cfg.StoreBackend, cfg.StorePath);
  if (!opened.ok()) {
    logger.Error("store open failed", {{"error", opened.error()}});
    exitNow(1);
  }
  // Due presence times reach the store in batches; every exit below that can still write
  // flushes them before the store closes.
  control::PresenceWriter presence(opened->store.get(), &logger);

  // 4. The membership ticket signing key.
  secretfile::KeyOrigin ticket_key_origin{};
  Result<crypto::Ed25519PrivateKey> ticket_key =
      membershipkey::LoadOrCreate(cfg.TicketKeyFile, files::Default(), &ticket_key_origin);
  if (!ticket_key.ok()) {
    logger.Error("membership ticket key failed",
                 {{"path", cfg.TicketKeyFile}, {"error", ticket_key.error()}});
    exitNow(1);
  }
  logger.Info(
      ticket_key_origin == secretfile::KeyOrigin::kCreated ? "membership ticket key created"
                                                           : "membership ticket key loaded",
      {{"path", cfg.TicketKeyFile}, {"fingerprint", membershipkey::Fingerprint(*ticket_key)}});

  // 5. The edge ticket key.
  secretfile::KeyOrigin edge_key_origin{};
  Result<edgekey::Key> edge_key =
      edgekey::LoadOrCreate(cfg.EdgeTicketKeyFile, files::Default(), &edge_key_origin);
  if (!edge_key.ok()) {
    logger.Error("edge ticket key failed",
                 {{"path", cfg.EdgeTicketKeyFile}, {"error", edge_key.error()}});
    exitNow(1);
  }
  // The edge logs the same fingerprint for the same key; a difference means that it drops
  // every device's request.
  logger.Info(edge_key_origin == secretfile::KeyOrigin::kCreated ? "edge ticket key created"
                                                                 : "edge ticket key loaded",
              {{"path", cfg.EdgeTicketKeyFile}, {"fingerprint", edgekey::Fingerprint(*edge_key)}});

  // 6. Sessions: at most the configured capacity live in all and 2 per device.
  Result<std::unique_ptr<control::SessionManager>> sessions =
      control::NewSessionManager(cfg.SessionTTL, cfg.APISessionCapacity, 2);
  if (!sessions.ok()) {
    logger.Error("session manager init failed", {{"error", sessions.error()}});
    exitNow(1);
  }

  // 7. The API handler.
  httpapi::Options api_options = apiOptions(cfg, *ticket_key, *edge_key, logger);
  api_options.Presence = &presence;
  Result<std::unique_ptr<httpapi::Server>> api =
      httpapi::NewServer(opened->store.get(), sessions->get(), std::move(api_options));
  if (!api.ok()) {
    logger.Error("control plane init failed", {{"error", api.error()}});
    exitNow(1);
  }
  http::Handler handler = (*api)->Handler();

  // Until here a signal ends the process as usual, a slow store open included. From here on the
  // signals are taken by one thread with sigwait: blocked before the HTTP server's threads exist,
  // they wait for that thread from step 11.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  // 8. The HTTP server.
  ControlPlaneHTTPServer http_server = newControlPlaneHTTPServer(handler, logger, cfg);

  // 9-10. The listener, behind the connection limit.
  Result<http::Listener> listener = http::Listener::Listen(cfg.APIBindAddr);
  if (!listener.ok()) {
    logger.Error("control plane listener failed",
                 {{"addr", cfg.APIBindAddr}, {"error", listener.error()}});
    exitNow(1);
  }
  listener->LimitConnections(cfg.APIMaxConnections);

  // 11. Serving, and the signals.
  auto mailbox = std::make_shared<Mailbox>();
  std::thread([mailbox, signals] {
    for (;;) {
      int sig = 0;
      if (sigwait(&signals, &sig) != 0) {
        continue;
      }
      MutexLock lock(mailbox->mu);
      if (sig == SIGHUP) {
        ++mailbox->reloads;
        mailbox->cv.NotifyAll();
        continue;
      }
      // Only the first signal counts; later ones are absorbed while stopping.
      if (!mailbox->signal) {
        mailbox->signal = sig;
        mailbox->cv.NotifyAll();
      }
    }
  }).detach();
  http::Server& server = *http_server.server;
  presence.Start();
  std::thread serving([&] {
    logger.Info("control plane listening", {{"addr", cfg.APIBindAddr},
                                            {"tls", !cfg.AllowInsecureDev},
                                            {"max_connections", cfg.APIMaxConnections},
                                            {"max_in_flight_requests", cfg.APIMaxInFlightRequests},
                                            {"http2_max_streams", cfg.APIHTTP2MaxStreams},
                                            {"store_backend", cfg.StoreBackend},
                                            {"version", version::kVersion},
                                            {"commit", version::kCommit}});
    Status st = cfg.AllowInsecureDev ? server.Serve(*listener)
                                     : server.ServeTLS(*listener, cfg.TLSCertFile, cfg.TLSKeyFile);
    MutexLock lock(mailbox->mu);
    mailbox->served = st;
    mailbox->cv.NotifyAll();
  });

  // 12. Wait for a signal or for serving to end; reload the certificate when asked to meanwhile.
  {
    MutexLock lock(mailbox->mu);
    for (;;) {
      while (!mailbox->signal && !mailbox->served && mailbox->reloads == 0) {
        mailbox->cv.Wait(mailbox->mu);
      }
      if (mailbox->signal || mailbox->served) {
        break;
      }
      mailbox->reloads = 0;
      lock.Unlock();
      reloadCertificate(server, cfg, logger);
      lock.Lock();
    }
    if (mailbox->signal) {
      logger.Info("shutdown requested", {{"signal", SignalName(*mailbox->signal)}});
    } else if (mailbox->served->ok() ||
               !errors::Is(mailbox->served->error(), http::ErrServerClosed)) {
      Status st = *mailbox->served;
      logger.Error("server stopped",
                   {{"error", st.ok() ? std::string("serving ended") : st.error().message()}});
      (void)presence.Stop();
      exitNow(1);
    }
  }

  // Stopping.
  Context shutdown_ctx = Context().WithDeadline(Time::Now().Add(cfg.ShutdownTimeout)).WithCancel();
  Status st = server.Shutdown(shutdown_ctx);
  if (!st.ok()) {
    logger.Error("graceful shutdown failed", {{"error", st.error()}});
    (void)presence.Stop();
    exitNow(1);
  }
  // The last requests are answered: what they queued is written before the store closes. A
  // failed flush has logged itself; the times it held are soft state.
  (void)presence.Stop();
  logger.Info("shutdown complete");
  shutdown_ctx.Cancel();
  serving.join();
  (void)listener->Close();
  (void)opened->close();
  return 0;
}

}  // namespace corvanlink::server
