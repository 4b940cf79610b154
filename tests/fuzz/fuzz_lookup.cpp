// Arbitrary keys, positions and JSON Pointer texts against a parsed document
// through the core lookups (ravik_obj_get, ravik_arr_get, child iteration).
//
// Input: a JSON text, then commands, each introduced by a 0xFF byte (a byte
// that never occurs in valid JSON text):
//   n<digits>  make node <digits> (modulo the tape size) the current node
//   r          make the root the current node
//   k<bytes>   look up member <bytes> in the current node
//   i<arg>     look up element <arg> (decimal, or little-endian bytes) in it
//   p<text>    resolve pointer <text> from it; on success go there
//   c          iterate its children
//   a          build the pointer of every value node and resolve it from the root
// When the text is not a valid document, a built-in document is used, so that
// every input exercises the lookups.
//
// Every lookup is compared with a walk that finds children from the counts
// and the pre-order layout alone, never from `next`.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "ravik.h"

using namespace ravik_fuzz;

namespace {

constexpr uint8_t kSeparator = 0xFF;
constexpr ravik_value_t kNullRef = {nullptr, 0};
// Rebuilding every node's pointer costs about nodes x depth; keep it quick.
constexpr uint64_t kMaxNodesForAllPaths = 1024;

const char kFallbackDocument[] = R"({"a":[1,{"b":null,"":true}],"a":"again","m~n":{"x/y":[[],{}]},"\u00e9":"e",)"
                                 R"("nul\u0000k":0,"0":["z",false,-1.5e3,[[[7]]]],"~1":"t","":{"":[]}})";

bool same_ref(ravik_value_t a, ravik_value_t b) { return a.doc == b.doc && (a.doc == nullptr || a.index == b.index); }

const ravik_node_t &node_of(ravik_value_t ref) { return ref.doc->tape[ref.index]; }

// --- The independent walk ------------------------------------------------------

// Index after the subtree at `index`, from counts and pre-order layout only.
uint64_t subtree_end(const ravik_doc_t *doc, uint64_t index) {
    const ravik_node_t &node = doc->tape[index];
    const ravik_type_t type = ravik_node_type(&node);
    if (type != RAVIK_ARRAY && type != RAVIK_OBJECT) return index + 1;
    const uint64_t children = (type == RAVIK_OBJECT ? 2ull : 1ull) * ravik_node_count(&node);
    uint64_t at = index + 1;
    for (uint64_t i = 0; i < children; ++i) at = subtree_end(doc, at);
    return at;
}

// Tape positions of the children of a container (keys and values alternate
// for an object); empty for anything else.
std::vector<uint32_t> children_of(ravik_value_t ref) {
    std::vector<uint32_t> children;
    if (ref.doc == nullptr) return children;
    const ravik_node_t &node = node_of(ref);
    const ravik_type_t type = ravik_node_type(&node);
    if (type != RAVIK_ARRAY && type != RAVIK_OBJECT) return children;
    const uint64_t total = (type == RAVIK_OBJECT ? 2ull : 1ull) * ravik_node_count(&node);
    uint64_t at = ref.index + 1ull;
    for (uint64_t i = 0; i < total; ++i) {
        children.push_back(static_cast<uint32_t>(at));
        at = subtree_end(ref.doc, at);
    }
    return children;
}

bool key_is(const ravik_node_t &key, const char *bytes, size_t length) {
    return ravik_node_count(&key) == length && (length == 0 || std::memcmp(key.payload.string, bytes, length) == 0);
}

ravik_value_t walk_member(ravik_value_t object, const char *key, size_t length) {
    if (object.doc == nullptr || ravik_node_type(&node_of(object)) != RAVIK_OBJECT) return kNullRef;
    const std::vector<uint32_t> children = children_of(object);
    for (size_t i = 0; i + 1 < children.size(); i += 2) {
        if (key_is(object.doc->tape[children[i]], key, length)) return ravik_value_t{object.doc, children[i + 1]};
    }
    return kNullRef;
}

ravik_value_t walk_element(ravik_value_t array, uint64_t position) {
    if (array.doc == nullptr || ravik_node_type(&node_of(array)) != RAVIK_ARRAY) return kNullRef;
    if (position >= ravik_node_count(&node_of(array))) return kNullRef;
    return ravik_value_t{array.doc, children_of(array)[position]};
}

// --- JSON Pointer stepping -------------------------------------------------------

// "~1" is '/', "~0" is '~'; any other '~' stays.
std::string unescape_token(const char *raw, size_t length) {
    std::string token;
    for (size_t i = 0; i < length; ++i) {
        char c = raw[i];
        if (c == '~' && i + 1 < length && (raw[i + 1] == '0' || raw[i + 1] == '1')) {
            c = raw[i + 1] == '1' ? '/' : '~';
            ++i;
        }
        token += c;
    }
    return token;
}

// Plain digits, no leading zero, at most the largest element count.
bool array_position(const std::string &token, uint64_t *position) {
    if (token.empty() || token.size() > 8 || (token.size() > 1 && token[0] == '0')) return false;
    uint64_t value = 0;
    for (const char c : token) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    if (value > RAVIK_MAX_COUNT) return false;
    *position = value;
    return true;
}

using MemberLookup = ravik_value_t (*)(ravik_value_t, const char *, size_t);
using ElementLookup = ravik_value_t (*)(ravik_value_t, uint64_t);

ravik_value_t core_element(ravik_value_t array, uint64_t position) { return ravik_arr_get(array, position); }

// Resolves a NUL-terminated pointer text from `start` with the given lookups.
ravik_value_t resolve(ravik_value_t start, const char *text, MemberLookup member, ElementLookup element) {
    if (start.doc == nullptr || (text[0] != '\0' && text[0] != '/')) return kNullRef;
    ravik_value_t current = start;
    const char *position = text;
    while (*position == '/') {
        const char *raw = position + 1;
        const char *slash = std::strchr(raw, '/');
        const size_t raw_length = slash ? static_cast<size_t>(slash - raw) : std::strlen(raw);
        const std::string token = unescape_token(raw, raw_length);
        switch (ravik_node_type(&node_of(current))) {
            case RAVIK_OBJECT: current = member(current, token.data(), token.size()); break;
            case RAVIK_ARRAY: {
                uint64_t index = 0;
                current = array_position(token, &index) ? element(current, index) : kNullRef;
                break;
            }
            default: current = kNullRef;
        }
        if (current.doc == nullptr) return current;
        position = raw + raw_length;
    }
    return current;
}

// --- Checks ------------------------------------------------------------------------

void check_member(ravik_value_t at, const std::string &key) {
    const ravik_value_t got = ravik_obj_get(at, key.data(), key.size());
    require(same_ref(got, walk_member(at, key.data(), key.size())), "ravik_obj_get finds the first matching member",
            at.index, got.index);
}

void check_element(ravik_value_t at, uint64_t position) {
    const ravik_value_t got = ravik_arr_get(at, position);
    require(same_ref(got, walk_element(at, position)), "ravik_arr_get finds the element", at.index, position);
}

void check_iteration(ravik_value_t at) {
    const std::vector<uint32_t> children = children_of(at);
    const bool is_object = at.doc && ravik_node_type(&node_of(at)) == RAVIK_OBJECT;
    ravik_iter_t it = ravik_iter_init(at);
    size_t i = 0;
    while (ravik_iter_next(&it)) {
        require(it.valid, "iterator valid after a step", at.index, i);
        if (is_object) {
            require(i + 1 < children.size(), "iteration stops at the member count", at.index, i);
            require(same_ref(it.key, ravik_value_t{at.doc, children[i]}), "iterated key", at.index, i);
            require(same_ref(it.value, ravik_value_t{at.doc, children[i + 1]}), "iterated member value", at.index, i);
            i += 2;
        } else {
            require(i < children.size(), "iteration stops at the element count", at.index, i);
            require(it.key.doc == nullptr, "array iteration has no key", at.index, i);
            require(same_ref(it.value, ravik_value_t{at.doc, children[i]}), "iterated element", at.index, i);
            i += 1;
        }
    }
    require(i == children.size(), "iteration reaches every child", i, children.size());
    require(!it.valid && !ravik_iter_next(&it), "exhausted iterator stays exhausted", at.index);
}

void check_pointer(ravik_value_t at, const std::string &text) {
    const ravik_value_t got = resolve(at, text.c_str(), ravik_obj_get, core_element);
    const ravik_value_t want = resolve(at, text.c_str(), walk_member, walk_element);
    require(same_ref(got, want), "pointer through the core lookups agrees with the walk", got.index, want.index);
}

void append_escaped(std::string &pointer, const ravik_node_t &key) {
    for (uint32_t i = 0; i < ravik_node_count(&key); ++i) {
        const char c = static_cast<char>(key.payload.string[i]);
        if (c == '~')
            pointer += "~0";
        else if (c == '/')
            pointer += "~1";
        else
            pointer += c;
    }
}

// Builds the pointer of every value node from the root and resolves it: it
// must reach that node unless a repeated key earlier on the path hides it.
// Paths through keys holding a NUL byte cannot be written and are skipped.
void check_all_paths(const ravik_doc_t *doc) {
    if (doc->tape_size > kMaxNodesForAllPaths) return;
    struct Path {
        std::string pointer;
        bool writable;
        bool shadowed;
    };
    std::vector<Path> paths(doc->tape_size);
    std::vector<bool> is_key(doc->tape_size, false);
    paths[0] = Path{"", true, false};
    for (uint32_t index = 0; index < doc->tape_size; ++index) {
        const ravik_value_t here{doc, index};
        const ravik_type_t type = ravik_node_type(&node_of(here));
        if (is_key[index] || (type != RAVIK_ARRAY && type != RAVIK_OBJECT)) continue;
        const std::vector<uint32_t> children = children_of(here);
        if (type == RAVIK_ARRAY) {
            for (size_t i = 0; i < children.size(); ++i) {
                Path &child = paths[children[i]];
                child = paths[index];
                child.pointer += "/" + std::to_string(i);
            }
            continue;
        }
        for (size_t i = 0; i + 1 < children.size(); i += 2) {
            const ravik_node_t &key = doc->tape[children[i]];
            is_key[children[i]] = true;
            Path &child = paths[children[i + 1]];
            child = paths[index];
            child.pointer += "/";
            append_escaped(child.pointer, key);
            const char *bytes = reinterpret_cast<const char *>(key.payload.string);
            const uint32_t length = ravik_node_count(&key);
            child.writable = child.writable && std::memchr(bytes, 0, length) == nullptr;
            child.shadowed = child.shadowed || walk_member(here, bytes, length).index != children[i + 1];
        }
    }
    const ravik_value_t root{doc, 0};
    for (uint32_t index = 0; index < doc->tape_size; ++index) {
        const Path &path = paths[index];
        if (is_key[index] || !path.writable) continue;
        if (path.shadowed) {
            // An earlier member of the same key hides this one; the path may
            // then lead elsewhere or nowhere.
            check_pointer(root, path.pointer);
            continue;
        }
        const ravik_value_t got = resolve(root, path.pointer.c_str(), ravik_obj_get, core_element);
        require(got.doc == doc && got.index == index, "the pointer of a node reaches it", index, got.index);
    }
}

uint64_t position_argument(const uint8_t *arg, size_t length) {
    bool decimal = length > 0;
    for (size_t i = 0; i < length; ++i) decimal = decimal && arg[i] >= '0' && arg[i] <= '9';
    uint64_t value = 0;
    if (decimal) {
        for (size_t i = 0; i < length; ++i) {
            const uint64_t digit = arg[i] - '0';
            value = value > (UINT64_MAX - digit) / 10 ? UINT64_MAX : value * 10 + digit;
        }
        return value;
    }
    for (size_t i = 0; i < length && i < 8; ++i) value |= static_cast<uint64_t>(arg[i]) << (8 * i);
    return value;
}

void run_command(const ravik_doc_t *doc, ravik_value_t *current, const uint8_t *command, size_t length) {
    if (length == 0) return;
    const uint8_t *arg = command + 1;
    const size_t arg_length = length - 1;
    const std::string text(reinterpret_cast<const char *>(arg), arg_length);
    switch (command[0]) {
        case 'n': current->index = static_cast<uint32_t>(position_argument(arg, arg_length) % doc->tape_size); break;
        case 'r': *current = doc->root; break;
        case 'k': check_member(*current, text); break;
        case 'i': check_element(*current, position_argument(arg, arg_length)); break;
        case 'p': {
            check_pointer(*current, text);
            const ravik_value_t found = resolve(*current, text.c_str(), ravik_obj_get, core_element);
            if (found.doc != nullptr) *current = found;
            break;
        }
        case 'c': check_iteration(*current); break;
        case 'a': check_all_paths(doc); break;
        default: break;
    }
}

void check_null_reference() {
    require(ravik_obj_get(kNullRef, "a", 1).doc == nullptr, "member lookup on the null reference");
    require(ravik_arr_get(kNullRef, 0).doc == nullptr, "element lookup on the null reference");
    ravik_iter_t it = ravik_iter_init(kNullRef);
    require(!ravik_iter_next(&it) && !ravik_iter_next(nullptr), "iteration of the null reference is empty");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const uint8_t *separator = static_cast<const uint8_t *>(std::memchr(data, kSeparator, size));
    const size_t text_length = separator ? static_cast<size_t>(separator - data) : size;

    ravik_doc_t *doc = ravik_parse(data, text_length);
    require(doc != nullptr, "ravik_parse returns a document");
    if (!doc->valid) {
        ravik_doc_free(doc);
        doc = ravik_parse(reinterpret_cast<const uint8_t *>(kFallbackDocument), sizeof kFallbackDocument - 1);
        require(doc != nullptr && doc->valid, "the built-in document parses");
    }
    check_null_reference();

    ravik_value_t current = doc->root;
    const uint8_t *end = data + size;
    const uint8_t *command = separator ? separator + 1 : end;
    while (command < end) {
        const uint8_t *next = static_cast<const uint8_t *>(std::memchr(command, kSeparator, end - command));
        const uint8_t *command_end = next ? next : end;
        run_command(doc, &current, command, static_cast<size_t>(command_end - command));
        command = next ? next + 1 : end;
    }
    ravik_doc_free(doc);
    return 0;
}
