#pragma once

// SessionManager: short-lived bearer access tokens tied to a device. Only the SHA-256 of each
// token is kept; sessions live in memory and end with the process.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/crypto.h"
#include "platform/duration.h"
#include "platform/result.h"
#include "platform/sync.h"
#include "platform/time.h"
#include "server/internal/control/digest_key.h"
#include "server/internal/control/expiry_heap.h"
#include "server/internal/control/model.h"

namespace corvanlink::control {

// What a successful token check yields.
struct Session {
  std::string DeviceID;  // a DeviceID
  Time ExpiresAt;

  friend bool operator==(const Session&, const Session&) = default;
};

// A newly opened session: the token to hand to the device and its expiry (UTC).
struct CreatedSession {
  std::string Token;
  Time ExpiresAt;
};

// The outcome of checking an Authorization header. Session and Token are empty when the header
// is malformed; Live is true only for a live session.
struct BearerAuthentication {
  control::Session Session;
  std::string Token;
  bool Live = false;
};

class SessionManager {
 public:
  SessionManager(const SessionManager&) = delete;
  SessionManager& operator=(const SessionManager&) = delete;

  // Opens a session for the device. When the device already holds the per-device limit, its
  // session with the earliest expiry ends; when the manager is full, ErrSessionCapacityReached.
  Result<CreatedSession> Create(std::string_view device_id) EXCLUDES(mu_);

  // Checks "Bearer <token>". An expired session found here is removed.
  BearerAuthentication AuthenticateBearerToken(std::string_view header) EXCLUDES(mu_);

  // Ends every session of the device; an unknown device is no error.
  void InvalidateDeviceSessions(std::string_view device_id) EXCLUDES(mu_);

  // Number of sessions held, expired ones not yet swept included.
  size_t SessionCount() EXCLUDES(mu_);

  // Most sessions held at once.
  int64_t Capacity() const { return capacity_; }

 private:
  struct sessionRecord {
    crypto::Digest hash;
    control::Session session;
    int heap_index = -1;
    Time Expiry() const { return session.ExpiresAt; }
  };
  using deviceSessions = std::unordered_map<crypto::Digest, sessionRecord*, DigestHash>;

  SessionManager(Duration ttl, int64_t capacity, int64_t per_device_limit, Clock now);
  friend Result<std::unique_ptr<SessionManager>> NewSessionManager(Duration, int64_t, int64_t,
                                                                   Clock);

  // Returns the token and whether the header was well-formed.
  static bool bearerToken(std::string_view header, std::string* token);
  bool authenticateToken(std::string_view token, control::Session* session) EXCLUDES(mu_);
  void pruneExpiredLocked(Time now) REQUIRES(mu_);
  void removeSessionLocked(sessionRecord* record) REQUIRES(mu_);
  static sessionRecord* oldestSession(const deviceSessions& sessions);

  const Duration ttl_;
  const int64_t capacity_;
  const int64_t per_device_limit_;
  const Clock now_;

  Mutex mu_;
  std::unordered_map<crypto::Digest, std::unique_ptr<sessionRecord>, DigestHash> sessions_
      GUARDED_BY(mu_);
  std::unordered_map<std::string, deviceSessions> by_device_ GUARDED_BY(mu_);
  ExpiryHeap<sessionRecord> expirations_ GUARDED_BY(mu_);
};

// A manager with the given token lifetime and bounds. ErrInvalidSessionManagerConfig when the
// TTL, the capacity or the per-device limit is zero or less. The clock defaults to the system's.
Result<std::unique_ptr<SessionManager>> NewSessionManager(Duration ttl, int64_t capacity,
                                                          int64_t per_device_limit,
                                                          Clock clock = SystemClock());

// The bytes a device signs to open a session: "session-v1\n", the device ID, "\n", the
// timestamp in UTC RFC 3339 form, "\n", the raw nonce.
std::vector<uint8_t> SessionSigningMessage(std::string_view device_id, Time timestamp,
                                           std::span<const uint8_t> nonce);

}  // namespace corvanlink::control
