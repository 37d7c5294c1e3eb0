// The process's heap, as the system's allocator keeps it.
//
// The allocator keeps memory freed by the program for its next requests
// (per thread arena); after a large free (a big folder listing dropped) the
// resident size would stay where the peak left it. giveBackFreedMemory hands
// what is free back to the system. It walks the heap: call it after large
// frees only, never per small one.
//
// Each thread that allocates may be given an arena of its own (up to eight
// per core), and an arena keeps what its thread freed: the volume's worker
// threads, more of them while calls stall, each kept the pages of the
// listings it parsed. boundHeapArenas caps their number for the process; it
// is called once at the start, before the first threads.
#pragma once

#include <cstddef>

namespace Platform {

// Returns the heap's free memory to the system where the allocator can.
void giveBackFreedMemory();

// At most HEAP_ARENAS arenas for the whole process.
constexpr int HEAP_ARENAS = 4;
void boundHeapArenas();

// The resident size of this process in bytes (0 when it cannot be read).
std::size_t residentBytes();

}  // namespace Platform
