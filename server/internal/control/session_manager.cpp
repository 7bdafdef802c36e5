/*
 * Issues random bearer tokens for devices and checks them later, keeping only each token's SHA-256
 * as the key. Each session record is owned by sessions_ and indexed twice more by raw pointer:
 * under its device in by_device_, and in the expirations_ heap, whose front pruneExpiredLocked
 * treats as the earliest expiry. All three change together under mu_. removeSessionLocked is the
 * one place that unlinks a record from every index before freeing it. Expired sessions are swept
 * whenever Create runs, and a check that finds one at or past its expiry removes it.
 */
#include "server/internal/control/session_manager.h"

#include <array>

#include "platform/base64url.h"
#include "platform/strings.h"
#include "server/internal/control/errors.h"

namespace corvanlink::control {
namespace {

constexpr std::string_view kBearerPrefix = "Bearer ";
// 32 random bytes encode to a 43-character base64url token with no padding, as the test checks.
constexpr size_t kTokenBytes = 32;

}  // namespace

Result<std::unique_ptr<SessionManager>> NewSessionManager(Duration ttl, int64_t capacity,
                                                          int64_t per_device_limit, Clock clock) {
  // A limit of zero would make the per-device eviction loop look for a session to end in an
  // empty set, so non-positive bounds are refused along with the TTL.
  if (ttl <= Duration() || capacity <= 0 || per_device_limit <= 0) {
    return ErrInvalidSessionManagerConfig;
  }
  // Catches a null clock passed explicitly, since the header default only covers an omitted
  // argument; now_ is then always callable.
  if (!clock) {
    clock = SystemClock();
  }
  return std::unique_ptr<SessionManager>(
      new SessionManager(ttl, capacity, per_device_limit, std::move(clock)));
}

SessionManager::SessionManager(Duration ttl, int64_t capacity, int64_t per_device_limit, Clock now)
    : ttl_(ttl), capacity_(capacity), per_device_limit_(per_device_limit), now_(std::move(now)) {}

Result<CreatedSession> SessionManager::Create(std::string_view device_id) {
  std::array<uint8_t, kTokenBytes> raw{};
  if (Status st = crypto::RandomBytes(raw); !st) {
    return st.error();
  }
  std::string token = base64url::Encode(raw);
  // The raw bytes are wiped once encoded, and the plain token leaves only in the result; only its
  // hash is stored.
  crypto::Wipe(raw);
  // The hash is taken over the encoded text, just as authenticateToken hashes the token string cut
  // from the header.
  crypto::Digest hash = crypto::Sha256Sum(crypto::AsBytes(token));
  Time now = now_();
  Time expires = now.Add(ttl_).UTC();

  MutexLock lock(mu_);
  // Sweeping first means expired sessions count neither against the device's limit nor against
  // capacity.
  pruneExpiredLocked(now);
  std::string device(device_id);
  // Evicts the device's earliest-expiring sessions until it is under the limit. The map is
  // searched again each round because removing the device's last record erases its by_device_
  // entry, which would leave a held iterator dangling.
  for (;;) {
    auto it = by_device_.find(device);
    if (it == by_device_.end() || static_cast<int64_t>(it->second.size()) < per_device_limit_) {
      break;
    }
    removeSessionLocked(oldestSession(it->second));
  }
  // Capacity is checked after eviction, so a device at its limit can replace its own session in a
  // full manager. Another device is refused: with capacity 1 and limit 1, creates for a, a, b give
  // success, success, refusal.
  if (static_cast<int64_t>(sessions_.size()) >= capacity_) {
    return ErrSessionCapacityReached;
  }
  auto record = std::make_unique<sessionRecord>();
  record->hash = hash;
  record->session = control::Session{device, expires};
  // The pointer stays valid after the move into sessions_; by_device_ and expirations_ hold this
  // same raw pointer.
  sessionRecord* r = record.get();
  sessions_[hash] = std::move(record);
  auto [dev, inserted] = by_device_.try_emplace(device);
  if (inserted) {
    dev->second.reserve(static_cast<size_t>(per_device_limit_));
  }
  dev->second[hash] = r;
  expirations_.Push(r);
  return CreatedSession{std::move(token), expires};
}

BearerAuthentication SessionManager::AuthenticateBearerToken(std::string_view header) {
  BearerAuthentication out;
  std::string token;
  if (!bearerToken(header, &token)) {
    return out;
  }
  // The token is returned even when no live session matches, so a caller can tell an unknown or
  // expired token from a malformed header, which leaves Token empty.
  out.Live = authenticateToken(token, &out.Session);
  out.Token = std::move(token);
  return out;
}

void SessionManager::InvalidateDeviceSessions(std::string_view device_id) {
  MutexLock lock(mu_);
  auto it = by_device_.find(std::string(device_id));
  if (it == by_device_.end()) {
    return;
  }
  // removeSessionLocked erases from this very map (and the map itself with the last record).
  std::vector<sessionRecord*> records;
  records.reserve(it->second.size());
  for (const auto& [hash, record] : it->second) {
    records.push_back(record);
  }
  for (sessionRecord* r : records) {
    removeSessionLocked(r);
  }
}

size_t SessionManager::SessionCount() {
  MutexLock lock(mu_);
  return sessions_.size();
}

bool SessionManager::bearerToken(std::string_view header, std::string* token) {
  // The size check rejects "Bearer" alone. "Bearer " passes it and then fails on the empty
  // remainder. The prefix is case-sensitive and needs a space, so "Bearer\t" followed by a token
  // fails.
  if (header.size() <= 6 || !header.starts_with(kBearerPrefix)) {
    return false;
  }
  // Trimming drops surrounding whitespace, so "Bearer   t\t" yields t. Any whitespace left inside
  // means two parts, and the header is refused.
  std::string_view rest = strings::TrimSpace(header.substr(kBearerPrefix.size()));
  if (rest.empty() || rest.find_first_of(" \t\r\n") != std::string_view::npos) {
    return false;
  }
  *token = std::string(rest);
  return true;
}

bool SessionManager::authenticateToken(std::string_view token, control::Session* session) {
  crypto::Digest hash = crypto::Sha256Sum(crypto::AsBytes(token));
  Time now = now_();
  MutexLock lock(mu_);
  auto it = sessions_.find(hash);
  if (it == sessions_.end()) {
    return false;
  }
  sessionRecord* r = it->second.get();
  // Expiry is exclusive: at ExpiresAt exactly, Before is false and the record is removed, so
  // setting the clock back afterwards cannot revive it.
  if (now.Before(r->session.ExpiresAt)) {
    *session = r->session;
    return true;
  }
  removeSessionLocked(r);
  return false;
}

void SessionManager::pruneExpiredLocked(Time now) {
  // A record expiring exactly at now is removed, matching the exclusive check; the loop stops at
  // the first front record expiring after now.
  while (!expirations_.empty() && !expirations_.Front()->Expiry().After(now)) {
    removeSessionLocked(expirations_.Front());
  }
}

void SessionManager::removeSessionLocked(sessionRecord* record) {
  auto it = sessions_.find(record->hash);
  // Returns without change when the hash is absent or maps to a different record.
  if (it == sessions_.end() || it->second.get() != record) {
    return;
  }
  auto dev = by_device_.find(record->session.DeviceID);
  if (dev != by_device_.end()) {
    dev->second.erase(record->hash);
    if (dev->second.empty()) {
      by_device_.erase(dev);
    }
  }
  // Unlinked from the heap and the device index before the erase below frees the record they point
  // to.
  expirations_.Remove(record);
  sessions_.erase(it);  // frees the record
}

// Linear scan over the device's sessions; ties keep whichever record the unordered map yields
// first. It returns null for an empty set, which Create's loop cannot pass, since it calls this
// only when the size is at least a limit of one or more.
SessionManager::sessionRecord* SessionManager::oldestSession(const deviceSessions& sessions) {
  sessionRecord* oldest = nullptr;
  for (const auto& [hash, record] : sessions) {
    if (oldest == nullptr || record->session.ExpiresAt.Before(oldest->session.ExpiresAt)) {
      oldest = record;
    }
  }
  return oldest;
}

std::vector<uint8_t> SessionSigningMessage(std::string_view device_id, Time timestamp,
                                           std::span<const uint8_t> nonce) {
  static constexpr std::string_view kLabel = "session-v1\n";
  // Converted to UTC first, so 05:04:05+02:00 becomes 03:04:05Z; a fraction of 250000000 ns prints
  // as .25, as the test shows.
  std::string ts = timestamp.UTC().FormatRFC3339Nano();
  std::vector<uint8_t> msg;
  msg.reserve(kLabel.size() + device_id.size() + ts.size() + 2 + nonce.size());
  auto append = [&msg](std::string_view s) { msg.insert(msg.end(), s.begin(), s.end()); };
  append(kLabel);
  append(device_id);
  append("\n");
  append(ts);
  append("\n");
  // The nonce is appended raw after the last newline, without escaping or a length.
  msg.insert(msg.end(), nonce.begin(), nonce.end());
  return msg;
}

}  // namespace corvanlink::control
