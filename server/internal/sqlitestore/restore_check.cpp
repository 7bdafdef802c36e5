#include "server/internal/sqlitestore/restore_check.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "server/internal/sqlitestore/schema.h"
#include "server/internal/sqlitestore/sqlite.h"

namespace corvanlink::sqlitestore {
namespace {

// The byte ranges that SQLite's unix locking takes on the database file (the pending byte, the
// reserved byte, then 510 shared bytes) and the "DMS" byte of the -shm file, which follows its
// eight lock bytes at offset 120.
constexpr off_t kDatabaseLockStart = 0x40000000;
constexpr off_t kDatabaseLockBytes = 2 + 510;
constexpr off_t kShmDMSByte = 120 + 8;

// A file: URI that names path exactly: '%', '?' and '#' would be read as URI syntax, and an
// absolute path gets an empty authority so that a leading "//" is not taken for a host.
std::string fileURI(const std::string& path, std::string_view query) {
  std::string uri = path.starts_with('/') ? "file://" : "file:";
  for (char c : path) {
    switch (c) {
      case '%':
        uri += "%25";
        break;
      case '?':
        uri += "%3f";
        break;
      case '#':
        uri += "%23";
        break;
      default:
        uri += c;
    }
  }
  uri += '?';
  uri += query;
  return uri;
}

// Whether a process other than this one holds a lock on any of len bytes from start of the file
// at path. F_GETLK only asks: it takes nothing, so the holder is not disturbed.
Result<bool> lockedElsewhere(const std::string& path, off_t start, off_t len) {
  // Non-blocking: a pipe put where the file should be must not hang the command.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) {
      return false;
    }
    return SysError("open", path, errno);
  }
  struct flock lock = {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = start;
  lock.l_len = len;
  int rc = ::fcntl(fd, F_GETLK, &lock);
  int err = errno;
  ::close(fd);
  if (rc != 0) {
    return SysError("fcntl", path, err);
  }
  return lock.l_type != F_UNLCK;
}

// The rows of a one-column query, joined by "; " with line breaks flattened into one line.
Result<std::string> oneLine(Conn& conn, std::string_view sql) {
  std::string out;
  Status st = conn.Query(sql, {}, [&](const Row& r) {
    if (!out.empty()) {
      out += "; ";
    }
    for (char c : r.Text(0)) {
      out += c == '\n' ? ' ' : c;
    }
    return OkStatus();
  });
  if (!st) {
    return st.error();
  }
  return out;
}

Status checkStore(Conn& conn) {
  int64_t version = 0;
  auto read = conn.QueryRow("PRAGMA user_version", {}, [&](const Row& r) {
    version = r.Int(0);
    return OkStatus();
  });
  if (!read) {
    return read.error();
  }
  if (version != kSchemaVersion) {
    return NewError("schema version " + std::to_string(version) + ", want " +
                    std::to_string(kSchemaVersion));
  }
  for (std::string_view table : kStoreTables) {
    auto found = conn.QueryRow("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?",
                               {table}, nullptr);
    if (!found) {
      return found.error();
    }
    if (!*found) {
      return NewError("missing table " + std::string(table));
    }
  }
  // One problem is enough to refuse the file, and saves checking the rest of a large one.
  auto integrity = oneLine(conn, "PRAGMA integrity_check(1)");
  if (!integrity) {
    return integrity.error();
  }
  if (*integrity != "ok") {
    return NewError("integrity check failed: " + *integrity);
  }
  return OkStatus();
}

}  // namespace

Status CheckStoreFile(const std::string& path) {
  // Immutable: no locks and no -wal or -shm beside the file; a plain read-only open of a
  // database in WAL mode would create both.
  auto conn = Conn::Open(fileURI(path, "immutable=1"),
                         SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
  if (!conn) {
    return conn.error();
  }
  Status st = checkStore(**conn);
  Status closed = (*conn)->Close();
  return st ? closed : st;
}

// Every connection to a database in WAL mode holds a shared lock on the database file's shared
// range and on the -shm file's DMS byte from its first statement until it closes: SQLite's own
// tests for the last connection (on close) and for a stale index (on open) rely on them. A
// connection in exclusive locking mode holds the database lock alone; either lock counts.
// POSIX locks belong to a process, so this process's own connections neither show here nor
// would keep theirs: closing the descriptor opened to ask drops every lock the process holds on
// the file. Hence the precondition.
Result<bool> OpenElsewhere(const std::string& path) {
  auto database = lockedElsewhere(path, kDatabaseLockStart, kDatabaseLockBytes);
  if (!database || *database) {
    return database;
  }
  return lockedElsewhere(path + "-shm", kShmDMSByte, 1);
}

Status FoldLog(const std::string& path) {
  // Without create: a store that is not there has no log to fold.
  auto conn = Conn::Open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
  if (!conn) {
    return conn.error();
  }
  auto folded = (*conn)->Exec("PRAGMA wal_checkpoint(TRUNCATE)");
  // The last connection to close removes the log and its index once all of it is in the file.
  Status closed = (*conn)->Close();
  if (!folded) {
    return folded.error();
  }
  return closed;
}

}  // namespace corvanlink::sqlitestore
