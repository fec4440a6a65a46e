// The benchmarks' reading of the process's own memory figures.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace quillery::bench {

// A figure of /proc/self/status in bytes ("VmRSS:", "VmHWM:"); -1 when unreadable.
inline double status_bytes(const char* key) {
    FILE* f = std::fopen("/proc/self/status", "r");
    if (!f) return -1;
    char line[256];
    double value = -1;
    const size_t n = std::strlen(key);
    while (std::fgets(line, sizeof line, f))
        if (std::strncmp(line, key, n) == 0) value = std::atof(line + n) * 1024.0;
    std::fclose(f);
    return value;
}

}  // namespace quillery::bench
