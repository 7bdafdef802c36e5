#pragma once

// Store: the control store kept in memory and saved after every successful change as one JSON
// document in one file: the engine over MemoryRecords, with the file's codec and an atomic save.
// The file is read once, when the store is opened; from then on the memory is authoritative and
// the file is its latest saved image.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/files.h"
#include "platform/sync.h"
#include "server/internal/control/engine.h"
#include "server/internal/control/memory_records.h"

namespace corvanlink::filestore {

// The most a store file may hold, final newline included, when read and when written.
inline constexpr size_t kMaxFileBytes = 67108864;

class Store final : public control::Engine {
 public:
  // Opens the store saved at path. A missing file gives an empty store; the file and its
  // directory are created by the first successful change. A file that cannot be read or does
  // not hold a valid store opens nothing.
  static Result<std::unique_ptr<Store>> Open(std::string_view path);
  // The same, with the file calls going through fs.
  static Result<std::unique_ptr<Store>> Open(std::string_view path, files::FileSystem& fs);

  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  control::StoreTraits Traits() const override { return {}; }

 protected:
  Status read(const Context& ctx, ReadKind kind, const RecordsFn& fn) override EXCLUDES(mu_);
  // Runs fn on a copy of the records, saves the copy and only then makes it the live records; a
  // failed change or save leaves records and file as they were.
  Status write(const Context& ctx, const RecordsFn& fn) override EXCLUDES(mu_);

 private:
  Store(std::string path, files::FileSystem& fs, control::MemoryRecords records)
      : path_(std::move(path)), fs_(fs), records_(std::move(records)) {}

  // Replaces the file with the document of records, durably.
  Status save(const control::MemoryRecords& records) REQUIRES(mu_);

  SharedMutex mu_;
  const std::string path_;
  files::FileSystem& fs_;
  control::MemoryRecords records_ GUARDED_BY(mu_);
};

}  // namespace corvanlink::filestore
