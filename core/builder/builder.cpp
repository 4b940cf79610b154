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
// Every step (a string, a number, a keyword, a container's open or close)
// returns where and why it stops, or that the walk goes on; the document's
// error and offset are written in one place, `fail`, from what the walk
// stopped with. Nodes are written by small writer functions, and the string
// and number steps fill theirs the same way.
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

// What a step returns: RAVIK_OK to go on, or why and where the walk stops.
struct Stop {
    ravik_error_t code;
    uint32_t offset;  // index offsets are 32-bit, and so is the text's length
};

constexpr Stop kGoOn{RAVIK_OK, 0};

// The one place a parse's failure is recorded.
[[gnu::cold, gnu::noinline]] bool fail(ravik_doc_t *doc, Stop stop) {
    doc->valid = 0;
    doc->error = stop.code;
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
[[gnu::noinline]] bool matches_spaced_keyword(const uint8_t *input, uint64_t start, uint64_t end, const char *word,
                                              uint64_t length) {
    if (end - start < length || std::memcmp(input + start, word, 4) != 0) return false;
    if (length == 5 && input[start + 4] != static_cast<uint8_t>(word[4])) return false;
    for (uint64_t i = start + length; i < end; ++i) {
        if (!ravik_is_space(input[i])) return false;
    }
    return true;
}

// As `matches_spaced_keyword`, with the commonest case inline: the next
// token right after the word, so its bytes are the whole token and one
// compare of a constant word decides. Called for every keyword, the general
// test cost a call with its arguments and the registers saved around it:
// inline, the walk runs 7% fewer instructions on twitter.json.
[[gnu::always_inline]] inline bool matches_keyword(const uint8_t *input, uint64_t start, uint64_t end, const char *word,
                                                   uint64_t length) {
    if (end - start != length) return matches_spaced_keyword(input, start, end, word, length);
    return std::memcmp(input + start, word, 4) == 0 &&
           (length == 4 || input[start + 4] == static_cast<uint8_t>(word[4]));
}

// With the first pass's bound the tape holds every node any text can write,
// so it never grows (for a small well-formed text it is exact); without it,
// every node but the root accounts for at least two index entries, so half
// the entries plus one is enough for well-formed text.
bool allocate_first_tape(ravik_doc_t *doc, uint64_t entry_count, const ravik_scan_t *scan) {
    const uint64_t capacity = scan ? (scan->nodes ? scan->nodes : 1) : entry_count / 2 + 1;
    return ravik_tape_alloc(doc, capacity);
}

// A string the first pass proved free of backslashes, in a text proven
// UTF-8: only its length needs a check (control bytes inside strings stopped
// that pass), and the node points at it unread.
inline bool is_plain(const uint64_t *escaped, uint32_t close) { return !((escaped[close / 64] >> (close % 64)) & 1); }

// The walk's moving parts. One lives in the walk's frame and is only ever
// handed to the always-inlined steps below, so its fields stay in registers.
struct Cursor {
    const uint32_t *entry;  // the index entry of the token at hand
    ravik_node_t *at;       // the next node to write: see `slot`
    uint32_t node;          // its position on the tape
    uint32_t children;      // of the innermost open container: its elements, or its members
};

// What the walk needs now and then but not at every token: the document
// (for the number and string steps and the outcome), the first pass's escape
// marks (see `walk`) with the decoder for the strings they mark, the end of
// the index and the length of the text.
struct Walk {
    ravik_doc_t *doc;
    const uint64_t *escaped;
    ravik_proven_decoder_t decode;  // for every string not proven plain: see `string_decoder`
    const uint32_t *last;
    uint32_t input_len;
    uint32_t window_starts;  // offsets below it have the number step's common window readable: see `number_step`
};

// The offsets a number may start at and still have its common case's whole
// window inside the text: one compare per number, where a subtraction from
// the length took two more instructions.
uint32_t window_starts(uint32_t input_len) {
    constexpr uint32_t kWindow = ravik_number::kCommonWindow;
    return input_len >= kWindow ? input_len - kWindow + 1 : 0;
}

#define RAVIK_STEP [[gnu::always_inline]] inline

// --- Writing nodes ----------------------------------------------------------------
// Scalars are written at c.node and finished by `end_scalar`; a container's
// node is written once, whole, at its close. The string and number steps fill
// their nodes themselves, the same way.

// The next node is held as a pointer beside its position, both moved at
// every node: forming it from the tape and the position at every scalar took
// three instructions (the shift of a 16-byte stride among them). The tape's
// start, wanted only at a container's close, is formed back from the two.
RAVIK_STEP ravik_node_t *slot(const Cursor &c) { return c.at; }

RAVIK_STEP void write_string_node(ravik_node_t *node, const uint8_t *text, uint32_t length) {
    node->tag = (length << 8) | RAVIK_STRING;
    node->payload.string = text;
}

RAVIK_STEP void write_bool_node(ravik_node_t *node, bool value) {
    node->tag = RAVIK_BOOL;
    node->payload.boolean = value;
}

RAVIK_STEP void write_null_node(ravik_node_t *node) { node->tag = RAVIK_NULL; }

RAVIK_STEP void write_container_node(ravik_node_t *node, ravik_type_t type, uint32_t count, uint32_t index,
                                     uint32_t next) {
    node->tag = (count << 8) | static_cast<uint32_t>(type);
    node->next = next;
    node->payload.first_child = index + 1;
}

// Ends the scalar node just written and moves past its `entries`. The place
// that dispatched the value has counted it already.
RAVIK_STEP void end_scalar(Cursor &c, uint32_t entries) {
    slot(c)->next = c.node + 1;
    ++c.node;
    ++c.at;
    c.entry += entries;
}

// --- The steps ------------------------------------------------------------------------
// Each handles the token at c.entry and returns kGoOn or where it stops.

// Where the scalar token at `c.entry` ends: the next entry, or the end of
// the text after the last one (which the fast walk never meets).
template <bool kFast>
RAVIK_STEP uint32_t token_end(const Cursor &c, const Walk &w) {
    if (kFast) return c.entry[1];
    return c.entry + 1 < w.last ? c.entry[1] : w.input_len;
}

// A string, a value or a key: pointed at in place when the first pass proved
// it plain, else checked and decoded by the string step.
template <bool kFast>
RAVIK_STEP Stop string_step(Cursor &c, const Walk &w, const uint8_t *input) {
    if (!kFast && c.entry + 1 == w.last) return Stop{RAVIK_ERR_UNEXPECTED, w.input_len};
    const uint32_t open = c.entry[0];
    const uint32_t close = c.entry[1];
    if ((kFast || w.escaped) && is_plain(w.escaped, close)) {
        const uint32_t length = close - open - 1;
        if (length > RAVIK_MAX_COUNT) return Stop{RAVIK_ERR_TOO_LARGE, open};
        write_string_node(slot(c), input + open + 1, length);
    } else {
        const ravik_error_t code = w.decode(w.doc, slot(c), input, open, close);
        if (code != RAVIK_OK) return Stop{code, open};
    }
    end_scalar(c, 2);
    return kGoOn;
}

// A number the common case leaves (see numbers.h): the general walk, with
// its arguments formed here, out of line, rather than on every number. Its
// token's bounds are read again from the index here, so that the common
// case need not keep them as offsets beside the pointers it works with.
//
// A token too near the text's end for the common case's window (the last
// number of most small texts, as in `{"id":123}`) is read by the common case
// here from the padded copy of the text when the parse made one (see
// `ravik_build_tree`): the general walk took an eighth of a 20-byte parse.
template <bool kFast>
[[gnu::noinline, gnu::cold]] ravik_error_t uncommon_number(const Walk &w, const uint8_t *input, const uint32_t *entry,
                                                           ravik_node_t *node) {
    const uint32_t start = *entry;
    const uint32_t end = kFast || entry + 1 < w.last ? entry[1] : w.input_len;
    const uint8_t *const copy = w.doc->input;
    double value;
    if (copy != input && start >= w.window_starts &&
        ravik_number::read_common_double<true>(copy + start, copy + end, &value)) {
        ravik_number::write_double_node(node, value);
        return RAVIK_OK;
    }
    return ravik_number::parse_uncommon_number(input + start, input + end, input + w.input_len, &w.doc->hooks, node);
}

// A number; every byte of the text may be read, so its common case can load
// whole words.
template <bool kFast>
RAVIK_STEP Stop number_step(Cursor &c, const Walk &w, const uint8_t *input) {
    const uint32_t start = *c.entry;
    const uint32_t end = token_end<kFast>(c, w);
    double value;
    if (start < w.window_starts && ravik_number::read_common_double<true>(input + start, input + end, &value)) {
        ravik_number::write_double_node(slot(c), value);
    } else {
        const ravik_error_t code = uncommon_number<kFast>(w, input, c.entry, slot(c));
        if (code != RAVIK_OK) return Stop{code, *c.entry};
    }
    end_scalar(c, 1);
    return kGoOn;
}

// `true`, `false` or `null`, by the first byte, exactly and alone.
template <bool kFast>
RAVIK_STEP Stop keyword_step(Cursor &c, const Walk &w, const uint8_t *input, uint8_t first) {
    const uint32_t start = *c.entry;
    const uint32_t end = token_end<kFast>(c, w);
    bool matches;
    if (first == 't') {
        matches = matches_keyword(input, start, end, "true", 4);
        write_bool_node(slot(c), true);
    } else if (first == 'f') {
        matches = matches_keyword(input, start, end, "false", 5);
        write_bool_node(slot(c), false);
    } else {
        matches = matches_keyword(input, start, end, "null", 4);
        write_null_node(slot(c));
    }
    if (!matches) return Stop{RAVIK_ERR_KEYWORD, start};
    end_scalar(c, 1);
    return kGoOn;
}

// Opens a container at the bracket at hand; `resume` is the place to go on
// at once it closes. `limit` is the end of the scope stack.
RAVIK_STEP Stop open_step(Cursor &c, Scope *&top, const Scope *limit, const void *resume) {
    if (top == limit) return Stop{RAVIK_ERR_DEPTH, *c.entry};
    *top++ = Scope{resume, c.node, c.children};
    c.children = 0;
    ++c.node;
    ++c.at;
    ++c.entry;
    return kGoOn;
}

// The innermost container, of `type`, ends at this bracket and `top` becomes
// its scope.
RAVIK_STEP Stop close_step(Cursor &c, Scope *&top, ravik_type_t type) {
    if (c.children > RAVIK_MAX_COUNT) return Stop{RAVIK_ERR_TOO_LARGE, *c.entry};
    const Scope &scope = *--top;
    ravik_node_t *const tape = c.at - c.node;
    write_container_node(tape + scope.node, type, c.children, scope.node, c.node);
    c.children = scope.parent_children;
    ++c.entry;
    return kGoOn;
}

// True when `step` stopped the walk, which `stop` then records. A step that
// goes on writes nothing: `stop` lives in the frame, read only at the end.
RAVIK_STEP bool stops(Stop step, Stop &stop) {
    if (step.code == RAVIK_OK) return false;
    stop = step;
    return true;
}

// Makes room for one more node.
[[gnu::noinline]] Stop grow_tape(ravik_doc_t *doc, Cursor &c, uint64_t &capacity) {
    if (!ravik_tape_reserve(doc, static_cast<uint64_t>(c.node) + 1)) return Stop{RAVIK_ERR_NOMEM, *c.entry};
    c.at = doc->tape + c.node;
    capacity = doc->tape_capacity;
    return kGoOn;
}

// Where the walk goes after a value token.
enum class Next { kAfter, kArray, kObject, kMisplaced, kStopped };

// A value token in a value place: writes its node, or says which container
// it opens. The commonest kinds are tested first with the fewest compares: a
// string, then a number by its usual first bytes ('-' to '9', one range
// test), then the two brackets. The switch sorts out the rest; its default,
// any other byte, is handed to the number step, which refuses it.
// kNumbersFirst tests the number range before the quote: in arrays, where
// the long runs of numbers in coordinate and mesh files are.
template <bool kFast, bool kNumbersFirst>
RAVIK_STEP Next value_step(Cursor &c, const Walk &w, const uint8_t *input, uint64_t &capacity, Stop &stop) {
    const uint8_t first = input[*c.entry];
    if (!kFast && c.node >= capacity && is_value_start(first) && stops(grow_tape(w.doc, c, capacity), stop)) {
        return Next::kStopped;
    }
    if (!(kNumbersFirst && may_start_number(first))) {
        if (first == '"') return stops(string_step<kFast>(c, w, input), stop) ? Next::kStopped : Next::kAfter;
        if (!may_start_number(first)) {
            if (first == '{') return Next::kObject;
            if (first == '[') return Next::kArray;
            switch (first) {
                case 't':
                case 'f':
                case 'n': return stops(keyword_step<kFast>(c, w, input, first), stop) ? Next::kStopped : Next::kAfter;
                case ':':
                case ',':
                case ']':
                case '}': return Next::kMisplaced;
                default: break;
            }
        }
    }
    return stops(number_step<kFast>(c, w, input), stop) ? Next::kStopped : Next::kAfter;
}

#undef RAVIK_STEP

// Publishes the address of `record`, so that the compiler keeps it in the
// frame and reads a field where it is used. Left to itself it holds each
// field in a register for the whole walk, and the cursors, short of
// registers, are saved and restored around the calls (string decoding, the
// number step's rare path) instead: whole parses run 2% more instructions on
// twitter.json, 3 to 5% more on citm_catalog, mesh and canada.
[[gnu::always_inline]] inline void keep_in_frame(const void *record) { asm volatile("" : : "r"(record) : "memory"); }

// --- The walk ------------------------------------------------------------------

// A value at a value place (flags ST_VALUE), then on at AFTER, the place
// that follows the whole value; a container goes on at its first place and
// comes back to AFTER when it closes.
#define RAVIK_VALUE(AFTER, NUMBERS_FIRST)                                    \
    switch (value_step<kFast, NUMBERS_FIRST>(c, w, input, capacity, stop)) { \
        case Next::kAfter: goto AFTER;                                       \
        case Next::kArray: RAVIK_OPEN(AFTER, array_opened);                  \
        case Next::kObject: RAVIK_OPEN(AFTER, object_opened);                \
        case Next::kMisplaced: RAVIK_MISPLACED(ST_VALUE);                    \
        case Next::kStopped: goto stopped;                                   \
    }

#define RAVIK_OPEN(AFTER, OPENED)                                                                          \
    do {                                                                                                   \
        if (stops(open_step(c, top, stack + RAVIK_MAX_DEPTH, __extension__(&&AFTER)), stop)) goto stopped; \
        goto OPENED;                                                                                       \
    } while (0)

// The token at hand may not stand at a place with flags STATE.
#define RAVIK_MISPLACED(STATE) \
    do {                       \
        state = (STATE);       \
        goto misplaced_token;  \
    } while (0)

// Stops when the index is used up: the document is not complete yet. The
// fast walk knows it cannot be (see `walk`).
#define RAVIK_STOP_AT_END()                                \
    do {                                                   \
        if (!kFast && c.entry == w.last) goto ended_early; \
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
    Stop stop = kGoOn;
    uint32_t state = ST_VALUE;     // the flags of the place a misplaced token stands at
    Scope stack[RAVIK_MAX_DEPTH];  // not zero-filled: only pushed entries are read
    Scope *top = stack;            // above the innermost open container's scope

    RAVIK_VALUE(root_done, false);  // the root value
array_opened:                       // right after `[`: ST_VALUE | ST_ARRAY_END
    RAVIK_STOP_AT_END();
    if (input[*c.entry] == ']') goto close_array;
    goto array_value;  // every other token gets the code it gets after a comma
array_comma:
    ++c.entry;
array_value:  // ST_VALUE
    RAVIK_STOP_AT_END();
    ++c.children;
    RAVIK_VALUE(array_continue, true);
array_continue:  // ST_COMMA | ST_ARRAY_END
    RAVIK_STOP_AT_END();
    // Said likely so that the comma falls through to the next element: laid
    // out apart, every element of a long array took a jump there and one
    // back, and GCC kept a flag of the number step on the stack.
    if (input[*c.entry] == ',') [[likely]]
        goto array_comma;
    if (input[*c.entry] == ']') goto close_array;
    RAVIK_MISPLACED(ST_COMMA | ST_ARRAY_END);
close_array:
    if (stops(close_step(c, top, RAVIK_ARRAY), stop)) goto stopped;
    goto after_container;
object_opened:  // right after `{`: ST_KEY | ST_OBJECT_END
    RAVIK_STOP_AT_END();
    if (input[*c.entry] == '"') goto object_key;
    if (input[*c.entry] == '}') goto close_object;
    RAVIK_MISPLACED(ST_KEY | ST_OBJECT_END);
object_comma:  // ST_KEY
    ++c.entry;
    RAVIK_STOP_AT_END();
    if (input[*c.entry] != '"') RAVIK_MISPLACED(ST_KEY);
object_key:
    if (!kFast && c.node >= capacity && stops(grow_tape(w.doc, c, capacity), stop)) goto stopped;
    ++c.children;
    if (stops(string_step<kFast>(c, w, input), stop)) goto stopped;
    RAVIK_STOP_AT_END();  // ST_COLON
    if (input[*c.entry] != ':') RAVIK_MISPLACED(ST_COLON);
    ++c.entry;
    RAVIK_STOP_AT_END();  // ST_VALUE
    RAVIK_VALUE(object_continue, false);
object_continue:  // ST_COMMA | ST_OBJECT_END
    RAVIK_STOP_AT_END();
    // As after an array's element: the next member falls through.
    if (input[*c.entry] == ',') [[likely]]
        goto object_comma;
    if (input[*c.entry] == '}') goto close_object;
    RAVIK_MISPLACED(ST_COMMA | ST_OBJECT_END);
close_object:
    if (stops(close_step(c, top, RAVIK_OBJECT), stop)) goto stopped;
after_container:  // the place the parent was in, the root's included
    if (kFast && c.entry == w.last) {
        if (top == stack) goto root_done;
        goto ended_early;
    }
    {
        const void *const resume = top->resume;  // of the scope just closed
        goto *resume;
    }
root_done:  // ST_DONE
    if (c.entry != w.last) RAVIK_MISPLACED(ST_DONE);
    w.doc->tape_size = c.node;
    w.doc->valid = 1;
    w.doc->root = ravik_value_t{w.doc, 0};
    return true;

misplaced_token:
    stop = misplaced(w.doc, c.node, state, input[*c.entry], *c.entry);
    goto stopped;
ended_early:
    stop = ended_early(w.input_len, static_cast<uint32_t>(top - stack));
stopped:
    return fail(w.doc, stop);
}

#pragma GCC diagnostic pop

#undef RAVIK_VALUE
#undef RAVIK_OPEN
#undef RAVIK_MISPLACED
#undef RAVIK_STOP_AT_END

// A string of a text not proven UTF-8, checked whole by the string step.
ravik_error_t check_and_decode_string(ravik_doc_t *doc, ravik_node_t *node, const uint8_t *input, uint32_t open,
                                      uint32_t close) {
    return ravik_parse_string(doc, node, input, open, close, false);
}

// The step for the strings the walk does not point at itself, chosen once
// per parse so that such a string costs one call and no test: with the
// escape marks of a text proven UTF-8, the decoder with the widest vectors
// of the first pass's kernel; without them, the step that checks a text
// itself.
ravik_proven_decoder_t string_decoder(const ravik_scan_t *scan, const uint64_t *escaped) {
    if (!escaped) return check_and_decode_string;
    return ravik_proven_decoder_for(static_cast<ravik_kernel_t>(scan->kernel));
}

// Whether the fast walk may run: see `walk`.
bool fast_walk_holds(const ravik_doc_t *doc, const uint8_t *input, const ravik_index_t *index, const ravik_scan_t *scan,
                     const uint64_t *escaped) {
    if (!escaped || doc->tape_capacity < scan->nodes) return false;
    const uint8_t final = input[index->offsets[index->count - 1]];
    return final == ']' || final == '}';
}

}  // namespace

static_assert(RAVIK_BUILD_COPY_ROOM >= ravik_number::kCommonWindow, "a padded copy holds every number's window");

extern "C" bool ravik_build_tree(ravik_doc_t *doc, const uint8_t *input, const ravik_index_t *index,
                                 const ravik_scan_t *scan) {
    if (index->count == 0) return false;
    if (!doc->tape && !allocate_first_tape(doc, index->count, scan)) return fail(doc, Stop{RAVIK_ERR_NOMEM, 0});
    const uint64_t *escaped = scan && scan->utf8_valid ? scan->escaped : nullptr;
    const Walk w{doc,
                 escaped,
                 string_decoder(scan, escaped),
                 index->offsets + index->count,
                 static_cast<uint32_t>(doc->input_len),
                 window_starts(static_cast<uint32_t>(doc->input_len))};
    if (fast_walk_holds(doc, input, index, scan, escaped)) return walk<true>(w, input, index->offsets);
    return walk<false>(w, input, index->offsets);
}
