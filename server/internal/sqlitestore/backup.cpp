// Backup: a consistent copy of a store's database, made by the engine while other processes keep
// using the store.

#include <cerrno>

#include "platform/duration.h"
#include "server/internal/sqlitestore/sqlite.h"
#include "server/internal/sqlitestore/sqlitestore.h"

namespace corvanlink::sqlitestore {
namespace {

constexpr Duration kBackupTimeLimit = Duration::Seconds(30);

const Error ErrBackupExists = NewError("backup output already exists");

// Copies the database into the empty file at target within the time limit.
Status vacuumInto(const std::string& store_path, const std::string& target) {
  // Opened without create: a mistyped store path must not leave an empty database behind.
  auto conn = Conn::Open(store_path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
  if (!conn) {
    return conn.error();
  }
  Context ctx = Context().WithDeadline(Time::Now().Add(kBackupTimeLimit));
  (*conn)->SetContext(&ctx);
  auto copied = (*conn)->Exec("VACUUM INTO ?", {target});
  (*conn)->SetContext(nullptr);
  Status closed = (*conn)->Close();
  if (!copied) {
    return copied.error();
  }
  return closed;
}

}  // namespace

Status Backup(std::string_view store_path, std::string_view output_path) {
  return Backup(store_path, output_path, files::Default());
}

Status Backup(std::string_view store_path, std::string_view output_path, files::FileSystem& fs) {
  if (store_path.empty()) {
    return NewError("sqlite store path is required");
  }
  if (output_path.empty()) {
    return NewError("backup output path is required");
  }
  std::string output(output_path);
  std::string dir = files::Dir(output);
  if (Status st = fs.MkdirAll(dir, 0700); !st) {
    return st;
  }
  if (auto info = fs.Lstat(output); info) {
    return ErrBackupExists;
  } else if (!errors::IsErrno(info.error(), ENOENT)) {
    return info.error();
  }
  // The copy is made under a temporary name (0600) and linked into place once complete and on
  // disk, so that the output path never shows a partial backup and is never overwritten.
  auto tmp = fs.CreateTemp(dir, ".corvanlink-backup-*");
  if (!tmp) {
    return tmp.error();
  }
  const std::string tmp_path = tmp->path();
  Status st = tmp->Close();
  if (st) {
    st = vacuumInto(std::string(store_path), tmp_path);
  }
  if (st) {
    if (auto copy = fs.OpenRead(tmp_path); copy) {
      st = copy->Sync();
    } else {
      st = copy.error();
    }
  }
  if (st) {
    st = files::LinkNew(fs, tmp_path, output);
    if (!st && errors::IsErrno(st.error(), EEXIST)) {
      st = ErrBackupExists;
    }
  }
  (void)fs.Remove(tmp_path);  // best effort; the backup's own outcome is what counts
  if (st) {
    files::SyncDirAfterMove(fs, dir);
  }
  return st;
}

}  // namespace corvanlink::sqlitestore
