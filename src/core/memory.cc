#include "core/memory.h"

#include <malloc.h>

namespace core {

void KeepFreedMemoryForReuse() {
  // Blocks up to 4 MiB come from the arenas instead of private mappings...
  ::mallopt(M_MMAP_THRESHOLD, 4 << 20);
  // ...and an arena gives memory back only once 64 MiB lie free at its top.
  ::mallopt(M_TRIM_THRESHOLD, 64 << 20);
  // Each arena keeps its own freed memory, and the library's threads would
  // otherwise spread over up to eight arenas per core: two hold what a
  // transfer frees for its next buffers without keeping many copies of it.
  ::mallopt(M_ARENA_MAX, 2);
}

}  // namespace core
