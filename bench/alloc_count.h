// Heap allocations made by the calling thread, counted by the bench binary's
// own malloc and operator new.
#pragma once

#include <cstdint>

namespace zel {
namespace bench {

// Allocations (malloc, calloc, realloc, aligned forms, every operator new)
// made by this thread since it started.
uint64_t ThreadAllocations();

}  // namespace bench
}  // namespace zel
