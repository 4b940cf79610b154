// Second pass: walks the structural index and writes the node tape in
// document order.
//
// Each place in the grammar is its own stretch of code (a label below), so a
// token is dispatched on where it stands as well as on its first byte: after
// `{` only a key or `}` can come, after a key only `:`, after a value in an
// array only `,` or `]`. A single indirect jump on the byte, shared by every
// place, guessed wrong most of the time on documents that mix containers and
// scalars; these branches each see one kind of place and guess right. A token
// that does not fit its place goes to `fail_misplaced`, which maps the state
// flags of that place to the error code.
//
// The cursors (entry, node, depth, the open container's child count) live in
// locals of one function, so they stay in registers across the calls into the
// string and number steps.
#include <cstring>

#include "bits.h"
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
// opened (the walk keeps the innermost count in a local) and its type.
struct Scope {
    uint32_t node;
    uint32_t parent_children;
    uint32_t type;
};

[[gnu::cold, gnu::noinline]] bool fail(ravik_doc_t *doc, ravik_error_t code, uint64_t offset) {
    doc->valid = 0;
    // The string and number steps set their own code before the walk fails.
    if (doc->error == RAVIK_OK) doc->error = code;
    doc->error_offset = offset;
    return false;
}

// Tokens that start a value, and so need a tape node before anything else.
inline bool is_value_start(uint8_t first) {
    return first != ':' && first != ',' && first != ']' && first != '}';
}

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
[[gnu::cold, gnu::noinline]] bool fail_misplaced(ravik_doc_t *doc, uint32_t node, uint32_t state,
                                                  uint8_t first, uint64_t offset) {
    if (is_value_start(first) && !ravik_tape_reserve(doc, static_cast<uint64_t>(node) + 1)) {
        return fail(doc, RAVIK_ERR_NOMEM, offset);
    }
    return fail(doc, misplaced_token_code(state, first), offset);
}

// The end of the index came before the document did.
[[gnu::cold, gnu::noinline]] bool fail_at_end(ravik_doc_t *doc, uint32_t depth) {
    // At depth 0 the walk ends only in the done state, unless no value came.
    return fail(doc, depth > 0 ? RAVIK_ERR_UNCLOSED : RAVIK_ERR_UNEXPECTED, doc->input_len);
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

// A value token in a value place: writes its node (or opens its container)
// and goes on at AFTER_SCALAR, `open_array` or `open_object`. STATE is the
// place's flags, for the error of a token that is no value.
#define RAVIK_VALUE(STATE, AFTER_SCALAR)                                                  \
    do {                                                                                  \
        first = input[*entry];                                                            \
        if (node >= capacity && is_value_start(first) && !grow_tape()) return false;      \
        switch (first) {                                                                  \
            case '"':                                                                     \
                if (!string_node()) return false;                                         \
                goto AFTER_SCALAR;                                                        \
            case '[': goto open_array;                                                    \
            case '{': goto open_object;                                                   \
            case 't':                                                                     \
            case 'f':                                                                     \
            case 'n':                                                                     \
                if (!keyword_node()) return false;                                        \
                goto AFTER_SCALAR;                                                        \
            case ':':                                                                     \
            case ',':                                                                     \
            case ']':                                                                     \
            case '}': return fail_misplaced(doc, node, (STATE), first, *entry);           \
            default:                                                                      \
                if (!number_node()) return false;                                         \
                goto AFTER_SCALAR;                                                        \
        }                                                                                 \
    } while (0)

bool walk(ravik_doc_t *const doc, const uint8_t *const input, const ravik_index_t *index,
          const ravik_scan_t *const scan) {
    const uint32_t *entry = index->offsets;
    const uint32_t *const last = index->offsets + index->count;
    const uint64_t input_len = doc->input_len;
    // Strings the first pass proved plain in a proven UTF-8 text need no second look.
    const bool utf8_valid = scan && scan->utf8_valid;
    ravik_node_t *tape = doc->tape;
    uint64_t capacity = doc->tape_capacity;
    uint32_t node = 0;
    uint32_t depth = 0;
    uint32_t children = 0;  // of the innermost open container
    uint8_t first = 0;
    Scope stack[RAVIK_MAX_DEPTH];  // not zero-filled: only pushed entries are read

    auto grow_tape = [&]() __attribute__((always_inline)) -> bool {
        if (!ravik_tape_reserve(doc, static_cast<uint64_t>(node) + 1)) return fail(doc, RAVIK_ERR_NOMEM, *entry);
        tape = doc->tape;
        capacity = doc->tape_capacity;
        return true;
    };

    // Closes the scalar node just written and moves past its `entries`.
    auto finish_scalar = [&](uint32_t entries) __attribute__((always_inline)) {
        tape[node].next = node + 1;
        ++node;
        ++children;
        entry += entries;
    };

    auto string_node = [&]() __attribute__((always_inline)) -> bool {
        if (entry + 1 == last) return fail(doc, RAVIK_ERR_UNEXPECTED, input_len);
        const uint32_t open = entry[0];
        const uint32_t close = entry[1];
        ravik_node_t *slot = tape + node;
        if (utf8_valid && !ravik_scan_escaped(scan, close)) {
            // Control bytes inside strings stopped the first pass, so only
            // the length remains to check.
            const uint32_t length = close - open - 1;
            if (length > RAVIK_MAX_COUNT) return fail(doc, RAVIK_ERR_TOO_LARGE, open);
            slot->tag = (length << 8) | RAVIK_STRING;
            slot->payload.string = input + open + 1;
        } else if (!ravik_decode_string(doc, slot, input, open, close, utf8_valid)) {
            return fail(doc, static_cast<ravik_error_t>(doc->error), open);
        }
        finish_scalar(2);
        return true;
    };

    auto number_node = [&]() __attribute__((always_inline)) -> bool {
        const uint64_t start = *entry;
        const uint64_t end = entry + 1 < last ? entry[1] : input_len;
        double value;
        if (!ravik_parse_number_within(doc, input, start, end, input_len, &value)) {
            return fail(doc, static_cast<ravik_error_t>(doc->error), start);
        }
        tape[node].tag = RAVIK_NUMBER;
        tape[node].payload.number = value;
        finish_scalar(1);
        return true;
    };

    auto keyword_node = [&]() __attribute__((always_inline)) -> bool {
        const uint64_t start = *entry;
        const uint64_t end = entry + 1 < last ? entry[1] : input_len;
        ravik_node_t *slot = tape + node;
        if (first == 't') {
            if (!matches_keyword(input, start, end, "true", 4)) return fail(doc, RAVIK_ERR_KEYWORD, start);
            slot->tag = RAVIK_BOOL;
            slot->payload.boolean = 1;
        } else if (first == 'f') {
            if (!matches_keyword(input, start, end, "false", 5)) return fail(doc, RAVIK_ERR_KEYWORD, start);
            slot->tag = RAVIK_BOOL;
            slot->payload.boolean = 0;
        } else {
            if (!matches_keyword(input, start, end, "null", 4)) return fail(doc, RAVIK_ERR_KEYWORD, start);
            slot->tag = RAVIK_NULL;
        }
        finish_scalar(1);
        return true;
    };

    // Shared by both brackets: `type` is the container's.
    auto open_container = [&](ravik_type_t type) __attribute__((always_inline)) -> bool {
        if (depth == RAVIK_MAX_DEPTH) return fail(doc, RAVIK_ERR_DEPTH, *entry);
        tape[node].tag = static_cast<uint32_t>(type);
        tape[node].payload.first_child = node + 1;
        ++children;
        stack[depth] = Scope{node, children, static_cast<uint32_t>(type)};
        ++depth;
        children = 0;
        ++node;
        ++entry;
        return true;
    };

    // The innermost container ends at this bracket; its count is its
    // children (an object's are a key and a value per member).
    auto close_container = [&](uint32_t count) __attribute__((always_inline)) -> bool {
        --depth;
        const Scope &scope = stack[depth];
        ravik_node_t *container = tape + scope.node;
        container->next = node;
        if (count > RAVIK_MAX_COUNT) return fail(doc, RAVIK_ERR_TOO_LARGE, *entry);
        container->tag = (count << 8) | scope.type;
        children = scope.parent_children;
        ++entry;
        return true;
    };

    // --- The root value (state ST_VALUE) -------------------------------------
    RAVIK_VALUE(ST_VALUE, root_done);

open_array:
    if (!open_container(RAVIK_ARRAY)) return false;
    // --- Right after `[` (ST_VALUE | ST_ARRAY_END) ---------------------------
    if (entry == last) return fail_at_end(doc, depth);
    if (input[*entry] == ']') goto close_array;
    // Every token but `]` gets the same code here as after a comma.
    goto array_value;

array_comma:
    ++entry;
array_value:
    // --- A value in an array, after `[` or `,` (ST_VALUE) --------------------
    if (entry == last) return fail_at_end(doc, depth);
    RAVIK_VALUE(ST_VALUE, array_continue);

array_continue:
    // --- After a value in an array (ST_COMMA | ST_ARRAY_END) -----------------
    if (entry == last) return fail_at_end(doc, depth);
    first = input[*entry];
    if (first == ',') goto array_comma;
    if (first == ']') goto close_array;
    return fail_misplaced(doc, node, ST_COMMA | ST_ARRAY_END, first, *entry);

close_array:
    if (!close_container(children)) return false;
    goto after_container;

open_object:
    if (!open_container(RAVIK_OBJECT)) return false;
    // --- Right after `{` (ST_KEY | ST_OBJECT_END) ----------------------------
    if (entry == last) return fail_at_end(doc, depth);
    first = input[*entry];
    if (first == '"') goto object_key;
    if (first == '}') goto close_object;
    return fail_misplaced(doc, node, ST_KEY | ST_OBJECT_END, first, *entry);

object_comma:
    // --- A key after `,` in an object (ST_KEY) --------------------------------
    ++entry;
    if (entry == last) return fail_at_end(doc, depth);
    first = input[*entry];
    if (first != '"') return fail_misplaced(doc, node, ST_KEY, first, *entry);
object_key:
    if (node >= capacity && !grow_tape()) return false;
    if (!string_node()) return false;
    // --- After a key (ST_COLON) ------------------------------------------------
    if (entry == last) return fail_at_end(doc, depth);
    first = input[*entry];
    if (first != ':') return fail_misplaced(doc, node, ST_COLON, first, *entry);
    ++entry;
    // --- A member's value (ST_VALUE) -------------------------------------------
    if (entry == last) return fail_at_end(doc, depth);
    RAVIK_VALUE(ST_VALUE, object_continue);

object_continue:
    // --- After a member's value (ST_COMMA | ST_OBJECT_END) --------------------
    if (entry == last) return fail_at_end(doc, depth);
    first = input[*entry];
    if (first == ',') goto object_comma;
    if (first == '}') goto close_object;
    return fail_misplaced(doc, node, ST_COMMA | ST_OBJECT_END, first, *entry);

close_object:
    if (!close_container(children / 2)) return false;
    // fallthrough
after_container:
    // --- After a container: the place its parent was in ----------------------
    if (depth == 0) goto root_done;
    if (stack[depth - 1].type == RAVIK_ARRAY) goto array_continue;
    goto object_continue;

root_done:
    // --- After the root value (ST_DONE) ---------------------------------------
    if (entry != last) {
        first = input[*entry];
        return fail_misplaced(doc, node, ST_DONE, first, *entry);
    }
    doc->tape_size = node;
    doc->valid = 1;
    doc->root = ravik_value_t{doc, 0};
    return true;
}

#undef RAVIK_VALUE

}  // namespace

extern "C" bool ravik_build_tree(ravik_doc_t *doc, const uint8_t *input, const ravik_index_t *index,
                                 const ravik_scan_t *scan) {
    if (index->count == 0) return false;
    if (!doc->tape && !allocate_first_tape(doc, index->count, scan)) {
        doc->valid = 0;
        doc->error = RAVIK_ERR_NOMEM;
        return false;
    }
    return walk(doc, input, index, scan);
}
