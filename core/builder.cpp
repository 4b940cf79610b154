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
// and a reload of the entry cursor.
#include <cstring>

#include "bits.h"
#include "number_reader.h"
#include "ravik_internal.h"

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

// An open container: its node, its parent's child count at the time it
// opened (the walk keeps the innermost count in the cursor) and its type.
struct Scope {
    uint32_t node;
    uint32_t parent_children;
    uint32_t type;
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

// True when the token [start, end) is `word` followed by nothing but whitespace.
inline bool matches_keyword(const uint8_t *input, uint64_t start, uint64_t end, const char *word, uint64_t length) {
    if (end - start < length || std::memcmp(input + start, word, length) != 0) return false;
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
    uint32_t children;  // of the innermost open container
};

#define RAVIK_STEP [[gnu::always_inline]] inline

// Counts the scalar node just written as a child and moves past its `entries`.
RAVIK_STEP void finish_scalar(Cursor &c, uint32_t entries) {
    c.tape[c.node].next = c.node + 1;
    ++c.node;
    ++c.children;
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
// The common case is converted right here; the number step proper takes the
// rest and reports what is wrong with a malformed token.
RAVIK_STEP bool number_node(Cursor &c, ravik_doc_t *doc, const uint8_t *input, uint32_t start, uint32_t end,
                            uint32_t input_len, Stop &stop) {
    double value;
    if (!ravik_number::convert_common_number<true>(input + start, input + end, input + input_len, &value) &&
        !ravik_parse_number_within(doc, input, start, end, input_len, &value)) {
        stop = Stop{static_cast<ravik_error_t>(doc->error), start};
        return false;
    }
    ravik_node_t *slot = c.tape + c.node;
    slot->tag = RAVIK_NUMBER;
    slot->payload.number = value;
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

// Opens a container of `type` as the `depth`-th entry of `stack`.
RAVIK_STEP void open_container(Cursor &c, Scope *stack, uint32_t &depth, ravik_type_t type) {
    ravik_node_t *slot = c.tape + c.node;
    slot->tag = static_cast<uint32_t>(type);
    slot->payload.first_child = c.node + 1;
    ++c.children;
    stack[depth] = Scope{c.node, c.children, static_cast<uint32_t>(type)};
    ++depth;
    c.children = 0;
    ++c.node;
    ++c.entry;
}

// The innermost container ends at this bracket; its count is its children
// (an object's are a key and a value per member). False with `stop` set when
// the count does not fit a tag.
RAVIK_STEP bool close_container(Cursor &c, Scope *stack, uint32_t &depth, uint32_t count, Stop &stop) {
    --depth;
    const Scope &scope = stack[depth];
    ravik_node_t *container = c.tape + scope.node;
    container->next = c.node;
    if (count > RAVIK_MAX_COUNT) {
        stop = Stop{RAVIK_ERR_TOO_LARGE, *c.entry};
        return false;
    }
    container->tag = (count << 8) | scope.type;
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

// --- The walk ------------------------------------------------------------------

// A value token in a value place: writes its node (or opens its container)
// and goes on at AFTER_SCALAR, `open_array` or `open_object`. STATE is the
// place's flags, for the error of a token that is no value.
#define RAVIK_VALUE(STATE, AFTER_SCALAR)                                                                               \
    do {                                                                                                               \
        first = input[*c.entry];                                                                                       \
        if (!kFast && c.node >= capacity && is_value_start(first) && !grow_tape(doc, c, capacity, stop)) goto stopped; \
        switch (first) {                                                                                               \
            case '"': RAVIK_STRING_NODE(AFTER_SCALAR);                                                                 \
            case '[': goto open_array;                                                                                 \
            case '{': goto open_object;                                                                                \
            case 't':                                                                                                  \
            case 'f':                                                                                                  \
            case 'n':                                                                                                  \
                if (!keyword_node(c, input, first, *c.entry, token_end<kFast>(c, last, input_len), stop))              \
                    goto stopped;                                                                                      \
                goto AFTER_SCALAR;                                                                                     \
            case ':':                                                                                                  \
            case ',':                                                                                                  \
            case ']':                                                                                                  \
            case '}': RAVIK_MISPLACED(STATE);                                                                          \
            default:                                                                                                   \
                if (!number_node(c, doc, input, *c.entry, token_end<kFast>(c, last, input_len), input_len, stop))      \
                    goto stopped;                                                                                      \
                goto AFTER_SCALAR;                                                                                     \
        }                                                                                                              \
    } while (0)

// The string (a value or a key) at `c.entry`, then on at AFTER.
#define RAVIK_STRING_NODE(AFTER)                                                                 \
    do {                                                                                         \
        if (!kFast && c.entry + 1 == last) {                                                     \
            stop = Stop{RAVIK_ERR_UNEXPECTED, input_len};                                        \
            goto stopped;                                                                        \
        }                                                                                        \
        const uint32_t open = c.entry[0];                                                        \
        const uint32_t close = c.entry[1];                                                       \
        if ((kFast || escaped) && is_plain(escaped, close)) {                                    \
            if (!plain_string_node(c, input, open, close, stop)) goto stopped;                   \
        } else if (!decoded_string_node(c, doc, input, open, close, escaped != nullptr, stop)) { \
            goto stopped;                                                                        \
        }                                                                                        \
        goto AFTER;                                                                              \
    } while (0)

// The token `first` at `c.entry` may not stand at a place with flags STATE.
#define RAVIK_MISPLACED(STATE)                                   \
    do {                                                         \
        stop = misplaced(doc, c.node, (STATE), first, *c.entry); \
        goto stopped;                                            \
    } while (0)

// Stops when the index is used up: the document is not complete yet.
#define RAVIK_STOP_AT_END()                       \
    do {                                          \
        if (c.entry == last) {                    \
            stop = ended_early(input_len, depth); \
            goto stopped;                         \
        }                                         \
    } while (0)

// `escaped` is the first pass's bitmap of strings holding a backslash when
// the text is proven UTF-8, else null: every string is then decoded.
//
// kFast: `escaped` is given, the tape already holds every node the walk can
// write, and the last entry is a closing bracket. Then the tape never grows,
// and the index can run out only right after a container closes: any other
// token (an opening bracket or quote, a comma, a colon, a scalar) is not the
// last entry, so the entry after it exists. The walk tests for the end there
// alone, where the general walk tests before every token.
template <bool kFast>
bool walk(ravik_doc_t *const doc, const uint8_t *const input, const ravik_index_t *index,
          const uint64_t *const escaped) {
    const uint32_t *const last = index->offsets + index->count;
    const uint32_t input_len = static_cast<uint32_t>(doc->input_len);
    Cursor c{index->offsets, doc->tape, 0, 0};
    uint64_t capacity = doc->tape_capacity;
    uint32_t depth = 0;
    uint8_t first = 0;
    Stop stop{RAVIK_OK, 0};
    Scope stack[RAVIK_MAX_DEPTH];  // not zero-filled: only pushed entries are read

    // --- The root value (state ST_VALUE) -------------------------------------
    RAVIK_VALUE(ST_VALUE, root_done);

open_array:
    if (depth == RAVIK_MAX_DEPTH) {
        stop = Stop{RAVIK_ERR_DEPTH, *c.entry};
        goto stopped;
    }
    open_container(c, stack, depth, RAVIK_ARRAY);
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
    RAVIK_VALUE(ST_VALUE, array_continue);

array_continue:
    // --- After a value in an array (ST_COMMA | ST_ARRAY_END) -----------------
    if (!kFast) RAVIK_STOP_AT_END();
    first = input[*c.entry];
    if (first == ',') goto array_comma;
    if (first == ']') goto close_array;
    RAVIK_MISPLACED(ST_COMMA | ST_ARRAY_END);

close_array:
    if (!close_container(c, stack, depth, c.children, stop)) goto stopped;
    goto after_container;

open_object:
    if (depth == RAVIK_MAX_DEPTH) {
        stop = Stop{RAVIK_ERR_DEPTH, *c.entry};
        goto stopped;
    }
    open_container(c, stack, depth, RAVIK_OBJECT);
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
    if (!kFast && c.node >= capacity && !grow_tape(doc, c, capacity, stop)) goto stopped;
    RAVIK_STRING_NODE(object_colon);
object_colon:
    // --- After a key (ST_COLON) ------------------------------------------------
    if (!kFast) RAVIK_STOP_AT_END();
    first = input[*c.entry];
    if (first != ':') RAVIK_MISPLACED(ST_COLON);
    ++c.entry;
    // --- A member's value (ST_VALUE) -------------------------------------------
    if (!kFast) RAVIK_STOP_AT_END();
    RAVIK_VALUE(ST_VALUE, object_continue);

object_continue:
    // --- After a member's value (ST_COMMA | ST_OBJECT_END) --------------------
    if (!kFast) RAVIK_STOP_AT_END();
    first = input[*c.entry];
    if (first == ',') goto object_comma;
    if (first == '}') goto close_object;
    RAVIK_MISPLACED(ST_COMMA | ST_OBJECT_END);

close_object:
    if (!close_container(c, stack, depth, c.children / 2, stop)) goto stopped;
    // fallthrough
after_container:
    // --- After a container: the place its parent was in ----------------------
    if (depth == 0) goto root_done;
    if (kFast) RAVIK_STOP_AT_END();
    if (stack[depth - 1].type == RAVIK_ARRAY) goto array_continue;
    goto object_continue;

root_done:
    // --- After the root value (ST_DONE) ---------------------------------------
    if (c.entry != last) {
        first = input[*c.entry];
        RAVIK_MISPLACED(ST_DONE);
    }
    doc->tape_size = c.node;
    doc->valid = 1;
    doc->root = ravik_value_t{doc, 0};
    return true;

stopped:
    return fail(doc, stop);
}

#undef RAVIK_VALUE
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
    if (fast_walk_holds(doc, input, index, scan, escaped)) return walk<true>(doc, input, index, escaped);
    return walk<false>(doc, input, index, escaped);
}
