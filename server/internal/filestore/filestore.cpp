#include "server/internal/filestore/filestore.h"

#include <cerrno>

#include "platform/strings.h"
#include "server/internal/filestore/codec.h"

namespace corvanlink::filestore {
namespace {

Error tooLarge() {
  return NewError("JSON store exceeds " + std::to_string(kMaxFileBytes) + " bytes");
}

// The file's content, or nothing when there is no file yet.
Result<std::optional<std::vector<uint8_t>>> readStoreFile(files::FileSystem& fs,
                                                          const std::string& path, size_t limit) {
  auto file = fs.OpenRead(path);
  if (!file) {
    if (errors::IsErrno(file.error(), ENOENT)) {
      return std::optional<std::vector<uint8_t>>();
    }
    return file.error();
  }
  auto bytes = files::ReadAtMost(*file, limit + 1);
  if (!bytes) {
    return bytes.error();
  }
  if (bytes->size() > limit) {
    return tooLarge();
  }
  return std::optional<std::vector<uint8_t>>(std::move(*bytes));
}

}  // namespace

Result<std::unique_ptr<Store>> Store::Open(std::string_view path) {
  return Open(path, files::Default());
}

Result<std::unique_ptr<Store>> Store::Open(std::string_view path, files::FileSystem& fs) {
  if (path.empty()) {
    return NewError("store path is required");
  }
  std::string p(path);
  auto bytes = readStoreFile(fs, p, kMaxFileBytes);
  if (!bytes) {
    return bytes.error();
  }
  control::MemoryRecords records;
  if (bytes->has_value()) {
    auto decoded = DecodeStoreFile(strings::View(**bytes));
    if (!decoded) {
      return decoded.error();
    }
    records = std::move(*decoded);
  }
  return std::unique_ptr<Store>(new Store(std::move(p), fs, std::move(records)));
}

Status Store::read(const Context&, ReadKind, const RecordsFn& fn) {
  ReaderLock lock(mu_);
  return fn(records_);
}

Status Store::write(const Context&, const RecordsFn& fn) {
  WriterLock lock(mu_);
  control::MemoryRecords next = records_;
  if (Status st = fn(next); !st) {
    return st;
  }
  if (Status saved = save(next); !saved) {
    return saved;
  }
  records_ = std::move(next);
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
