#pragma once

// The SQLite store's batched presence write, as statements on a connection.

#include <span>

#include "platform/result.h"
#include "server/internal/control/store.h"
#include "server/internal/sqlitestore/sqlite.h"

namespace corvanlink::sqlitestore {

// Writes the updates as Store::WritePresence says, in one write transaction on c.
Status writePresence(Conn& c, std::span<const control::PresenceUpdate> updates);

}  // namespace corvanlink::sqlitestore
