// The first pass, which records the structural index: the offsets of
// structural characters, string quotes and other token starts. This file
// holds the byte-by-byte pass, which is the reference every block kernel is
// held equal to and the fallback for every CPU without one, the index's
// growth, and the run-time choice of kernel.
#include <cstring>

#include "bits.h"
#include "first_pass.h"

namespace {

// 4 x capacity bytes must still fit in 64 bits.
constexpr uint64_t kIndexCapacityLimit = 0x3FFFFFFFFFFFFFFFull;

// What a byte means outside a string.
enum ByteClass : uint8_t { kOther = 0, kSpace = 1, kStructural = 2, kQuote = 3 };

struct ByteClassTable {
    uint8_t of[256] = {};
};

constexpr ByteClassTable make_byte_classes() {
    ByteClassTable table;
    const char spaces[] = " \t\n\r";
    const char structural[] = "{}[],:";
    for (const char c : spaces) table.of[static_cast<uint8_t>(c)] = kSpace;
    for (const char c : structural) table.of[static_cast<uint8_t>(c)] = kStructural;
    table.of[static_cast<uint8_t>('"')] = kQuote;
    // The loops above also marked the arrays' terminating NUL.
    table.of[0] = kOther;
    return table;
}

constexpr ByteClassTable kByteClasses = make_byte_classes();

// Appends offsets to the index, growing it when full.
bool record(ravik_index_t *index, uint64_t offset) {
    if (index->count == index->capacity && !ravik_index_grow(index)) return false;
    index->offsets[index->count++] = static_cast<uint32_t>(offset);
    return true;
}

// Marks, in the high bit of each byte, the bytes that end a plain run inside
// a string: a quote, a backslash or a control byte. Only the lowest mark is
// exact, which is all the scan uses.
uint64_t string_stops(uint64_t word) {
    return ravik_byte_lanes(word, '"') | ravik_byte_lanes(word, '\\') | ravik_control_lanes(word);
}

// Scans string content from `pos` (just after an opening quote). Returns the
// offset of the closing quote, or `len` when the string does not close or
// holds a raw control byte; `*escaped` says whether a backslash came first.
uint64_t find_string_end(const uint8_t *in, uint64_t pos, uint64_t len, bool *escaped) {
    for (;;) {
        while (pos + 8 <= len) {
            const uint64_t stops = string_stops(ravik_load_u64(in + pos));
            if (stops) {
                pos += ravik_first_lane(stops);
                break;
            }
            pos += 8;
        }
        if (pos >= len) return len;
        const uint8_t c = in[pos];
        if (c < 0x20) return len;
        if (c == '"') return pos;
        if (c == '\\') {
            *escaped = true;
            // The escaped byte is taken as content, so an escaped quote does
            // not end the string, but it may still not be a control byte.
            if (pos + 1 >= len) return len;
            if (in[pos + 1] < 0x20) return len;
            pos += 2;
            continue;
        }
        ++pos;
    }
}

#if defined(__x86_64__)
// Asked at every parse rather than remembered: the core keeps no writable
// global state, and the answers are a few loads from the runtime's table.
bool cpu_has_avx2_kernel() {
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2") &&
           __builtin_cpu_supports("popcnt") && __builtin_cpu_supports("pclmul");
}

bool cpu_has_avx512_kernel() {
    return cpu_has_avx2_kernel() && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
           __builtin_cpu_supports("avx512vl");
}

bool cpu_has_avx512_vbmi2_kernel() { return cpu_has_avx512_kernel() && __builtin_cpu_supports("avx512vbmi2"); }
#endif

// Without x86-64 kernels (aarch64 builds) every kernel is the reference's.
ravik_blocks_t run_blocks(ravik_kernel_t kernel, [[maybe_unused]] const uint8_t *in, [[maybe_unused]] uint64_t len,
                          [[maybe_unused]] ravik_index_t *index, [[maybe_unused]] ravik_scan_t *scan) {
    switch (kernel) {
#if defined(__x86_64__)
        case RAVIK_KERNEL_SSE2: return ravik_first_pass_sse2(in, len, index, scan);
        case RAVIK_KERNEL_AVX2: return ravik_first_pass_avx2(in, len, index, scan);
        case RAVIK_KERNEL_AVX512: return ravik_first_pass_avx512(in, len, index, scan);
        case RAVIK_KERNEL_AVX512_VBMI2: return ravik_first_pass_avx512vbmi2(in, len, index, scan);
#endif
        default: return RAVIK_BLOCKS_NEEDS_REFERENCE;
    }
}

}  // namespace

extern "C" bool ravik_index_grow(ravik_index_t *index) {
    if (index->borrowed) return false;
    const uint64_t old_capacity = index->capacity;
    const uint64_t capacity = old_capacity ? 2 * old_capacity : 64;
    if (capacity < old_capacity || capacity > kIndexCapacityLimit) return false;
    void *grown = ravik_realloc(index->hooks, index->offsets, 4 * old_capacity, 4 * capacity);
    if (!grown) return false;
    index->offsets = static_cast<uint32_t *>(grown);
    index->capacity = capacity;
    return true;
}

extern "C" ravik_pass_t ravik_first_pass_scalar(const uint8_t *in, uint64_t len, ravik_index_t *index,
                                                ravik_scan_t *scan) {
    // A run of other bytes is consumed whole, so the byte after it is never
    // another "other" byte: every other byte met at the top of the loop
    // follows the start, whitespace, a structural character or a closing
    // quote, and starts a token.
    uint64_t nodes = 0;
    uint64_t pos = 0;
    while (pos < len) {
        switch (kByteClasses.of[in[pos]]) {
            case kSpace:
                while (pos + 1 < len && kByteClasses.of[in[pos + 1]] == kSpace) ++pos;
                break;
            case kStructural:
                if (!record(index, pos)) return RAVIK_PASS_NOMEM;
                if (in[pos] == '[' || in[pos] == '{') ++nodes;
                break;
            case kOther:
                if (!record(index, pos)) return RAVIK_PASS_NOMEM;
                ++nodes;
                while (pos + 1 < len && kByteClasses.of[in[pos + 1]] == kOther) ++pos;
                break;
            case kQuote: {
                if (!record(index, pos)) return RAVIK_PASS_NOMEM;
                bool escaped = false;
                const uint64_t close = find_string_end(in, pos + 1, len, &escaped);
                if (close >= len) return RAVIK_PASS_FAILED;
                if (!record(index, close)) return RAVIK_PASS_NOMEM;
                ++nodes;
                if (escaped) scan->escaped[close / 64] |= uint64_t{1} << (close % 64);
                pos = close;
                break;
            }
        }
        ++pos;
    }
    scan->nodes = nodes;
    scan->utf8_valid = 0;
    return RAVIK_PASS_COMPLETE;
}

extern "C" uint32_t ravik_first_pass_kernels(void) {
    uint32_t kernels = 1u << RAVIK_KERNEL_REFERENCE;
#if defined(__x86_64__)
    kernels |= 1u << RAVIK_KERNEL_SSE2;
    if (cpu_has_avx2_kernel()) kernels |= 1u << RAVIK_KERNEL_AVX2;
    if (cpu_has_avx512_kernel()) kernels |= 1u << RAVIK_KERNEL_AVX512;
    if (cpu_has_avx512_vbmi2_kernel()) kernels |= 1u << RAVIK_KERNEL_AVX512_VBMI2;
#endif
    return kernels;
}

extern "C" ravik_kernel_t ravik_first_pass_best_kernel(void) {
    const uint32_t kernels = ravik_first_pass_kernels();
    return static_cast<ravik_kernel_t>(31 - __builtin_clz(kernels));
}

extern "C" const char *ravik_kernel_name(ravik_kernel_t kernel) {
    switch (kernel) {
        case RAVIK_KERNEL_REFERENCE: return "reference";
        case RAVIK_KERNEL_SSE2: return "sse2";
        case RAVIK_KERNEL_AVX2: return "avx2";
        case RAVIK_KERNEL_AVX512: return "avx512";
        case RAVIK_KERNEL_AVX512_VBMI2: return "avx512vbmi2";
    }
    return "unknown";
}

extern "C" ravik_pass_t ravik_first_pass_with(ravik_kernel_t kernel, const uint8_t *in, uint64_t len,
                                              ravik_index_t *index, ravik_scan_t *scan, uint8_t *fell_back) {
    if (fell_back) *fell_back = 0;
    if (kernel == RAVIK_KERNEL_REFERENCE) return ravik_first_pass_scalar(in, len, index, scan);
    const ravik_blocks_t outcome = run_blocks(kernel, in, len, index, scan);
    if (outcome != RAVIK_BLOCKS_NEEDS_REFERENCE) return static_cast<ravik_pass_t>(outcome);
    // Everything recorded so far is what the reference records too, so the
    // index already has the room the reference would have grown to by then.
    if (fell_back) *fell_back = 1;
    index->count = 0;
    std::memset(scan->escaped, 0, 8 * ravik_scan_words(len));
    return ravik_first_pass_scalar(in, len, index, scan);
}

extern "C" bool ravik_utf8_proven_with(ravik_kernel_t kernel, [[maybe_unused]] const uint8_t *in,
                                       [[maybe_unused]] uint64_t len) {
    switch (kernel) {
#if defined(__x86_64__)
        case RAVIK_KERNEL_SSE2: return ravik_utf8_check_sse2(in, len);
        case RAVIK_KERNEL_AVX2: return ravik_utf8_check_avx2(in, len);
        case RAVIK_KERNEL_AVX512:
        case RAVIK_KERNEL_AVX512_VBMI2: return ravik_utf8_check_avx512(in, len);
#endif
        default: return false;
    }
}

extern "C" ravik_pass_t ravik_first_pass(const uint8_t *in, uint64_t len, ravik_index_t *index, ravik_scan_t *scan) {
    return ravik_first_pass_with(ravik_first_pass_best_kernel(), in, len, index, scan, nullptr);
}
