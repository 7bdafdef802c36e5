#include "server/internal/control/memory_store.h"

namespace corvanlink::control {

std::unique_ptr<MemoryStore> NewMemoryStore() { return std::make_unique<MemoryStore>(); }

Status MemoryStore::read(const Context&, ReadKind, const RecordsFn& fn) {
  // Reading never changes the records, but Records offers no const view: the shared lock is
  // what keeps readers from writing.
  ReaderLock lock(mu_);
  return fn(records_);
}

Status MemoryStore::write(const Context&, const RecordsFn& fn) {
  WriterLock lock(mu_);
  return fn(records_);
}

}  // namespace corvanlink::control
