// The process's heap, as the system's allocator keeps it.
//
// The allocator keeps memory freed by the program for its next requests
// (per thread arena); after a large free (a big folder listing dropped) the
// resident size would stay where the peak left it. giveBackFreedMemory hands
// what is free back to the system. It walks the heap: call it after large
// frees only, never per small one.
#pragma once

#include <cstddef>

namespace Platform {

// Returns the heap's free memory to the system where the allocator can.
void giveBackFreedMemory();

// The resident size of this process in bytes (0 when it cannot be read).
std::size_t residentBytes();

}  // namespace Platform
