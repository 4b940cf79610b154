// Parse entries and the first pass, which records the structural index: the
// offsets of structural characters, string quotes and other token starts.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "bits.h"
#include "ravik_internal.h"

namespace {

constexpr uint64_t kIndexCapacityLimit = 0x3FFFFFFFFFFFFFFFull;
// Offsets are 32-bit, so longer inputs cannot be described.
constexpr uint64_t kMaxInputLen = 0xFFFFFFFFull;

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

using Pass = ravik_pass_t;

// Appends offsets to the index, growing it by doubling.
class Recorder {
public:
    explicit Recorder(ravik_index_t *index) : index_(index) {}

    bool record(uint64_t offset) {
        if (index_->count == index_->capacity && !grow()) return false;
        index_->offsets[index_->count++] = static_cast<uint32_t>(offset);
        return true;
    }

    bool grow() {
        if (index_->borrowed) return false;
        const uint64_t old_capacity = index_->capacity;
        const uint64_t capacity = old_capacity ? 2 * old_capacity : 64;
        if (capacity < old_capacity || capacity > kIndexCapacityLimit) return false;
        void *grown = ravik_realloc(index_->hooks, index_->offsets, 4 * old_capacity, 4 * capacity);
        if (!grown) return false;
        index_->offsets = static_cast<uint32_t *>(grown);
        index_->capacity = capacity;
        return true;
    }

private:
    ravik_index_t *index_;
};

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

extern "C" ravik_pass_t ravik_first_pass_scalar(const uint8_t *in, uint64_t len, ravik_index_t *index,
                                                ravik_scan_t *scan) {
    // A run of other bytes is consumed whole, so the byte after it is never
    // another "other" byte: every other byte met at the top of the loop
    // follows the start, whitespace, a structural character or a closing
    // quote, and starts a token.
    Recorder recorder(index);
    uint64_t nodes = 0;
    uint64_t pos = 0;
    while (pos < len) {
        switch (kByteClasses.of[in[pos]]) {
            case kSpace:
                while (pos + 1 < len && kByteClasses.of[in[pos + 1]] == kSpace) ++pos;
                break;
            case kStructural:
                if (!recorder.record(pos)) return RAVIK_PASS_NOMEM;
                if (in[pos] == '[' || in[pos] == '{') ++nodes;
                break;
            case kOther:
                if (!recorder.record(pos)) return RAVIK_PASS_NOMEM;
                ++nodes;
                while (pos + 1 < len && kByteClasses.of[in[pos + 1]] == kOther) ++pos;
                break;
            case kQuote: {
                if (!recorder.record(pos)) return RAVIK_PASS_NOMEM;
                bool escaped = false;
                const uint64_t close = find_string_end(in, pos + 1, len, &escaped);
                if (close >= len) return RAVIK_PASS_FAILED;
                if (!recorder.record(close)) return RAVIK_PASS_NOMEM;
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

#if defined(__SSE2__)
#include <emmintrin.h>

namespace {

// The first pass over 64-byte blocks. Each block is turned into bit masks
// (one bit per byte) of the byte kinds, and the in-string state is carried
// from block to block, so the cost is a few dozen instructions per block
// plus one per recorded entry; the byte-by-byte pass is kept for the rare
// input it cannot describe (a backslash outside any string) and as the
// reference that tests compare this one with.

constexpr uint64_t kBlock = 64;

struct BlockMasks {
    uint64_t quote;
    uint64_t backslash;
    uint64_t space;
    uint64_t structural;
    uint64_t open;  // '[' and '{'
    uint64_t control;
};

uint64_t bits_of(__m128i lanes) { return static_cast<uint32_t>(_mm_movemask_epi8(lanes)); }

BlockMasks classify_block(const uint8_t *block) {
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i space = _mm_set1_epi8(' ');
    const __m128i tab = _mm_set1_epi8('\t');
    const __m128i line_feed = _mm_set1_epi8('\n');
    const __m128i carriage_return = _mm_set1_epi8('\r');
    // '[' and '{', and ']' and '}', differ only in bit 0x20.
    const __m128i case_bit = _mm_set1_epi8(0x20);
    const __m128i open_brace = _mm_set1_epi8('{');
    const __m128i close_brace = _mm_set1_epi8('}');
    const __m128i comma = _mm_set1_epi8(',');
    const __m128i colon = _mm_set1_epi8(':');
    const __m128i last_control = _mm_set1_epi8(0x1F);

    BlockMasks masks{};
    for (int part = 0; part < 4; ++part) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(block + 16 * part));
        const __m128i folded = _mm_or_si128(v, case_bit);
        const __m128i is_space = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, space), _mm_cmpeq_epi8(v, tab)),
                                              _mm_or_si128(_mm_cmpeq_epi8(v, line_feed), _mm_cmpeq_epi8(v, carriage_return)));
        const __m128i is_open = _mm_cmpeq_epi8(folded, open_brace);
        const __m128i is_structural =
            _mm_or_si128(_mm_or_si128(is_open, _mm_cmpeq_epi8(folded, close_brace)),
                         _mm_or_si128(_mm_cmpeq_epi8(v, comma), _mm_cmpeq_epi8(v, colon)));
        const __m128i is_control = _mm_cmpeq_epi8(_mm_max_epu8(v, last_control), last_control);
        const int shift = 16 * part;
        masks.quote |= bits_of(_mm_cmpeq_epi8(v, quote)) << shift;
        masks.backslash |= bits_of(_mm_cmpeq_epi8(v, backslash)) << shift;
        masks.space |= bits_of(is_space) << shift;
        masks.structural |= bits_of(is_structural) << shift;
        masks.open |= bits_of(is_open) << shift;
        masks.control |= bits_of(is_control) << shift;
    }
    return masks;
}

// Bit i set when an odd number of the bits 0..i of `x` are set.
uint64_t prefix_xor(uint64_t x) {
    x ^= x << 1;
    x ^= x << 2;
    x ^= x << 4;
    x ^= x << 8;
    x ^= x << 16;
    x ^= x << 32;
    return x;
}

// Bytes taken as escaped: each follows a backslash that is not escaped
// itself. `carry` says whether the first byte is escaped, and on return
// whether the first byte of the next block is. Backslashes are rare, so they
// are visited one by one.
uint64_t escaped_bytes(uint64_t backslashes, uint64_t *carry) {
    uint64_t escaped = *carry;
    uint64_t next_carry = 0;
    while (backslashes) {
        const int at = __builtin_ctzll(backslashes);
        backslashes &= backslashes - 1;
        if ((escaped >> at) & 1) continue;
        if (at == 63) {
            next_carry = 1;
        } else {
            escaped |= uint64_t{2} << at;
        }
    }
    *carry = next_carry;
    return escaped;
}

// State carried from one block to the next.
struct BlockState {
    uint64_t escape_carry = 0;  // the next block's first byte is escaped
    uint64_t in_string = 0;     // all ones while a string is open
    uint64_t token_carry = 0;   // the previous block ended inside a token
    uint64_t escape_run = 0;    // an open string ran past the block with a backslash seen
    uint64_t nodes = 0;         // tape nodes counted so far
};

// Closing quotes of the strings that hold a backslash. Adding a string's
// backslashes to its run of inside bits carries out of the run's top, onto
// the closing quote right after it; further backslashes of the same run land
// on bits already cleared and carry nowhere. The carry out of the block
// continues a run that goes on in the next block.
uint64_t escaped_closes(uint64_t inside, uint64_t backslashes, uint64_t quotes, uint64_t *run_carry) {
    const uint64_t in_string = backslashes & inside;
    if (!(in_string | *run_carry)) return 0;
    unsigned long long sum;
    const bool overflow_a = __builtin_uaddll_overflow(inside, in_string, &sum);
    const bool overflow_b = __builtin_uaddll_overflow(sum, *run_carry, &sum);
    *run_carry = overflow_a || overflow_b;
    return sum & ~inside & quotes;
}

enum class BlockOutcome { kRecorded, kFailed, kNoMemory, kNeedsScalar };

// Makes room for the entries marked in `bits`, growing as the byte-by-byte
// pass would. The bits are counted only near the end of the room, since the
// baseline instruction set has no population count.
bool reserve_entries(Recorder &recorder, ravik_index_t *index, uint64_t bits) {
    if (index->count + kBlock <= index->capacity) return true;
    const uint64_t more = static_cast<uint64_t>(__builtin_popcountll(bits));
    while (index->count + more > index->capacity) {
        if (!recorder.grow()) return false;
    }
    return true;
}

void write_entries(ravik_index_t *index, uint64_t base, uint64_t bits) {
    uint32_t *const first = index->offsets + index->count;
    uint32_t *out = first;
    while (bits) {
        *out++ = static_cast<uint32_t>(base + static_cast<uint64_t>(__builtin_ctzll(bits)));
        bits &= bits - 1;
    }
    index->count += static_cast<uint64_t>(out - first);
}

BlockOutcome scan_block(const uint8_t *block, uint64_t base, BlockState *state, Recorder &recorder,
                        ravik_index_t *index, ravik_scan_t *scan) {
    const BlockMasks m = classify_block(block);
    const uint64_t escaped = m.backslash ? escaped_bytes(m.backslash, &state->escape_carry)
                                         : std::exchange(state->escape_carry, 0);
    const uint64_t quotes = m.quote & ~escaped;
    // Set from an opening quote up to, not including, its closing quote.
    const uint64_t inside = prefix_xor(quotes) ^ state->in_string;
    state->in_string = static_cast<uint64_t>(static_cast<int64_t>(inside) >> 63);

    // Escapes mean something only inside strings; a backslash outside one
    // is a token byte, which these masks do not model.
    if (m.backslash & ~inside) return BlockOutcome::kNeedsScalar;

    const uint64_t other = ~(m.quote | m.space | m.structural) & ~inside;
    const uint64_t token_starts = other & ~((other << 1) | state->token_carry);
    state->token_carry = other >> 63;
    uint64_t entries = quotes | (m.structural & ~inside) | token_starts;

    const uint64_t bad = m.control & inside;
    if (bad) entries &= (bad & (0 - bad)) - 1;  // only what precedes the first bad byte

    if (!reserve_entries(recorder, index, entries)) {
        return BlockOutcome::kNoMemory;
    }
    write_entries(index, base, entries);
    state->nodes += static_cast<uint64_t>(
        __builtin_popcountll(token_starts | (quotes & inside) | (m.open & ~inside)));
    scan->escaped[base / 64] = escaped_closes(inside, m.backslash, quotes, &state->escape_run);
    return bad ? BlockOutcome::kFailed : BlockOutcome::kRecorded;
}

}  // namespace

extern "C" ravik_pass_t ravik_first_pass(const uint8_t *in, uint64_t len, ravik_index_t *index,
                                         ravik_scan_t *scan) {
    Recorder recorder(index);
    BlockState state;
    uint64_t base = 0;
    BlockOutcome outcome = BlockOutcome::kRecorded;
    for (; base + kBlock <= len && outcome == BlockOutcome::kRecorded; base += kBlock) {
        outcome = scan_block(in + base, base, &state, recorder, index, scan);
    }
    if (outcome == BlockOutcome::kRecorded && base < len) {
        // Spaces are neutral: they neither start tokens nor close strings.
        uint8_t tail[kBlock];
        std::memset(tail, ' ', sizeof tail);
        std::memcpy(tail, in + base, len - base);
        outcome = scan_block(tail, base, &state, recorder, index, scan);
    }
    switch (outcome) {
        case BlockOutcome::kNoMemory: return RAVIK_PASS_NOMEM;
        case BlockOutcome::kFailed: return RAVIK_PASS_FAILED;
        case BlockOutcome::kNeedsScalar:
            index->count = 0;
            std::memset(scan->escaped, 0, 8 * ravik_scan_words(len));
            return ravik_first_pass_scalar(in, len, index, scan);
        case BlockOutcome::kRecorded: break;
    }
    if (state.in_string) return RAVIK_PASS_FAILED;
    scan->nodes = state.nodes;
    scan->utf8_valid = 0;
    return RAVIK_PASS_COMPLETE;
}

#else

extern "C" ravik_pass_t ravik_first_pass(const uint8_t *in, uint64_t len, ravik_index_t *index,
                                         ravik_scan_t *scan) {
    return ravik_first_pass_scalar(in, len, index, scan);
}

#endif

namespace {

bool all_whitespace(const uint8_t *in, uint64_t len) {
    for (uint64_t i = 0; i < len; ++i) {
        if (!ravik_is_space(in[i])) return false;
    }
    return true;
}

void fail_document(ravik_doc_t *doc, ravik_error_t code, uint64_t offset) {
    doc->valid = 0;
    doc->error = code;
    doc->error_offset = offset;
}

// Creates the zero-filled record with its first arena block; null on failure.
ravik_doc_t *create_document(const uint8_t *input, uint64_t len, const ravik_alloc_t *hooks) {
    auto *doc = static_cast<ravik_doc_t *>(std::calloc(1, sizeof(ravik_doc_t)));
    if (!doc) return nullptr;
    if (hooks) doc->hooks = *hooks;
    doc->input = input;
    doc->input_len = len;

    auto *block = static_cast<ravik_arena_block_t *>(ravik_hook_alloc(&doc->hooks, RAVIK_FIRST_BLOCK_SIZE));
    if (!block) {
        ravik_doc_free(doc);
        return nullptr;
    }
    block->next = nullptr;
    doc->arena_head = block;
    doc->arena_data = reinterpret_cast<uint8_t *>(block) + sizeof(ravik_arena_block_t);
    doc->arena_capacity = RAVIK_FIRST_BLOCK_SIZE - sizeof(ravik_arena_block_t);
    doc->arena_used = 0;
    return doc;
}

// Inputs up to this length keep the parse's temporaries in automatic storage,
// so that a small parse allocates only what the document keeps.
constexpr uint64_t kLocalScratchInput = 2048;

// Automatic storage for the temporaries of a small input; left uninitialised,
// since the pass writes the index and only the marks are cleared.
struct LocalScratch {
    uint64_t escaped[kLocalScratchInput / 64 + 1];
    uint32_t offsets[kLocalScratchInput];
};

// The temporaries of one parse: the structural index and the first pass's
// escape marks. The index has one entry per input byte, since every entry
// takes a byte of its own, so it is never outgrown; the pages the pass does
// not reach are never touched and cost no memory. It is marked borrowed
// because it never owns its array: the marks and the offsets share one block
// (or the caller's automatic storage) and are released together.
//
// One block that never grows is also what keeps a loop of parses free of
// page faults: it is the largest block a parse frees, so after the first
// parse the allocator's dynamic mmap threshold rises past it, later parses
// take it from the heap, and everything a parse gives back stays below the
// trim threshold (twice that block), so the heap keeps its pages.
struct Scratch {
    ravik_index_t index{};
    ravik_scan_t scan{};
    void *block = nullptr;  // the hooks block holding the marks (and the offsets, when borrowed)
};

// The largest block glibc's allocator takes from its heap once it has freed
// one as large: its dynamic mmap threshold follows freed mapped blocks only
// while they stay below 32 MiB (on 64-bit hosts), and a larger block is
// mapped afresh, its pages faulted in again, on every parse. Two pages less,
// for the allocator's header and its rounding to whole pages.
constexpr uint64_t kLargestHeapBlock = (uint64_t{32} << 20) - 8192;

// Points `scratch` at room for an input of `len` bytes: `local` when it is
// large enough, else one block from the document's hooks, or, for an input
// so long that one block would pass `kLargestHeapBlock`, an index of its own
// that stays below it and grows should the text need more. False when a
// block cannot be had.
bool take_scratch(ravik_doc_t *doc, uint64_t len, LocalScratch *local, Scratch *scratch) {
    const uint64_t words = ravik_scan_words(len);
    const uint64_t one_block = 8 * words + 4 * len;
    ravik_index_t &index = scratch->index;
    index.hooks = &doc->hooks;
    index.capacity = len;
    index.borrowed = 1;
    if (len <= kLocalScratchInput && words <= sizeof local->escaped / 8) {
        scratch->scan.escaped = local->escaped;
        index.offsets = local->offsets;
    } else if (one_block <= kLargestHeapBlock) {
        scratch->block = ravik_hook_alloc(&doc->hooks, static_cast<size_t>(one_block));
        if (!scratch->block) return false;
        scratch->scan.escaped = static_cast<uint64_t *>(scratch->block);
        index.offsets = reinterpret_cast<uint32_t *>(scratch->scan.escaped + words);
    } else {
        index.capacity = len < kLargestHeapBlock / 4 ? len : kLargestHeapBlock / 4;
        index.borrowed = 0;
        index.offsets = static_cast<uint32_t *>(ravik_hook_alloc(&doc->hooks, static_cast<size_t>(4 * index.capacity)));
        if (!index.offsets) return false;
        scratch->block = ravik_hook_alloc(&doc->hooks, static_cast<size_t>(8 * words));
        if (!scratch->block) {
            ravik_hook_free(&doc->hooks, index.offsets);
            return false;
        }
        scratch->scan.escaped = static_cast<uint64_t *>(scratch->block);
    }
    std::memset(scratch->scan.escaped, 0, 8 * words);
    return true;
}

void release_scratch(ravik_doc_t *doc, Scratch *scratch) {
    if (!scratch->index.borrowed) ravik_hook_free(&doc->hooks, scratch->index.offsets);
    if (scratch->block) ravik_hook_free(&doc->hooks, scratch->block);
}

void parse_into(ravik_doc_t *doc, const uint8_t *input, uint64_t len) {
    LocalScratch local;
    Scratch scratch;
    if (!take_scratch(doc, len, &local, &scratch)) {
        fail_document(doc, RAVIK_ERR_NOMEM, 0);
        return;
    }

    const ravik_pass_t pass = ravik_first_pass(input, len, &scratch.index, &scratch.scan);
    if (pass == RAVIK_PASS_COMPLETE && scratch.index.count > 0) {
        ravik_build_tree(doc, input, &scratch.index, &scratch.scan);
    } else if (pass == RAVIK_PASS_NOMEM) {
        fail_document(doc, RAVIK_ERR_NOMEM, len);
    } else {
        fail_document(doc, all_whitespace(input, len) ? RAVIK_ERR_EMPTY : RAVIK_ERR_UNEXPECTED, len);
    }
    release_scratch(doc, &scratch);
}

// The document for an input too long for 32-bit offsets: refused on its
// length alone, before anything is read or allocated for it.
ravik_doc_t *too_large_document(const uint8_t *input, uint64_t len, const ravik_alloc_t *hooks) {
    ravik_doc_t *doc = create_document(input, len, hooks);
    if (doc) fail_document(doc, RAVIK_ERR_TOO_LARGE, 0);
    return doc;
}

}  // namespace

extern "C" ravik_doc_t *ravik_parse_hooked(const uint8_t *input, size_t len, const ravik_alloc_t *hooks) {
    if (static_cast<uint64_t>(len) > kMaxInputLen) return too_large_document(input, len, hooks);
    ravik_doc_t *doc = create_document(input, len, hooks);
    if (!doc) return nullptr;
    parse_into(doc, input, len);
    return doc;
}

extern "C" ravik_doc_t *ravik_parse(const uint8_t *input, size_t len) {
    return ravik_parse_hooked(input, len, nullptr);
}

namespace {

// Size of an open file by seeking to its end; -1 when it cannot be taken
// (directories, pipes and the like).
long file_size(FILE *file) {
    if (std::fseek(file, 0, SEEK_END) != 0) return -1;
    const long size = std::ftell(file);
    if (size < 0 || std::fseek(file, 0, SEEK_SET) != 0) return -1;
    return size;
}

// Opens a regular file for binary reading. Anything else is refused before it
// is read: a FIFO would block forever and a directory has no size to take.
FILE *open_regular_file(const char *path) {
    const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat info;
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return nullptr;
    }
    FILE *file = ::fdopen(fd, "rb");
    if (!file) ::close(fd);
    return file;
}

}  // namespace

extern "C" ravik_doc_t *ravik_parse_file(const char *path) {
    FILE *file = open_regular_file(path);
    if (!file) return nullptr;

    const long size = file_size(file);
    if (size < 0) {
        std::fclose(file);
        return nullptr;
    }
    if (static_cast<uint64_t>(size) > kMaxInputLen) {
        // Refused on its size, before any of it is allocated or read.
        std::fclose(file);
        return too_large_document(nullptr, static_cast<uint64_t>(size), nullptr);
    }
    auto *buffer = static_cast<uint8_t *>(std::malloc(static_cast<size_t>(size) + 1));
    if (!buffer) {
        std::fclose(file);
        return nullptr;
    }
    const size_t got = std::fread(buffer, 1, static_cast<size_t>(size), file);
    const bool read_error = std::ferror(file) != 0;
    std::fclose(file);
    if (got != static_cast<size_t>(size) || read_error) {
        std::free(buffer);
        return nullptr;
    }
    buffer[size] = 0;

    ravik_doc_t *doc = ravik_parse(buffer, static_cast<size_t>(size));
    if (!doc) {
        std::free(buffer);
        return nullptr;
    }
    doc->owned_input = buffer;
    return doc;
}
