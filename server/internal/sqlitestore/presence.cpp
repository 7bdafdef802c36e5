#include "server/internal/sqlitestore/presence.h"

#include <string>

namespace corvanlink::sqlitestore {
namespace {

// Stored times are RFC 3339 text in UTC with trailing zeros of the fraction dropped, which does
// not sort as text ("05.5Z" after "05.25Z", as it should, but "05Z" after "05.5Z"). The order key
// pads the fraction to nine digits: "2026-01-02T03:04:05" followed by the nanoseconds.
#define ORDER_KEY(col)                                                                        \
  "(substr(" col ", 1, 19) || substr(CASE WHEN substr(" col ", 20, 1) = '.' THEN substr(" col \
  ", 21, length(" col ") - 21) ELSE '' END || '000000000', 1, 9))"
#define DEVICE_ACTIVE "EXISTS (SELECT 1 FROM devices WHERE id = ?2 AND blocked_at IS NULL)"

// ?1 the new time, ?2 the device ID, ?3 the new time's order key; then the record's own keys.
// None of the columns written here is watched by a revision trigger.
constexpr std::string_view kDeviceSeen =
    "UPDATE devices SET last_seen_at = ?1 WHERE id = ?2 AND blocked_at IS NULL AND " ORDER_KEY(
        "last_seen_at") " < ?3";
constexpr std::string_view kMembershipSeen =
    "UPDATE network_memberships SET last_seen_at = ?1 WHERE device_id = ?2 AND network_id = ?4 "
    "AND " ORDER_KEY("last_seen_at") " < ?3 AND " DEVICE_ACTIVE;
constexpr std::string_view kEndpointSeen =
    "UPDATE endpoints SET updated_at = ?1 WHERE device_id = ?2 AND addr = ?4 AND source = ?5 "
    "AND " ORDER_KEY("updated_at") " < ?3 AND " DEVICE_ACTIVE;

#undef ORDER_KEY
#undef DEVICE_ACTIVE

// The order key of ORDER_KEY for a time as the store writes it.
std::string orderKey(const std::string& text) {
  std::string key = text.substr(0, 19);
  std::string fraction;
  if (text.size() > 20 && text[19] == '.') {
    fraction = text.substr(20, text.size() - 21);
  }
  fraction.resize(9, '0');
  return key + fraction;
}

}  // namespace

Status writePresence(Conn& c, std::span<const control::PresenceUpdate> updates) {
  return c.Transaction(true, [&]() -> Status {
    for (const control::PresenceUpdate& u : updates) {
      const std::string at = u.At.UTC().FormatRFC3339Nano();
      const std::string key = orderKey(at);
      Result<int64_t> done = 0;
      switch (u.Of) {
        case control::PresenceUpdate::Record::kDevice:
          done = c.Exec(kDeviceSeen, {at, u.DeviceID, key});
          break;
        case control::PresenceUpdate::Record::kMembership:
          done = c.Exec(kMembershipSeen, {at, u.DeviceID, key, u.NetworkID});
          break;
        case control::PresenceUpdate::Record::kEndpoint:
          done = c.Exec(kEndpointSeen, {at, u.DeviceID, key, u.Addr, u.Source});
          break;
      }
      if (!done) {
        return done.error();
      }
    }
    return OkStatus();
  });
}

}  // namespace corvanlink::sqlitestore
