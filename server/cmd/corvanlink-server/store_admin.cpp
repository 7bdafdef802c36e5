#include "server/cmd/corvanlink-server/store_admin.h"

#include <cerrno>
#include <optional>
#include <ostream>

#include "platform/flags.h"
#include "platform/strings.h"
#include "server/internal/admincli/admincli.h"
#include "server/internal/filestore/filestore.h"
#include "server/internal/sqlitestore/sqlitestore.h"

namespace corvanlink::server {
namespace {

constexpr uint32_t kFilePermissions = 0600;
constexpr uint32_t kDirPermissions = 0700;
constexpr size_t kCopyBufferBytes = size_t{64} * 1024;

const Error ErrBackupExists = NewError("backup output already exists");

// Parses a subcommand's flags; unlike the other admin commands, the parser's own message and
// the flag listing go to err, so that "-h" shows what the subcommand takes.
Status parseStoreFlags(flags::FlagSet& fs, const std::vector<std::string>& args,
                       std::ostream& err) {
  std::string messages;
  fs.SetOutput(&messages);
  Status st = fs.Parse(args);
  err << messages;
  return st;
}

Status runBackup(const std::vector<std::string>& args, std::string_view backend,
                 std::string_view store_path, std::ostream& out, std::ostream& err) {
  flags::FlagSet fs("store backup");
  std::string* out_path = fs.String("out", "", "backup output path");
  if (auto st = parseStoreFlags(fs, args, err); !st.ok()) {
    return st;
  }
  if (auto st = backupStore(backend, store_path, *out_path); !st.ok()) {
    return st;
  }
  out << "backup store=" << store_path << " out=" << *out_path << "\n";
  return OkStatus();
}

Status runRestore(const std::vector<std::string>& args, std::string_view backend,
                  std::string_view store_path, std::ostream& out, std::ostream& err) {
  flags::FlagSet fs("store restore");
  std::string* in_path = fs.String("in", "", "backup input path");
  bool* yes = fs.Bool("yes", false, "confirm destructive restore");
  if (auto st = parseStoreFlags(fs, args, err); !st.ok()) {
    return st;
  }
  if (!*yes) {
    return NewError("refusing to restore store without -yes");
  }
  if (auto st = restoreStore(backend, store_path, *in_path); !st.ok()) {
    return st;
  }
  out << "restored store=" << store_path << " in=" << *in_path << "\n";
  return OkStatus();
}

// Writes everything src still holds to dst.
Status copyContent(const files::File& src, const files::File& dst) {
  std::vector<uint8_t> buf(kCopyBufferBytes);
  for (;;) {
    auto n = src.ReadFull(buf);
    if (!n.ok()) {
      return n.error();
    }
    if (*n == 0) {
      return OkStatus();
    }
    if (auto st = dst.WriteAll(std::span(buf).first(*n)); !st.ok()) {
      return st;
    }
  }
}

}  // namespace

void writeStoreUsage(std::ostream& out) {
  out << "Usage: corvanlink-server admin store <command>\n"
      << "\n"
      << "Commands:\n"
      << "  backup -out <path>\n"
      << "  restore -in <path> -yes\n";
}

int runStoreAdmin(const std::vector<std::string>& args, std::string_view backend,
                  std::string_view store_path, std::ostream& out, std::ostream& err) {
  if (args.empty() || args[0] == "help" || args[0] == "-h" || args[0] == "--help") {
    writeStoreUsage(out);
    return 0;
  }
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  Status st = OkStatus();
  if (args[0] == "backup") {
    st = runBackup(rest, backend, store_path, out, err);
  } else if (args[0] == "restore") {
    st = runRestore(rest, backend, store_path, out, err);
  } else {
    st = NewError("unknown store subcommand " + strings::Quote(args[0]));
  }
  return admincli::exitStatus(st, out, err);
}

Status backupStore(std::string_view backend, std::string_view store_path,
                   std::string_view out_path) {
  const std::string store(strings::TrimSpace(store_path));
  const std::string output(strings::TrimSpace(out_path));
  if (store.empty()) {
    return NewError("store path is required");
  }
  if (output.empty()) {
    return NewError("-out is required");
  }
  files::FileSystem& fs = files::Default();
  if (auto st = fs.MkdirAll(files::Dir(output), kDirPermissions); !st.ok()) {
    return st;
  }
  if (auto info = fs.Lstat(output); info.ok()) {
    return ErrBackupExists;
  } else if (!errors::IsErrno(info.error(), ENOENT)) {
    return info.error();
  }
  if (backend == "sqlite") {
    return sqlitestore::Backup(store, output);
  }
  // Linked, not renamed, into place: a file that appears at the output path after the check
  // above is refused too, never overwritten, as the SQLite backup does.
  Status st = copyFile(store, output, kFilePermissions, CopyMode::kNoReplace);
  if (!st.ok() && errors::IsErrno(st.error(), EEXIST)) {
    return ErrBackupExists;
  }
  return st;
}

Status restoreStore(std::string_view backend, std::string_view store_path,
                    std::string_view in_path) {
  const std::string store(strings::TrimSpace(store_path));
  const std::string input(strings::TrimSpace(in_path));
  if (store.empty()) {
    return NewError("store path is required");
  }
  if (input.empty()) {
    return NewError("-in is required");
  }
  files::FileSystem& fs = files::Default();
  if (auto st = fs.MkdirAll(files::Dir(store), kDirPermissions); !st.ok()) {
    return st;
  }
  // Held until the copy is in place: the file is not replaced under a running server, nor while
  // an admin command saves it.
  std::optional<filestore::RestoreLock> json_lock;
  if (backend != "sqlite") {
    auto locked = filestore::LockForRestore(Context(), store);
    if (!locked.ok()) {
      return locked.error();
    }
    json_lock.emplace(std::move(*locked));
  }
  if (auto st = copyFile(input, store, kFilePermissions); !st.ok()) {
    return st;
  }
  if (backend == "sqlite") {
    // Often absent; nothing to report then. The old journal must not outlive a power cut beside
    // the new database, which it could be replayed into.
    (void)fs.Remove(store + "-wal");
    (void)fs.Remove(store + "-shm");
    files::SyncDirAfterMove(fs, files::Dir(store));
  }
  return OkStatus();
}

Status copyFile(const std::string& src, const std::string& dst, uint32_t perm, CopyMode mode,
                files::FileSystem& fs) {
  // A restore may read a command's output through a pipe: its writer is waited for, not taken
  // for an empty file.
  auto source = fs.OpenReadBlocking(src);
  if (!source.ok()) {
    return source.error();
  }
  const std::string dir = files::Dir(dst);
  auto tmp = fs.CreateTemp(dir, ".corvanlink-copy-*");
  if (!tmp.ok()) {
    return tmp.error();
  }
  const std::string tmp_path = tmp->path();
  Status st = copyContent(*source, *tmp);
  if (st.ok()) {
    st = tmp->Chmod(perm);
  }
  if (st.ok()) {
    st = tmp->Sync();
  }
  if (st.ok()) {
    st = tmp->Close();
  }
  bool moved = false;
  if (st.ok()) {
    st = mode == CopyMode::kReplace ? fs.Rename(tmp_path, dst) : files::LinkNew(fs, tmp_path, dst);
    moved = st.ok() && mode == CopyMode::kReplace;
  }
  if (!moved) {
    (void)fs.Remove(tmp_path);  // best effort; the copy's own outcome is what counts
  }
  if (st.ok()) {
    files::SyncDirAfterMove(fs, dir);
  }
  return st;
}

}  // namespace corvanlink::server
