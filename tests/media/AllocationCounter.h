// Counts heap allocations made through operator new by the calling thread.
// The audio test programs replace the global operator new (AllocationCounter.cpp)
// so that tests can prove a steady-state audio path allocates nothing.
#pragma once

#include <cstdint>

namespace alloc_count {

// Allocations made by this thread since it started.
uint64_t ThreadAllocations();

}  // namespace alloc_count
