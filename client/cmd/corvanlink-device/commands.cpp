/*
 * Carries out each parsed command against the control server and the edge. RunCommand builds a
 * Runner, whose Run dispatches on the command name: init only creates a key in the state
 * directory, and every other command first loads that key and builds a connection and a device
 * client. Requests that need a session go through call. call reuses the session in memory, then a
 * stored one, then opens a new one, and retries once after a 404. Answers must be JSON objects,
 * and membership tickets are verified against the network's published key before anything is
 * printed. Output is either one JSON line or key=value text, and every error begins with its step.
 */
#include "client/cmd/corvanlink-device/commands.h"

#include <boost/json.hpp>
#include <chrono>
#include <memory>
#include <thread>

#include "client/api_client.h"
#include "client/cmd/corvanlink-device/hints.h"
#include "client/cmd/corvanlink-device/peer_changes.h"
#include "client/cmd/corvanlink-device/state.h"
#include "client/discovery.h"
#include "client/edge_client.h"
#include "client/endpoints.h"
#include "client/membership_ticket.h"
#include "client/proof.h"
#include "platform/base64url.h"
#include "platform/crypto.h"
#include "platform/netip.h"
#include "protocol/joinsecret/joinsecret.h"

namespace corvanlink::device {
namespace {

namespace json = boost::json;

// Clocks of devices and servers differ a little; tickets are judged with this much slack, and a
// session this close to its end is replaced before use.
constexpr Duration kClockSkew = Duration::Seconds(30);
// How long the edge's attestation of an endpoint holds at most.
constexpr Duration kAttestationLifetime = Duration::Seconds(120);
// The cap covers the whole list sent by report, the observed endpoint included: with an
// attestation and 10 local addresses, 1 + 7 are sent.
constexpr size_t kMaxEndpoints = 8;

// The inner error stays the cause, so errors::Is still finds kinds such as client::ErrNoEdgeAnswer
// behind the "step: " prefix.
Error stepError(std::string_view step, const Error& inner) {
  return WrapError(std::string(step) + ": " + inner.message(), inner);
}

// A fresh error rather than a wrapped one: the status, then on a second line whatever hint
// RefusalHint derives from the status, body and server URL.
Error refused(std::string_view step, const client::Response& res, std::string_view base_url) {
  std::string message = std::string(step) + ": server answered " + std::to_string(res.status);
  if (std::string hint = RefusalHint(res.status, res.body, base_url); !hint.empty()) {
    message += "\n" + hint;
  }
  return NewError(message);
}

// Returns "" when v is null, is not an object, lacks the key or holds a non-string there. Callers
// chain field() into text() without checks and treat "" as absent.
std::string text(const json::value* v, std::string_view key) {
  const json::object* o = v != nullptr ? v->if_object() : nullptr;
  const json::value* m = o != nullptr ? o->if_contains(key) : nullptr;
  return m != nullptr && m->is_string() ? std::string(m->get_string()) : std::string();
}

// Like text, it tolerates null and non-objects, giving nullptr.
const json::value* field(const json::value* v, std::string_view key) {
  const json::object* o = v != nullptr ? v->if_object() : nullptr;
  return o != nullptr ? o->if_contains(key) : nullptr;
}

// The array under key; an empty one when there is none.
const json::array& list(const json::value& v, std::string_view key) {
  // Static, so the returned reference outlives the call.
  static const json::array kEmpty;
  const json::value* a = field(&v, key);
  return a != nullptr && a->is_array() ? a->get_array() : kEmpty;
}

// Only a JSON true counts; a missing or non-boolean value reads as false.
bool flag(const json::value* v, std::string_view key) {
  const json::value* m = field(v, key);
  return m != nullptr && m->is_bool() && m->get_bool();
}

// The error_code overload turns a malformed body into an error instead of an exception. Valid JSON
// that is not an object, such as an array, is rejected as well.
Result<json::value> parseAnswer(std::string_view step, const client::Response& res) {
  boost::system::error_code ec;
  json::value v = json::parse(res.body, ec);
  if (ec || !v.is_object()) {
    return NewError(std::string(step) + ": the server's answer is not a JSON object");
  }
  return v;
}

// A request's result with a failure to get an answer named by the step.
Result<client::Response> withStep(std::string_view step, Result<client::Response> res) {
  if (!res.ok()) {
    return stepError(step, res.error());
  }
  return res;
}

// The JSON object of an answer with the wanted status; any other status is a refusal. Errors
// already name their step.
Result<json::value> answerOf(std::string_view step, const Result<client::Response>& res, int want,
                             std::string_view base_url) {
  // A transport failure has already been named by withStep and passes through unchanged.
  if (!res.ok()) {
    return res.error();
  }
  if (res->status != want) {
    return refused(step, *res, base_url);
  }
  return parseAnswer(step, *res);
}

// Checks a membership ticket against the network's published key and the membership it came
// with; returns its expiry.
Result<Time> verifyTicket(const json::value* network, const json::value* device_id_holder,
                          const json::value* membership) {
  // VerifyMembershipTicket judges the ticket by the network's ticketPublicKey at the current time,
  // with kClockSkew of slack. Its claims must then match the network id and the membership's
  // device id and virtual IP.
  std::string ticket_text = text(membership, "ticket");
  auto claims = client::VerifyMembershipTicket(ticket_text, text(network, "ticketPublicKey"),
                                               Time::Now(), kClockSkew);
  if (!claims.ok()) {
    return claims.error();
  }
  bool same = claims->NetworkID == text(network, "id") &&
              claims->DeviceID == text(membership, "deviceId") &&
              claims->VirtualIP.String() == text(membership, "virtualIp");
  // Join and peers pass the device object, so the ticket must also name that device's public key
  // and id.
  if (device_id_holder != nullptr) {
    same = same && claims->DevicePublicKey == text(device_id_holder, "publicKey") &&
           claims->DeviceID == text(device_id_holder, "id");
  }
  if (!same) {
    return NewError("membership ticket does not match the membership it came with");
  }
  return claims->ExpiresAt;
}

// verified is dereferenced only when a ticket is present, so callers must hold an ok result
// whenever the membership has a ticket.
std::string ticketText(const Result<Time>& verified, const json::value* membership) {
  if (text(membership, "ticket").empty()) {
    return "none";
  }
  return "verified expires_at=" + verified->UTC().FormatRFC3339();
}

// Per-invocation state: the connection and device built by connect, the session in use, and a
// count of sessions opened that lets call tell a fresh session from a reused one.
class Runner {
 public:
  // Keeps references to inv and out, so both must outlive the Runner; RunCommand keeps it local
  // for this reason.
  Runner(const Invocation& inv, std::ostream& out, const std::atomic<bool>* stop)
      : inv_(inv), out_(out), stop_(stop), state_(inv.Global.StateDir) {}

  Status Run() {
    const std::string& c = inv_.Command;
    // init runs before connect because connect needs the key that init creates.
    if (c == "init") {
      return init();
    }
    // Every other command needs the device key; a failure is prefixed with the command's name,
    // e.g. "me: ...".
    if (auto st = connect(); !st.ok()) {
      return st;
    }
    if (c == "join") {
      return join();
    }
    if (c == "session") {
      return openSession();
    }
    if (c == "me" || c == "rename") {
      return me();
    }
    if (c == "networks") {
      return networks();
    }
    if (c == "connect" || c == "disconnect" || c == "leave") {
      return membership();
    }
    if (c == "discover") {
      return discover();
    }
    if (c == "report") {
      return report();
    }
    // Any command not matched above is run as peers.
    return peers();
  }

 private:
  // Flushed each time so that lines from peers --watch appear at once.
  void printJSON(const json::value& v) { out_ << json::serialize(v) << "\n" << std::flush; }

  Status init() {
    auto key = state_.CreateKey();
    if (!key.ok()) {
      return stepError("init", key.error());
    }
    std::string id = client::DeviceID(key->PublicKey());
    std::string pub = base64url::Encode(key->PublicKey());
    if (inv_.Global.JSON) {
      printJSON(json::object{{"deviceId", id}, {"publicKey", pub}, {"keyFile", state_.KeyPath()}});
    } else {
      out_ << "device key created in " << state_.KeyPath() << "\n"
           << "device id=" << id << " public_key=" << pub << "\n";
    }
    return OkStatus();
  }

  Status connect() {
    auto key = state_.LoadKey();
    if (!key.ok()) {
      return stepError(inv_.Command, key.error());
    }
    // device_ is built from *conn_. conn_ is declared before device_, so device_ is destroyed
    // first.
    conn_ = std::make_unique<client::Connection>(client::ConnectionOptions{
        .BaseURL = inv_.Global.Server, .HTTP2 = true, .CAFile = inv_.Global.CAFile});
    device_ = std::make_unique<client::Device>(*conn_, std::move(*key));
    return OkStatus();
  }

  Status join() {
    auto secret = joinsecret::ReadFile(inv_.SecretFile);
    if (!secret.ok()) {
      return stepError("join", secret.error());
    }
    auto pair = client::DeriveJoinKeyPair(inv_.Network, *secret);
    // The secret is wiped right after derivation and before the result is checked, so it is wiped
    // whether or not derivation succeeded.
    crypto::Wipe(std::span(reinterpret_cast<uint8_t*>(secret->data()), secret->size()));
    if (!pair.ok()) {
      return stepError("join", pair.error());
    }
    // The normalized name is sent when normalization succeeds, else the name as typed.
    auto name = requestproof::NormalizeNetworkName(inv_.Network);
    auto answer = answerOf(
        "join", withStep("join", device_->Join(*pair, name.ok() ? *name : inv_.Network, inv_.Name)),
        201, inv_.Global.Server);
    if (!answer.ok()) {
      return answer.error();
    }
    const json::value* network = field(&*answer, "network");
    const json::value* membership = field(&*answer, "membership");
    const json::value* dev = field(&*answer, "device");
    // The device object is passed, so the ticket must name the very key and id the server just
    // registered.
    auto verified = verifyTicket(network, dev, membership);
    if (!verified.ok()) {
      return stepError("join", verified.error());
    }
    if (inv_.Global.JSON) {
      printJSON(*answer);
    } else {
      out_ << "joined network name=" << text(network, "name") << " id=" << text(network, "id")
           << " as name=" << text(dev, "name") << " id=" << text(dev, "id") << "\n"
           << "membership virtual_ip=" << text(membership, "virtualIp")
           << " state=" << text(membership, "state")
           << " ticket=" << ticketText(verified, membership) << "\n";
    }
    return OkStatus();
  }

  // Opens a session and stores it.
  Status newSession() {
    auto answer =
        answerOf("session", withStep("session", device_->OpenSession()), 201, inv_.Global.Server);
    if (!answer.ok()) {
      return answer.error();
    }
    auto expires = ParseRFC3339(text(&*answer, "expiresAt"));
    if (!expires.ok()) {
      return stepError("session", expires.error());
    }
    // The access token is read from device_ after OpenSession and stored with the session's expiry
    // and discovery ticket.
    session_ = SessionState{.AccessToken = device_->token(),
                            .ExpiresAt = *expires,
                            .DiscoveryTicket = text(&*answer, "discoveryTicket")};
    // call compares this count before and after ensureSession to know whether a session was opened
    // for its request.
    ++sessions_opened_;
    // Saved to the state directory so later invocations can reuse the session instead of opening
    // one.
    if (auto st = state_.SaveSession(*session_); !st.ok()) {
      return stepError("session", st.error());
    }
    return OkStatus();
  }

  // The session in use while it has some life left, else a stored one that has, else a new one.
  Status ensureSession() {
    // A session counts as usable only if it outlives now plus kClockSkew: one ending in 20 seconds
    // is replaced.
    Time soon = Time::Now().Add(kClockSkew);
    if (session_ && soon.Before(session_->ExpiresAt)) {
      return OkStatus();
    }
    // The stored session is read only when none is in memory; a stale in-memory one leads straight
    // to a new session.
    if (!session_) {
      auto stored = state_.LoadSession();
      if (!stored.ok()) {
        return stepError("session", stored.error());
      }
      if (stored->has_value() && soon.Before((*stored)->ExpiresAt)) {
        session_ = **stored;
        // A reused stored session must also install its token on device_, since later calls
        // authenticate with it.
        device_->set_token(session_->AccessToken);
        return OkStatus();
      }
    }
    return newSession();
  }

  // A request that needs a session. A session the server no longer knows (it keeps sessions in
  // memory, so a restart ends them all) is replaced once, and the request repeated; a 404 with a
  // session opened for this very request is the server's answer.
  Result<client::Response> call(std::string_view step, std::string_view method,
                                std::string_view target, const std::function<std::string()>& body,
                                const client::HeaderList& extra = {}) {
    // Snapshot of the count, so the 404 check below knows whether ensureSession opened a session.
    int opened = sessions_opened_;
    if (auto st = ensureSession(); !st.ok()) {
      return st.error();
    }
    auto res = device_->Call(method, target, body(), extra);
    // The retry happens only when ensureSession reused an existing session. body() is called
    // again, so report rebuilds its list for the new session.
    if (res.ok() && res->status == 404 && sessions_opened_ == opened) {
      if (auto st = newSession(); !st.ok()) {
        return st.error();
      }
      res = device_->Call(method, target, body(), extra);
    }
    // Errors from ensureSession and newSession already name the session step; only a failure to
    // get an answer is named by step here.
    return withStep(step, std::move(res));
  }

  Result<json::value> callJSON(std::string_view step, std::string_view method,
                               std::string_view target, const std::string& body, int want) {
    // The lambda captures body by reference, which holds because call invokes it before returning.
    return answerOf(step, call(step, method, target, [&] { return body; }), want,
                    inv_.Global.Server);
  }

  // The session command always opens a new session, even when a usable one is stored.
  Status openSession() {
    if (auto st = newSession(); !st.ok()) {
      return st;
    }
    if (inv_.Global.JSON) {
      // JSON output shows only whether a discovery ticket was issued, as a boolean, never the
      // ticket itself.
      printJSON(json::object{{"deviceId", device_->id()},
                             {"expiresAt", session_->ExpiresAt.UTC().FormatRFC3339Nano()},
                             {"discoveryTicket", !session_->DiscoveryTicket.empty()}});
    } else {
      out_ << "session open until " << session_->ExpiresAt.UTC().FormatRFC3339()
           << (session_->DiscoveryTicket.empty() ? "; the server issued no discovery ticket"
                                                 : "; discovery ticket kept")
           << "\n";
    }
    return OkStatus();
  }

  Status me() {
    const std::string& step = inv_.Command;
    // rename posts the new name; both forms expect 200 and print the device from the answer.
    auto answer = step == "rename"
                      ? callJSON(step, "POST", "/v1/devices/rename",
                                 json::serialize(json::object{{"name", inv_.Name}}), 200)
                      : callJSON(step, "GET", "/v1/me", "", 200);
    if (!answer.ok()) {
      return answer.error();
    }
    if (inv_.Global.JSON) {
      printJSON(*answer);
      return OkStatus();
    }
    const json::value* d = field(&*answer, "device");
    out_ << "device name=" << text(d, "name") << " id=" << text(d, "id")
         << " public_key=" << text(d, "publicKey") << " created_at=" << text(d, "createdAt")
         << " last_seen_at=" << text(d, "lastSeenAt") << "\n";
    return OkStatus();
  }

  // The device's memberships, every ticket verified.
  Result<json::value> listNetworks(std::string_view step) {
    auto answer = callJSON(step, "GET", "/v1/networks", "", 200);
    if (!answer.ok()) {
      return answer.error();
    }
    const json::value* entries = field(&*answer, "networks");
    if (entries == nullptr || !entries->is_array()) {
      return NewError(std::string(step) + ": the server's answer has no networks list");
    }
    // Memberships without a ticket are skipped; one ticket that fails, or that names another
    // device, fails the whole listing.
    for (const json::value& entry : entries->get_array()) {
      const json::value* membership = field(&entry, "membership");
      if (text(membership, "ticket").empty()) {
        continue;
      }
      auto verified = verifyTicket(field(&entry, "network"), nullptr, membership);
      if (!verified.ok() || text(membership, "deviceId") != device_->id()) {
        return NewError(std::string(step) + ": ticket of network " +
                        text(field(&entry, "network"), "id") + ": " +
                        (verified.ok() ? "issued to another device" : verified.error().message()));
      }
    }
    return answer;
  }

  Status networks() {
    auto answer = listNetworks("networks");
    if (!answer.ok()) {
      return answer.error();
    }
    if (inv_.Global.JSON) {
      printJSON(*answer);
      return OkStatus();
    }
    // listNetworks has already required the networks array, so list() finds it here.
    const json::array& entries = list(*answer, "networks");
    if (entries.empty()) {
      out_ << "no networks\n";
    }
    for (const json::value& entry : entries) {
      const json::value* n = field(&entry, "network");
      const json::value* m = field(&entry, "membership");
      out_ << "network name=" << text(n, "name") << " id=" << text(n, "id")
           << " virtual_ip=" << text(m, "virtualIp") << " state=" << text(m, "state")
           << " auto_connect=" << (flag(m, "autoConnect") ? "true" : "false")
           << " ticket=" << ticketText(verifyTicket(n, nullptr, m), m) << "\n";
    }
    return OkStatus();
  }

  // The network named by the command's argument, an identifier or a name, from the device's own
  // memberships.
  Result<json::value> resolveNetwork(std::string_view step) {
    auto answer = listNetworks(step);
    if (!answer.ok()) {
      return answer.error();
    }
    // The argument matches an entry by id or by normalized name, and the first match in the
    // server's order wins.
    auto name = requestproof::NormalizeNetworkName(inv_.NetworkID);
    for (const json::value& entry : list(*answer, "networks")) {
      const json::value* n = field(&entry, "network");
      if (text(n, "id") == inv_.NetworkID || (name.ok() && text(n, "name") == *name)) {
        return entry;
      }
    }
    // Not one of ours: the server has the last word on identifiers.
    if (LooksLikeNetworkID(inv_.NetworkID)) {
      // A stub entry holding only the id, so the request goes to the server; text output then
      // shows an empty name.
      return json::value(json::object{{"network", json::object{{"id", inv_.NetworkID}}}});
    }
    return NewError(std::string(step) + ": no membership in a network named " + inv_.NetworkID);
  }

  Status membership() {
    const std::string& step = inv_.Command;
    auto entry = resolveNetwork(step);
    if (!entry.ok()) {
      return entry.error();
    }
    const json::value* network = field(&*entry, "network");
    std::string id = text(network, "id");
    std::string body = json::serialize(json::object{{"networkId", id}});
    if (step == "leave") {
      // leave expects 204 with no body, so it checks the status itself instead of going through
      // callJSON.
      auto res = call(step, "POST", "/v1/networks/leave", [&] { return body; });
      if (!res.ok()) {
        return res.error();
      }
      if (res->status != 204) {
        return refused(step, *res, inv_.Global.Server);
      }
      if (inv_.Global.JSON) {
        printJSON(json::object{{"left", id}});
      } else {
        out_ << "left network name=" << text(network, "name") << " id=" << id << "\n";
      }
      return OkStatus();
    }
    // The step name completes the path: "/v1/networks/connect" or "/v1/networks/disconnect".
    auto answer = callJSON(step, "POST", "/v1/networks/" + step, body, 200);
    if (!answer.ok()) {
      return answer.error();
    }
    const json::value* m = field(&*answer, "membership");
    // A placeholder value; it is read only when the membership has a ticket, which is then
    // verified below.
    Result<Time> verified = Time();
    if (!text(m, "ticket").empty()) {
      // Verified against the network from the resolved entry, not from this answer.
      verified = verifyTicket(network, nullptr, m);
      if (!verified.ok()) {
        return stepError(step, verified.error());
      }
    }
    if (inv_.Global.JSON) {
      printJSON(*answer);
    } else {
      out_ << (step == "connect" ? "connected" : "disconnected")
           << " network name=" << text(network, "name") << " id=" << id
           << " virtual_ip=" << text(m, "virtualIp")
           << " auto_connect=" << (flag(m, "autoConnect") ? "true" : "false")
           << " ticket=" << ticketText(verified, m) << "\n";
    }
    return OkStatus();
  }

  Status discover() {
    // discover needs the session for its discovery ticket and token; it makes no server request
    // otherwise.
    if (auto st = ensureSession(); !st.ok()) {
      return st;
    }
    if (session_->DiscoveryTicket.empty()) {
      return NewError("discover: the server issued no discovery ticket (it has no edge key)");
    }
    auto creds = client::NewDiscoveryCredentials(session_->DiscoveryTicket, session_->AccessToken);
    if (!creds.ok()) {
      return stepError("discover", creds.error());
    }
    auto answer = client::QueryEdge(*creds, inv_.Global.Edge);
    if (!answer.ok()) {
      Error e = stepError("discover", answer.error());
      // ErrNoEdgeAnswer gets the extra hint on a second line while keeping the edge's error as
      // cause.
      if (errors::Is(answer.error(), client::ErrNoEdgeAnswer)) {
        // The edge answers nothing it cannot check, so both usual faults look alike.
        return WrapError(e.message() + "\n" + std::string(kNoEdgeAnswerHint), answer.error());
      }
      return e;
    }
    // The edge seals the attestation for at most two minutes and never past the session.
    Time expires = answer->EdgeTime.Add(kAttestationLifetime);
    if (session_->ExpiresAt.Before(expires)) {
      expires = session_->ExpiresAt;
    }
    AttestationState kept{.Observed = answer->Observed.String(),
                          .Attestation = base64url::Encode(answer->Attestation),
                          .ExpiresAt = expires.UTC(),
                          .DiscoveryID = base64url::Encode(creds->Material.DiscoveryID)};
    // The attestation is saved even when the endpoint is not usable; freshAttestation then leaves
    // it out.
    if (auto st = state_.SaveAttestation(kept); !st.ok()) {
      return stepError("discover", st.error());
    }
    bool usable = client::UsableEndpoint(answer->Observed);
    if (inv_.Global.JSON) {
      printJSON(json::object{{"observed", kept.Observed},
                             {"expiresAt", kept.ExpiresAt.FormatRFC3339()},
                             {"reportable", usable}});
    } else {
      out_ << "observed " << kept.Observed << " attestation kept until "
           << kept.ExpiresAt.FormatRFC3339() << "\n";
      if (!usable) {
        out_ << "note: no peer could reach " << kept.Observed << "; report will leave it out\n";
      }
    }
    return OkStatus();
  }

  // The kept attestation, when it is fresh, belongs to this session and names a usable endpoint.
  std::optional<AttestationState> freshAttestation() {
    // A load failure, an empty state or a missing session each yield nothing, and report then
    // sends only local endpoints.
    auto kept = state_.LoadAttestation();
    if (!kept.ok() || !kept->has_value() || !session_) {
      return std::nullopt;
    }
    const AttestationState& a = **kept;
    auto observed = netip::ParseAddrPort(a.Observed);
    // Derived from the current token, so an attestation kept under an earlier session does not
    // match.
    std::string id =
        base64url::Encode(discoverymaterial::Derive(session_->AccessToken).DiscoveryID);
    if (!observed.ok() || !client::UsableEndpoint(*observed) || a.DiscoveryID != id ||
        !Time::Now().Before(a.ExpiresAt)) {
      return std::nullopt;
    }
    return a;
  }

  Status report() {
    std::vector<netip::AddrPort> local;
    // --no-local skips interface enumeration; otherwise --port is paired with each private
    // address.
    if (!inv_.NoLocal) {
      auto addrs = client::InterfaceAddresses();
      if (!addrs.ok()) {
        return stepError("report", addrs.error());
      }
      local = client::PrivateEndpoints(*addrs, inv_.Port);
    }
    json::array sent;
    // The session may be replaced on the way, and an attestation holds only for its own session,
    // so the list is built for the session that carries it.
    auto body = [&] {
      // Cleared because call may build the body twice; sent is kept outside the lambda so the
      // output shows what the last attempt carried.
      sent.clear();
      if (auto a = freshAttestation()) {
        sent.push_back(json::object{
            {"addr", a->Observed}, {"source", "observed"}, {"attestation", a->Attestation}});
      }
      for (const auto& ep : local) {
        // The check runs per address, so the list never exceeds kMaxEndpoints.
        if (sent.size() < kMaxEndpoints) {
          sent.push_back(json::object{{"addr", ep.String()}, {"source", "reported"}});
        }
      }
      return json::serialize(json::object{{"endpoints", sent}});
    };
    auto res = call("report", "PUT", "/v1/endpoints", body);
    if (!res.ok()) {
      return res.error();
    }
    if (res->status != 204) {
      return refused("report", *res, inv_.Global.Server);
    }
    // The shown copy leaves out the attestation and keeps only address and source.
    json::array shown;
    for (const json::value& e : sent) {
      shown.push_back(json::object{{"addr", text(&e, "addr")}, {"source", text(&e, "source")}});
    }
    if (inv_.Global.JSON) {
      printJSON(json::object{{"endpoints", shown}});
      return OkStatus();
    }
    out_ << "reported " << shown.size() << (shown.size() == 1 ? " endpoint" : " endpoints") << "\n";
    for (const json::value& e : shown) {
      out_ << "endpoint addr=" << text(&e, "addr") << " source=" << text(&e, "source") << "\n";
    }
    return OkStatus();
  }

  // One poll: the answer with every ticket verified, or nothing for 304.
  Result<std::optional<json::value>> pollPeers(const std::string& body, std::string* etag) {
    client::HeaderList extra;
    // If-None-Match is sent only once an earlier answer has given an etag.
    if (!etag->empty()) {
      extra.emplace_back("If-None-Match", *etag);
    }
    auto res = call(
        "peers", "POST", "/v1/networks/peers", [&] { return body; }, extra);
    if (!res.ok()) {
      return res.error();
    }
    // A 304 counts as unchanged only when an etag was sent; otherwise it falls to the refusal
    // below.
    if (res->status == 304 && !etag->empty()) {
      return std::optional<json::value>();
    }
    if (res->status != 200) {
      return refused("peers", *res, inv_.Global.Server);
    }
    *etag = res->Header("etag");
    auto answer = parseAnswer("peers", *res);
    if (!answer.ok()) {
      return answer.error();
    }
    const json::value* network = field(&*answer, "network");
    const json::value* own = field(&*answer, "membership");
    // The own membership is verified only when it carries a ticket. Every peer's ticket is
    // verified below against that peer's device key and id, and any failure fails the poll.
    if (!text(own, "ticket").empty()) {
      if (auto v = verifyTicket(network, nullptr, own); !v.ok()) {
        return stepError("peers", v.error());
      }
    }
    const json::value* list = field(&*answer, "peers");
    if (list == nullptr || !list->is_array()) {
      return NewError("peers: the server's answer has no peers list");
    }
    for (const json::value& peer : list->get_array()) {
      const json::value* dev = field(&peer, "device");
      if (auto v = verifyTicket(network, dev, field(&peer, "membership")); !v.ok()) {
        return NewError("peers: ticket of peer " + text(dev, "id") + ": " + v.error().message());
      }
    }
    return std::optional<json::value>(std::move(*answer));
  }

  // JSON mode prints the raw answer; text mode prints the network, this device's membership, then
  // one line per peer.
  void printListing(const json::value& answer, const std::vector<PeerView>& peers) {
    if (inv_.Global.JSON) {
      printJSON(answer);
      return;
    }
    const json::value* n = field(&answer, "network");
    const json::value* m = field(&answer, "membership");
    out_ << "network name=" << text(n, "name") << " id=" << text(n, "id")
         << " virtual_ipv4_cidr=" << text(n, "virtualIpv4Cidr") << "\n"
         << "me id=" << text(m, "deviceId") << " virtual_ip=" << text(m, "virtualIp")
         << " state=" << text(m, "state")
         << " auto_connect=" << (flag(m, "autoConnect") ? "true" : "false") << "\n";
    if (peers.empty()) {
      out_ << "no peers\n";
    }
    for (const PeerView& p : peers) {
      out_ << FormatPeer(p) << "\n";
    }
  }

  // Without a stop flag this never turns true, so peers --watch runs until the process ends.
  bool stopped() const { return stop_ != nullptr && stop_->load(); }

  Status peers() {
    auto entry = resolveNetwork("peers");
    if (!entry.ok()) {
      return entry.error();
    }
    std::string body =
        json::serialize(json::object{{"networkId", text(field(&*entry, "network"), "id")}});
    std::string etag;
    std::vector<PeerView> known;
    // first limits the "no peers yet" line to the first round.
    bool first = true;
    while (!stopped()) {
      auto answer = pollPeers(body, &etag);
      if (!answer.ok()) {
        return answer.error();
      }
      // A 304 yields nothing: no changes are printed and known stays as it was.
      if (answer->has_value()) {
        auto now = PeersFromAnswer((*answer)->as_object());
        if (!now.ok()) {
          return stepError("peers", now.error());
        }
        // Without --watch, the first answer is printed in full and the command ends.
        if (!inv_.Watch) {
          printListing(**answer, *now);
          return OkStatus();
        }
        // On the first round known is empty, so every current peer is diffed against nothing.
        for (const PeerChange& change : DiffPeers(known, *now)) {
          if (inv_.Global.JSON) {
            printJSON(PeerChangeJSON(change));
          } else {
            out_ << FormatPeerChange(change) << "\n" << std::flush;
          }
        }
        if (first && now->empty() && !inv_.Global.JSON) {
          out_ << "no peers yet\n" << std::flush;
        }
        known = std::move(*now);
      }
      first = false;
      // Sleeps in 100 ms steps so a stop is noticed within about a tenth of a second instead of
      // after the whole interval.
      for (Time until = Time::Now().Add(inv_.Interval); !stopped() && Time::Now().Before(until);) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
    return OkStatus();
  }

  const Invocation& inv_;
  std::ostream& out_;
  const std::atomic<bool>* stop_;
  StateDir state_;
  std::unique_ptr<client::Connection> conn_;
  std::unique_ptr<client::Device> device_;
  // Empty until ensureSession or newSession fills it; discover and freshAttestation read it after
  // that.
  std::optional<SessionState> session_;
  // Only ever increases; compared in call before and after ensureSession.
  int sessions_opened_ = 0;
};

}  // namespace

// The Runner lives only for this call, so its references to inv and out stay valid throughout.
Status RunCommand(const Invocation& inv, std::ostream& out, const std::atomic<bool>* stop) {
  Runner runner(inv, out, stop);
  return runner.Run();
}

}  // namespace corvanlink::device
