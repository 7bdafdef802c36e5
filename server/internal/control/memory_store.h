#pragma once

// MemoryStore: the store kept in process memory, lost when the process ends: the engine over
// MemoryRecords, behind one lock.

#include <memory>
#include <utility>

#include "platform/sync.h"
#include "server/internal/control/engine.h"
#include "server/internal/control/memory_records.h"

namespace corvanlink::control {

class MemoryStore final : public Engine {
 public:
  MemoryStore() = default;
  // A store that starts with these records.
  explicit MemoryStore(MemoryRecords records) : records_(std::move(records)) {}
  MemoryStore(const MemoryStore&) = delete;
  MemoryStore& operator=(const MemoryStore&) = delete;

  StoreTraits Traits() const override { return {}; }

 protected:
  Status read(const Context& ctx, ReadKind kind, const RecordsFn& fn) override EXCLUDES(mu_);
  Status write(const Context& ctx, const RecordsFn& fn) override EXCLUDES(mu_);

 private:
  SharedMutex mu_;
  MemoryRecords records_ GUARDED_BY(mu_);
};

// A store with nothing in it.
std::unique_ptr<MemoryStore> NewMemoryStore();

}  // namespace corvanlink::control
