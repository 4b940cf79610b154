/*
 * ravik.h: the parsing core's public interface.
 *
 * A parse turns one byte buffer into one immutable document: a flat tape of
 * 16-byte nodes in document order plus a string arena. Readers walk the tape
 * through each container's first child, each node's `next` and the counts.
 *
 * Sections:
 *   1. Limits
 *   2. Document and node model
 *   3. Errors
 *   4. Memory: allocator hooks, tape, arena, release
 *   5. Parsing
 *   6. Lookups and child iteration
 *
 * The core never throws, never prints and keeps no global mutable state.
 */
#ifndef RAVIK_H
#define RAVIK_H

#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Enumerations have a fixed 32-bit underlying type in C++, so any int32_t
 * (an unknown error code included) can be held without undefined behaviour. */
#ifdef __cplusplus
#define RAVIK_ENUM(name) enum name : int32_t
#else
#define RAVIK_ENUM(name) enum name
#endif

/* ------------------------------------------------------------------------ */
/* 1. Limits                                                                */
/* ------------------------------------------------------------------------ */

/** Most containers that may be open at once. */
#define RAVIK_MAX_DEPTH 1000

/** Most elements per array, members per object and raw bytes per string. */
#define RAVIK_MAX_COUNT 0xFFFFFFu

/* ------------------------------------------------------------------------ */
/* 2. Document and node model                                               */
/* ------------------------------------------------------------------------ */

/** Type tag of a node, stored in the low 8 bits of `ravik_node_t.tag`. */
typedef RAVIK_ENUM(ravik_type_t){RAVIK_NULL = 0,   RAVIK_BOOL = 1,  RAVIK_NUMBER = 2,
                                 RAVIK_STRING = 3, RAVIK_ARRAY = 4, RAVIK_OBJECT = 5} ravik_type_t;

/**
 * One tape node. `tag` holds the type in bits 0-7 and a 24-bit count above
 * (string bytes, array elements or object members); a number has no count and
 * keeps marks there instead (`RAVIK_NUMBER_INT64`, `RAVIK_NUMBER_BEYOND_INT64`).
 * `next` is the index of the first node after this node's subtree. The
 * payload member follows the type; containers keep the index of their first
 * child (own index + 1). Read numbers through `ravik_number_to_double` and
 * `ravik_number_to_int64`, which follow the marks.
 */
typedef struct ravik_node_t {
    uint32_t tag;
    uint32_t next;
    union {
        uint8_t boolean;
        double number;
        int64_t integer;
        const uint8_t *string;
        uint32_t first_child;
    } payload;
} ravik_node_t;

/**
 * Mark of a number node whose payload is `integer`, not `number`: an integer
 * token (no fraction, no exponent) of magnitude 2^53 or more that fits an
 * int64_t, kept exactly. Every other number node holds the nearest double of
 * its text in `number` (exact for integers below 2^53).
 */
#define RAVIK_NUMBER_INT64 0x100u

/**
 * Mark of a number node for an integer token outside the int64_t range: its
 * payload is the nearest double, and it has no exact integer reading.
 */
#define RAVIK_NUMBER_BEYOND_INT64 0x200u

struct ravik_doc_t;

/** A reference to one node; a null `doc` is the null reference. */
typedef struct ravik_value_t {
    const struct ravik_doc_t *doc;
    uint32_t index;
} ravik_value_t;

/** Failure codes; `ravik_error_str` gives their messages. */
typedef RAVIK_ENUM(ravik_error_t){RAVIK_OK = 0,
                                  RAVIK_ERR_NOMEM = 1,
                                  RAVIK_ERR_EMPTY = 2,
                                  RAVIK_ERR_UNTERMINATED_STRING = 3,
                                  RAVIK_ERR_CONTROL_CHAR = 4,
                                  RAVIK_ERR_ESCAPE = 5,
                                  RAVIK_ERR_NUMBER = 6,
                                  RAVIK_ERR_KEYWORD = 7,
                                  RAVIK_ERR_DEPTH = 8,
                                  RAVIK_ERR_MISSING_COMMA = 9,
                                  RAVIK_ERR_MISSING_COLON = 10,
                                  RAVIK_ERR_TRAILING_COMMA = 11,
                                  RAVIK_ERR_UNEXPECTED = 12,
                                  RAVIK_ERR_UNCLOSED = 13,
                                  RAVIK_ERR_TRAILING_GARBAGE = 14,
                                  RAVIK_ERR_UTF8 = 15,
                                  RAVIK_ERR_TOO_LARGE = 16} ravik_error_t;

/**
 * Allocator hooks. Any hook may be null, in which case the standard
 * allocator serves; `user` is passed unchanged as the last argument.
 */
typedef struct ravik_alloc_t {
    void *(*alloc)(size_t size, void *user);
    void *(*realloc)(void *ptr, size_t size, void *user);
    void (*free)(void *ptr, void *user);
    void *user;
} ravik_alloc_t;

/** Header of one string-arena block; the data area follows it. */
typedef struct ravik_arena_block_t {
    struct ravik_arena_block_t *next;
} ravik_arena_block_t;

/**
 * A parsed document. Test `valid` before reading `root`; `error` and
 * `error_offset` are 0 on success. Release with `ravik_doc_free`.
 */
typedef struct ravik_doc_t {
    ravik_value_t root;
    ravik_node_t *tape;
    uint64_t tape_size;
    uint64_t tape_capacity;
    const uint8_t *input;
    uint64_t input_len;
    uint8_t valid;
    ravik_error_t error;
    uint64_t error_offset;
    ravik_arena_block_t *arena_head;
    uint64_t arena_capacity;
    uint64_t arena_used;
    uint8_t *arena_data;
    ravik_alloc_t hooks;
    uint8_t external_storage;
    uint8_t *owned_input;
} ravik_doc_t;

#ifdef __cplusplus
static_assert(sizeof(ravik_node_t) == 16, "a node is 16 bytes");
static_assert(offsetof(ravik_node_t, tag) == 0, "tag at offset 0");
static_assert(offsetof(ravik_node_t, next) == 4, "next at offset 4");
static_assert(offsetof(ravik_node_t, payload) == 8, "payload at offset 8");
#else
_Static_assert(sizeof(ravik_node_t) == 16, "a node is 16 bytes");
_Static_assert(offsetof(ravik_node_t, tag) == 0, "tag at offset 0");
_Static_assert(offsetof(ravik_node_t, next) == 4, "next at offset 4");
_Static_assert(offsetof(ravik_node_t, payload) == 8, "payload at offset 8");
#endif

/** Type of a node: the low byte of its tag. */
static inline ravik_type_t ravik_node_type(const ravik_node_t *node) { return (ravik_type_t)(node->tag & 0xFFu); }

/** Count of a node: string bytes, array elements or object members. */
static inline uint32_t ravik_node_count(const ravik_node_t *node) { return node->tag >> 8; }

/** A number node's value as the nearest double of its text (an int64_t converts rounding to nearest). */
static inline double ravik_number_to_double(const ravik_node_t *node) {
    return (node->tag & RAVIK_NUMBER_INT64) ? (double)node->payload.integer : node->payload.number;
}

/**
 * A number node's value as an int64_t: an integer token exactly, any other
 * number truncated toward zero. False, leaving `*out` alone, when that value
 * lies outside the int64_t range (an integer token beyond it, or a double of
 * magnitude 2^63 or more).
 */
static inline bool ravik_number_to_int64(const ravik_node_t *node, int64_t *out) {
    if (node->tag & RAVIK_NUMBER_INT64) {
        *out = node->payload.integer;
        return true;
    }
    if (node->tag & RAVIK_NUMBER_BEYOND_INT64) return false;
    /* Written so that NaN, which no parse produces, fails too. */
    const double number = node->payload.number;
    if (!(number >= -9223372036854775808.0 && number < 9223372036854775808.0)) return false;
    *out = (int64_t)number;
    return true;
}

/* ------------------------------------------------------------------------ */
/* 3. Errors                                                                */
/* ------------------------------------------------------------------------ */

/** Constant message of an error code; "unknown error" outside 0 to 16. */
const char *ravik_error_str(ravik_error_t code);

/* ------------------------------------------------------------------------ */
/* 4. Memory                                                                */
/* ------------------------------------------------------------------------ */

/** Allocates `size` bytes through the `alloc` hook, or malloc when it is null. */
void *ravik_hook_alloc(const ravik_alloc_t *hooks, size_t size);

/** Releases through the `free` hook, or free when it is null. */
void ravik_hook_free(const ravik_alloc_t *hooks, void *ptr);

/**
 * Resizes `ptr` from `old_size` to `new_size` bytes through `hooks` (null
 * hooks: standard realloc). On null the old block is untouched.
 */
void *ravik_realloc(const ravik_alloc_t *hooks, void *ptr, size_t old_size, size_t new_size);

/** Makes room for at least `needed` tape nodes, doubling; false on failure. */
bool ravik_tape_reserve(ravik_doc_t *doc, uint64_t needed);

/**
 * Takes `size` bytes, 8-byte aligned, from the document's string arena; they
 * live until the document is released. Null when no memory can be had.
 */
void *ravik_arena_alloc(ravik_doc_t *doc, size_t size);

/** Releases a document and everything it owns. Null does nothing. */
void ravik_doc_free(ravik_doc_t *doc);

/* ------------------------------------------------------------------------ */
/* 5. Parsing                                                               */
/* ------------------------------------------------------------------------ */

/**
 * The structural index: byte offsets of every structural character, every
 * string quote and every other token start, in increasing order.
 */
typedef struct ravik_index_t {
    uint32_t *offsets;
    uint64_t count;
    uint64_t capacity;
    uint8_t borrowed;
    const ravik_alloc_t *hooks;
} ravik_index_t;

/**
 * Parses `len` bytes at `input` (not copied, not NUL-terminated; must outlive
 * the document). Returns null only when the document record or its first
 * arena block cannot be allocated; every other outcome is a document whose
 * `valid`, `error` and `error_offset` tell what happened.
 */
ravik_doc_t *ravik_parse(const uint8_t *input, size_t len);

/**
 * `ravik_parse` with `hooks` (null: the standard allocator) installed in the
 * document before its first allocation: every block the document and its
 * key indexes hold comes from them and goes back to them.
 */
ravik_doc_t *ravik_parse_hooked(const uint8_t *input, size_t len, const ravik_alloc_t *hooks);

/**
 * Reads a regular file to its end, whatever size it reports (files under
 * /proc report 0), into a buffer the document owns, and parses it. A file of
 * 4 GiB or more gives a document with RAVIK_ERR_TOO_LARGE, refused on its
 * reported size before anything is read or as soon as that much has been
 * read. Null when the path names no regular file, the file cannot be opened
 * or read, or the parse returned null.
 */
ravik_doc_t *ravik_parse_file(const char *path);

/* ------------------------------------------------------------------------ */
/* 6. Lookups and child iteration                                           */
/* ------------------------------------------------------------------------ */

/**
 * Value of the first member of `object` whose key has exactly these bytes;
 * the null reference when `object` is not an object or nothing matches.
 */
ravik_value_t ravik_obj_get(ravik_value_t object, const char *key, size_t key_len);

/**
 * Element `position` of `array`, reached by following `next` links; the null
 * reference when `array` is not an array or the position is past the end.
 */
ravik_value_t ravik_arr_get(ravik_value_t array, size_t position);

/**
 * A hash index of one object's keys, for an object looked up many times:
 * each lookup then costs one hash of the key and, nearly always, one key
 * comparison, instead of a scan of the members. It holds, for every distinct
 * key, the first member with that key (as `ravik_obj_get` finds it), in
 * 8 bytes per slot at a power-of-two slot count of at least twice the
 * members: 16 to 32 bytes per member. It refers to the document's tape
 * and lives no longer than the document.
 */
typedef struct ravik_key_index_t ravik_key_index_t;

/**
 * Builds the key index of `object`, through the document's allocator hooks.
 * Null when `object` is not an object or no memory can be had.
 */
ravik_key_index_t *ravik_key_index_new(ravik_value_t object);

/** What `ravik_obj_get` gives for the indexed object and this key. */
ravik_value_t ravik_key_index_get(const ravik_key_index_t *index, const char *key, size_t key_len);

/** Bytes the index holds, its record included. */
size_t ravik_key_index_bytes(const ravik_key_index_t *index);

/** Releases an index through the hooks it was made with. Null does nothing. */
void ravik_key_index_free(ravik_key_index_t *index);

/** Walks the children of one container; holds no reference of its own. */
typedef struct ravik_iter_t {
    const ravik_doc_t *doc;
    ravik_value_t key;
    ravik_value_t value;
    uint32_t next;
    uint32_t remaining;
    bool is_object;
    bool valid;
} ravik_iter_t;

/** A fresh walk over the children of `container`; empty for non-containers. */
ravik_iter_t ravik_iter_init(ravik_value_t container);

/** Steps to the next child; false at the end and for a null iterator. */
bool ravik_iter_next(ravik_iter_t *it);

#ifdef __cplusplus
}
#endif

#endif /* RAVIK_H */
