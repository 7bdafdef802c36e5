#include "platform/allocator.h"

#include <malloc.h>

namespace corvanlink::allocator {
namespace {

constexpr int kMapThresholdBytes = 4 << 20;
constexpr int kTrimThresholdBytes = 16 << 20;

}  // namespace

void KeepLargeBlocksOnHeap() {
#if defined(M_MMAP_THRESHOLD) && defined(M_TRIM_THRESHOLD)
  // Settings the allocator refuses leave its defaults: slower, not wrong.
  (void)mallopt(M_MMAP_THRESHOLD, kMapThresholdBytes);
  (void)mallopt(M_TRIM_THRESHOLD, kTrimThresholdBytes);
#endif
}

}  // namespace corvanlink::allocator
