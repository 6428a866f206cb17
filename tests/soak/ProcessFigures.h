// What the process holds, read from /proc: descriptors, threads, resident
// memory, and the bytes its heap has handed out and not taken back.
#pragma once

#include <dirent.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <string>

// Under a sanitizer its own allocator serves the heap; it tells its figure
// through its runtime interface (GCC ships no header for it).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define DIDO_SANITIZER_HEAP 1
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

struct ProcessFigures {
    size_t descriptors = 0;
    size_t threads = 0;
    size_t residentBytes = 0;
    size_t heapBytes = 0;

    static ProcessFigures now() {
        ProcessFigures figures;
        // The directory's own descriptor is open while it is listed.
        figures.descriptors = entries("/proc/self/fd") - 1;
        figures.threads = entries("/proc/self/task");
        figures.residentBytes = residentPages() * static_cast<size_t>(sysconf(_SC_PAGESIZE));
#ifdef DIDO_SANITIZER_HEAP
        figures.heapBytes = __sanitizer_get_current_allocated_bytes();
#else
        figures.heapBytes = mallinfo2().uordblks;
#endif
        return figures;
    }

private:
    static size_t entries(const char* dir) {
        size_t count = 0;
        if (DIR* listing = opendir(dir)) {
            while (dirent* entry = readdir(listing))
                if (entry->d_name[0] != '.') ++count;
            closedir(listing);
        }
        return count;
    }
    static size_t residentPages() {
        size_t size = 0, resident = 0;
        if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
            if (std::fscanf(statm, "%zu %zu", &size, &resident) != 2) resident = 0;
            std::fclose(statm);
        }
        return resident;
    }
};
