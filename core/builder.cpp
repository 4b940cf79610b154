// Second pass: walks the structural index with a bit-flag state machine and
// writes the node tape in document order.
#include "bits.h"
#include "ravik_internal.h"

namespace {

// What the next token may be.
enum State : uint32_t {
    ST_VALUE = 0x01,
    ST_KEY = 0x02,
    ST_COLON = 0x04,
    ST_COMMA = 0x08,
    ST_OBJECT_END = 0x10,
    ST_ARRAY_END = 0x20,
    ST_DONE = 0x40,
};

// One pass of the builder: cursors plus the nesting stack, which lives in
// automatic storage so that nesting costs no allocation.
struct Builder {
    // A constructor rather than aggregate initialisation, so the stack
    // arrays are not zero-filled on every parse.
    Builder(ravik_doc_t *d, const uint8_t *in, const ravik_index_t *index, const ravik_scan_t *s)
        : doc(d), input(in), offsets(index->offsets), entry_count(index->count),
          scan(s && s->utf8_valid ? s : nullptr) {}

    ravik_doc_t *doc;
    const uint8_t *input;
    const uint32_t *offsets;
    uint64_t entry_count;
    // Set when the first pass proved the text valid UTF-8 and marked the
    // strings holding a backslash: the others need no second look.
    const ravik_scan_t *scan;
    uint64_t entry = 0;
    uint32_t node = 0;
    uint32_t depth = 0;
    uint32_t state = ST_VALUE;
    uint32_t stack_node[RAVIK_MAX_DEPTH];
    uint8_t stack_type[RAVIK_MAX_DEPTH];
    uint32_t stack_children[RAVIK_MAX_DEPTH];

    uint64_t token_offset() const { return offsets[entry]; }

    // End of the current keyword or number token: the next entry, or the
    // end of the input.
    uint64_t token_end() const { return entry + 1 < entry_count ? offsets[entry + 1] : doc->input_len; }

    bool fail(ravik_error_t code, uint64_t offset) {
        doc->valid = 0;
        if (doc->error == RAVIK_OK) doc->error = code;
        doc->error_offset = offset;
        return false;
    }

    bool fail_here(ravik_error_t code) { return fail(code, token_offset()); }

    bool fail_value_position() {
        if (state & ST_COLON) return fail_here(RAVIK_ERR_MISSING_COLON);
        if (state & ST_COMMA) return fail_here(RAVIK_ERR_MISSING_COMMA);
        return fail_here(RAVIK_ERR_UNEXPECTED);
    }

    // Room for the node about to be written at `node`.
    bool reserve_node() {
        // The first tape holds every well-formed input, so the call is rare.
        if (node < doc->tape_capacity) return true;
        if (ravik_tape_reserve(doc, static_cast<uint64_t>(node) + 1)) return true;
        return fail_here(RAVIK_ERR_NOMEM);
    }

    void count_child() {
        if (depth > 0) ++stack_children[depth - 1];
    }

    void enter_after_value() {
        if (depth == 0) {
            state = ST_DONE;
        } else {
            state = stack_type[depth - 1] == RAVIK_OBJECT ? (ST_COMMA | ST_OBJECT_END) : (ST_COMMA | ST_ARRAY_END);
        }
    }

    // Closes a scalar node written at `node`.
    void finish_scalar() {
        doc->tape[node].next = node + 1;
        count_child();
        ++node;
        ++entry;
        enter_after_value();
    }

    bool on_string() {
        if (!reserve_node()) return false;
        if (!(state & (ST_VALUE | ST_KEY))) return fail_value_position();
        if (entry + 1 >= entry_count) return fail(RAVIK_ERR_UNEXPECTED, doc->input_len);
        ravik_node_t *slot = &doc->tape[node];
        const uint32_t open = offsets[entry];
        const uint32_t close = offsets[entry + 1];
        if (scan && !ravik_scan_escaped(scan, close)) {
            // Control bytes inside strings stopped the first pass, so only
            // the length remains to check.
            const uint32_t length = close - open - 1;
            if (length > RAVIK_MAX_COUNT) return fail_here(RAVIK_ERR_TOO_LARGE);
            slot->tag = (length << 8) | RAVIK_STRING;
            slot->payload.string = input + open + 1;
        } else if (!ravik_parse_string(doc, slot, input, open, close)) {
            return fail_here(static_cast<ravik_error_t>(doc->error));
        }
        slot->next = node + 1;
        count_child();
        ++node;
        entry += 2;
        if (state & ST_KEY) {
            state = ST_COLON;
        } else {
            enter_after_value();
        }
        return true;
    }

    bool on_colon() {
        if (!(state & ST_COLON)) {
            return fail_here((state & ST_COMMA) ? RAVIK_ERR_MISSING_COMMA : RAVIK_ERR_UNEXPECTED);
        }
        ++entry;
        state = ST_VALUE;
        return true;
    }

    bool on_comma() {
        if (!(state & ST_COMMA)) {
            return fail_here((state & ST_COLON) ? RAVIK_ERR_MISSING_COLON : RAVIK_ERR_UNEXPECTED);
        }
        if (depth == 0) return fail_here(RAVIK_ERR_UNEXPECTED);
        ++entry;
        state = stack_type[depth - 1] == RAVIK_OBJECT ? ST_KEY : ST_VALUE;
        return true;
    }

    bool on_open(ravik_type_t type) {
        if (!reserve_node()) return false;
        if (!(state & ST_VALUE)) return fail_value_position();
        if (depth == RAVIK_MAX_DEPTH) return fail_here(RAVIK_ERR_DEPTH);
        ravik_node_t *slot = &doc->tape[node];
        slot->tag = static_cast<uint32_t>(type);
        slot->payload.first_child = node + 1;
        count_child();
        stack_node[depth] = node;
        stack_type[depth] = static_cast<uint8_t>(type);
        stack_children[depth] = 0;
        ++depth;
        ++node;
        ++entry;
        state = type == RAVIK_ARRAY ? (ST_VALUE | ST_ARRAY_END) : (ST_KEY | ST_OBJECT_END);
        return true;
    }

    bool on_close(ravik_type_t type) {
        const uint32_t allowed = type == RAVIK_ARRAY ? ST_ARRAY_END : ST_OBJECT_END;
        const uint32_t pending = type == RAVIK_ARRAY ? ST_VALUE : ST_KEY;
        if (!(state & allowed)) {
            return fail_here((state & pending) ? RAVIK_ERR_TRAILING_COMMA : RAVIK_ERR_UNEXPECTED);
        }
        if (depth == 0) return fail_here(RAVIK_ERR_UNEXPECTED);
        --depth;
        if (stack_type[depth] != type) return fail_here(RAVIK_ERR_UNEXPECTED);
        ravik_node_t *container = &doc->tape[stack_node[depth]];
        container->next = node;
        const uint32_t children = stack_children[depth];
        const uint32_t count = type == RAVIK_ARRAY ? children : children / 2;
        if (count > RAVIK_MAX_COUNT) return fail_here(RAVIK_ERR_TOO_LARGE);
        container->tag = (count << 8) | static_cast<uint32_t>(type);
        ++entry;
        enter_after_value();
        return true;
    }

    bool matches_keyword(const char *word, uint64_t word_len) const {
        const uint64_t start = token_offset();
        const uint64_t end = token_end();
        if (end - start < word_len) return false;
        for (uint64_t i = 0; i < word_len; ++i) {
            if (input[start + i] != static_cast<uint8_t>(word[i])) return false;
        }
        for (uint64_t i = start + word_len; i < end; ++i) {
            if (!ravik_is_space(input[i])) return false;
        }
        return true;
    }

    bool on_keyword(uint8_t first) {
        if (!reserve_node()) return false;
        if (!(state & ST_VALUE)) return fail_value_position();
        ravik_node_t *slot = &doc->tape[node];
        if (first == 't') {
            if (!matches_keyword("true", 4)) return fail_here(RAVIK_ERR_KEYWORD);
            slot->tag = RAVIK_BOOL;
            slot->payload.boolean = 1;
        } else if (first == 'f') {
            if (!matches_keyword("false", 5)) return fail_here(RAVIK_ERR_KEYWORD);
            slot->tag = RAVIK_BOOL;
            slot->payload.boolean = 0;
        } else {
            if (!matches_keyword("null", 4)) return fail_here(RAVIK_ERR_KEYWORD);
            slot->tag = RAVIK_NULL;
        }
        finish_scalar();
        return true;
    }

    bool on_number() {
        if (!reserve_node()) return false;
        if (!(state & ST_VALUE)) return fail_value_position();
        double value;
        if (!ravik_parse_number(doc, input, token_offset(), token_end(), &value)) {
            return fail_here(static_cast<ravik_error_t>(doc->error));
        }
        ravik_node_t *slot = &doc->tape[node];
        slot->tag = RAVIK_NUMBER;
        slot->payload.number = value;
        finish_scalar();
        return true;
    }

    bool on_token() {
        const uint8_t first = input[token_offset()];
        switch (first) {
            case '"': return on_string();
            case '[': return on_open(RAVIK_ARRAY);
            case '{': return on_open(RAVIK_OBJECT);
            case ']': return on_close(RAVIK_ARRAY);
            case '}': return on_close(RAVIK_OBJECT);
            case ',': return on_comma();
            case ':': return on_colon();
            case 't':
            case 'f':
            case 'n': return on_keyword(first);
            default: return on_number();
        }
    }

    bool finish() {
        if (depth > 0) return fail(RAVIK_ERR_UNCLOSED, doc->input_len);
        if (state != ST_DONE) {
            if (state & ST_COLON) return fail(RAVIK_ERR_MISSING_COLON, doc->input_len);
            if (state & ST_COMMA) return fail(RAVIK_ERR_MISSING_COMMA, doc->input_len);
            return fail(RAVIK_ERR_UNEXPECTED, doc->input_len);
        }
        doc->tape_size = node;
        doc->valid = 1;
        doc->root = ravik_value_t{doc, 0};
        return true;
    }
};

// With the first pass's count the tape is exact for a well-formed text and
// never grows; without it, every node but the root accounts for at least two
// index entries, so half the entries plus one is enough.
bool allocate_first_tape(ravik_doc_t *doc, uint64_t entry_count, const ravik_scan_t *scan) {
    const uint64_t capacity = scan ? (scan->nodes ? scan->nodes : 1) : entry_count / 2 + 1;
    return ravik_tape_alloc(doc, capacity);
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

    Builder builder(doc, input, index, scan);
    while (builder.entry < builder.entry_count) {
        if (!builder.on_token()) return false;
    }
    return builder.finish();
}
