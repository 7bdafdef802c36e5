#pragma once

// Process-wide settings of the C library's allocator.

namespace corvanlink::allocator {

// Serves blocks of up to 4 MiB from the heap and keeps up to 16 MiB freed at its top for reuse.
// By default glibc maps every block over 128 KiB afresh and unmaps it when freed, so each large
// answer (a full network's peers listing is about 200 KB, built and then buffered) pays for
// faulting in new pages; on a virtual machine that cost several times the work of building it.
// Call once, before threads start.
void KeepLargeBlocksOnHeap();

}  // namespace corvanlink::allocator
