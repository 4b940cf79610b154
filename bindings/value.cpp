#include "value.h"

#include <cstring>
#include <memory>
#include <string>
#include <stdexcept>
#include <utility>

#include "document.h"
#include "fast_calls.h"
#include "message_text.h"
#include "type.h"
#include "utf8_text.h"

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
// Read digit by digit, stopping as soon as the value passes that count, so
// no token overflows.
bool parse_array_index(std::string_view token, std::size_t *index) {
    if (token.empty() || (token.size() > 1 && token[0] == '0')) {
        return false;
    }
    std::size_t value = 0;
    for (const char c : token) {
        if (c < '0' || c > '9') {
            return false;
        }
        value = value * 10 + static_cast<std::size_t>(c - '0');
        if (value > RAVIK_MAX_COUNT) {
            return false;
        }
    }
    *index = value;
    return true;
}

// One pointer step from `current` by an unescaped token; the null reference
// when the token names nothing there. Members are found as `get` finds them,
// through the document's key index for a large object looked up often.
ravik_value_t step_into(const PyDocument &document, ravik_value_t current, std::string_view token) {
    const ravik_node_t &node = current.doc->tape[current.index];
    switch (ravik_node_type(&node)) {
        case RAVIK_OBJECT: return document.member(current, token);
        case RAVIK_ARRAY: {
            std::size_t index = 0;
            if (!parse_array_index(token, &index)) {
                return ravik_value_t{nullptr, 0};
            }
            return ravik_arr_get(current, index);
        }
        default: return ravik_value_t{nullptr, 0};
    }
}

// The length of the raw token that starts `text` (which follows its '/'),
// up to the next '/' or the end; `*tilde` tells whether it holds a '~'. One
// pass over the token's bytes, which are few.
std::size_t raw_token_length(std::string_view text, bool *tilde) {
    bool seen = false;
    std::size_t length = 0;
    for (; length < text.size() && text[length] != '/'; ++length) {
        seen |= text[length] == '~';
    }
    *tilde = seen;
    return length;
}

// Walks `text` token by token from `start` in `document`; the null reference
// on any failure. A token without '~' is used where it stands; only one with
// escapes is copied, unescaped, into a buffer.
ravik_value_t resolve_pointer(const PyDocument &document, ravik_value_t start, std::string_view text) {
    if (start.doc == nullptr || (!text.empty() && text[0] != '/')) {
        return ravik_value_t{nullptr, 0};
    }
    ravik_value_t current = start;
    while (!text.empty()) {  // text starts with the '/' before a token
        text.remove_prefix(1);
        bool tilde = false;
        const std::string_view raw = text.substr(0, raw_token_length(text, &tilde));
        if (!tilde) {
            current = step_into(document, current, raw);
        } else {
            TokenBuffer buffer(&current.doc->hooks, raw.size());
            if (buffer.data() == nullptr) {
                return ravik_value_t{nullptr, 0};
            }
            const std::size_t length = unescape_token(raw.data(), raw.size(), buffer.data());
            current = step_into(document, current, std::string_view(buffer.data(), length));
        }
        if (current.doc == nullptr) {
            return current;
        }
        text.remove_prefix(raw.size());
    }
    return current;
}

// A new str of a key node's bytes; strict UTF-8, as the core guarantees.
py::object key_text(const ravik_node_t &key) {
    PyObject *text = key_str_from_utf8(reinterpret_cast<const char *>(key.payload.string),
                                       static_cast<Py_ssize_t>(ravik_node_count(&key)));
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

PyValue::PyValue(PyObject *document, ravik_value_t node) : owner(Py_NewRef(document)), value(node) {}

PyValue::PyValue(const PyValue &other)
    : owner(Py_NewRef(other.owner)),
      value(other.value),
      reached_position(other.reached_position),
      reached_index(other.reached_index) {}

const ravik_node_t &PyValue::node() const { return value.doc->tape[value.index]; }

NewValue PyValue::derived(ravik_value_t found) const { return NewValue{owner, found}; }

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
    ravik_value_t found = member(key);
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
    return derived(element(position));
}

ravik_value_t PyValue::element(std::size_t position) const {
    const ravik_node_t *tape = value.doc->tape;
    std::uint32_t at = node().payload.first_child;
    std::size_t from = 0;
    if (reached_index != 0 && position >= reached_position) {
        at = reached_index;
        from = reached_position;
    }
    for (; from < position; ++from) {
        at = tape[at].next;
    }
    reached_position = static_cast<std::uint32_t>(position);
    reached_index = at;
    return ravik_value_t{value.doc, at};
}

NewValue PyValue::pointer(std::string_view text) const {
    // The pointer ends at its first NUL, both for resolving and for the message.
    text = text.substr(0, text.find('\0'));
    ravik_value_t found = value.doc == nullptr ? value : resolve_pointer(document(), value, text);
    if (found.doc == nullptr) {
        throw std::runtime_error("json pointer '" + message_text(text) + "' could not be resolved");
    }
    return derived(found);
}

bool PyValue::contains(std::string_view key) const { return member(key).doc != nullptr; }

ravik_value_t PyValue::member(std::string_view key) const noexcept {
    if (type() != RAVIK_OBJECT) {
        return ravik_value_t{nullptr, 0};
    }
    return document().member(value, key);
}

const PyDocument &PyValue::document() const {
    // A handle's owner is always a Document made with its payload inline.
    return *InlinePayload<PyDocument>::storage(owner);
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

// Walked on the tape itself rather than through the core's iterator, which
// is a call per element: an element is followed by its sibling at `next`, a
// member's value by the next key at `next`, and the value follows its key.
ValueList PyValue::values() const {
    const std::size_t count = size();
    py::object list = list_of_length(count);
    if (count == 0) {
        return ValueList{std::move(list)};
    }
    const ravik_node_t *tape = value.doc->tape;
    const std::uint32_t key_nodes = type() == RAVIK_OBJECT ? 1 : 0;  // a member's key stands before its value
    std::uint32_t at = node().payload.first_child;
    for (std::size_t slot = 0; slot < count; ++slot) {
        const std::uint32_t child = at + key_nodes;
        PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(slot),
                        new_value_object(owner, ravik_value_t{value.doc, child}));
        at = tape[child].next;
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
        py::object member = py::reinterpret_steal<py::object>(new_value_object(owner, it.value));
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

PyObject *new_value_object(PyObject *owner, ravik_value_t node) {
    return InlinePayload<PyValue>::make(module_types().value, owner, node);
}

// Members take `self` as ValueArg rather than as a pointer to the payload:
// pybind11 hands None over as a null pointer, while ValueArg refuses None and
// instances that were never initialised, which then match no registered form
// (TypeError).
void define_value_members(py::class_<PyValue> &value) {
    value.def_property_readonly("type", [](ValueArg self) { return TypeMember{self->type()}; })
        .def_property_readonly("is_null", [](ValueArg self) { return self->is_null(); })
        .def("get_bool", [](ValueArg self) { return self->get_bool(); })
        .def("get_num", [](ValueArg self) { return self->get_num(); })
        .def("get_int", [](ValueArg self) { return self->get_int(); })
        .def("get_str", [](ValueArg self) { return self->get_str(); })
        .def("size", [](ValueArg self) { return self->size(); })
        .def("get", [](ValueArg self, std::string_view key) { return self->get(key); })
        .def("get_index", [](ValueArg self, std::size_t position) { return self->get_index(position); })
        .def("pointer", [](ValueArg self, std::string_view text) { return self->pointer(text); })
        .def("__len__", [](ValueArg self) { return self->size(); })
        .def("__getitem__", [](ValueArg self, std::string_view key) { return self->get(key); })
        .def("__getitem__", [](ValueArg self, std::size_t position) { return self->get_index(position); })
        .def("__contains__", [](ValueArg self, std::string_view key) { return self->contains(key); })
        .def("keys", [](ValueArg self) { return self->keys(); })
        .def("values", [](ValueArg self) { return self->values(); })
        .def("items", [](ValueArg self) { return self->items(); })
        .def("__repr__",
             [](py::handle self) { return value_repr(repr_self<PyValue>(self, module_types().value, "Value")); })
        .def("__reduce_ex__", [](ValueArg, py::handle) { refuse_pickling("ravik.Value"); });
}

// --- Direct entries (fast_calls.h) ------------------------------------------
// Each answers only what succeeds; a wrong type, a missing key or position,
// an argument of another kind goes to the pybind11 member, which raises.

namespace {

const PyValue *value_of(PyObject *object) {
    return static_cast<const PyValue *>(payload_of(object, module_types().value));
}

// `self` of a member called with `arity` positional arguments, `self` included.
const PyValue *self_of(PyObject *const *args, Py_ssize_t nargs, Py_ssize_t arity) {
    return nargs == arity ? value_of(args[0]) : nullptr;
}

PyObject *handle_on(const PyValue &self, ravik_value_t node) {
    return guarded([&] { return new_value_object(self.owner, node); });
}

// The member of an object named by an exact str or bytes key; null otherwise.
ravik_value_t member_named(const PyValue &self, PyObject *key) {
    const char *bytes = nullptr;
    Py_ssize_t length = 0;
    if (!plain_text(key, &bytes, &length)) {
        return ravik_value_t{nullptr, 0};
    }
    return self.member(std::string_view(bytes, static_cast<std::size_t>(length)));
}

// The element of an array at an existing position; null otherwise.
ravik_value_t element_at(const PyValue &self, Py_ssize_t position) {
    if (position < 0 || self.type() != RAVIK_ARRAY || static_cast<std::size_t>(position) >= self.size()) {
        return ravik_value_t{nullptr, 0};
    }
    return self.element(static_cast<std::size_t>(position));
}

// `get_num()` and `get_int()` as Python objects. The direct entries read the
// node as the getters do once its type is known: the getters' own check of
// it, which raises and so stays out of line, cost a call on every read of a
// whole walk.
PyObject *number_result(const PyValue &self) {
    return self.type() == RAVIK_NUMBER ? PyFloat_FromDouble(ravik_number_to_double(&self.node())) : nullptr;
}

// A number outside int64 goes to `get_int`, which raises OverflowError.
PyObject *integer_result(const PyValue &self) {
    std::int64_t integer;
    if (self.type() != RAVIK_NUMBER || !ravik_number_to_int64(&self.node(), &integer)) {
        return nullptr;
    }
    return PyLong_FromLongLong(integer);
}

PyObject *type_entry(PyObject *const *args, Py_ssize_t nargs) {
    const PyValue *self = self_of(args, nargs, 1);
    return self != nullptr ? Py_NewRef(module_types().type_members[self->type()]) : nullptr;
}

PyObject *is_null_entry(PyObject *const *args, Py_ssize_t nargs) {
    const PyValue *self = self_of(args, nargs, 1);
    return self != nullptr ? PyBool_FromLong(self->is_null()) : nullptr;
}

PyObject *get_bool_entry(PyObject *const *args, Py_ssize_t nargs) {
    const PyValue *self = self_of(args, nargs, 1);
    return self != nullptr && self->type() == RAVIK_BOOL ? PyBool_FromLong(self->node().payload.boolean != 0) : nullptr;
}

PyObject *get_num_entry(PyObject *const *args, Py_ssize_t nargs) {
    const PyValue *self = self_of(args, nargs, 1);
    return self != nullptr ? number_result(*self) : nullptr;
}

PyObject *get_int_entry(PyObject *const *args, Py_ssize_t nargs) {
    const PyValue *self = self_of(args, nargs, 1);
    return self != nullptr ? integer_result(*self) : nullptr;
}

PyObject *get_str_entry(PyObject *const *args, Py_ssize_t nargs) {
    const PyValue *self = self_of(args, nargs, 1);
    if (self == nullptr || self->type() != RAVIK_STRING) {
        return nullptr;
    }
    const ravik_node_t &string = self->node();
    return str_from_utf8(reinterpret_cast<const char *>(string.payload.string),
                         static_cast<Py_ssize_t>(ravik_node_count(&string)));
}

PyObject *size_entry(PyObject *const *args, Py_ssize_t nargs) {
    const PyValue *self = self_of(args, nargs, 1);
    return self != nullptr ? PyLong_FromSize_t(self->size()) : nullptr;
}

PyObject *get_entry(PyObject *const *args, Py_ssize_t nargs) {
    const PyValue *self = self_of(args, nargs, 2);
    if (self == nullptr) {
        return nullptr;
    }
    const ravik_value_t found = member_named(*self, args[1]);
    return found.doc != nullptr ? handle_on(*self, found) : nullptr;
}

PyObject *get_index_entry(PyObject *const *args, Py_ssize_t nargs) {
    const PyValue *self = self_of(args, nargs, 2);
    if (self == nullptr) {
        return nullptr;
    }
    const ravik_value_t found = element_at(*self, plain_position(args[1]));
    return found.doc != nullptr ? handle_on(*self, found) : nullptr;
}

PyObject *pointer_entry(PyObject *const *args, Py_ssize_t nargs) {
    const PyValue *self = self_of(args, nargs, 2);
    const char *bytes = nullptr;
    Py_ssize_t length = 0;
    if (self == nullptr || !plain_text(args[1], &bytes, &length)) {
        return nullptr;
    }
    std::string_view text(bytes, static_cast<std::size_t>(length));
    const ravik_value_t found = self->value.doc == nullptr
                                    ? self->value
                                    : resolve_pointer(self->document(), self->value, text.substr(0, text.find('\0')));
    return found.doc != nullptr ? handle_on(*self, found) : nullptr;
}

PyObject *keys_entry(PyObject *const *args, Py_ssize_t nargs) {
    const PyValue *self = self_of(args, nargs, 1);
    if (self == nullptr || self->type() != RAVIK_OBJECT) {
        return nullptr;
    }
    return guarded([&] { return self->keys().list.release().ptr(); });
}

PyObject *values_entry(PyObject *const *args, Py_ssize_t nargs) {
    const PyValue *self = self_of(args, nargs, 1);
    return self != nullptr ? guarded([&] { return self->values().list.release().ptr(); }) : nullptr;
}

PyObject *items_entry(PyObject *const *args, Py_ssize_t nargs) {
    const PyValue *self = self_of(args, nargs, 1);
    if (self == nullptr || self->type() != RAVIK_OBJECT) {
        return nullptr;
    }
    return guarded([&] { return self->items().list.release().ptr(); });
}

// The slots that `v[k]`, `for x in v`, `len(v)` and `k in v` reach. The ones
// they replace call the pybind11 `__getitem__`, `__len__` and `__contains__`.
struct ReplacedSlots {
    binaryfunc subscript = nullptr;
    ssizeargfunc item = nullptr;
    lenfunc length = nullptr;
    objobjproc contains = nullptr;
};

ReplacedSlots &replaced_slots() {
    static ReplacedSlots slots;
    return slots;
}

// A handle made for a slot, or null with no error set when the slot's own
// answer should be asked instead.
PyObject *slot_result(const PyValue &self, ravik_value_t found) {
    return found.doc != nullptr ? handle_on(self, found) : nullptr;
}

PyObject *subscript_slot(PyObject *object, PyObject *key) {
    if (const PyValue *self = value_of(object)) {
        const ravik_value_t found =
            PyLong_CheckExact(key) ? element_at(*self, plain_position(key)) : member_named(*self, key);
        PyObject *result = slot_result(*self, found);
        if (result != nullptr || PyErr_Occurred() != nullptr) {
            return result;
        }
    }
    return replaced_slots().subscript(object, key);
}

PyObject *item_slot(PyObject *object, Py_ssize_t position) {
    if (const PyValue *self = value_of(object)) {
        PyObject *result = slot_result(*self, element_at(*self, position));
        if (result != nullptr || PyErr_Occurred() != nullptr) {
            return result;
        }
    }
    return replaced_slots().item(object, position);
}

Py_ssize_t length_slot(PyObject *object) {
    if (const PyValue *self = value_of(object)) {
        return static_cast<Py_ssize_t>(self->size());
    }
    return replaced_slots().length(object);
}

int contains_slot(PyObject *object, PyObject *key) {
    const PyValue *self = value_of(object);
    const char *bytes = nullptr;
    Py_ssize_t length = 0;
    if (self != nullptr && plain_text(key, &bytes, &length)) {
        return self->contains(std::string_view(bytes, static_cast<std::size_t>(length))) ? 1 : 0;
    }
    return replaced_slots().contains(object, key);
}

void install_value_slots(PyTypeObject *cls) {
    PyMappingMethods *mapping = cls->tp_as_mapping;
    PySequenceMethods *sequence = cls->tp_as_sequence;
    if (mapping == nullptr || sequence == nullptr || mapping->mp_subscript == nullptr || sequence->sq_item == nullptr ||
        sequence->sq_length == nullptr || sequence->sq_contains == nullptr) {
        throw std::runtime_error("ravik: Value lacks the slots its dunder members should have filled");
    }
    ReplacedSlots &slots = replaced_slots();
    slots = ReplacedSlots{mapping->mp_subscript, sequence->sq_item, sequence->sq_length, sequence->sq_contains};
    mapping->mp_subscript = subscript_slot;
    mapping->mp_length = length_slot;
    sequence->sq_item = item_slot;
    sequence->sq_length = length_slot;
    sequence->sq_contains = contains_slot;
}

}  // namespace

void install_value_direct_entries(py::class_<PyValue> &value) {
    install_fast<type_entry>(value, "type");
    install_fast<is_null_entry>(value, "is_null");
    install_fast<get_bool_entry>(value, "get_bool");
    install_fast<get_num_entry>(value, "get_num");
    install_fast<get_int_entry>(value, "get_int");
    install_fast<get_str_entry>(value, "get_str");
    install_fast<size_entry>(value, "size");
    install_fast<get_entry>(value, "get");
    install_fast<get_index_entry>(value, "get_index");
    install_fast<pointer_entry>(value, "pointer");
    install_fast<keys_entry>(value, "keys");
    install_fast<values_entry>(value, "values");
    install_fast<items_entry>(value, "items");
    // The dunder members stay pybind11's own (so `Value.__getitem__` is what
    // it was); the operators reach the slots.
    install_value_slots(reinterpret_cast<PyTypeObject *>(value.ptr()));
}
