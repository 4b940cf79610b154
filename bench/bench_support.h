// Helpers shared by the core benchmarks.
#ifndef RAVIK_BENCH_SUPPORT_H
#define RAVIK_BENCH_SUPPORT_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace ravik_bench {

/** Appends the whole file at `path` to `out`; false when it cannot be read. */
inline bool read_file(const std::string &path, std::vector<uint8_t> *out) {
    FILE *file = std::fopen(path.c_str(), "rb");
    if (!file) return false;
    uint8_t chunk[1 << 16];
    size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) out->insert(out->end(), chunk, chunk + got);
    const bool ok = !std::ferror(file);
    std::fclose(file);
    return ok;
}

/** The last component of `path`, for table rows. */
inline std::string base_name(const std::string &path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace ravik_bench

#endif
