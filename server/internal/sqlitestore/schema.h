#pragma once

// The database schema: tables, indexes, the revision triggers and the schema version.

#include <string_view>

#include "platform/result.h"
#include "server/internal/sqlitestore/sqlite.h"

namespace corvanlink::sqlitestore {

inline constexpr int64_t kSchemaVersion = 2;

// The tables of a store of kSchemaVersion.
inline constexpr std::string_view kStoreTables[] = {
    "devices", "endpoints", "networks", "network_memberships", "network_revisions",
};

// Checks the schema version, sets the connection's pragmas and creates whatever part of the
// schema is missing; repeating it on a current database changes nothing visible.
Status initSchema(Conn& conn);

}  // namespace corvanlink::sqlitestore
