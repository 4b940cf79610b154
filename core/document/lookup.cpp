// Lookups on a parsed document: object members by key, array elements by
// position, and stepping through a container's children. All walk the tape
// by `first_child`, `next` and the counts, and allocate nothing, but for the
// key index of an object, which its caller asks for and releases.
#include <cstring>

#include "ravik.h"

namespace {

constexpr ravik_value_t kNullRef = {nullptr, 0};

const ravik_node_t *node_of(ravik_value_t ref) { return &ref.doc->tape[ref.index]; }

bool is_container_of(ravik_value_t ref, ravik_type_t type) { return ref.doc && ravik_node_type(node_of(ref)) == type; }

template <class Word>
Word load(const char *bytes) {
    Word word;
    std::memcpy(&word, bytes, sizeof word);
    return word;
}

// Whether `len` bytes at `a` and `b` are equal. Keys are mostly short: up to
// 16 bytes they are compared as two words that overlap in the middle, with no
// call, and no byte outside the keys is read.
bool same_bytes(const char *a, const char *b, size_t len) {
    if (len >= 8) {
        if (len > 16) return std::memcmp(a, b, len) == 0;
        return load<uint64_t>(a) == load<uint64_t>(b) && load<uint64_t>(a + len - 8) == load<uint64_t>(b + len - 8);
    }
    if (len >= 4) {
        return load<uint32_t>(a) == load<uint32_t>(b) && load<uint32_t>(a + len - 4) == load<uint32_t>(b + len - 4);
    }
    if (len >= 2) return load<uint16_t>(a) == load<uint16_t>(b) && a[len - 1] == b[len - 1];
    return len == 0 || a[0] == b[0];
}

const char *key_bytes(const ravik_node_t &key) { return reinterpret_cast<const char *>(key.payload.string); }

bool key_equals(const ravik_node_t *key, const char *bytes, size_t len) {
    return ravik_node_count(key) == len && same_bytes(key_bytes(*key), bytes, len);
}

// A key longer than any string can be compares equal to none; its tag below
// would wrap.
bool key_too_long(size_t len) { return len > RAVIK_MAX_COUNT; }

// The whole tag of a key node of `len` bytes: one comparison then checks the
// type and the length.
uint32_t key_tag(size_t len) { return static_cast<uint32_t>(len) << 8 | RAVIK_STRING; }

// Whether a key of the right length holds `bytes`: its first byte is asked
// first, which settles most keys that merely share the length.
bool same_key_bytes(const ravik_node_t &candidate, const char *bytes, size_t len) {
    const char *text = key_bytes(candidate);
    return len == 0 || (text[0] == bytes[0] && same_bytes(text, bytes, len));
}

}  // namespace

// A key is a string, so its value is the node right after it: the walk from
// key to key then waits on one load per member, the value's `next`.
extern "C" ravik_value_t ravik_obj_get(ravik_value_t object, const char *key, size_t key_len) {
    if (!is_container_of(object, RAVIK_OBJECT)) return kNullRef;
    const ravik_node_t *tape = object.doc->tape;
    const ravik_node_t *node = &tape[object.index];
    if (key_too_long(key_len)) return kNullRef;
    const uint32_t tag = key_tag(key_len);
    uint32_t members = ravik_node_count(node);
    uint32_t k = node->payload.first_child;
    for (; members > 0; --members) {
        const ravik_node_t &candidate = tape[k];
        if (candidate.tag == tag && same_key_bytes(candidate, key, key_len)) return ravik_value_t{object.doc, k + 1};
        k = tape[k + 1].next;
    }
    return kNullRef;
}

// --- Key index ----------------------------------------------------------------
//
// Open addressing with linear probing. A slot holds the key's 32-bit hash and
// the tape index of its key node (0: empty, as a key always follows its
// object on the tape), so a probe reads the key's bytes only when the hashes
// match. The slots follow the record in the same block.

struct KeySlot {
    uint32_t hash;
    uint32_t key;
};

struct ravik_key_index_t {
    const ravik_doc_t *doc;
    ravik_alloc_t hooks;
    uint32_t mask;
};

namespace {

static_assert(sizeof(ravik_key_index_t) % alignof(KeySlot) == 0, "the slots follow the record aligned");

KeySlot *slots_of(ravik_key_index_t *index) { return reinterpret_cast<KeySlot *>(index + 1); }
const KeySlot *slots_of(const ravik_key_index_t *index) { return reinterpret_cast<const KeySlot *>(index + 1); }

uint64_t mix(uint64_t h) {
    h ^= h >> 32;
    h *= 0xd6e8feb86659fd93ull;
    h ^= h >> 32;
    return h;
}

// The last 1 to 7 bytes of a key as one word that holds each of them, read
// without a byte past the key: two loads that overlap, or, below 4 bytes,
// the first, middle and last byte. Copying the tail into a cleared word
// instead costs a call and then a load that waits for the bytes just stored
// (a failed store forward), the larger part of a lookup. The key's length,
// which the hash starts from, tells the overlaps apart.
uint64_t tail_word(const char *bytes, size_t len) {
    if (len >= 4) return load<uint32_t>(bytes) | uint64_t{load<uint32_t>(bytes + len - 4)} << 32;
    const auto byte = [bytes](size_t i) { return uint64_t{static_cast<unsigned char>(bytes[i])}; };
    return byte(0) << 16 | byte(len / 2) << 8 | byte(len - 1);
}

// A fast hash of short keys: 8-byte words folded with a multiply each, the
// tail in one last word.
uint32_t key_hash(const char *bytes, size_t len) {
    uint64_t h = 0x9e3779b97f4a7c15ull ^ len;
    size_t i = 0;
    for (; i + 8 <= len; i += 8) h = (h ^ load<uint64_t>(bytes + i)) * 0xbf58476d1ce4e5b9ull;
    if (i < len) h = (h ^ tail_word(bytes + i, len - i)) * 0x94d049bb133111ebull;
    return static_cast<uint32_t>(mix(h));
}

uint32_t slot_count_for(uint32_t members) {
    uint32_t slots = 8;
    while (slots < 2 * uint64_t{members}) slots *= 2;
    return slots;
}

// The slot holding this key, or the empty slot where it would go.
const KeySlot *find_slot(const ravik_key_index_t *index, uint32_t hash, const char *key, size_t len) {
    const ravik_node_t *tape = index->doc->tape;
    for (uint32_t at = hash & index->mask;; at = (at + 1) & index->mask) {
        const KeySlot &slot = slots_of(index)[at];
        if (slot.key == 0 || (slot.hash == hash && key_equals(&tape[slot.key], key, len))) return &slot;
    }
}

}  // namespace

extern "C" ravik_key_index_t *ravik_key_index_new(ravik_value_t object) {
    if (!is_container_of(object, RAVIK_OBJECT)) return nullptr;
    const ravik_node_t *tape = object.doc->tape;
    const ravik_node_t *node = node_of(object);
    const uint32_t members = ravik_node_count(node);
    const uint32_t slots = slot_count_for(members);
    const size_t bytes = sizeof(ravik_key_index_t) + sizeof(KeySlot) * size_t{slots};
    auto *index = static_cast<ravik_key_index_t *>(ravik_hook_alloc(&object.doc->hooks, bytes));
    if (!index) return nullptr;
    index->doc = object.doc;
    index->hooks = object.doc->hooks;
    index->mask = slots - 1;
    std::memset(slots_of(index), 0, sizeof(KeySlot) * size_t{slots});
    uint32_t k = node->payload.first_child;
    for (uint32_t left = members; left > 0; --left) {
        const ravik_node_t &key = tape[k];
        const uint32_t hash = key_hash(key_bytes(key), ravik_node_count(&key));
        auto *slot = const_cast<KeySlot *>(find_slot(index, hash, key_bytes(key), ravik_node_count(&key)));
        if (slot->key == 0) *slot = KeySlot{hash, k};  // a repeated key keeps its first member
        k = tape[key.next].next;
    }
    return index;
}

extern "C" ravik_value_t ravik_key_index_get(const ravik_key_index_t *index, const char *key, size_t key_len) {
    if (!index || key_too_long(key_len)) return kNullRef;
    const KeySlot *slot = find_slot(index, key_hash(key, key_len), key, key_len);
    if (slot->key == 0) return kNullRef;
    return ravik_value_t{index->doc, index->doc->tape[slot->key].next};
}

extern "C" size_t ravik_key_index_bytes(const ravik_key_index_t *index) {
    return index ? sizeof(ravik_key_index_t) + sizeof(KeySlot) * (size_t{index->mask} + 1) : 0;
}

extern "C" void ravik_key_index_free(ravik_key_index_t *index) {
    if (!index) return;
    const ravik_alloc_t hooks = index->hooks;
    ravik_hook_free(&hooks, index);
}

extern "C" ravik_value_t ravik_arr_get(ravik_value_t array, size_t position) {
    if (!is_container_of(array, RAVIK_ARRAY)) return kNullRef;
    const ravik_node_t *tape = array.doc->tape;
    const ravik_node_t *node = &tape[array.index];
    if (position >= ravik_node_count(node)) return kNullRef;
    uint32_t at = node->payload.first_child;
    for (size_t i = 0; i < position; ++i) at = tape[at].next;
    return ravik_value_t{array.doc, at};
}

extern "C" ravik_iter_t ravik_iter_init(ravik_value_t container) {
    ravik_iter_t it{};
    it.key = kNullRef;
    it.value = kNullRef;
    if (!container.doc) return it;
    const ravik_node_t *node = node_of(container);
    const ravik_type_t type = ravik_node_type(node);
    if (type != RAVIK_ARRAY && type != RAVIK_OBJECT) return it;
    it.doc = container.doc;
    it.next = node->payload.first_child;
    it.remaining = ravik_node_count(node);
    it.is_object = type == RAVIK_OBJECT;
    return it;
}

extern "C" bool ravik_iter_next(ravik_iter_t *it) {
    if (!it) return false;
    if (!it->doc || it->remaining == 0) {
        it->valid = false;
        return false;
    }
    --it->remaining;
    const ravik_node_t *tape = it->doc->tape;
    const uint32_t b = it->next;
    if (it->is_object) {
        const uint32_t c = tape[b].next;
        it->key = ravik_value_t{it->doc, b};
        it->value = ravik_value_t{it->doc, c};
        it->next = tape[c].next;
    } else {
        it->key = kNullRef;
        it->value = ravik_value_t{it->doc, b};
        it->next = tape[b].next;
    }
    it->valid = true;
    return true;
}
