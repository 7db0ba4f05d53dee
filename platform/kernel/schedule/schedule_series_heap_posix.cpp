// The memory in use, as the allocator counts it, for the bound a series in
// one process keeps on what its schedules allocate and do not free. Under a
// sanitizer its own allocator counts; else the C library's.

#include "schedule_run.h"

#include <malloc.h>

extern "C" std::size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));

namespace schedule {

std::size_t MemoryInUse() {
    if (__sanitizer_get_current_allocated_bytes != nullptr) return __sanitizer_get_current_allocated_bytes();
    struct mallinfo2 now = mallinfo2();
    return now.uordblks + now.hblkhd; // in the heap's chunks, and mapped on their own
}

} // namespace schedule
