// Runs the first pass once over a file with the kernel named on the command
// line, for block_loop.py to trace under qemu.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "first_pass/first_pass.h"

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s KERNEL FILE\n", argv[0]);
        return 2;
    }
    int kernel = -1;
    // The argument must equal a name from ravik_kernel_name exactly, case included; otherwise
    // kernel stays -1 and the run ends with status 2.
    for (int k = 0; k < RAVIK_KERNEL_COUNT; ++k) {
        if (std::strcmp(ravik_kernel_name(static_cast<ravik_kernel_t>(k)), argv[1]) == 0) kernel = k;
    }
    FILE *file = std::fopen(argv[2], "rb");
    if (kernel < 0 || !file) return 2;
    std::vector<uint8_t> text;
    uint8_t chunk[1 << 16];
    for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, file)) > 0;) text.insert(text.end(), chunk, chunk + n);
    std::fclose(file);
    ravik_index_t index{};
    // Starts with one entry per 8 input bytes plus 256, so 4096 bytes of text get 768 entries
    // (3072 bytes), and an empty file still gets 256.
    index.capacity = text.size() / 8 + 256;
    index.offsets = static_cast<uint32_t *>(std::malloc(4 * index.capacity));
    std::vector<uint64_t> escaped(ravik_scan_words(text.size()));
    ravik_scan_t scan{};
    // scan only borrows this storage, so the vector must outlive the pass.
    scan.escaped = escaped.data();
    const ravik_pass_t pass =
        ravik_first_pass_with(static_cast<ravik_kernel_t>(kernel), text.data(), text.size(), &index, &scan, nullptr);
    // The pass result is only printed; the exit status is 0 whatever it was.
    std::printf("%s: pass %d, %llu entries\n", argv[1], pass, static_cast<unsigned long long>(index.count));
    std::free(index.offsets);
    return 0;
}
