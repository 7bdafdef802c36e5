#include "server/internal/sqlitestore/sqlitestore.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <map>
#include <optional>

#include "server/internal/control/errors.h"
#include "server/internal/control/network_policy.h"
#include "server/internal/identity/identity.h"
#include "server/internal/sqlitestore/presence.h"
#include "server/internal/sqlitestore/schema.h"
#include "server/internal/sqlitestore/sqlite.h"
#include "server/internal/storerecord/storerecord.h"

namespace corvanlink::sqlitestore {

using control::Device;
using control::Endpoint;
using control::ErrNotFound;
using control::Network;
using control::NetworkPeer;

namespace {

// --- statements ---

// The columns of a device, a network and a membership, in the order the row conversions read
// them.
#define DEVICE_SELECT \
  "SELECT id, name, public_key, created_at, last_seen_at, blocked_at FROM devices"
#define NETWORK_SELECT                                                                    \
  "SELECT id, name, join_proof_selector, join_proof_public_key, broadcast_mode, "         \
  "underlay_ip_mode, endpoint_ttl_seconds, virtual_ipv4_cidr, member_limit, created_at, " \
  "updated_at FROM networks"
#define MEMBERSHIP_SELECT                                                                         \
  "SELECT network_id, device_id, role, state, auto_connect, virtual_ip, joined_at, last_seen_at " \
  "FROM network_memberships"

constexpr std::string_view kDeviceByID = DEVICE_SELECT " WHERE id = ?";
constexpr std::string_view kDevices = DEVICE_SELECT;
constexpr std::string_view kDeviceIDByPublicKey = "SELECT id FROM devices WHERE public_key = ?";
// Rows are updated in place, never replaced: a replacement would delete the device's
// memberships and endpoints by cascade.
constexpr std::string_view kPutDevice =
    "INSERT INTO devices (id, name, public_key, created_at, last_seen_at, blocked_at) VALUES (?, "
    "?, ?, ?, ?, ?) ON CONFLICT(id) DO UPDATE SET name = excluded.name, public_key = "
    "excluded.public_key, created_at = excluded.created_at, last_seen_at = excluded.last_seen_at, "
    "blocked_at = excluded.blocked_at";
constexpr std::string_view kDeleteDevice = "DELETE FROM devices WHERE id = ?";

constexpr std::string_view kEndpointsByDevice =
    "SELECT addr, source, updated_at FROM endpoints WHERE device_id = ? ORDER BY source, addr";
constexpr std::string_view kTouchEndpoint =
    "UPDATE endpoints SET updated_at = ? WHERE device_id = ? AND addr = ? AND source = ?";
constexpr std::string_view kInsertEndpoint =
    "INSERT INTO endpoints (device_id, addr, source, updated_at) VALUES (?, ?, ?, ?)";
constexpr std::string_view kDeleteDeviceEndpoints = "DELETE FROM endpoints WHERE device_id = ?";

constexpr std::string_view kNetworkByID = NETWORK_SELECT " WHERE id = ?";
constexpr std::string_view kNetworkByName = NETWORK_SELECT " WHERE name = ?";
constexpr std::string_view kNetworkBySelector = NETWORK_SELECT " WHERE join_proof_selector = ?";
constexpr std::string_view kNetworks = NETWORK_SELECT;
constexpr std::string_view kPutNetwork =
    "INSERT INTO networks (id, name, join_proof_selector, join_proof_public_key, broadcast_mode, "
    "underlay_ip_mode, endpoint_ttl_seconds, virtual_ipv4_cidr, member_limit, created_at, "
    "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(id) DO UPDATE SET name = "
    "excluded.name, join_proof_selector = excluded.join_proof_selector, join_proof_public_key = "
    "excluded.join_proof_public_key, broadcast_mode = excluded.broadcast_mode, underlay_ip_mode = "
    "excluded.underlay_ip_mode, endpoint_ttl_seconds = excluded.endpoint_ttl_seconds, "
    "virtual_ipv4_cidr = excluded.virtual_ipv4_cidr, member_limit = excluded.member_limit, "
    "created_at = excluded.created_at, updated_at = excluded.updated_at";
constexpr std::string_view kDeleteNetwork = "DELETE FROM networks WHERE id = ?";
constexpr std::string_view kNetworkRevision =
    "SELECT revision FROM network_revisions WHERE network_id = ?";
constexpr std::string_view kDataVersion = "PRAGMA data_version";

constexpr std::string_view kMembership =
    MEMBERSHIP_SELECT " WHERE network_id = ? AND device_id = ?";
constexpr std::string_view kMembershipsOfNetwork = MEMBERSHIP_SELECT " WHERE network_id = ?";
constexpr std::string_view kMembershipsOfDevice = MEMBERSHIP_SELECT " WHERE device_id = ?";
constexpr std::string_view kMemberCount =
    "SELECT COUNT(1) FROM network_memberships WHERE network_id = ?";
constexpr std::string_view kVirtualIPHolder =
    "SELECT device_id FROM network_memberships WHERE network_id = ? AND virtual_ip = ? LIMIT 1";
// The stored joined_at of an existing membership never changes.
constexpr std::string_view kUpsertMembership =
    "INSERT INTO network_memberships (network_id, device_id, role, state, auto_connect, "
    "virtual_ip, joined_at, last_seen_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?) ON "
    "CONFLICT(network_id, device_id) DO UPDATE SET role = excluded.role, state = excluded.state, "
    "auto_connect = excluded.auto_connect, virtual_ip = excluded.virtual_ip, last_seen_at = "
    "excluded.last_seen_at";
constexpr std::string_view kDeleteMembership =
    "DELETE FROM network_memberships WHERE network_id = ? AND device_id = ?";
constexpr std::string_view kNetworkMembers =
    "SELECT d.id, d.name, d.public_key, d.created_at, d.last_seen_at, d.blocked_at, "
    "m.network_id, m.device_id, m.role, m.state, m.auto_connect, m.virtual_ip, m.joined_at, "
    "m.last_seen_at, e.addr, e.source, e.updated_at FROM network_memberships m JOIN devices d ON "
    "d.id = m.device_id LEFT JOIN endpoints e ON e.device_id = d.id WHERE m.network_id = ? ORDER "
    "BY d.name, d.id, e.addr, e.source";

#undef DEVICE_SELECT
#undef NETWORK_SELECT
#undef MEMBERSHIP_SELECT

// Columns of a device, in the order the queries select them.
constexpr int kDeviceColumns = 6;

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

// A record that may be missing: ErrNotFound becomes nothing.
template <typename T>
Result<std::optional<T>> maybe(Result<T> r) {
  if (r) {
    return std::optional<T>(std::move(*r));
  }
  if (errors::Is(r.error(), ErrNotFound)) {
    return std::optional<T>();
  }
  return r.error();
}

// A changing statement's result as a status.
Status done(const Result<int64_t>& changed) {
  return changed ? OkStatus() : Status(changed.error());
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

// The records of the database as seen through one connection, inside the transaction (or the
// single statements) of one engine operation. Point reads go through the read cache when the
// store allows it; every write makes the cache forget what it may have changed, including the
// revisions that triggers move.
class sqlRecords final : public control::Records {
 public:
  sqlRecords(Conn& c, ReadCache& cache, bool cached) : c_(c), cache_(cache), cached_(cached) {}

  Result<std::optional<Device>> FindDevice(std::string_view id) override {
    return readThrough(cache_.devices, id,
                       [&] { return queryOne<Device>(c_, kDeviceByID, {id}, deviceFromRaw); });
  }

  Result<std::optional<Device>> FindDeviceByPublicKey(std::span<const uint8_t> key) override {
    auto text = identity::EncodePublicKey(key);
    if (!text) {
      return std::optional<Device>();
    }
    std::optional<std::string> id;
    auto found = c_.QueryRow(kDeviceIDByPublicKey, {*text}, [&](const Row& r) {
      id = r.Text(0);
      return OkStatus();
    });
    if (!found) {
      return found.error();
    }
    if (!id) {
      return std::optional<Device>();
    }
    return FindDevice(*id);
  }

  Result<std::vector<Device>> AllDevices() override {
    return queryAll<Device>(c_, kDevices, {}, deviceFromRaw);
  }

  Status PutDevice(const Device& d) override {
    auto key = identity::EncodePublicKey(d.PublicKey);
    if (!key) {
      return key.error();
    }
    cache_.devices.Erase(d.ID);
    // A member's name, key or block moves its networks' revisions.
    cache_.revisions.Clear();
    std::string created = formatTime(d.CreatedAt);
    std::string seen = formatTime(d.LastSeenAt);
    std::string blocked = d.BlockedAt ? formatTime(*d.BlockedAt) : "";
    Value blocked_value = d.BlockedAt ? Value(std::string_view(blocked)) : Value(nullptr);
    return done(c_.Exec(kPutDevice, {d.ID, d.Name, *key, created, seen, blocked_value}));
  }

  Status DeleteDevice(std::string_view id) override {
    cache_.Clear();
    return done(c_.Exec(kDeleteDevice, {id}));
  }

  Result<std::vector<Endpoint>> FindEndpoints(std::string_view device_id) override {
    return queryAll<Endpoint>(c_, kEndpointsByDevice, {device_id}, endpointFromRaw);
  }

  Status PutEndpoints(std::string_view device_id, const std::vector<Endpoint>& list) override {
    cache_.revisions.Clear();
    auto stored = FindEndpoints(device_id);
    if (!stored) {
      return stored.error();
    }
    // An unchanged set only gets new times, so periodic reports leave the revision alone.
    if (sameEndpointSet(*stored, list)) {
      for (const Endpoint& e : list) {
        auto touched =
            c_.Exec(kTouchEndpoint, {formatTime(e.UpdatedAt), device_id, e.Addr, e.Source});
        if (!touched) {
          return touched.error();
        }
      }
      return OkStatus();
    }
    if (auto dropped = c_.Exec(kDeleteDeviceEndpoints, {device_id}); !dropped) {
      return dropped.error();
    }
    for (const Endpoint& e : list) {
      auto inserted =
          c_.Exec(kInsertEndpoint, {device_id, e.Addr, e.Source, formatTime(e.UpdatedAt)});
      if (!inserted) {
        return inserted.error();
      }
    }
    return OkStatus();
  }

  Result<std::optional<Network>> FindNetwork(std::string_view id) override {
    return readThrough(cache_.networks, id,
                       [&] { return queryOne<Network>(c_, kNetworkByID, {id}, networkFromRaw); });
  }

  Result<std::optional<Network>> FindNetworkByName(std::string_view name) override {
    return maybe(queryOne<Network>(c_, kNetworkByName, {name}, networkFromRaw));
  }

  Result<std::optional<Network>> FindNetworkBySelector(std::string_view selector) override {
    return maybe(queryOne<Network>(c_, kNetworkBySelector, {selector}, networkFromRaw));
  }

  Result<std::vector<Network>> AllNetworks() override {
    return queryAll<Network>(c_, kNetworks, {}, networkFromRaw);
  }

  Status PutNetwork(const Network& n) override {
    auto key = identity::EncodePublicKey(n.JoinProofPublicKey);
    if (!key) {
      return key.error();
    }
    cache_.networks.Erase(n.ID);
    cache_.revisions.Erase(n.ID);
    std::string created = formatTime(n.CreatedAt);
    std::string updated = formatTime(n.UpdatedAt);
    return done(c_.Exec(
        kPutNetwork, {n.ID, n.Name, n.JoinProofSelector, *key, n.BroadcastMode, n.UnderlayIPMode,
                      n.EndpointTTLSeconds, n.VirtualIPv4CIDR, n.MemberLimit, created, updated}));
  }

  Status DeleteNetwork(std::string_view id) override {
    cache_.Clear();
    return done(c_.Exec(kDeleteNetwork, {id}));
  }

  Result<std::optional<control::NetworkMembership>> FindMembership(
      std::string_view network_id, std::string_view device_id) override {
    return readThrough(cache_.memberships, ReadCache::MembershipKey(network_id, device_id), [&] {
      return queryOne<control::NetworkMembership>(c_, kMembership, {network_id, device_id},
                                                  membershipFromRaw);
    });
  }

  Result<std::vector<control::NetworkMembership>> MembershipsOfNetwork(
      std::string_view network_id) override {
    return queryAll<control::NetworkMembership>(c_, kMembershipsOfNetwork, {network_id},
                                                membershipFromRaw);
  }

  Result<std::vector<control::NetworkMembership>> MembershipsOfDevice(
      std::string_view device_id) override {
    return queryAll<control::NetworkMembership>(c_, kMembershipsOfDevice, {device_id},
                                                membershipFromRaw);
  }

  Result<int64_t> CountMemberships(std::string_view network_id) override {
    auto count = queryInt(c_, kMemberCount, {network_id});
    if (!count) {
      return count.error();
    }
    return count->value_or(0);
  }

  Result<std::optional<control::DeviceID>> FindVirtualIPHolder(std::string_view network_id,
                                                               std::string_view ip) override {
    std::optional<control::DeviceID> holder;
    auto found = c_.QueryRow(kVirtualIPHolder, {network_id, ip}, [&](const Row& r) {
      holder = r.Text(0);
      return OkStatus();
    });
    if (!found) {
      return found.error();
    }
    return holder;
  }

  Result<std::vector<NetworkPeer>> MembersOfNetwork(std::string_view network_id) override {
    return scanNetworkPeerRows(c_, network_id);
  }

  Status PutMembership(const control::NetworkMembership& m) override {
    cache_.memberships.Erase(ReadCache::MembershipKey(m.NetworkID, m.DeviceID));
    cache_.revisions.Erase(m.NetworkID);
    std::string joined = formatTime(m.JoinedAt);
    std::string seen = formatTime(m.LastSeenAt);
    return done(c_.Exec(kUpsertMembership, {m.NetworkID, m.DeviceID, m.Role, m.State,
                                            boolValue(m.AutoConnect), m.VirtualIP, joined, seen}));
  }

  Status DeleteMembership(std::string_view network_id, std::string_view device_id) override {
    cache_.memberships.Erase(ReadCache::MembershipKey(network_id, device_id));
    cache_.revisions.Erase(network_id);
    return done(c_.Exec(kDeleteMembership, {network_id, device_id}));
  }

 private:
  // The record under key in table, read with load and kept when the cache does not hold it.
  template <typename T, typename Load>
  Result<std::optional<T>> readThrough(ReadCache::Table<T>& table, std::string_view key,
                                       Load load) {
    if (cached_) {
      if (const T* hit = table.Find(key)) {
        return std::optional<T>(*hit);
      }
    }
    auto loaded = maybe(load());
    if (cached_ && loaded && *loaded) {
      table.Put(key, **loaded);
    }
    return loaded;
  }

  Conn& c_;
  ReadCache& cache_;
  const bool cached_;
};

}  // namespace

// --- opening and closing ---

Store::Store(std::unique_ptr<Conn> conn) : conn_(std::move(conn)) {}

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
  conn_mu_.Lock();
  Status st = OkStatus();
  if (conn_ != nullptr) {
    st = conn_->Close();
    conn_.reset();
  }
  conn_mu_.Unlock();
  return st;
}

bool Store::lockConn(const Context& ctx) NO_THREAD_SAFETY_ANALYSIS {
  // The analysis cannot follow a try-lock retried in a loop; the function's own annotation
  // says what the callers get.
  if (conn_mu_.TryLock()) {
    return true;
  }
  // Waiting for the connection ends early when the caller's context does. The deadline is on the
  // system clock so that the wait is pthread_mutex_timedlock, which ThreadSanitizer sees; the
  // steady-clock form (pthread_mutex_clocklock) is invisible to it, and every later unlock and
  // access under the lock then looks like a fault.
  while (!conn_mu_.TryLockUntil(std::chrono::system_clock::now() + std::chrono::milliseconds(5))) {
    if (ctx.Err()) {
      return false;
    }
  }
  return true;
}

template <typename Op>
auto Store::withConn(const Context& ctx, Op op) {
  using R = decltype(op(std::declval<Conn&>(), std::declval<ReadCache&>()));
  if (!lockConn(ctx)) {
    return R(*ctx.Err());
  }
  if (conn_ == nullptr) {
    conn_mu_.Unlock();
    return R(NewError("sqlite store is closed"));
  }
  conn_->SetContext(&ctx);
  R result = op(*conn_, cache_);
  conn_->SetContext(nullptr);
  conn_mu_.Unlock();
  return result;
}

namespace {

// Empties the read cache when another connection has committed since it was filled. The version
// moves whenever another connection (another process) has committed since the last look; this
// store's own writes make the cache forget what they change.
Status syncCache(Conn& c, ReadCache& cache) {
  auto version = queryInt(c, kDataVersion, {});
  if (!version) {
    return version.error();
  }
  cache.Sync(version->value_or(0));
  return OkStatus();
}

}  // namespace

Status Store::read(const Context& ctx, ReadKind kind, const RecordsFn& fn) {
  return withConn(ctx, [&](Conn& c, ReadCache& cache) -> Status {
    if (kind == ReadKind::kPoint) {
      if (Status st = syncCache(c, cache); !st) {
        return st;
      }
      sqlRecords records(c, cache, true);
      return fn(records);
    }
    return c.Transaction(false, [&]() -> Status {
      if (Status st = syncCache(c, cache); !st) {
        return st;
      }
      sqlRecords records(c, cache, true);
      return fn(records);
    });
  });
}

Status Store::write(const Context& ctx, const RecordsFn& fn) {
  return withConn(ctx, [&](Conn& c, ReadCache& cache) -> Status {
    // A write decides from what the database holds now, never from the cache.
    sqlRecords records(c, cache, false);
    Status st = c.Transaction(true, [&] { return fn(records); });
    if (!st) {
      // What a rolled-back write made the cache forget is only read again; what it may have
      // left behind is not known.
      cache.Clear();
    }
    return st;
  });
}

Result<uint64_t> Store::NetworkRevision(const Context& ctx, std::string_view network_id) {
  return withConn(ctx, [&](Conn& c, ReadCache& cache) -> Result<uint64_t> {
    if (Status st = syncCache(c, cache); !st) {
      return st.error();
    }
    if (const uint64_t* hit = cache.revisions.Find(network_id)) {
      return *hit;
    }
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
    cache.revisions.Put(network_id, static_cast<uint64_t>(**revision));
    return static_cast<uint64_t>(**revision);
  });
}

// --- presence ---

Status Store::WritePresence(const Context& ctx, std::span<const control::PresenceUpdate> updates) {
  if (updates.empty()) {
    return OkStatus();
  }
  return withConn(ctx, [&](Conn& c, ReadCache& cache) {
    // Only the times change, and no revision trigger watches them: the cache forgets just the
    // records written, so that polls keep their cached networks and revisions.
    for (const control::PresenceUpdate& u : updates) {
      if (u.Of == control::PresenceUpdate::Record::kDevice) {
        cache.devices.Erase(u.DeviceID);
      } else if (u.Of == control::PresenceUpdate::Record::kMembership) {
        cache.memberships.Erase(ReadCache::MembershipKey(u.NetworkID, u.DeviceID));
      }
    }
    return writePresence(c, updates);
  });
}

}  // namespace corvanlink::sqlitestore
