#include "value.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <stdexcept>

#include "message_text.h"

namespace py = pybind11;

namespace {

// Tokens shorter than this are unescaped on the stack; longer ones go through
// the document's allocator hooks.
constexpr std::size_t stack_token_size = 256;

// Holds one unescaped pointer token. The heap block, if any, is given back
// when the buffer goes out of scope, so no exception can leak it.
class TokenBuffer {
public:
    TokenBuffer(const ravik_alloc_t *hooks, std::size_t raw_length) : hooks_(hooks) {
        if (raw_length < stack_token_size) {
            data_ = stack_;
        } else {
            heap_ = static_cast<char *>(ravik_hook_alloc(hooks_, raw_length + 1));
            data_ = heap_;
        }
    }
    ~TokenBuffer() {
        if (heap_ != nullptr) {
            ravik_hook_free(hooks_, heap_);
        }
    }
    TokenBuffer(const TokenBuffer &) = delete;
    TokenBuffer &operator=(const TokenBuffer &) = delete;

    /** Where the token goes; null when the heap block could not be had. */
    char *data() const { return data_; }

private:
    const ravik_alloc_t *hooks_;
    char stack_[stack_token_size];
    char *heap_ = nullptr;
    char *data_ = nullptr;
};

// Writes the unescaped raw token to `out` followed by a NUL; returns its length.
// "~1" is '/', "~0" is '~', any other '~' stays as it is.
std::size_t unescape_token(const char *raw, std::size_t raw_length, char *out) {
    std::size_t length = 0;
    for (std::size_t i = 0; i < raw_length; ++i) {
        char c = raw[i];
        if (c == '~' && i + 1 < raw_length && (raw[i + 1] == '0' || raw[i + 1] == '1')) {
            c = raw[i + 1] == '1' ? '/' : '~';
            ++i;
        }
        out[length++] = c;
    }
    out[length] = '\0';
    return length;
}

// An array index token: plain digits without a leading zero, at most the
// largest element count. Anything else, '-' included, refers to no element.
bool parse_array_index(const char *token, std::size_t length, std::size_t *index) {
    if (length == 0 || (length > 1 && token[0] == '0')) {
        return false;
    }
    for (std::size_t i = 0; i < length; ++i) {
        if (token[i] < '0' || token[i] > '9') {
            return false;
        }
    }
    errno = 0;
    unsigned long parsed = std::strtoul(token, nullptr, 10);
    if (errno == ERANGE || parsed > RAVIK_MAX_COUNT) {
        return false;
    }
    *index = parsed;
    return true;
}

// One pointer step from `current` by an unescaped token; the null reference
// when the token names nothing there.
ravik_value_t step_into(ravik_value_t current, const char *token, std::size_t length) {
    const ravik_node_t &node = current.doc->tape[current.index];
    switch (ravik_node_type(&node)) {
        case RAVIK_OBJECT: return ravik_obj_get(current, token, length);
        case RAVIK_ARRAY: {
            std::size_t index = 0;
            if (!parse_array_index(token, length, &index)) {
                return ravik_value_t{nullptr, 0};
            }
            return ravik_arr_get(current, index);
        }
        default: return ravik_value_t{nullptr, 0};
    }
}

// Walks `text` token by token from `start`; the null reference on any failure.
ravik_value_t resolve_pointer(ravik_value_t start, std::string_view text) {
    if (start.doc == nullptr || (!text.empty() && text[0] != '/')) {
        return ravik_value_t{nullptr, 0};
    }
    ravik_value_t current = start;
    while (!text.empty()) {  // text starts with the '/' before a token
        text.remove_prefix(1);
        const std::string_view raw = text.substr(0, text.find('/'));
        TokenBuffer buffer(&current.doc->hooks, raw.size());
        if (buffer.data() == nullptr) {
            return ravik_value_t{nullptr, 0};
        }
        std::size_t length = unescape_token(raw.data(), raw.size(), buffer.data());
        current = step_into(current, buffer.data(), length);
        if (current.doc == nullptr) {
            return current;
        }
        text.remove_prefix(raw.size());
    }
    return current;
}

// A new str of a key node's bytes; strict UTF-8, as the core guarantees.
py::object key_text(const ravik_node_t &key) {
    PyObject *text = PyUnicode_DecodeUTF8(reinterpret_cast<const char *>(key.payload.string),
                                          static_cast<Py_ssize_t>(ravik_node_count(&key)), nullptr);
    if (text == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(text);
}

// An empty list of `length` slots, each filled by the caller before it is shown to Python.
py::object list_of_length(std::size_t length) {
    PyObject *list = PyList_New(static_cast<Py_ssize_t>(length));
    if (list == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(list);
}

}  // namespace

PyValue::PyValue(py::object document, ravik_value_t node) : owner(std::move(document)), value(node) {}

const ravik_node_t &PyValue::node() const { return value.doc->tape[value.index]; }

NewValue PyValue::derived(ravik_value_t found) const { return NewValue{owner.ptr(), found}; }

void PyValue::require(ravik_type_t expected, const char *message) const {
    if (type() != expected) {
        throw std::runtime_error(message);
    }
}

ravik_type_t PyValue::type() const { return value.doc == nullptr ? RAVIK_NULL : ravik_node_type(&node()); }

bool PyValue::is_null() const { return type() == RAVIK_NULL; }

bool PyValue::get_bool() const {
    require(RAVIK_BOOL, "value is not a boolean");
    return node().payload.boolean != 0;
}

double PyValue::get_num() const {
    require(RAVIK_NUMBER, "value is not a number");
    return ravik_number_to_double(&node());
}

std::int64_t PyValue::get_int() const {
    require(RAVIK_NUMBER, "value is not a number");
    std::int64_t integer;
    if (!ravik_number_to_int64(&node(), &integer)) {
        throw std::overflow_error("number does not fit in a signed 64-bit integer");
    }
    return integer;
}

std::string_view PyValue::get_str() const {
    require(RAVIK_STRING, "value is not a string");
    const ravik_node_t &string = node();
    return std::string_view(reinterpret_cast<const char *>(string.payload.string), ravik_node_count(&string));
}

std::size_t PyValue::size() const {
    ravik_type_t t = type();
    return t == RAVIK_ARRAY || t == RAVIK_OBJECT ? ravik_node_count(&node()) : 0;
}

NewValue PyValue::get(std::string_view key) const {
    require(RAVIK_OBJECT, "value is not an object");
    ravik_value_t found = ravik_obj_get(value, key.data(), key.size());
    if (found.doc == nullptr) {
        throw py::key_error("key '" + message_text(key) + "' not found");
    }
    return derived(found);
}

NewValue PyValue::get_index(std::size_t position) const {
    require(RAVIK_ARRAY, "value is not an array");
    if (position >= ravik_node_count(&node())) {
        throw py::index_error("index out of range");
    }
    return derived(ravik_arr_get(value, position));
}

NewValue PyValue::pointer(std::string_view text) const {
    // The pointer ends at its first NUL, both for resolving and for the message.
    text = text.substr(0, text.find('\0'));
    ravik_value_t found = resolve_pointer(value, text);
    if (found.doc == nullptr) {
        throw std::runtime_error("json pointer '" + message_text(text) + "' could not be resolved");
    }
    return derived(found);
}

bool PyValue::contains(std::string_view key) const {
    return ravik_obj_get(value, key.data(), key.size()).doc != nullptr;
}

// The listings fill a list of the container's count in one walk; each element
// is made straight into its slot, with no native sequence in between.

KeyList PyValue::keys() const {
    require(RAVIK_OBJECT, "value is not an object");
    py::object list = list_of_length(size());
    Py_ssize_t slot = 0;
    ravik_iter_t it = ravik_iter_init(value);
    while (ravik_iter_next(&it)) {
        PyList_SET_ITEM(list.ptr(), slot++, key_text(value.doc->tape[it.key.index]).release().ptr());
    }
    return KeyList{std::move(list)};
}

ValueList PyValue::values() const {
    py::object list = list_of_length(size());
    Py_ssize_t slot = 0;
    ravik_iter_t it = ravik_iter_init(value);
    while (ravik_iter_next(&it)) {
        PyList_SET_ITEM(list.ptr(), slot++, new_value_object(owner.ptr(), it.value));
    }
    return ValueList{std::move(list)};
}

ItemList PyValue::items() const {
    require(RAVIK_OBJECT, "value is not an object");
    py::object list = list_of_length(size());
    Py_ssize_t slot = 0;
    ravik_iter_t it = ravik_iter_init(value);
    while (ravik_iter_next(&it)) {
        py::object key = key_text(value.doc->tape[it.key.index]);
        py::object member = py::reinterpret_steal<py::object>(new_value_object(owner.ptr(), it.value));
        PyObject *pair = PyTuple_New(2);
        if (pair == nullptr) {
            throw py::error_already_set();
        }
        PyTuple_SET_ITEM(pair, 0, key.release().ptr());
        PyTuple_SET_ITEM(pair, 1, member.release().ptr());
        PyList_SET_ITEM(list.ptr(), slot++, pair);
    }
    return ItemList{std::move(list)};
}
