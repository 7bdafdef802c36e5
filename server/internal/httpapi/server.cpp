/*
 * Builds the API handler by checking the options, then making its parts in the order they depend
 * on one another, and finally gathering them into one RouteDeps bundle for the routes. The clock
 * and logger are set first because tickets, admission, presence and edge keys all take them. When
 * a presence writer is given, every later part gets an overlay store in place of the given one.
 * Errors from ticket or admission setup return before any server is handed out.
 */
#include "server/internal/httpapi/server.h"

#include "platform/crypto.h"
#include "server/internal/httpapi/admission.h"
#include "server/internal/httpapi/edge_keys.h"
#include "server/internal/httpapi/membership_tickets.h"
#include "server/internal/httpapi/presence.h"
#include "server/internal/httpapi/presence_overlay.h"
#include "server/internal/httpapi/routes.h"

namespace corvanlink::httpapi {

Server::Server() = default;
Server::~Server() = default;

// tickets_ is set by NewServer before it returns, so this holds for any server it built.
const std::string& Server::TicketPublicKey() const { return tickets_->PublicKey(); }

Result<std::unique_ptr<Server>> NewServer(control::Store* store, control::SessionManager* sessions,
                                          Options opts) {
  if (store == nullptr || sessions == nullptr) {
    return NewError("control store and session manager are required");
  }
  if (opts.MaxBodyBytes < 0 || opts.MaxBodyBytes > kMaxBodyBytesLimit) {
    return NewError("max body bytes must not exceed " + std::to_string(kMaxBodyBytesLimit));
  }
  // For example, 0 becomes 65536, 4096 stays 4096, and 2000000 was already refused above.
  const int64_t max_body_bytes = opts.MaxBodyBytes == 0 ? kDefaultMaxBodyBytes : opts.MaxBodyBytes;
  std::unique_ptr<Server> s(new Server());
  s->now_ = opts.Now ? opts.Now : SystemClock();
  if (opts.Logger != nullptr) {
    s->logger_ = opts.Logger;
  } else {
    // Below every level: nothing is ever written.
    s->ownLogger_.emplace(-1, static_cast<log::Level>(1000));
    s->logger_ = &*s->ownLogger_;
  }
  Result<std::unique_ptr<MembershipTickets>> tickets =
      MembershipTickets::New(opts.TicketSigningKey, opts.TicketTTL, s->now_);
  if (!tickets.ok()) {
    return tickets.error();
  }
  s->tickets_ = std::move(*tickets);
  s->listings_ = std::make_unique<PeersListings>();
  if (opts.Presence != nullptr) {
    s->presenceStore_ = std::make_unique<presenceOverlayStore>(store, opts.Presence);
    // From here on, admission, presence and the route bundle read through the overlay, so pending
    // presence times show at once.
    store = s->presenceStore_.get();
  }
  Result<std::unique_ptr<Admission>> admission =
      Admission::New(*store, *sessions, opts, max_body_bytes, s->now_, *s->logger_);
  if (!admission.ok()) {
    return admission.error();
  }
  s->admission_ = std::move(*admission);
  s->presence_ = std::make_unique<Presence>(*store, opts.Presence, s->now_);
  s->edge_ = std::make_unique<EdgeKeys>(opts.EdgeTicketKey, s->now_);
  // opts is taken by value, so only this local copy of the key is wiped, after EdgeKeys has been
  // built from it.
  crypto::Wipe(opts.EdgeTicketKey);
  // Built last because it needs admission's nonces and sessions-full state and every other part
  // made above.
  s->deps_.reset(new RouteDeps{.store = *store,
                               .sessions = *sessions,
                               .nonces = s->admission_->Nonces(),
                               .sessionsFull = s->admission_->SessionsFull(),
                               .presence = *s->presence_,
                               .tickets = *s->tickets_,
                               .listings = *s->listings_,
                               .edge = *s->edge_,
                               .now = s->now_,
                               .logger = *s->logger_,
                               .maxBodyBytes = max_body_bytes,
                               .requireJoinDeviceSignature = opts.RequireJoinDeviceSignature});
  return s;
}

}  // namespace corvanlink::httpapi
