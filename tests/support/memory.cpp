/*
 * Takes the allocator's counters from mallinfo2 and the resident size from /proc/self/statm.
 */
#include "support/memory.h"

#include <malloc.h>
#include <unistd.h>

#include <cstdio>

namespace lk::test {

MemoryUse memoryUse() {
  const struct mallinfo2 mi = ::mallinfo2();
  MemoryUse m;
  m.heapInUse = mi.uordblks + mi.hblkhd;
  m.heapKept = mi.fordblks;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    unsigned long size = 0, resident = 0;
    if (std::fscanf(f, "%lu %lu", &size, &resident) == 2)
      m.resident = static_cast<std::size_t>(resident) * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    std::fclose(f);
  }
  return m;
}

}  // namespace lk::test
