// Lookups on a parsed document: object members by key, array elements by
// position, and stepping through a container's children. All walk the tape
// by `first_child`, `next` and the counts, and allocate nothing.
#include <cstring>

#include "ravik.h"

namespace {

constexpr ravik_value_t kNullRef = {nullptr, 0};

const ravik_node_t *node_of(ravik_value_t ref) { return &ref.doc->tape[ref.index]; }

bool is_container_of(ravik_value_t ref, ravik_type_t type) { return ref.doc && ravik_node_type(node_of(ref)) == type; }

bool key_equals(const ravik_node_t *key, const char *bytes, size_t len) {
    return ravik_node_count(key) == len && (len == 0 || std::memcmp(key->payload.string, bytes, len) == 0);
}

}  // namespace

extern "C" ravik_value_t ravik_obj_get(ravik_value_t object, const char *key, size_t key_len) {
    if (!is_container_of(object, RAVIK_OBJECT)) return kNullRef;
    const ravik_node_t *tape = object.doc->tape;
    const ravik_node_t *node = &tape[object.index];
    uint32_t members = ravik_node_count(node);
    uint32_t k = node->payload.first_child;
    for (; members > 0; --members) {
        const uint32_t v = tape[k].next;
        if (key_equals(&tape[k], key, key_len)) return ravik_value_t{object.doc, v};
        k = tape[v].next;
    }
    return kNullRef;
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
