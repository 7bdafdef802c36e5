// The request pipeline: admission, the route, the verified body, the caller's presence, then the
// route's handler.

#include "platform/http/body.h"
#include "platform/strings.h"
#include "server/internal/httpapi/json_body.h"
#include "server/internal/httpapi/routes.h"
#include "server/internal/httpapi/server.h"

namespace corvanlink::httpapi {
namespace {

bool attachVerifiedRequestBody(http::Request& r, const requestproof::Proof& proof) {
  Result<std::string> body = http::ReadAll(r.body(), proof.BodySize);
  if (!body.ok() || !requestproof::VerifyBody(strings::Bytes(*body), proof).ok()) {
    return false;
  }
  // Handlers read exactly the bytes the proof covers.
  r.SetBody(std::make_unique<http::StringBody>(std::move(*body)));
  return true;
}

// Logs the answers that failed on the server's side when the request ends.
class auditRecord {
 public:
  auditRecord(const log::Logger& logger, const Clock& now, const http::Request& r,
              std::string_view route, const statusRecorder& rec)
      : logger_(logger), now_(now), r_(r), route_(route), rec_(rec), start_(now()) {}
  ~auditRecord() {
    if (rec_.status() < 500) {
      return;
    }
    logger_.Error("control plane request failed",
                  {{"method", r_.method()},
                   {"route", route_},
                   {"status", rec_.status()},
                   {"duration_ms", now_().Sub(start_).count() / 1'000'000}});
  }
  auditRecord(const auditRecord&) = delete;
  auditRecord& operator=(const auditRecord&) = delete;

 private:
  const log::Logger& logger_;
  const Clock& now_;
  const http::Request& r_;
  std::string_view route_;
  const statusRecorder& rec_;
  Time start_;
};

// 200, or the early status that refuses the request. A caller of another kind than the route's
// is refused like an unknown route.
int authorize(Admission& admission, const Route& rt, const http::Request& r,
              Admission::Admitted& a) {
  if (const auto* route = std::get_if<DeviceRoute>(&rt.kind)) {
    auto* caller = std::get_if<DeviceCaller>(&a.caller);
    return caller == nullptr ? 404 : admission.Authorize(route->needs, rt.name, r, *caller);
  }
  const auto* caller = std::get_if<JoinCaller>(&a.caller);
  return caller == nullptr ? 404 : admission.Authorize(r, a.host, *caller);
}

// REQUIRES: authorize admitted the caller to the route, so their kinds match.
void dispatch(const RouteDeps& deps, const Route& rt, http::ResponseWriter& w, http::Request& r,
              Caller& caller) {
  if (const auto* route = std::get_if<DeviceRoute>(&rt.kind)) {
    DeviceCaller& device = std::get<DeviceCaller>(caller);
    if (route->refreshPresence) {
      if (int status = RefreshCallerPresence(deps, r.context(), device.device); status != 200) {
        return w.WriteHeader(status);
      }
    }
    return route->handler(deps, w, r, device);
  }
  std::get<JoinRoute>(rt.kind).handler(deps, w, r, std::get<JoinCaller>(caller));
}

}  // namespace

void Server::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  w.Header().Set("Cache-Control", "no-store");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  std::optional<Admission::Admitted> admitted = admission_->Admit(r);
  if (!admitted) {
    return writeEarlyStatus(w, r, 404);
  }
  const Route* rt = FindRoute(r.method(), r.path());
  if (rt == nullptr) {
    return writeEarlyStatus(w, r, 404);
  }
  if (int status = authorize(*admission_, *rt, r, *admitted); status != 200) {
    return writeEarlyStatus(w, r, status);
  }

  statusRecorder rec(w);
  auditRecord audit(*logger_, now_, r, rt->name, rec);
  const requestproof::Proof& proof = std::visit(
      [](const auto& c) -> const requestproof::Proof& { return c.proof; }, admitted->caller);
  if (!attachVerifiedRequestBody(r, proof)) {
    return rec.WriteHeader(404);
  }
  dispatch(*deps_, *rt, rec, r, admitted->caller);
}

}  // namespace corvanlink::httpapi
