#include "platform/Memory.h"

#include <malloc.h>
#include <unistd.h>

#include <cstdio>

namespace Platform {

void giveBackFreedMemory() {
    // Under a sanitizer the sanitizer's allocator holds the memory, and the C
    // library's trim walks arenas of its own that it never set up (it then
    // reads through null pointers).
#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    ::malloc_trim(0);
#endif
}

void boundHeapArenas() {
#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    ::mallopt(M_ARENA_MAX, HEAP_ARENAS);
#endif
}

std::size_t residentBytes() {
    std::FILE* statm = std::fopen("/proc/self/statm", "r");
    if (!statm) return 0;
    unsigned long size = 0, resident = 0;
    const int read = std::fscanf(statm, "%lu %lu", &size, &resident);
    std::fclose(statm);
    if (read != 2) return 0;
    return static_cast<std::size_t>(resident) * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

}  // namespace Platform
