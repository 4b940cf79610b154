// The byte-by-byte first pass: the reference every block kernel is held
// equal to, the fallback for every CPU without one, and the index's growth.
#include <cstring>

#include "common/bits.h"
#include "first_pass/first_pass.h"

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
    const uint64_t first_count = index->count;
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
    scan->nodes = len <= RAVIK_COUNTED_NODES_LEN ? nodes : ravik_nodes_bound(index->count - first_count);
    scan->utf8_valid = 0;
    return RAVIK_PASS_COMPLETE;
}
