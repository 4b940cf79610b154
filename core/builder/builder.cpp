// Second pass: walks the structural index and writes the node tape in
// document order.
//
// Each place in the grammar is its own stretch of code (a label below), so a
// token is dispatched on where it stands as well as on its first byte: after
// `{` only a key or `}` can come, after a key only `:`, after a value in an
// array only `,` or `]`. A single indirect jump on the byte, shared by every
// place, guessed wrong most of the time on documents that mix containers and
// scalars; these branches each see one kind of place and guess right. A token
// that does not fit its place goes to `misplaced`, which maps the state flags
// of that place to the error code.
//
// The cursors (entry, node, the open container's child count) are fields of
// one local `Cursor` that only always-inlined steps touch, so the compiler
// keeps them in registers. Lambdas capturing them by reference, some calling
// others, kept them in memory instead: every token then waited on a store
// and a reload of the entry cursor. What only some tokens need (the document,
// the escape marks, the end of the index) stays in the frame (`Walk`).
//
// A container's scope holds the place its parent goes on at, so closing it
// is one indirect jump back to that place, the root's place included; and
// its node is written once, at the close, when its count and extent are
// known.
#include <cstring>

#include "common/bits.h"
#include "builder/builder.h"
#include "common/text.h"
#include "document/document.h"
#include "numbers/numbers.h"
#include "strings/strings.h"

namespace {

// What the next token may be, at each place of the walk. Only the error
// paths read them: the place itself is the position in the code.
enum State : uint32_t {
    ST_VALUE = 0x01,
    ST_KEY = 0x02,
    ST_COLON = 0x04,
    ST_COMMA = 0x08,
    ST_OBJECT_END = 0x10,
    ST_ARRAY_END = 0x20,
    ST_DONE = 0x40,
};

// An open container: where the walk goes on once it closes (the address of
// its parent's place), its node, and its parent's child count (the walk
// keeps the innermost count in the cursor). The saved place replaces a test
// of the depth and one of the parent's type at every close.
struct Scope {
    const void *resume;
    uint32_t node;
    uint32_t parent_children;
};

// Why and where the walk stopped short of a complete document.
struct Stop {
    ravik_error_t code;
    uint32_t offset;  // index offsets are 32-bit, and so is the text's length
};

[[gnu::cold, gnu::noinline]] bool fail(ravik_doc_t *doc, Stop stop) {
    doc->valid = 0;
    // The string and number steps set their own code before the walk fails.
    if (doc->error == RAVIK_OK) doc->error = stop.code;
    doc->error_offset = stop.offset;
    return false;
}

// Bytes from '-' to '9': where numbers start, and nothing else the walk
// tells apart does (the rest of that range is refused by the number step).
inline bool may_start_number(uint8_t first) { return static_cast<uint8_t>(first - '-') <= '9' - '-'; }

// Tokens that start a value, and so need a tape node before anything else.
inline bool is_value_start(uint8_t first) { return first != ':' && first != ',' && first != ']' && first != '}'; }

// The code for a token whose flag is not in `state`.
ravik_error_t misplaced_token_code(uint32_t state, uint8_t first) {
    switch (first) {
        case ':': return (state & ST_COMMA) ? RAVIK_ERR_MISSING_COMMA : RAVIK_ERR_UNEXPECTED;
        case ',': return (state & ST_COLON) ? RAVIK_ERR_MISSING_COLON : RAVIK_ERR_UNEXPECTED;
        case ']': return (state & ST_VALUE) ? RAVIK_ERR_TRAILING_COMMA : RAVIK_ERR_UNEXPECTED;
        case '}': return (state & ST_KEY) ? RAVIK_ERR_TRAILING_COMMA : RAVIK_ERR_UNEXPECTED;
        default:
            if (state & ST_COLON) return RAVIK_ERR_MISSING_COLON;
            if (state & ST_COMMA) return RAVIK_ERR_MISSING_COMMA;
            return RAVIK_ERR_UNEXPECTED;
    }
}

// A token that may not stand where it is. A value first needs its node, and
// a tape that cannot grow is reported before the misplacement.
[[gnu::cold, gnu::noinline]] Stop misplaced(ravik_doc_t *doc, uint32_t node, uint32_t state, uint8_t first,
                                            uint32_t offset) {
    if (is_value_start(first) && !ravik_tape_reserve(doc, static_cast<uint64_t>(node) + 1)) {
        return Stop{RAVIK_ERR_NOMEM, offset};
    }
    return Stop{misplaced_token_code(state, first), offset};
}

// The end of the index came before the document did. At depth 0 the walk
// ends only in the done state, unless no value came.
Stop ended_early(uint32_t input_len, uint32_t depth) {
    return Stop{depth > 0 ? RAVIK_ERR_UNCLOSED : RAVIK_ERR_UNEXPECTED, input_len};
}

// True when the token [start, end) is `word` (4 or 5 bytes) followed by
// nothing but whitespace. The first four bytes are compared as one word:
// a five-byte compare would be a library call.
inline bool matches_keyword(const uint8_t *input, uint64_t start, uint64_t end, const char *word, uint64_t length) {
    if (end - start < length || std::memcmp(input + start, word, 4) != 0) return false;
    if (length == 5 && input[start + 4] != static_cast<uint8_t>(word[4])) return false;
    for (uint64_t i = start + length; i < end; ++i) {
        if (!ravik_is_space(input[i])) return false;
    }
    return true;
}

// With the first pass's count the tape is exact for a well-formed text and
// holds every node any text can write, so it never grows; without it, every
// node but the root accounts for at least two index entries, so half the
// entries plus one is enough for well-formed text.
bool allocate_first_tape(ravik_doc_t *doc, uint64_t entry_count, const ravik_scan_t *scan) {
    const uint64_t capacity = scan ? (scan->nodes ? scan->nodes : 1) : entry_count / 2 + 1;
    return ravik_tape_alloc(doc, capacity);
}

// A string the first pass proved free of backslashes, in a text proven
// UTF-8: only its length needs a check (control bytes inside strings stopped
// that pass), and the node points at it unread.
inline bool is_plain(const uint64_t *escaped, uint32_t close) { return !((escaped[close / 64] >> (close % 64)) & 1); }

// --- The steps of the walk -------------------------------------------------------

// The walk's moving parts. One lives in the walk's frame and is only ever
// handed to the always-inlined steps below, so its fields stay in registers.
struct Cursor {
    const uint32_t *entry;  // the index entry of the token at hand
    ravik_node_t *tape;
    uint32_t node;      // the next node to write
    uint32_t children;  // of the innermost open container: its elements, or its members
};

#define RAVIK_STEP [[gnu::always_inline]] inline

// Ends the scalar node just written and moves past its `entries`. The place
// that dispatched the value has counted it already.
RAVIK_STEP void finish_scalar(Cursor &c, uint32_t entries) {
    c.tape[c.node].next = c.node + 1;
    ++c.node;
    c.entry += entries;
}

// The string between the quotes at `open` and `close`, pointed at in place;
// false with `stop` set when it is too long for a tag.
RAVIK_STEP bool plain_string_node(Cursor &c, const uint8_t *input, uint32_t open, uint32_t close, Stop &stop) {
    const uint32_t length = close - open - 1;
    if (length > RAVIK_MAX_COUNT) {
        stop = Stop{RAVIK_ERR_TOO_LARGE, open};
        return false;
    }
    ravik_node_t *slot = c.tape + c.node;
    slot->tag = (length << 8) | RAVIK_STRING;
    slot->payload.string = input + open + 1;
    finish_scalar(c, 2);
    return true;
}

// The string between the quotes at `open` and `close`, checked and decoded
// by the string step (`proven`: the text is proven UTF-8).
RAVIK_STEP bool decoded_string_node(Cursor &c, ravik_doc_t *doc, const uint8_t *input, uint32_t open, uint32_t close,
                                    bool proven, Stop &stop) {
    if (!ravik_decode_string(doc, c.tape + c.node, input, open, close, proven)) {
        stop = Stop{static_cast<ravik_error_t>(doc->error), open};
        return false;
    }
    finish_scalar(c, 2);
    return true;
}

// The number token [start, end); every byte before `input_len` may be read.
// The number step fills the node; its common case is inline here.
RAVIK_STEP bool number_node(Cursor &c, ravik_doc_t *doc, const uint8_t *input, uint32_t start, uint32_t end,
                            uint32_t input_len, Stop &stop) {
    const ravik_error_t code =
        ravik_number::parse_number<true>(input + start, input + end, input + input_len, &doc->hooks, c.tape + c.node);
    if (code != RAVIK_OK) {
        stop = Stop{code, start};
        return false;
    }
    finish_scalar(c, 1);
    return true;
}

// The keyword starting with `first` over [start, end); false with `stop` set
// when the token is not exactly that keyword.
RAVIK_STEP bool keyword_node(Cursor &c, const uint8_t *input, uint8_t first, uint32_t start, uint32_t end, Stop &stop) {
    ravik_node_t *slot = c.tape + c.node;
    bool matches;
    if (first == 't') {
        matches = matches_keyword(input, start, end, "true", 4);
        slot->tag = RAVIK_BOOL;
        slot->payload.boolean = 1;
    } else if (first == 'f') {
        matches = matches_keyword(input, start, end, "false", 5);
        slot->tag = RAVIK_BOOL;
        slot->payload.boolean = 0;
    } else {
        matches = matches_keyword(input, start, end, "null", 4);
        slot->tag = RAVIK_NULL;
    }
    if (!matches) {
        stop = Stop{RAVIK_ERR_KEYWORD, start};
        return false;
    }
    finish_scalar(c, 1);
    return true;
}

// Opens a container at the bracket at hand, as the scope `top` (one below
// the limit); `resume` is the place to go on at once it closes. Its node is
// written whole at the close, when its count and extent are known.
RAVIK_STEP void open_container(Cursor &c, Scope *&top, const void *resume) {
    *top++ = Scope{resume, c.node, c.children};
    c.children = 0;
    ++c.node;
    ++c.entry;
}

// The innermost container, of `type`, ends at this bracket and `top` becomes
// its scope. False with `stop` set when its count does not fit a tag.
RAVIK_STEP bool close_container(Cursor &c, Scope *&top, ravik_type_t type, Stop &stop) {
    if (c.children > RAVIK_MAX_COUNT) {
        stop = Stop{RAVIK_ERR_TOO_LARGE, *c.entry};
        return false;
    }
    const Scope &scope = *--top;
    ravik_node_t *container = c.tape + scope.node;
    container->tag = (c.children << 8) | static_cast<uint32_t>(type);
    container->next = c.node;
    container->payload.first_child = scope.node + 1;
    c.children = scope.parent_children;
    ++c.entry;
    return true;
}

// Where the scalar token at `c.entry` ends: the next entry, or the end of
// the text after the last one (which the fast walk never meets).
template <bool kFast>
RAVIK_STEP uint32_t token_end(const Cursor &c, const uint32_t *last, uint32_t input_len) {
    if (kFast) return c.entry[1];
    return c.entry + 1 < last ? c.entry[1] : input_len;
}

#undef RAVIK_STEP

// Makes room for one more node; false with `stop` set when the tape cannot grow.
[[gnu::noinline]] bool grow_tape(ravik_doc_t *doc, Cursor &c, uint64_t &capacity, Stop &stop) {
    if (!ravik_tape_reserve(doc, static_cast<uint64_t>(c.node) + 1)) {
        stop = Stop{RAVIK_ERR_NOMEM, *c.entry};
        return false;
    }
    c.tape = doc->tape;
    capacity = doc->tape_capacity;
    return true;
}

// What the walk needs now and then but not at every token: the document
// (for the number and string steps and the outcome), the first pass's escape
// marks (see `walk`), the end of the index and the length of the text.
struct Walk {
    ravik_doc_t *doc;
    const uint64_t *escaped;
    const uint32_t *last;
    uint32_t input_len;
};

// Publishes the address of `record`, so that the compiler keeps it in the
// frame and reads a field where it is used. Left to itself it holds each
// field in a register for the whole walk, and the cursors, short of
// registers, are saved and restored around the calls (string decoding, the
// number step's rare path) instead: whole parses run 2% more instructions on
// twitter.json, 3 to 5% more on citm_catalog, mesh and canada.
[[gnu::always_inline]] inline void keep_in_frame(const void *record) { asm volatile("" : : "r"(record) : "memory"); }

// --- The walk ------------------------------------------------------------------

// A value token in a value place: writes its node (or opens its container)
// and goes on at AFTER, the place that follows the whole value. STATE is the
// place's flags, for the error of a token that is no value.
//
// The commonest kinds are tested first with the fewest compares: a string,
// then a number by its usual first bytes ('-' to '9', one range test), then
// the two brackets. The switch sorts out the rest; its default, any other
// byte, is handed to the number step, which refuses it. NUMBERS_FIRST tests
// the number range before the quote: in arrays, where the long runs of
// numbers in coordinate and mesh files are.
#define RAVIK_VALUE(STATE, AFTER, NUMBERS_FIRST)                                                                      \
    do {                                                                                                              \
        first = input[*c.entry];                                                                                      \
        if (!kFast && c.node >= capacity && is_value_start(first) && !grow_tape(w.doc, c, capacity, stop))            \
            goto stopped;                                                                                             \
        if (!(NUMBERS_FIRST && may_start_number(first))) {                                                            \
            if (first == '"') RAVIK_STRING_NODE(AFTER);                                                               \
            if (!may_start_number(first)) {                                                                           \
                if (first == '{') RAVIK_OPEN(AFTER, object_opened);                                                   \
                if (first == '[') RAVIK_OPEN(AFTER, array_opened);                                                    \
                switch (first) {                                                                                      \
                    case 't':                                                                                         \
                    case 'f':                                                                                         \
                    case 'n':                                                                                         \
                        if (!keyword_node(c, input, first, *c.entry, token_end<kFast>(c, w.last, w.input_len), stop)) \
                            goto stopped;                                                                             \
                        goto AFTER;                                                                                   \
                    case ':':                                                                                         \
                    case ',':                                                                                         \
                    case ']':                                                                                         \
                    case '}': RAVIK_MISPLACED(STATE);                                                                 \
                    default: break;                                                                                   \
                }                                                                                                     \
            }                                                                                                         \
        }                                                                                                             \
        if (!number_node(c, w.doc, input, *c.entry, token_end<kFast>(c, w.last, w.input_len), w.input_len, stop))     \
            goto stopped;                                                                                             \
        goto AFTER;                                                                                                   \
    } while (0)

// Opens the container at `c.entry`, to be resumed at AFTER once it closes,
// and goes on at OPENED.
#define RAVIK_OPEN(AFTER, OPENED)                       \
    do {                                                \
        if (top == stack + RAVIK_MAX_DEPTH) {           \
            stop = Stop{RAVIK_ERR_DEPTH, *c.entry};     \
            goto stopped;                               \
        }                                               \
        open_container(c, top, __extension__(&&AFTER)); \
        goto OPENED;                                    \
    } while (0)

// The string (a value or a key) at `c.entry`, then on at AFTER.
#define RAVIK_STRING_NODE(AFTER)                                                                     \
    do {                                                                                             \
        if (!kFast && c.entry + 1 == w.last) {                                                       \
            stop = Stop{RAVIK_ERR_UNEXPECTED, w.input_len};                                          \
            goto stopped;                                                                            \
        }                                                                                            \
        const uint32_t open = c.entry[0];                                                            \
        const uint32_t close = c.entry[1];                                                           \
        if ((kFast || w.escaped) && is_plain(w.escaped, close)) {                                    \
            if (!plain_string_node(c, input, open, close, stop)) goto stopped;                       \
        } else if (!decoded_string_node(c, w.doc, input, open, close, w.escaped != nullptr, stop)) { \
            goto stopped;                                                                            \
        }                                                                                            \
        goto AFTER;                                                                                  \
    } while (0)

// The token `first` at `c.entry` may not stand at a place with flags STATE.
#define RAVIK_MISPLACED(STATE)                                     \
    do {                                                           \
        stop = misplaced(w.doc, c.node, (STATE), first, *c.entry); \
        goto stopped;                                              \
    } while (0)

// Stops when the index is used up: the document is not complete yet.
#define RAVIK_STOP_AT_END()                                                      \
    do {                                                                         \
        if (c.entry == w.last) {                                                 \
            stop = ended_early(w.input_len, static_cast<uint32_t>(top - stack)); \
            goto stopped;                                                        \
        }                                                                        \
    } while (0)

// The places a container resumes are label addresses, and the jump back to
// one is a computed goto: GNU C++, which both compilers of the core speak.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"

// `escaped` is the first pass's bitmap of strings holding a backslash when
// the text is proven UTF-8, else null: every string is then decoded.
//
// kFast: `escaped` is given, the tape already holds every node the walk can
// write, and the last entry is a closing bracket. Then the tape never grows,
// and the index can run out only right after a container closes: any other
// token (an opening bracket or quote, a comma, a colon, a scalar) is not the
// last entry, so the entry after it exists. The walk tests for the end there
// alone, where the general walk tests before every token.
//
// Each place counts the child it dispatches: an array every value, an object
// every key, so a container's count is ready at its close.
template <bool kFast>
bool walk(Walk w, const uint8_t *const input, const uint32_t *const entries) {
    keep_in_frame(&w);
    Cursor c{entries, w.doc->tape, 0, 0};
    uint64_t capacity = w.doc->tape_capacity;
    uint8_t first = 0;
    Stop stop{RAVIK_OK, 0};
    Scope stack[RAVIK_MAX_DEPTH];  // not zero-filled: only pushed entries are read
    Scope *top = stack;            // above the innermost open container's scope

    // --- The root value (state ST_VALUE) -------------------------------------
    RAVIK_VALUE(ST_VALUE, root_done, false);

array_opened:
    // --- Right after `[` (ST_VALUE | ST_ARRAY_END) ---------------------------
    if (!kFast) RAVIK_STOP_AT_END();
    if (input[*c.entry] == ']') goto close_array;
    // Every token but `]` gets the same code here as after a comma.
    goto array_value;

array_comma:
    ++c.entry;
array_value:
    // --- A value in an array, after `[` or `,` (ST_VALUE) --------------------
    if (!kFast) RAVIK_STOP_AT_END();
    ++c.children;
    RAVIK_VALUE(ST_VALUE, array_continue, true);

array_continue:
    // --- After a value in an array (ST_COMMA | ST_ARRAY_END) -----------------
    if (!kFast) RAVIK_STOP_AT_END();
    first = input[*c.entry];
    if (first == ',') goto array_comma;
    if (first == ']') goto close_array;
    RAVIK_MISPLACED(ST_COMMA | ST_ARRAY_END);

close_array:
    if (!close_container(c, top, RAVIK_ARRAY, stop)) goto stopped;
    goto after_container;

object_opened:
    // --- Right after `{` (ST_KEY | ST_OBJECT_END) ----------------------------
    if (!kFast) RAVIK_STOP_AT_END();
    first = input[*c.entry];
    if (first == '"') goto object_key;
    if (first == '}') goto close_object;
    RAVIK_MISPLACED(ST_KEY | ST_OBJECT_END);

object_comma:
    // --- A key after `,` in an object (ST_KEY) --------------------------------
    ++c.entry;
    if (!kFast) RAVIK_STOP_AT_END();
    first = input[*c.entry];
    if (first != '"') RAVIK_MISPLACED(ST_KEY);
object_key:
    if (!kFast && c.node >= capacity && !grow_tape(w.doc, c, capacity, stop)) goto stopped;
    ++c.children;
    RAVIK_STRING_NODE(object_colon);
object_colon:
    // --- After a key (ST_COLON) ------------------------------------------------
    if (!kFast) RAVIK_STOP_AT_END();
    first = input[*c.entry];
    if (first != ':') RAVIK_MISPLACED(ST_COLON);
    ++c.entry;
    // --- A member's value (ST_VALUE) -------------------------------------------
    if (!kFast) RAVIK_STOP_AT_END();
    RAVIK_VALUE(ST_VALUE, object_continue, false);

object_continue:
    // --- After a member's value (ST_COMMA | ST_OBJECT_END) --------------------
    if (!kFast) RAVIK_STOP_AT_END();
    first = input[*c.entry];
    if (first == ',') goto object_comma;
    if (first == '}') goto close_object;
    RAVIK_MISPLACED(ST_COMMA | ST_OBJECT_END);

close_object:
    if (!close_container(c, top, RAVIK_OBJECT, stop)) goto stopped;
    // fallthrough
after_container:
    // --- After a container: the place its parent was in ----------------------
    if (kFast && c.entry == w.last) {
        if (top == stack) goto root_done;
        RAVIK_STOP_AT_END();
    }
    {
        const void *const resume = top->resume;  // of the scope just closed
        goto *resume;
    }

root_done:
    // --- After the root value (ST_DONE) ---------------------------------------
    if (c.entry != w.last) {
        first = input[*c.entry];
        RAVIK_MISPLACED(ST_DONE);
    }
    w.doc->tape_size = c.node;
    w.doc->valid = 1;
    w.doc->root = ravik_value_t{w.doc, 0};
    return true;

stopped:
    return fail(w.doc, stop);
}

#pragma GCC diagnostic pop

#undef RAVIK_VALUE
#undef RAVIK_OPEN
#undef RAVIK_STRING_NODE
#undef RAVIK_MISPLACED
#undef RAVIK_STOP_AT_END

// Whether the fast walk may run: see `walk`.
bool fast_walk_holds(const ravik_doc_t *doc, const uint8_t *input, const ravik_index_t *index, const ravik_scan_t *scan,
                     const uint64_t *escaped) {
    if (!escaped || doc->tape_capacity < scan->nodes) return false;
    const uint8_t final = input[index->offsets[index->count - 1]];
    return final == ']' || final == '}';
}

}  // namespace

extern "C" bool ravik_build_tree(ravik_doc_t *doc, const uint8_t *input, const ravik_index_t *index,
                                 const ravik_scan_t *scan) {
    if (index->count == 0) return false;
    if (!doc->tape && !allocate_first_tape(doc, index->count, scan)) {
        doc->valid = 0;
        doc->error = RAVIK_ERR_NOMEM;
        return false;
    }
    const uint64_t *escaped = scan && scan->utf8_valid ? scan->escaped : nullptr;
    const Walk w{doc, escaped, index->offsets + index->count, static_cast<uint32_t>(doc->input_len)};
    if (fast_walk_holds(doc, input, index, scan, escaped)) return walk<true>(w, input, index->offsets);
    return walk<false>(w, input, index->offsets);
}
