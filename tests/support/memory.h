#pragma once
// This process's memory, as the attack tests weigh it, in bytes: what the
// program holds from the allocator (mallinfo2: small blocks in use and mapped
// ones), what the allocator keeps free for later, and the resident size.
// Heap in use is the figure that shows held state; resident also moves with
// what the allocator keeps.
#include <cstddef>

namespace lk::test {

struct MemoryUse {
  std::size_t heapInUse = 0;
  std::size_t heapKept = 0;
  std::size_t resident = 0;
};

MemoryUse memoryUse();

}  // namespace lk::test
