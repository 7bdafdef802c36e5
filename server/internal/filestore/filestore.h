#pragma once

// Store: the control store kept in memory and saved after every successful change as one JSON
// document in one file: the engine over MemoryRecords, with the file's codec and an atomic save.
// Several processes may share the file (the server and admin commands):
// each change is made under a lock on "<file>.lock" to the file as it stands, and a read first
// takes up the file when another process has replaced it since this one last read or wrote it.
// A server also holds "<file>.serving" for as long as it has the store open, so that a restore
// can tell.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/files.h"
#include "platform/sync.h"
#include "server/internal/control/engine.h"
#include "server/internal/control/memory_records.h"
#include "server/internal/filestore/file_lock.h"

namespace corvanlink::filestore {

// The most a store file may hold, final newline included, when read and when written.
inline constexpr size_t kMaxFileBytes = 67108864;

// LockForRestore's answer while a server has the store open.
inline const Error ErrInUseByServer =
    NewError("the JSON store is open in a running server; stop the server first");

// What identifies one version of the store file without reading it. Every save puts a new file
// in place, with an inode number of its own as long as the store that compares still holds the
// file it knows open; an edit in place changes the size or the times.
struct FileVersion {
  uint64_t Device = 0;
  uint64_t Inode = 0;
  int64_t Size = 0;
  int64_t ModifiedNanos = 0;
  int64_t ChangedNanos = 0;
  friend bool operator==(const FileVersion&, const FileVersion&) = default;
};

// The store file held still for a restore: no server has it open, none can open it, and no
// admin command can change it while this lives.
class RestoreLock {
 public:
  RestoreLock(FileLock serving, FileLock writing)
      : serving_(std::move(serving)), writing_(std::move(writing)) {}

 private:
  FileLock serving_;
  FileLock writing_;
};

// Takes the store at path for a restore; ErrInUseByServer while a server has it open. The
// store's directory must exist.
Result<RestoreLock> LockForRestore(const Context& ctx, std::string_view path);

class Store final : public control::Engine {
 public:
  // Opens the store saved at path. A missing file gives an empty store; the file and its
  // directory are created by the first successful change. A file that cannot be read or does
  // not hold a valid store opens nothing.
  static Result<std::unique_ptr<Store>> Open(std::string_view path);
  // The same, with the file calls going through fs.
  static Result<std::unique_ptr<Store>> Open(std::string_view path, files::FileSystem& fs);
  // Opens the store for a server, which holds it open until the store is destroyed (a restore
  // then refuses). Creates the store's directory (0700) when missing, to hold the lock in it;
  // waits while a restore is under way.
  static Result<std::unique_ptr<Store>> OpenForServer(std::string_view path);
  static Result<std::unique_ptr<Store>> OpenForServer(std::string_view path, files::FileSystem& fs);

  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  control::StoreTraits Traits() const override { return {}; }

 protected:
  // Runs fn on the live records, after taking up the file when another process replaced it.
  Status read(const Context& ctx, ReadKind kind, const RecordsFn& fn) override EXCLUDES(mu_);
  // Under the file's lock: takes up the file when it changed, runs fn on a copy of the records,
  // saves the copy and only then makes it the live records; a failed change or save leaves
  // records and file as they were.
  Status write(const Context& ctx, const RecordsFn& fn) override EXCLUDES(mu_);

 private:
  Store(std::string path, files::FileSystem& fs, std::optional<FileLock> serving);
  static Result<std::unique_ptr<Store>> open(std::string_view path, files::FileSystem& fs,
                                             bool for_server);

  // Makes the file's content the live records unless it is the version already taken up. A file
  // that cannot be read or decoded is an error, and the live records stay as they were.
  Status reloadLocked() REQUIRES(mu_);
  // Records the file now in place, just saved under the file's lock, as the live records'.
  void recordSavedLocked() REQUIRES(mu_);
  // Replaces the file with the document of records, durably.
  Status save(const control::MemoryRecords& records) REQUIRES(mu_);

  SharedMutex mu_;
  const std::string path_;
  const std::string lock_path_;
  files::FileSystem& fs_;
  // Held by a server's store for its whole life.
  const std::optional<FileLock> serving_;
  control::MemoryRecords records_ GUARDED_BY(mu_);
  // The version of the file that records_ stand for; nothing while there is no file.
  std::optional<FileVersion> version_ GUARDED_BY(mu_);
  // That file, kept open so that its inode number is not given to a newer file meanwhile.
  std::optional<files::File> file_ GUARDED_BY(mu_);
};

}  // namespace corvanlink::filestore
