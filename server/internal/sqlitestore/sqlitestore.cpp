#include "server/internal/sqlitestore/sqlitestore.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <map>
#include <optional>
#include <unordered_set>

#include "platform/strings.h"
#include "server/internal/control/errors.h"
#include "server/internal/control/network_join_proof.h"
#include "server/internal/control/network_policy.h"
#include "server/internal/control/virtual_ipv4.h"
#include "server/internal/identity/identity.h"
#include "server/internal/sqlitestore/presence.h"
#include "server/internal/sqlitestore/schema.h"
#include "server/internal/sqlitestore/sqlite.h"
#include "server/internal/storerecord/storerecord.h"

namespace corvanlink::sqlitestore {

using control::Device;
using control::Endpoint;
using control::ErrForbidden;
using control::ErrNetworkAlreadyExists;
using control::ErrNetworkMemberLimitReached;
using control::ErrNotFound;
using control::Network;
using control::NetworkPeer;

namespace {

// --- statements ---

// The columns of a device and of a network, in the order the row conversions read them.
#define DEVICE_SELECT \
  "SELECT id, name, public_key, created_at, last_seen_at, blocked_at FROM devices"
#define NETWORK_SELECT                                                                    \
  "SELECT id, name, join_proof_selector, join_proof_public_key, broadcast_mode, "         \
  "underlay_ip_mode, endpoint_ttl_seconds, virtual_ipv4_cidr, member_limit, created_at, " \
  "updated_at FROM networks"

constexpr std::string_view kDeviceByID = DEVICE_SELECT " WHERE id = ?";
constexpr std::string_view kDevices = DEVICE_SELECT " ORDER BY name, id";
constexpr std::string_view kDeviceIDByPublicKey = "SELECT id FROM devices WHERE public_key = ?";
constexpr std::string_view kInsertDevice =
    "INSERT INTO devices (id, name, public_key, created_at, last_seen_at, blocked_at) VALUES (?, "
    "?, ?, ?, ?, NULL)";
constexpr std::string_view kCreateDevice =
    "INSERT INTO devices (id, name, public_key, created_at, last_seen_at, blocked_at) VALUES (?, "
    "?, ?, ?, ?, ?)";
constexpr std::string_view kRenameDevice = "UPDATE devices SET name = ? WHERE id = ?";
constexpr std::string_view kUpdateDeviceSeen =
    "UPDATE devices SET last_seen_at = ? WHERE id = ? AND blocked_at IS NULL";
constexpr std::string_view kUpdateEnrolledDeviceSeen =
    "UPDATE devices SET last_seen_at = ? WHERE id = ?";
constexpr std::string_view kBlockDevice = "UPDATE devices SET blocked_at = ? WHERE id = ?";
constexpr std::string_view kDeleteDeviceEndpoints = "DELETE FROM endpoints WHERE device_id = ?";
constexpr std::string_view kBlockDeviceMemberships =
    "UPDATE network_memberships SET state = ?, auto_connect = 0 WHERE device_id = ?";
constexpr std::string_view kUnblockDevice = "UPDATE devices SET blocked_at = NULL WHERE id = ?";
constexpr std::string_view kPruneUnblockedOrphan =
    "DELETE FROM devices WHERE id = ? AND blocked_at IS NULL AND NOT EXISTS (SELECT 1 FROM "
    "network_memberships WHERE device_id = ?)";
constexpr std::string_view kRequireDevice = "SELECT id FROM devices WHERE id = ?";
constexpr std::string_view kRequireActiveDevice = "SELECT blocked_at FROM devices WHERE id = ?";
constexpr std::string_view kRequireNetwork = "SELECT id FROM networks WHERE id = ?";

constexpr std::string_view kEndpointsByDevice =
    "SELECT addr, source, updated_at FROM endpoints WHERE device_id = ? ORDER BY source, addr";
constexpr std::string_view kTouchEndpoint =
    "UPDATE endpoints SET updated_at = ? WHERE device_id = ? AND addr = ? AND source = ?";
constexpr std::string_view kInsertEndpoint =
    "INSERT INTO endpoints (device_id, addr, source, updated_at) VALUES (?, ?, ?, ?)";

constexpr std::string_view kInsertNetwork =
    "INSERT INTO networks (id, name, join_proof_selector, join_proof_public_key, broadcast_mode, "
    "underlay_ip_mode, endpoint_ttl_seconds, virtual_ipv4_cidr, member_limit, created_at, "
    "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
constexpr std::string_view kCountNetworkConflicts =
    "SELECT COUNT(1) FROM networks WHERE id = ? OR name = ? OR join_proof_selector = ?";
constexpr std::string_view kNetworkByID = NETWORK_SELECT " WHERE id = ?";
constexpr std::string_view kNetworkByName = NETWORK_SELECT " WHERE name = ?";
constexpr std::string_view kNetworkBySelector = NETWORK_SELECT " WHERE join_proof_selector = ?";
constexpr std::string_view kNetworks = NETWORK_SELECT " ORDER BY name";
constexpr std::string_view kRenameNetwork =
    "UPDATE networks SET name = ?, join_proof_selector = ?, updated_at = ? WHERE id = ?";
constexpr std::string_view kDeleteNetworkOrphans =
    "DELETE FROM devices WHERE blocked_at IS NULL AND id IN (SELECT device_id FROM "
    "network_memberships WHERE network_id = ?) AND NOT EXISTS ( SELECT 1 FROM network_memberships "
    "AS other WHERE other.device_id = devices.id AND other.network_id <> ? )";
constexpr std::string_view kDeleteNetwork = "DELETE FROM networks WHERE id = ?";
constexpr std::string_view kUpdateJoinProof =
    "UPDATE networks SET join_proof_selector = ?, join_proof_public_key = ?, updated_at = ? WHERE "
    "id = ?";
constexpr std::string_view kUpdateBroadcastMode =
    "UPDATE networks SET broadcast_mode = ?, updated_at = ? WHERE id = ?";
constexpr std::string_view kUpdateUnderlayIPMode =
    "UPDATE networks SET underlay_ip_mode = ?, updated_at = ? WHERE id = ?";
constexpr std::string_view kUpdateEndpointTTL =
    "UPDATE networks SET endpoint_ttl_seconds = ?, updated_at = ? WHERE id = ?";
constexpr std::string_view kUpdateMemberLimit =
    "UPDATE networks SET member_limit = ?, updated_at = ? WHERE id = ?";
constexpr std::string_view kNetworkRevision =
    "SELECT revision FROM network_revisions WHERE network_id = ?";
constexpr std::string_view kDataVersion = "PRAGMA data_version";

constexpr std::string_view kMembershipExists =
    "SELECT 1 FROM network_memberships WHERE network_id = ? AND device_id = ?";
constexpr std::string_view kMemberCount =
    "SELECT COUNT(1) FROM network_memberships WHERE network_id = ?";
constexpr std::string_view kVirtualIPTaken =
    "SELECT device_id FROM network_memberships WHERE network_id = ? AND device_id <> ? AND "
    "virtual_ip = ? LIMIT 1";
constexpr std::string_view kNetworkVirtualIPs =
    "SELECT device_id, virtual_ip FROM network_memberships WHERE network_id = ?";
constexpr std::string_view kUpsertMembership =
    "INSERT INTO network_memberships (network_id, device_id, role, state, auto_connect, "
    "virtual_ip, joined_at, last_seen_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?) ON "
    "CONFLICT(network_id, device_id) DO UPDATE SET role = excluded.role, state = excluded.state, "
    "auto_connect = excluded.auto_connect, virtual_ip = excluded.virtual_ip, last_seen_at = "
    "excluded.last_seen_at";
constexpr std::string_view kMembership =
    "SELECT network_id, device_id, role, state, auto_connect, virtual_ip, joined_at, last_seen_at "
    "FROM network_memberships WHERE network_id = ? AND device_id = ?";
constexpr std::string_view kDeleteMembership =
    "DELETE FROM network_memberships WHERE network_id = ? AND device_id = ?";
constexpr std::string_view kNetworkMembers =
    "SELECT d.id, d.name, d.public_key, d.created_at, d.last_seen_at, d.blocked_at, "
    "m.network_id, m.device_id, m.role, m.state, m.auto_connect, m.virtual_ip, m.joined_at, "
    "m.last_seen_at, e.addr, e.source, e.updated_at FROM network_memberships m JOIN devices d ON "
    "d.id = m.device_id LEFT JOIN endpoints e ON e.device_id = d.id WHERE m.network_id = ? ORDER "
    "BY d.name, d.id, e.addr, e.source";
constexpr std::string_view kMembershipsByDevice =
    "SELECT n.id, n.name, n.join_proof_selector, n.join_proof_public_key, n.broadcast_mode, "
    "n.underlay_ip_mode, n.endpoint_ttl_seconds, n.virtual_ipv4_cidr, n.member_limit, "
    "n.created_at, n.updated_at, m.network_id, m.device_id, m.role, m.state, m.auto_connect, "
    "m.virtual_ip, m.joined_at, m.last_seen_at FROM network_memberships m JOIN networks n ON n.id "
    "= m.network_id WHERE m.device_id = ? ORDER BY n.name";
constexpr std::string_view kPeerListingAllowed =
    "SELECT state, auto_connect FROM network_memberships WHERE network_id = ? AND device_id = ?";
constexpr std::string_view kPeerMemberships =
    "SELECT d.id, d.name, d.public_key, d.created_at, d.last_seen_at, d.blocked_at, "
    "m.network_id, m.device_id, m.role, m.state, m.auto_connect, m.virtual_ip, m.joined_at, "
    "m.last_seen_at FROM network_memberships m JOIN devices d ON d.id = m.device_id WHERE "
    "m.network_id = ? AND m.device_id <> ? AND m.state = ? AND m.auto_connect = 1 AND "
    "d.blocked_at IS NULL ORDER BY d.id";
constexpr std::string_view kPeerEndpoints =
    "SELECT e.device_id, e.addr, e.source, e.updated_at FROM endpoints e JOIN devices d ON d.id = "
    "e.device_id JOIN network_memberships m ON m.device_id = e.device_id WHERE m.network_id = ? "
    "AND m.device_id <> ? AND m.state = ? AND m.auto_connect = 1 AND d.blocked_at IS NULL ORDER "
    "BY e.device_id, e.addr, e.source";

#undef DEVICE_SELECT
#undef NETWORK_SELECT

// Columns of a device, a network and a membership, in the order the queries select them.
constexpr int kDeviceColumns = 6;
constexpr int kNetworkColumns = 11;

// --- values and rows ---

std::string formatTime(Time t) { return t.UTC().FormatRFC3339Nano(); }

Result<Time> parseTime(std::string_view text) {
  auto t = ParseRFC3339(text);
  if (!t) {
    return t.error();
  }
  return t->UTC();
}

int64_t boolValue(bool b) { return b ? 1 : 0; }

// Reads one value with read into out; the first failure of a row is kept in err.
template <typename T, typename F>
void readInto(std::optional<Error>& err, T& out, F read) {
  if (err) {
    return;
  }
  auto v = read();
  if (!v) {
    err = v.error();
    return;
  }
  out = std::move(*v);
}

Result<Device> deviceFromRaw(const Row& r, int c) {
  auto key = storerecord::ParseStoredDevice(r.Text(c), r.Text(c + 2));
  if (!key) {
    return key.error();
  }
  Device d;
  d.ID = std::move(key->ID);
  d.Name = r.Text(c + 1);
  d.PublicKey = std::move(key->PublicKey);
  std::optional<Error> err;
  readInto(err, d.CreatedAt, [&] { return parseTime(r.Text(c + 3)); });
  readInto(err, d.LastSeenAt, [&] { return parseTime(r.Text(c + 4)); });
  if (!r.IsNull(c + 5)) {
    Time blocked;
    readInto(err, blocked, [&] { return parseTime(r.Text(c + 5)); });
    d.BlockedAt = blocked;
  }
  if (err) {
    return *err;
  }
  return d;
}

Result<Network> networkFromRaw(const Row& r, int c) {
  auto id = control::ParseNetworkID(r.Text(c));
  if (!id) {
    return id.error();
  }
  Network n;
  n.ID = std::move(*id);
  n.Name = r.Text(c + 1);
  n.JoinProofSelector = r.Text(c + 2);
  n.BroadcastMode = r.Text(c + 4);
  n.UnderlayIPMode = r.Text(c + 5);
  n.EndpointTTLSeconds = r.Int(c + 6);
  n.VirtualIPv4CIDR = r.Text(c + 7);
  n.MemberLimit = r.Int(c + 8);
  std::optional<Error> err;
  readInto(err, n.CreatedAt, [&] { return parseTime(r.Text(c + 9)); });
  readInto(err, n.UpdatedAt, [&] { return parseTime(r.Text(c + 10)); });
  if (err) {
    return *err;
  }
  return storerecord::NormalizeStoredNetwork(std::move(n), r.Text(c + 3));
}

Result<control::NetworkMembership> membershipFromRaw(const Row& r, int c) {
  control::NetworkMembership m;
  std::optional<Error> err;
  readInto(err, m.NetworkID, [&] { return control::ParseNetworkID(r.Text(c)); });
  readInto(err, m.DeviceID, [&] { return identity::ParseDeviceID(r.Text(c + 1)); });
  m.Role = r.Text(c + 2);
  m.State = r.Text(c + 3);
  m.AutoConnect = r.Int(c + 4) != 0;
  m.VirtualIP = r.Text(c + 5);
  readInto(err, m.JoinedAt, [&] { return parseTime(r.Text(c + 6)); });
  readInto(err, m.LastSeenAt, [&] { return parseTime(r.Text(c + 7)); });
  if (err) {
    return *err;
  }
  return m;
}

Result<Endpoint> endpointFromRaw(const Row& r, int c) {
  auto updated = parseTime(r.Text(c + 2));
  if (!updated) {
    return updated.error();
  }
  return Endpoint{r.Text(c), r.Text(c + 1), *updated};
}

// One record of type T read by convert from the only row of sql; ErrNotFound without a row.
template <typename T, typename Convert>
Result<T> queryOne(Conn& c, std::string_view sql, std::initializer_list<Value> args,
                   Convert convert) {
  std::optional<Result<T>> out;
  auto found = c.QueryRow(sql, args, [&](const Row& r) {
    out.emplace(convert(r, 0));
    return OkStatus();
  });
  if (!found) {
    return found.error();
  }
  if (!*found) {
    return ErrNotFound;
  }
  return std::move(*out);
}

// Every row of sql converted; the first row that fails conversion fails the whole call.
template <typename T, typename Convert>
Result<std::vector<T>> queryAll(Conn& c, std::string_view sql, std::initializer_list<Value> args,
                                Convert convert) {
  std::vector<T> out;
  Status st = c.Query(sql, args, [&](const Row& r) -> Status {
    auto v = convert(r, 0);
    if (!v) {
      return v.error();
    }
    out.push_back(std::move(*v));
    return OkStatus();
  });
  if (!st) {
    return st.error();
  }
  return out;
}

// An integer from the first column of the only row of sql; nothing without a row.
Result<std::optional<int64_t>> queryInt(Conn& c, std::string_view sql,
                                        std::initializer_list<Value> args) {
  std::optional<int64_t> out;
  auto found = c.QueryRow(sql, args, [&](const Row& r) {
    out = r.Int(0);
    return OkStatus();
  });
  if (!found) {
    return found.error();
  }
  return out;
}

Result<bool> exists(Conn& c, std::string_view sql, std::initializer_list<Value> args) {
  return c.QueryRow(sql, args, nullptr);
}

Result<Device> deviceByID(Conn& c, std::string_view id) {
  return queryOne<Device>(c, kDeviceByID, {id}, deviceFromRaw);
}

Result<Network> networkByID(Conn& c, std::string_view id) {
  return queryOne<Network>(c, kNetworkByID, {id}, networkFromRaw);
}

Result<uint64_t> networkRevision(Conn& c, std::string_view network_id) {
  auto revision = queryInt(c, kNetworkRevision, {network_id});
  if (!revision) {
    return revision.error();
  }
  if (!*revision) {
    return ErrNotFound;
  }
  if (**revision < 0) {
    return NewError("network revision is invalid");
  }
  return static_cast<uint64_t>(**revision);
}

Result<control::NetworkMembership> networkMembership(Conn& c, std::string_view network_id,
                                                     std::string_view device_id) {
  return queryOne<control::NetworkMembership>(c, kMembership, {network_id, device_id},
                                              membershipFromRaw);
}

Status requireFound(Result<bool> found) {
  if (!found) {
    return found.error();
  }
  return *found ? OkStatus() : Status(ErrNotFound);
}

Status requireDevice(Conn& c, std::string_view id) {
  return requireFound(exists(c, kRequireDevice, {id}));
}

Status requireNetwork(Conn& c, std::string_view id) {
  return requireFound(exists(c, kRequireNetwork, {id}));
}

Status requireActiveDevice(Conn& c, std::string_view id) {
  bool blocked = false;
  auto found = c.QueryRow(kRequireActiveDevice, {id}, [&](const Row& r) {
    blocked = !r.IsNull(0);
    return OkStatus();
  });
  if (Status st = requireFound(found); !st) {
    return st;
  }
  return blocked ? Status(ErrForbidden) : OkStatus();
}

// Runs body, which gives a Result<T>, as one write transaction: rolled back unless it succeeds.
template <typename T, typename Body>
Result<T> inWriteTransaction(Conn& c, Body body) {
  std::optional<Result<T>> out;
  Status st = c.Transaction(true, [&]() -> Status {
    out.emplace(body());
    if (!out->ok()) {
      return out->error();
    }
    return OkStatus();
  });
  if (!st) {
    return st.error();
  }
  return std::move(*out);
}

// A changing statement that must have changed a row; ErrNotFound when it changed none.
Status changedOne(Result<int64_t> changed) {
  if (!changed) {
    return changed.error();
  }
  return *changed == 0 ? Status(ErrNotFound) : OkStatus();
}

// A device refused (missing or blocked) in a network that does not exist is reported as the
// missing network: the contract checks the network first. Only refusals pay for the check.
Status refuseForNetwork(Conn& c, std::string_view network_id, const Error& err) {
  if (Status st = requireNetwork(c, network_id); !st) {
    return st;
  }
  return err;
}

Status pruneUnblockedOrphan(Conn& c, std::string_view device_id) {
  auto pruned = c.Exec(kPruneUnblockedOrphan, {device_id, device_id});
  return pruned ? OkStatus() : Status(pruned.error());
}

// True when both lists hold the same (source, address) pairs the same number of times.
bool sameEndpointSet(const std::vector<Endpoint>& stored, const std::vector<Endpoint>& given) {
  if (stored.size() != given.size()) {
    return false;
  }
  std::map<std::pair<std::string_view, std::string_view>, int64_t> count;
  for (const Endpoint& e : stored) {
    ++count[{e.Source, e.Addr}];
  }
  for (const Endpoint& e : given) {
    if (--count[{e.Source, e.Addr}] < 0) {
      return false;
    }
  }
  return true;
}

Result<int64_t> networkMemberCount(Conn& c, std::string_view network_id) {
  auto count = queryInt(c, kMemberCount, {network_id});
  if (!count) {
    return count.error();
  }
  return count->value_or(0);
}

Result<std::string> allocateVirtualIP(Conn& c, std::string_view device_id, const Network& network) {
  std::unordered_set<std::string> taken;
  Status st = c.Query(kNetworkVirtualIPs, {network.ID}, [&](const Row& r) {
    std::string ip = r.Text(1);
    if (r.Text(0) != device_id && control::VirtualIPv4InCIDR(ip, network.VirtualIPv4CIDR)) {
      taken.insert(std::move(ip));
    }
    return OkStatus();
  });
  if (!st) {
    return st.error();
  }
  return control::AllocateVirtualIPv4InCIDR(network.VirtualIPv4CIDR, network.ID, device_id, taken);
}

// REQUIRES: inside the caller's write transaction.
Result<control::NetworkMembership> upsertNetworkMembership(Conn& c, const Network& network,
                                                           control::NetworkMembership m) {
  if (m.Role.empty()) {
    m.Role = control::kMembershipRoleMember;
  }
  if (m.State.empty()) {
    m.State = control::kMembershipStateActive;
  }
  auto member = exists(c, kMembershipExists, {m.NetworkID, m.DeviceID});
  if (!member) {
    return member.error();
  }
  if (!*member) {
    auto count = networkMemberCount(c, network.ID);
    if (!count) {
      return count.error();
    }
    if (*count >= network.MemberLimit) {
      return ErrNetworkMemberLimitReached;
    }
  }
  if (!m.VirtualIP.empty()) {
    auto usable = storerecord::UsableVirtualIP(m.VirtualIP, network.VirtualIPv4CIDR);
    bool keep = usable.has_value();
    if (keep) {
      auto taken = exists(c, kVirtualIPTaken, {m.NetworkID, m.DeviceID, *usable});
      if (!taken) {
        return taken.error();
      }
      keep = !*taken;
    }
    m.VirtualIP = keep ? std::move(*usable) : std::string();
  }
  if (m.VirtualIP.empty()) {
    auto existing = networkMembership(c, m.NetworkID, m.DeviceID);
    if (existing && !existing->VirtualIP.empty() &&
        control::VirtualIPv4InCIDR(existing->VirtualIP, network.VirtualIPv4CIDR)) {
      m.VirtualIP = existing->VirtualIP;
    } else if (!existing && !errors::Is(existing.error(), ErrNotFound)) {
      return existing.error();
    } else {
      auto ip = allocateVirtualIP(c, m.DeviceID, network);
      if (!ip) {
        return ip.error();
      }
      m.VirtualIP = std::move(*ip);
    }
  }
  std::string joined = formatTime(m.JoinedAt);
  std::string seen = formatTime(m.LastSeenAt);
  auto upserted = c.Exec(kUpsertMembership, {m.NetworkID, m.DeviceID, m.Role, m.State,
                                             boolValue(m.AutoConnect), m.VirtualIP, joined, seen});
  if (!upserted) {
    return upserted.error();
  }
  return m;
}

// Peers in query order from rows that each hold a device, a membership and possibly one
// endpoint; the rows of one device are adjacent.
Result<std::vector<NetworkPeer>> scanNetworkPeerRows(Conn& c, std::string_view network_id) {
  std::vector<NetworkPeer> peers;
  std::string last_id;
  constexpr int kEndpoint = kDeviceColumns + 8;
  Status st = c.Query(kNetworkMembers, {network_id}, [&](const Row& r) -> Status {
    std::string id = r.Text(0);
    if (peers.empty() || id != last_id) {
      last_id = id;
      auto d = deviceFromRaw(r, 0);
      if (!d) {
        return d.error();
      }
      auto m = membershipFromRaw(r, kDeviceColumns);
      if (!m) {
        return m.error();
      }
      peers.push_back(NetworkPeer{std::move(*d), std::move(*m), {}});
    }
    int nulls = r.IsNull(kEndpoint) + r.IsNull(kEndpoint + 1) + r.IsNull(kEndpoint + 2);
    if (nulls == 3) {
      return OkStatus();
    }
    if (nulls != 0) {
      return NewError("incomplete endpoint row");
    }
    auto e = endpointFromRaw(r, kEndpoint);
    if (!e) {
      return e.error();
    }
    peers.back().Endpoints.push_back(std::move(*e));
    return OkStatus();
  });
  if (!st) {
    return st.error();
  }
  return peers;
}

}  // namespace

// --- opening and closing ---

Store::Store(std::unique_ptr<Conn> conn)
    : conn_(std::move(conn)), id_([] {
        static std::atomic<uint64_t> last{0};
        return ++last;
      }()) {}

Store::~Store() { (void)Close(); }

Result<std::unique_ptr<Store>> Store::Open(std::string_view path) {
  return Open(path, files::Default());
}

Result<std::unique_ptr<Store>> Store::Open(std::string_view path, files::FileSystem& fs) {
  if (path.empty()) {
    return NewError("sqlite store path is required");
  }
  std::string p(path);
  if (Status st = fs.MkdirAll(files::Dir(p), 0700); !st) {
    return st.error();
  }
  // A new database starts as an empty file made private first: the engine creates its journal
  // files with the database file's permissions.
  if (auto info = fs.Lstat(p); !info) {
    if (!errors::IsErrno(info.error(), ENOENT)) {
      return info.error();
    }
    Status made = files::WriteFileAtomic(
        fs, p, {}, {.TempPrefix = ".corvanlink-sqlite-*", .Replace = false, .Permissions = 0600});
    // Another process may have created it in between.
    if (!made && !errors::IsErrno(made.error(), EEXIST)) {
      return made.error();
    }
  }
  auto conn = Conn::Open(p, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX);
  if (!conn) {
    return conn.error();
  }
  if (Status st = initSchema(**conn); !st) {
    (void)(*conn)->Close();
    return st.error();
  }
  return std::unique_ptr<Store>(new Store(std::move(*conn)));
}

Status Store::Close() {
  std::lock_guard lock(conn_mu_);
  if (conn_ == nullptr) {
    return OkStatus();
  }
  Status st = conn_->Close();
  conn_.reset();
  return st;
}

template <typename Op>
auto Store::withConn(const Context& ctx, Op op) {
  using R = decltype(op(std::declval<Conn&>()));
  std::unique_lock lock(conn_mu_, std::try_to_lock);
  // Waiting for the connection ends early when the caller's context does. The deadline is on the
  // system clock so that the wait is pthread_mutex_timedlock, which ThreadSanitizer sees; the
  // steady-clock form (pthread_mutex_clocklock) is invisible to it, and every later unlock and
  // access under the lock then looks like a fault.
  while (!lock.owns_lock() &&
         !lock.try_lock_until(std::chrono::system_clock::now() + std::chrono::milliseconds(5))) {
    if (auto err = ctx.Err()) {
      return R(*err);
    }
  }
  if (conn_ == nullptr) {
    return R(NewError("sqlite store is closed"));
  }
  conn_->SetContext(&ctx);
  R result = op(*conn_);
  conn_->SetContext(nullptr);
  return result;
}

template <typename Op>
auto Store::change(const Context& ctx, Op op) {
  return withConn(ctx, [&](Conn& c) {
    auto result = op(c);
    cache_.Clear();
    return result;
  });
}

template <typename T, typename Load>
Result<T> Store::readThrough(const Context& ctx, Conn& c, ReadCache::Table<T>& table,
                             std::string_view key, Load load) {
  // The version moves whenever another connection (another process) has committed since the
  // last look. Asking costs a read transaction, so a read scope asks once: its later reads are
  // then as of that look, or newer.
  if (!ctx.ReadChecked(id_)) {
    auto version = queryInt(c, kDataVersion, {});
    if (!version) {
      return version.error();
    }
    cache_.Sync(version->value_or(0));
    ctx.MarkReadChecked(id_);
  }
  if (const T* hit = table.Find(key)) {
    return *hit;
  }
  Result<T> loaded = load();
  if (loaded) {
    table.Put(key, *loaded);
  }
  return loaded;
}

// --- devices ---

Result<Device> Store::CreateDevice(const Context& ctx, const Device& device) {
  return change(ctx, [&](Conn& c) -> Result<Device> {
    auto derived = identity::DeriveDeviceID(device.PublicKey);
    if (!derived) {
      return derived.error();
    }
    if (*derived != device.ID) {
      return identity::ErrInvalidDeviceID;
    }
    auto key = identity::EncodePublicKey(device.PublicKey);
    if (!key) {
      return key.error();
    }
    Status st = c.Transaction(true, [&]() -> Status {
      // The same refusal as a join with an identifier or key that is already known.
      auto known = exists(c, kRequireDevice, {device.ID});
      if (!known) {
        return known.error();
      }
      auto owned = exists(c, kDeviceIDByPublicKey, {*key});
      if (!owned) {
        return owned.error();
      }
      if (*known || *owned) {
        return ErrForbidden;
      }
      std::string created = formatTime(device.CreatedAt);
      std::string seen = formatTime(device.LastSeenAt);
      std::string blocked = device.BlockedAt ? formatTime(*device.BlockedAt) : "";
      Value blocked_value = device.BlockedAt ? Value(std::string_view(blocked)) : Value(nullptr);
      auto inserted =
          c.Exec(kCreateDevice, {device.ID, device.Name, *key, created, seen, blocked_value});
      return inserted ? OkStatus() : Status(inserted.error());
    });
    if (!st) {
      return st.error();
    }
    return device;
  });
}

Result<Device> Store::DeviceByID(const Context& ctx, std::string_view device_id) {
  return withConn(ctx, [&](Conn& c) {
    return readThrough(ctx, c, cache_.devices, device_id, [&] { return deviceByID(c, device_id); });
  });
}

Result<Device> Store::DeviceByPublicKey(const Context& ctx, std::span<const uint8_t> public_key) {
  return withConn(ctx, [&](Conn& c) -> Result<Device> {
    auto key = identity::EncodePublicKey(public_key);
    if (!key) {
      return ErrNotFound;
    }
    std::optional<std::string> id;
    auto found = c.QueryRow(kDeviceIDByPublicKey, {*key}, [&](const Row& r) {
      id = r.Text(0);
      return OkStatus();
    });
    if (!found) {
      return found.error();
    }
    if (!id) {
      return ErrNotFound;
    }
    return deviceByID(c, *id);
  });
}

Result<std::vector<Device>> Store::Devices(const Context& ctx) {
  return withConn(ctx, [&](Conn& c) { return queryAll<Device>(c, kDevices, {}, deviceFromRaw); });
}

Result<Device> Store::RenameDevice(const Context& ctx, std::string_view device_id,
                                   std::string_view name) {
  return change(ctx, [&](Conn& c) -> Result<Device> {
    if (Status st = changedOne(c.Exec(kRenameDevice, {name, device_id})); !st) {
      return st.error();
    }
    return deviceByID(c, device_id);
  });
}

Status Store::UpdateDeviceSeen(const Context& ctx, std::string_view device_id, Time at) {
  return withConn(ctx, [&](Conn& c) -> Status {
    // Only the device's own row changes: no trigger watches the time it was last seen.
    cache_.devices.Erase(device_id);
    auto changed = c.Exec(kUpdateDeviceSeen, {formatTime(at), device_id});
    if (!changed) {
      return changed.error();
    }
    // updateActiveResult: nothing changed because the device is missing or blocked.
    return *changed == 0 ? requireActiveDevice(c, device_id) : OkStatus();
  });
}

Status Store::BlockDevice(const Context& ctx, std::string_view device_id, Time at) {
  return change(ctx, [&](Conn& c) {
    return c.Transaction(true, [&]() -> Status {
      if (Status st = changedOne(c.Exec(kBlockDevice, {formatTime(at), device_id})); !st) {
        return st;
      }
      if (auto dropped = c.Exec(kDeleteDeviceEndpoints, {device_id}); !dropped) {
        return dropped.error();
      }
      auto marked = c.Exec(kBlockDeviceMemberships, {control::kMembershipStateBlocked, device_id});
      return marked ? OkStatus() : Status(marked.error());
    });
  });
}

Status Store::UnblockDevice(const Context& ctx, std::string_view device_id) {
  return change(ctx, [&](Conn& c) {
    return c.Transaction(true, [&]() -> Status {
      if (Status st = changedOne(c.Exec(kUnblockDevice, {device_id})); !st) {
        return st;
      }
      return pruneUnblockedOrphan(c, device_id);
    });
  });
}

// --- endpoints ---

Status Store::ReplaceEndpoints(const Context& ctx, std::string_view device_id,
                               const std::vector<Endpoint>& endpoints) {
  return withConn(ctx, [&](Conn& c) {
    // Endpoints are not cached; their triggers move the revisions of the device's networks.
    cache_.revisions.Clear();
    return c.Transaction(true, [&]() -> Status {
      if (Status st = requireActiveDevice(c, device_id); !st) {
        return st;
      }
      auto stored = queryAll<Endpoint>(c, kEndpointsByDevice, {device_id}, endpointFromRaw);
      if (!stored) {
        return stored.error();
      }
      // An unchanged set only gets new times, so periodic reports leave the revision alone.
      if (sameEndpointSet(*stored, endpoints)) {
        for (const Endpoint& e : endpoints) {
          auto touched =
              c.Exec(kTouchEndpoint, {formatTime(e.UpdatedAt), device_id, e.Addr, e.Source});
          if (!touched) {
            return touched.error();
          }
        }
        return OkStatus();
      }
      if (auto dropped = c.Exec(kDeleteDeviceEndpoints, {device_id}); !dropped) {
        return dropped.error();
      }
      for (const Endpoint& e : endpoints) {
        auto inserted =
            c.Exec(kInsertEndpoint, {device_id, e.Addr, e.Source, formatTime(e.UpdatedAt)});
        if (!inserted) {
          return inserted.error();
        }
      }
      return OkStatus();
    });
  });
}

Result<std::vector<Endpoint>> Store::Endpoints(const Context& ctx, std::string_view device_id) {
  return withConn(ctx, [&](Conn& c) -> Result<std::vector<Endpoint>> {
    if (Status st = requireActiveDevice(c, device_id); !st) {
      return st.error();
    }
    return queryAll<Endpoint>(c, kEndpointsByDevice, {device_id}, endpointFromRaw);
  });
}

// --- networks ---

Result<Network> Store::CreateNetwork(const Context& ctx, const Network& network) {
  return change(ctx, [&](Conn& c) -> Result<Network> {
    std::string name;
    std::string selector;
    // A refused network is reported as existing when its identifier, or the name or selector
    // checked so far, is taken: those checks come first in the contract's order.
    auto refuse = [&](const Error& err) -> Result<Network> {
      auto conflicts = queryInt(c, kCountNetworkConflicts, {network.ID, name, selector});
      if (!conflicts) {
        return conflicts.error();
      }
      return conflicts->value_or(0) > 0 ? ErrNetworkAlreadyExists : err;
    };
    auto normalized = control::NormalizeNetworkName(network.Name);
    if (!normalized) {
      return refuse(normalized.error());
    }
    name = *normalized;
    Network candidate = network;
    candidate.Name = name;
    auto proof = control::NormalizeNetworkJoinProof(candidate);
    if (!proof) {
      return refuse(proof.error());
    }
    selector = proof->JoinProofSelector;
    auto n = control::NormalizeNetworkPolicy(*proof);
    if (!n) {
      return refuse(n.error());
    }
    auto key = identity::EncodePublicKey(n->JoinProofPublicKey);
    if (!key) {
      return key.error();
    }
    std::string created = formatTime(n->CreatedAt);
    std::string updated = formatTime(n->UpdatedAt);
    auto inserted =
        c.Exec(kInsertNetwork,
               {n->ID, n->Name, n->JoinProofSelector, *key, n->BroadcastMode, n->UnderlayIPMode,
                n->EndpointTTLSeconds, n->VirtualIPv4CIDR, n->MemberLimit, created, updated});
    if (!inserted) {
      auto conflicts = queryInt(c, kCountNetworkConflicts, {n->ID, n->Name, n->JoinProofSelector});
      if (conflicts && conflicts->value_or(0) > 0) {
        return ErrNetworkAlreadyExists;
      }
      return inserted.error();
    }
    return *n;
  });
}

Result<Network> Store::NetworkByID(const Context& ctx, std::string_view network_id) {
  return withConn(ctx, [&](Conn& c) {
    return readThrough(ctx, c, cache_.networks, network_id,
                       [&] { return networkByID(c, network_id); });
  });
}

Result<Network> Store::NetworkByName(const Context& ctx, std::string_view name) {
  auto normalized = control::NormalizeNetworkName(name);
  if (!normalized) {
    return normalized.error();
  }
  return withConn(ctx, [&](Conn& c) {
    return queryOne<Network>(c, kNetworkByName, {*normalized}, networkFromRaw);
  });
}

Result<Network> Store::NetworkByJoinProofSelector(const Context& ctx, std::string_view selector) {
  // Trimmed like every lookup text, so that the selector of a request is found however it
  // was padded.
  std::string_view trimmed = strings::TrimSpace(selector);
  return withConn(ctx, [&](Conn& c) {
    return queryOne<Network>(c, kNetworkBySelector, {trimmed}, networkFromRaw);
  });
}

Result<std::vector<Network>> Store::Networks(const Context& ctx) {
  return withConn(ctx,
                  [&](Conn& c) { return queryAll<Network>(c, kNetworks, {}, networkFromRaw); });
}

Result<Network> Store::RenameNetwork(const Context& ctx, std::string_view network_id,
                                     std::string_view name, Time at) {
  auto normalized = control::NormalizeNetworkName(name);
  if (!normalized) {
    return normalized.error();
  }
  // The selector is made from the name and the key read here: read and write are one
  // transaction, or a key changed meanwhile by another process would leave a selector that
  // matches neither, and the network unreadable.
  return change(ctx, [&](Conn& c) {
    return inWriteTransaction<Network>(c, [&]() -> Result<Network> {
      auto n = networkByID(c, network_id);
      if (!n || n->Name == *normalized) {
        return n;
      }
      auto selector = control::NetworkJoinProofSelector(*normalized, n->JoinProofPublicKey);
      if (!selector) {
        return selector.error();
      }
      auto changed = c.Exec(kRenameNetwork, {*normalized, *selector, formatTime(at), network_id});
      if (!changed) {
        auto owner = queryOne<Network>(c, kNetworkByName, {*normalized}, networkFromRaw);
        if (owner && owner->ID != n->ID) {
          return ErrNetworkAlreadyExists;
        }
        return changed.error();
      }
      if (Status st = changedOne(changed); !st) {
        return st.error();
      }
      return networkByID(c, network_id);
    });
  });
}

Status Store::DeleteNetwork(const Context& ctx, std::string_view network_id) {
  return change(ctx, [&](Conn& c) {
    return c.Transaction(true, [&]() -> Status {
      if (Status st = requireNetwork(c, network_id); !st) {
        return st;
      }
      // Deleting the orphaned devices first removes their memberships and endpoints by cascade;
      // deleting the network then removes the other memberships and its revision row.
      if (auto pruned = c.Exec(kDeleteNetworkOrphans, {network_id, network_id}); !pruned) {
        return pruned.error();
      }
      return changedOne(c.Exec(kDeleteNetwork, {network_id}));
    });
  });
}

namespace {

// Sets one column with statement sql (value, update time, network ID) and reads the network
// back; ErrNotFound when no network has the ID.
Result<Network> updateNetworkColumn(Conn& c, std::string_view sql, Value value, Time at,
                                    std::string_view network_id) {
  if (Status st = changedOne(c.Exec(sql, {value, formatTime(at), network_id})); !st) {
    return st.error();
  }
  return networkByID(c, network_id);
}

// A refused policy value of a network that does not exist is reported as the missing
// network, as for every other network operation.
Result<Network> refuseUpdate(Conn& c, std::string_view network_id, const Error& err) {
  if (Status st = requireNetwork(c, network_id); !st) {
    return st.error();
  }
  return err;
}

}  // namespace

template <typename V>
Result<Network> Store::setPolicy(const Context& ctx, std::string_view sql,
                                 std::string_view network_id, const Result<V>& value, Time at) {
  return change(ctx, [&](Conn& c) -> Result<Network> {
    if (!value) {
      return refuseUpdate(c, network_id, value.error());
    }
    return updateNetworkColumn(c, sql, *value, at, network_id);
  });
}

Result<Network> Store::UpdateNetworkJoinProof(const Context& ctx, std::string_view network_id,
                                              std::string_view selector,
                                              std::span<const uint8_t> public_key, Time at) {
  // Checked against the name read here: one transaction, as for a rename.
  return change(ctx, [&](Conn& c) {
    return inWriteTransaction<Network>(c, [&]() -> Result<Network> {
      auto n = networkByID(c, network_id);
      if (!n) {
        return n;
      }
      n->JoinProofSelector = std::string(selector);
      n->JoinProofPublicKey.assign(public_key.begin(), public_key.end());
      auto proof = control::NormalizeNetworkJoinProof(*n);
      if (!proof) {
        return proof.error();
      }
      auto key = identity::EncodePublicKey(proof->JoinProofPublicKey);
      if (!key) {
        return key.error();
      }
      std::string updated = formatTime(at);
      auto changed =
          c.Exec(kUpdateJoinProof, {proof->JoinProofSelector, *key, updated, network_id});
      if (Status st = changedOne(changed); !st) {
        return st.error();
      }
      return networkByID(c, network_id);
    });
  });
}

Result<Network> Store::UpdateNetworkBroadcastMode(const Context& ctx, std::string_view network_id,
                                                  std::string_view mode, Time at) {
  return setPolicy(ctx, kUpdateBroadcastMode, network_id, control::NormalizeBroadcastMode(mode),
                   at);
}

Result<Network> Store::UpdateNetworkUnderlayIPMode(const Context& ctx, std::string_view network_id,
                                                   std::string_view mode, Time at) {
  return setPolicy(ctx, kUpdateUnderlayIPMode, network_id, control::NormalizeUnderlayIPMode(mode),
                   at);
}

Result<Network> Store::UpdateNetworkEndpointTTL(const Context& ctx, std::string_view network_id,
                                                int64_t seconds, Time at) {
  return setPolicy(ctx, kUpdateEndpointTTL, network_id,
                   control::NormalizeEndpointTTLSeconds(seconds), at);
}

Result<Network> Store::UpdateNetworkMemberLimit(const Context& ctx, std::string_view network_id,
                                                int64_t limit, Time at) {
  return change(ctx, [&](Conn& c) -> Result<Network> {
    auto n = networkByID(c, network_id);
    if (!n) {
      return n;
    }
    auto normalized = control::NormalizeNetworkMemberLimit(limit, n->VirtualIPv4CIDR);
    if (!normalized) {
      return normalized.error();
    }
    return updateNetworkColumn(c, kUpdateMemberLimit, *normalized, at, network_id);
  });
}

Result<uint64_t> Store::NetworkRevision(const Context& ctx, std::string_view network_id) {
  return withConn(ctx, [&](Conn& c) {
    return readThrough(ctx, c, cache_.revisions, network_id,
                       [&] { return networkRevision(c, network_id); });
  });
}

// --- memberships ---

Result<control::Enrollment> Store::EnrollNetworkDevice(
    const Context& ctx, const Device& device, const control::NetworkMembership& membership) {
  return change(ctx, [&](Conn& c) -> Result<control::Enrollment> {
    control::Enrollment out;
    Status st = c.Transaction(true, [&]() -> Status {
      auto network = networkByID(c, membership.NetworkID);
      if (!network) {
        return network.error();
      }
      // The device is checked before the member limit, as the contract orders the refusals.
      auto known = deviceByID(c, device.ID);
      if (!known && !errors::Is(known.error(), ErrNotFound)) {
        return known.error();
      }
      std::string new_key;
      if (!known) {
        auto key = identity::EncodePublicKey(device.PublicKey);
        if (!key) {
          return key.error();
        }
        auto owned = exists(c, kDeviceIDByPublicKey, {*key});
        if (!owned) {
          return owned.error();
        }
        if (*owned) {
          return ErrForbidden;
        }
        new_key = std::move(*key);
      } else if (!std::ranges::equal(known->PublicKey, device.PublicKey) || known->Blocked()) {
        return ErrForbidden;
      }
      auto member = exists(c, kMembershipExists, {network->ID, device.ID});
      if (!member) {
        return member.error();
      }
      if (!*member) {
        auto count = networkMemberCount(c, network->ID);
        if (!count) {
          return count.error();
        }
        if (*count >= network->MemberLimit) {
          return ErrNetworkMemberLimitReached;
        }
      }
      if (!known) {
        std::string created = formatTime(device.CreatedAt);
        std::string seen = formatTime(device.LastSeenAt);
        auto inserted = c.Exec(kInsertDevice, {device.ID, device.Name, new_key, created, seen});
        if (!inserted) {
          return inserted.error();
        }
        out.Device = device;
      } else {
        Time seen = device.LastSeenAt.UTC();
        auto updated = c.Exec(kUpdateEnrolledDeviceSeen, {formatTime(seen), device.ID});
        if (!updated) {
          return updated.error();
        }
        out.Device = std::move(*known);
        out.Device.LastSeenAt = seen;
      }
      control::NetworkMembership m = membership;
      m.DeviceID = device.ID;
      auto stored = upsertNetworkMembership(c, *network, std::move(m));
      if (!stored) {
        return stored.error();
      }
      out.Membership = std::move(*stored);
      return OkStatus();
    });
    if (!st) {
      return st.error();
    }
    return out;
  });
}

Result<control::NetworkMembership> Store::UpsertNetworkMembership(
    const Context& ctx, const control::NetworkMembership& membership) {
  return withConn(ctx, [&](Conn& c) -> Result<control::NetworkMembership> {
    // The membership row alone changes, and its triggers touch only its network's revision.
    cache_.memberships.Erase(ReadCache::MembershipKey(membership.NetworkID, membership.DeviceID));
    cache_.revisions.Erase(membership.NetworkID);
    return inWriteTransaction<control::NetworkMembership>(
        c, [&]() -> Result<control::NetworkMembership> {
          auto network = networkByID(c, membership.NetworkID);
          if (!network) {
            return network.error();
          }
          if (Status active = requireActiveDevice(c, membership.DeviceID); !active) {
            return active.error();
          }
          return upsertNetworkMembership(c, *network, membership);
        });
  });
}

Result<control::NetworkMembership> Store::UpdateNetworkMembership(
    const Context& ctx, std::string_view network_id, std::string_view device_id,
    const std::function<Result<bool>(control::NetworkMembership&)>& change) {
  return withConn(ctx, [&](Conn& c) -> Result<control::NetworkMembership> {
    cache_.memberships.Erase(ReadCache::MembershipKey(network_id, device_id));
    cache_.revisions.Erase(network_id);
    return inWriteTransaction<control::NetworkMembership>(
        c, [&]() -> Result<control::NetworkMembership> {
          if (Status st = requireActiveDevice(c, device_id); !st) {
            return refuseForNetwork(c, network_id, st.error()).error();
          }
          auto membership = networkMembership(c, network_id, device_id);
          if (!membership) {
            return membership.error();
          }
          control::NetworkMembership edited = *membership;
          Result<bool> changed = change(edited);
          if (!changed) {
            return changed.error();
          }
          if (!*changed) {
            return membership;
          }
          auto network = networkByID(c, network_id);
          if (!network) {
            return network.error();
          }
          return upsertNetworkMembership(c, *network, std::move(edited));
        });
  });
}

Result<control::NetworkMembership> Store::NetworkMembership(const Context& ctx,
                                                            std::string_view network_id,
                                                            std::string_view device_id) {
  return withConn(ctx, [&](Conn& c) {
    // A cached membership stands for an active device too: blocking one clears the cache.
    return readThrough(ctx, c, cache_.memberships, ReadCache::MembershipKey(network_id, device_id),
                       [&]() -> Result<control::NetworkMembership> {
                         if (Status st = requireActiveDevice(c, device_id); !st) {
                           return refuseForNetwork(c, network_id, st.error()).error();
                         }
                         return networkMembership(c, network_id, device_id);
                       });
  });
}

Status Store::DeleteNetworkMembership(const Context& ctx, std::string_view network_id,
                                      std::string_view device_id) {
  return change(ctx, [&](Conn& c) {
    return c.Transaction(true, [&]() -> Status {
      if (Status st = requireDevice(c, device_id); !st) {
        return st;
      }
      if (Status st = changedOne(c.Exec(kDeleteMembership, {network_id, device_id})); !st) {
        return st;
      }
      return pruneUnblockedOrphan(c, device_id);
    });
  });
}

Result<std::vector<NetworkPeer>> Store::NetworkMembers(const Context& ctx,
                                                       std::string_view network_id) {
  return withConn(ctx, [&](Conn& c) -> Result<std::vector<NetworkPeer>> {
    if (Status st = requireNetwork(c, network_id); !st) {
      return st.error();
    }
    return scanNetworkPeerRows(c, network_id);
  });
}

Result<std::vector<control::NetworkMembershipView>> Store::NetworkMembershipsByDevice(
    const Context& ctx, std::string_view device_id) {
  return withConn(ctx, [&](Conn& c) -> Result<std::vector<control::NetworkMembershipView>> {
    if (Status st = requireActiveDevice(c, device_id); !st) {
      return st.error();
    }
    return queryAll<control::NetworkMembershipView>(
        c, kMembershipsByDevice, {device_id},
        [](const Row& r, int) -> Result<control::NetworkMembershipView> {
          auto n = networkFromRaw(r, 0);
          if (!n) {
            return n.error();
          }
          auto m = membershipFromRaw(r, kNetworkColumns);
          if (!m) {
            return m.error();
          }
          return control::NetworkMembershipView{std::move(*n), std::move(*m)};
        });
  });
}

Result<std::vector<NetworkPeer>> Store::NetworkPeers(const Context& ctx, std::string_view device_id,
                                                     std::string_view network_id) {
  return withConn(ctx, [&](Conn& c) -> Result<std::vector<NetworkPeer>> {
    std::vector<NetworkPeer> peers;
    Status st = c.Transaction(false, [&]() -> Status {
      // allowNetworkPeerListing
      if (Status active = requireActiveDevice(c, device_id); !active) {
        return refuseForNetwork(c, network_id, active.error());
      }
      std::optional<std::pair<std::string, int64_t>> own;
      auto found = c.QueryRow(kPeerListingAllowed, {network_id, device_id}, [&](const Row& r) {
        own.emplace(r.Text(0), r.Int(1));
        return OkStatus();
      });
      if (!found) {
        return found.error();
      }
      if (!own || own->first != control::kMembershipStateActive) {
        return refuseForNetwork(c, network_id, ErrForbidden);
      }
      if (own->second == 0) {
        return OkStatus();
      }
      // queryNetworkPeerMemberships
      std::map<std::string, size_t, std::less<>> index;
      Status listed =
          c.Query(kPeerMemberships, {network_id, device_id, control::kMembershipStateActive},
                  [&](const Row& r) -> Status {
                    auto d = deviceFromRaw(r, 0);
                    if (!d) {
                      return d.error();
                    }
                    auto m = membershipFromRaw(r, kDeviceColumns);
                    if (!m) {
                      return m.error();
                    }
                    index[r.Text(0)] = peers.size();
                    peers.push_back(NetworkPeer{std::move(*d), std::move(*m), {}});
                    return OkStatus();
                  });
      if (!listed) {
        return listed;
      }
      // appendNetworkPeerEndpoints
      return c.Query(kPeerEndpoints, {network_id, device_id, control::kMembershipStateActive},
                     [&](const Row& r) -> Status {
                       auto peer = index.find(r.Text(0));
                       if (peer == index.end()) {
                         return NewError("endpoint row has no active peer membership");
                       }
                       auto e = endpointFromRaw(r, 1);
                       if (!e) {
                         return e.error();
                       }
                       peers[peer->second].Endpoints.push_back(std::move(*e));
                       return OkStatus();
                     });
    });
    if (!st) {
      return st.error();
    }
    return peers;
  });
}

// --- presence ---

Status Store::WritePresence(const Context& ctx, std::span<const control::PresenceUpdate> updates) {
  if (updates.empty()) {
    return OkStatus();
  }
  return withConn(ctx, [&](Conn& c) {
    // Only the times change, and no revision trigger watches them: the cache forgets just the
    // records written, so that polls keep their cached networks and revisions.
    for (const control::PresenceUpdate& u : updates) {
      if (u.Of == control::PresenceUpdate::Record::kDevice) {
        cache_.devices.Erase(u.DeviceID);
      } else if (u.Of == control::PresenceUpdate::Record::kMembership) {
        cache_.memberships.Erase(ReadCache::MembershipKey(u.NetworkID, u.DeviceID));
      }
    }
    return writePresence(c, updates);
  });
}

}  // namespace corvanlink::sqlitestore
