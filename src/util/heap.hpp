// The process's heap settings.
#pragma once

#include <malloc.h>

namespace util::heap {

// Keeps up to 16 MiB of freed memory at the top of each heap instead of handing it back to the
// system after every free. SQLite frees its per-statement memory at the end of each write, and
// with the default the allocator then shrinks the heap (brk or madvise) every time; each shrink
// makes the kernel flush the page tables of every CPU the process runs on, which on a busy machine
// cost more than the write itself. Blocks up to 4 MiB come from the heap rather than their own
// mappings, for the same reason. Call once, before any thread starts.
inline void keep_freed_memory() {
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
  mallopt(M_TRIM_THRESHOLD, 16 << 20);
}

}  // namespace util::heap
