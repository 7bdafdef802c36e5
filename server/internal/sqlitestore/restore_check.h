#pragma once

// What a restore must know about database files before it swaps one store for another: whether
// a file is a store this server can open, whether another process has a database open, and a
// crashed writer's log folded into its database so that the file stands alone.

#include <string>

#include "platform/result.h"

namespace corvanlink::sqlitestore {

// Checks, read-only and without creating any file, that the database at path is a store of the
// current schema version, holds every table the store needs and passes the engine's integrity
// check. Only the file itself is read, never a log beside it: it is checked as it would be
// installed.
Status CheckStoreFile(const std::string& path);

// Whether another process has the database at path open. A missing file is open nowhere.
// REQUIRES: this process has no connection to the database (see the .cpp).
Result<bool> OpenElsewhere(const std::string& path);

// Writes what the database's log holds into the database file and removes the log and its
// index, as the last connection to close does; a database that has no log is left as it is.
// REQUIRES: no other process has the database open.
Status FoldLog(const std::string& path);

}  // namespace corvanlink::sqlitestore
