#include "server/internal/sqlitestore/schema.h"

#include <array>
#include <string>

namespace corvanlink::sqlitestore {
namespace {

// Each statement is one text split over several literals.
// NOLINTBEGIN(bugprone-suspicious-missing-comma)
constexpr std::string_view kSchema[] = {
    "CREATE TABLE IF NOT EXISTS devices ( id TEXT PRIMARY KEY, name TEXT NOT NULL, public_key "
    "TEXT NOT NULL UNIQUE, created_at TEXT NOT NULL, last_seen_at TEXT NOT NULL, blocked_at TEXT "
    ")",
    "CREATE TABLE IF NOT EXISTS endpoints ( device_id TEXT NOT NULL, addr TEXT NOT NULL, source "
    "TEXT NOT NULL, updated_at TEXT NOT NULL, PRIMARY KEY (device_id, addr, source), FOREIGN KEY "
    "(device_id) REFERENCES devices(id) ON DELETE CASCADE )",
    "CREATE TABLE IF NOT EXISTS networks ( id TEXT PRIMARY KEY, name TEXT NOT NULL UNIQUE, "
    "join_proof_selector TEXT NOT NULL UNIQUE, join_proof_public_key TEXT NOT NULL, "
    "broadcast_mode TEXT NOT NULL DEFAULT 'filtered', underlay_ip_mode TEXT NOT NULL DEFAULT "
    "'ipv4-only', endpoint_ttl_seconds INTEGER NOT NULL DEFAULT 45, virtual_ipv4_cidr TEXT NOT "
    "NULL DEFAULT '10.253.0.0/16', member_limit INTEGER NOT NULL DEFAULT 255, created_at TEXT NOT "
    "NULL, updated_at TEXT NOT NULL )",
    "CREATE UNIQUE INDEX IF NOT EXISTS networks_name_unique ON networks(name)",
    "CREATE UNIQUE INDEX IF NOT EXISTS networks_join_proof_selector_unique ON "
    "networks(join_proof_selector)",
    "CREATE TABLE IF NOT EXISTS network_memberships ( network_id TEXT NOT NULL, device_id TEXT NOT "
    "NULL, role TEXT NOT NULL, state TEXT NOT NULL, auto_connect INTEGER NOT NULL, virtual_ip TEXT "
    "NOT NULL DEFAULT '', joined_at TEXT NOT NULL, last_seen_at TEXT NOT NULL, PRIMARY KEY "
    "(network_id, device_id), FOREIGN KEY (network_id) REFERENCES networks(id) ON DELETE CASCADE, "
    "FOREIGN KEY (device_id) REFERENCES devices(id) ON DELETE CASCADE )",
};

// Run on every open after kSchema, so each statement must be repeatable. The revision table is
// created before the INSERT that seeds it; INSERT OR IGNORE gives revision 1 only to networks that
// have no row yet and keeps existing revisions. The partial unique index lets members of one
// network share only the empty virtual_ip.
constexpr std::string_view kQuerySupport[] = {
    "CREATE INDEX IF NOT EXISTS network_memberships_device_id_idx ON "
    "network_memberships(device_id)",
    "CREATE INDEX IF NOT EXISTS network_memberships_active_idx ON network_memberships(network_id, "
    "state, auto_connect, device_id)",
    "CREATE UNIQUE INDEX IF NOT EXISTS network_memberships_virtual_ip_unique ON "
    "network_memberships(network_id, virtual_ip) WHERE virtual_ip <> ''",
    "CREATE TABLE IF NOT EXISTS network_revisions ( network_id TEXT PRIMARY KEY, revision INTEGER "
    "NOT NULL DEFAULT 1 CHECK (revision >= 0), FOREIGN KEY (network_id) REFERENCES networks(id) "
    "ON DELETE CASCADE )",
    "INSERT OR IGNORE INTO network_revisions (network_id, revision) SELECT id, 1 FROM networks",
};

// NOLINTEND(bugprone-suspicious-missing-comma)

struct trigger {
  // Must be the name the create statement gives the trigger: the drop uses it, and a create
  // without IF NOT EXISTS fails if the old trigger is still there.
  std::string_view name;
  std::string_view create;
};

// Every change a peer of a network could see raises the network's revision.
constexpr trigger kTriggers[] = {
    {"network_revision_after_network_insert",
     "CREATE TRIGGER network_revision_after_network_insert AFTER INSERT ON networks BEGIN INSERT "
     "OR IGNORE INTO network_revisions (network_id, revision) VALUES (NEW.id, 1); END"},
    {"network_revision_after_network_update",
     "CREATE TRIGGER network_revision_after_network_update AFTER UPDATE OF name, broadcast_mode, "
     "underlay_ip_mode, endpoint_ttl_seconds, virtual_ipv4_cidr ON networks WHEN OLD.name <> "
     "NEW.name OR OLD.broadcast_mode <> NEW.broadcast_mode OR OLD.underlay_ip_mode <> "
     "NEW.underlay_ip_mode OR OLD.endpoint_ttl_seconds <> NEW.endpoint_ttl_seconds OR "
     "OLD.virtual_ipv4_cidr <> NEW.virtual_ipv4_cidr BEGIN UPDATE network_revisions SET revision "
     "= revision + 1 WHERE network_id = NEW.id; END"},
    {"network_revision_after_membership_insert",
     "CREATE TRIGGER network_revision_after_membership_insert AFTER INSERT ON network_memberships "
     "BEGIN UPDATE network_revisions SET revision = revision + 1 WHERE network_id = "
     "NEW.network_id; END"},
    {"network_revision_after_membership_update",
     "CREATE TRIGGER network_revision_after_membership_update AFTER UPDATE OF network_id, "
     "device_id, role, state, auto_connect, virtual_ip ON network_memberships WHEN "
     "OLD.network_id <> NEW.network_id OR OLD.device_id <> NEW.device_id OR OLD.role <> NEW.role "
     "OR OLD.state <> NEW.state OR OLD.auto_connect <> NEW.auto_connect OR OLD.virtual_ip <> "
     "NEW.virtual_ip BEGIN UPDATE network_revisions SET revision = revision + 1 WHERE network_id "
     "IN (OLD.network_id, NEW.network_id); END"},
    {"network_revision_after_membership_delete",
     "CREATE TRIGGER network_revision_after_membership_delete AFTER DELETE ON network_memberships "
     "BEGIN UPDATE network_revisions SET revision = revision + 1 WHERE network_id = "
     "OLD.network_id; END"},
    {"network_revision_after_device_update",
     "CREATE TRIGGER network_revision_after_device_update AFTER UPDATE OF name, public_key, "
     "blocked_at ON devices WHEN OLD.name <> NEW.name OR OLD.public_key <> NEW.public_key OR "
     "OLD.blocked_at IS NOT NEW.blocked_at BEGIN UPDATE network_revisions SET revision = revision "
     "+ 1 WHERE network_id IN ( SELECT network_id FROM network_memberships WHERE device_id = "
     "NEW.id ); END"},
    {"network_revision_after_endpoint_insert",
     "CREATE TRIGGER network_revision_after_endpoint_insert AFTER INSERT ON endpoints BEGIN UPDATE "
     "network_revisions SET revision = revision + 1 WHERE network_id IN ( SELECT network_id FROM "
     "network_memberships WHERE device_id = NEW.device_id ); END"},
    {"network_revision_after_endpoint_update",
     "CREATE TRIGGER network_revision_after_endpoint_update AFTER UPDATE OF device_id, addr, "
     "source ON endpoints WHEN OLD.device_id <> NEW.device_id OR OLD.addr <> NEW.addr OR "
     "OLD.source <> NEW.source BEGIN UPDATE network_revisions SET revision = revision + 1 WHERE "
     "network_id IN ( SELECT network_id FROM network_memberships WHERE device_id = OLD.device_id "
     "UNION SELECT network_id FROM network_memberships WHERE device_id = NEW.device_id ); END"},
    {"network_revision_after_endpoint_delete",
     "CREATE TRIGGER network_revision_after_endpoint_delete AFTER DELETE ON endpoints BEGIN UPDATE "
     "network_revisions SET revision = revision + 1 WHERE network_id IN ( SELECT network_id FROM "
     "network_memberships WHERE device_id = OLD.device_id ); END"},
};

// A fresh or empty file reads as version 0 with has_tables false; checkSchemaState accepts that as
// a database to set up.
struct schemaState {
  int64_t version = 0;
  bool has_tables = false;
};

Result<schemaState> sqliteSchemaState(Conn& conn) {
  schemaState s;
  auto version = conn.QueryRow("PRAGMA user_version", {}, [&](const Row& r) {
    s.version = r.Int(0);
    return OkStatus();
  });
  if (!version) {
    return version.error();
  }
  // Counts any of the five tables, so a partial schema still counts as tables: a file holding only
  // devices gives a count of 1 and has_tables true.
  auto tables = conn.QueryRow(
      "SELECT COUNT(1) FROM sqlite_master WHERE type = 'table' AND name IN ('devices', "
      "'endpoints', 'networks', 'network_memberships', 'network_revisions')",
      {}, [&](const Row& r) {
        s.has_tables = r.Int(0) > 0;
        return OkStatus();
      });
  if (!tables) {
    return tables.error();
  }
  return s;
}

// Stops at the first failing statement; the statements before it have already run.
Status execAll(Conn& conn, std::initializer_list<std::string_view> statements) {
  for (std::string_view sql : statements) {
    if (auto done = conn.Exec(sql); !done) {
      return done.error();
    }
  }
  return OkStatus();
}

// The revision table and its triggers, made anew on every open; within the caller's transaction.
Status ensureQuerySupport(Conn& conn) {
  for (std::string_view sql : kQuerySupport) {
    if (auto done = conn.Exec(sql); !done) {
      return done.error();
    }
  }
  // Every drop runs before any create, so each create finds no trigger of its name, and trigger
  // text changed since the last open replaces the stored one.
  for (const trigger& t : kTriggers) {
    if (auto done = conn.Exec("DROP TRIGGER IF EXISTS " + std::string(t.name)); !done) {
      return done.error();
    }
  }
  for (const trigger& t : kTriggers) {
    if (auto done = conn.Exec(t.create); !done) {
      return done.error();
    }
  }
  return OkStatus();
}

// Refuses what this server cannot use: tables without a version (an old schema), or a version
// it does not know.
Status checkSchemaState(const schemaState& state) {
  // Tables at version 0 were never versioned and are refused. With version 0 and no tables, the
  // file is new and passes.
  if (state.version == 0 && state.has_tables) {
    return NewError(
        "unsupported pre-RC2 SQLite schema; run a role-scoped fresh/reset before starting this "
        "server");
  }
  // A version other than kSchemaVersion is refused, lower or higher. For example, 3 is refused and
  // kSchemaVersion itself passes.
  if (state.version != 0 && state.version != kSchemaVersion) {
    return NewError("unsupported SQLite schema version " + std::to_string(state.version));
  }
  return OkStatus();
}

}  // namespace

Status initSchema(Conn& conn) {
  auto state = sqliteSchemaState(conn);
  if (!state) {
    return state.error();
  }
  if (Status st = checkSchemaState(*state); !st) {
    return st;
  }
  Status st = execAll(conn, {"PRAGMA foreign_keys = ON", "PRAGMA journal_mode = WAL"});
  if (!st) {
    return st;
  }
  // One transaction, the version written last: a first open cut short leaves an empty database,
  // not tables without a version that every later open would refuse. The state is read again
  // inside, as another process may have set the database up meanwhile.
  return conn.Transaction(true, [&]() -> Status {
    auto current = sqliteSchemaState(conn);
    if (!current) {
      return current.error();
    }
    if (Status checked = checkSchemaState(*current); !checked) {
      return checked;
    }
    // kSchema runs before ensureQuerySupport: the revision table references networks, and its
    // seeding selects from networks.
    for (std::string_view sql : kSchema) {
      if (auto done = conn.Exec(sql); !done) {
        return done.error();
      }
    }
    if (Status supported = ensureQuerySupport(conn); !supported) {
      return supported;
    }
    // The version is written last, inside the transaction, so only a complete schema ever carries
    // it.
    if (auto done = conn.Exec("PRAGMA user_version = " + std::to_string(kSchemaVersion)); !done) {
      return done.error();
    }
    return OkStatus();
  });
}

}  // namespace corvanlink::sqlitestore
