#include "server/internal/filestore/filestore.h"

#include <sys/stat.h>

#include <cerrno>

#include "platform/strings.h"
#include "server/internal/filestore/codec.h"

namespace corvanlink::filestore {
namespace {

constexpr uint32_t kDirPermissions = 0700;

Error tooLarge() {
  return NewError("JSON store exceeds " + std::to_string(kMaxFileBytes) + " bytes");
}

std::string lockPath(std::string_view store_path) { return std::string(store_path) + ".lock"; }
std::string servingPath(std::string_view store_path) {
  return std::string(store_path) + ".serving";
}

int64_t nanos(const struct timespec& t) {
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + static_cast<int64_t>(t.tv_nsec);
}

FileVersion versionOf(const struct stat& st) {
  return FileVersion{.Device = static_cast<uint64_t>(st.st_dev),
                     .Inode = static_cast<uint64_t>(st.st_ino),
                     .Size = static_cast<int64_t>(st.st_size),
                     .ModifiedNanos = nanos(st.st_mtim),
                     .ChangedNanos = nanos(st.st_ctim)};
}

// The version of the file at path; nothing when there is no file.
Result<std::optional<FileVersion>> statVersion(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      return std::optional<FileVersion>();
    }
    return SysError("stat", path, errno);
  }
  return std::optional<FileVersion>(versionOf(st));
}

// The version of an open file, which is the version its content belongs to, whatever has been
// put in place of its name since it was opened.
Result<FileVersion> fstatVersion(const files::File& file) {
  struct stat st {};
  if (::fstat(file.fd(), &st) != 0) {
    return SysError("stat", file.path(), errno);
  }
  return versionOf(st);
}

}  // namespace

Result<RestoreLock> LockForRestore(const Context& ctx, std::string_view path) {
  auto serving = FileLock::TryAcquire(servingPath(path), FileLock::Mode::kExclusive);
  if (!serving) {
    return errors::Is(serving.error(), ErrLockHeld) ? ErrInUseByServer : serving.error();
  }
  auto writing = FileLock::Acquire(ctx, lockPath(path), FileLock::Mode::kExclusive);
  if (!writing) {
    return writing.error();
  }
  return RestoreLock(std::move(*serving), std::move(*writing));
}

Store::Store(std::string path, files::FileSystem& fs, std::optional<FileLock> serving)
    : path_(std::move(path)), lock_path_(lockPath(path_)), fs_(fs), serving_(std::move(serving)) {}

Result<std::unique_ptr<Store>> Store::Open(std::string_view path) {
  return open(path, files::Default(), false);
}

Result<std::unique_ptr<Store>> Store::Open(std::string_view path, files::FileSystem& fs) {
  return open(path, fs, false);
}

Result<std::unique_ptr<Store>> Store::OpenForServer(std::string_view path) {
  return open(path, files::Default(), true);
}

Result<std::unique_ptr<Store>> Store::OpenForServer(std::string_view path, files::FileSystem& fs) {
  return open(path, fs, true);
}

Result<std::unique_ptr<Store>> Store::open(std::string_view path, files::FileSystem& fs,
                                           bool for_server) {
  if (path.empty()) {
    return NewError("store path is required");
  }
  std::string p(path);
  std::optional<FileLock> serving;
  if (for_server) {
    if (Status st = fs.MkdirAll(files::Dir(p), kDirPermissions); !st) {
      return st.error();
    }
    // Shared: several servers on one store are not refused here, only a restore is.
    auto held = FileLock::Acquire(Context(), servingPath(p), FileLock::Mode::kShared);
    if (!held) {
      return held.error();
    }
    serving.emplace(std::move(*held));
  }
  std::unique_ptr<Store> store(new Store(std::move(p), fs, std::move(serving)));
  {
    WriterLock lock(store->mu_);
    if (Status st = store->reloadLocked(); !st) {
      return st.error();
    }
  }
  return store;
}

Status Store::reloadLocked() {
  auto file = fs_.OpenRead(path_);
  if (!file) {
    // A file that was never there is an empty store; one that went away is not: taking that
    // for an empty store would lose every record at the next save.
    if (errors::IsErrno(file.error(), ENOENT) && !version_) {
      return OkStatus();
    }
    return file.error();
  }
  auto version = fstatVersion(*file);
  if (!version) {
    return version.error();
  }
  if (version_ == *version) {
    return OkStatus();
  }
  auto bytes = files::ReadAtMost(*file, kMaxFileBytes + 1);
  if (!bytes) {
    return bytes.error();
  }
  if (bytes->size() > kMaxFileBytes) {
    return tooLarge();
  }
  auto decoded = DecodeStoreFile(strings::View(*bytes));
  if (!decoded) {
    return decoded.error();
  }
  records_ = std::move(*decoded);
  version_ = *version;
  file_ = std::move(*file);
  return OkStatus();
}

void Store::recordSavedLocked() {
  auto file = fs_.OpenRead(path_);
  auto version = file ? fstatVersion(*file) : Result<FileVersion>(file.error());
  if (!version) {
    // A version that matches no file: the next read takes the file up again.
    version_ = FileVersion{};
    file_.reset();
    return;
  }
  version_ = *version;
  file_ = std::move(*file);
}

Status Store::read(const Context&, ReadKind, const RecordsFn& fn) {
  // One stat tells whether another process has saved since.
  auto now = statVersion(path_);
  if (!now) {
    return now.error();
  }
  bool current = false;
  {
    ReaderLock lock(mu_);
    current = *now == version_;
  }
  if (!current) {
    WriterLock lock(mu_);
    if (Status st = reloadLocked(); !st) {
      return st;
    }
  }
  ReaderLock lock(mu_);
  return fn(records_);
}

Status Store::write(const Context& ctx, const RecordsFn& fn) {
  WriterLock lock(mu_);
  auto held = FileLock::Acquire(ctx, lock_path_, FileLock::Mode::kExclusive);
  if (!held && errors::IsErrno(held.error(), ENOENT)) {
    // No directory yet, so no file: a change that its checks refuse must create neither.
    control::MemoryRecords trial = records_;
    if (Status refused = fn(trial); !refused) {
      return refused;
    }
    if (Status st = fs_.MkdirAll(files::Dir(path_), kDirPermissions); !st) {
      return st;
    }
    held = FileLock::Acquire(ctx, lock_path_, FileLock::Mode::kExclusive);
  }
  if (!held) {
    return held.error();
  }
  // The change is made to the file as it stands, another process's latest save included.
  if (Status st = reloadLocked(); !st) {
    return st;
  }
  control::MemoryRecords next = records_;
  if (Status st = fn(next); !st) {
    return st;
  }
  if (Status saved = save(next); !saved) {
    return saved;
  }
  records_ = std::move(next);
  // Still under the file's lock, so the file in place is this save.
  recordSavedLocked();
  return OkStatus();
}

Status Store::save(const control::MemoryRecords& records) {
  auto document = EncodeStoreFile(records);
  if (!document) {
    return document.error();
  }
  if (document->size() > kMaxFileBytes) {
    return tooLarge();
  }
  return files::WriteFileAtomic(
      fs_, path_, strings::Bytes(*document),
      {.TempPrefix = ".corvanlink-store-*.json", .Replace = true, .Permissions = 0600});
}

}  // namespace corvanlink::filestore
