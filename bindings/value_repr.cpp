// A short, bounded representation of a handle for the REPL.
#include "value.h"

#include <cstddef>
#include <string_view>

#include <pybind11/pybind11.h>

#include "type.h"

namespace py = pybind11;

namespace {

// A preview shows at most this many bytes of a string, and of each key.
constexpr std::size_t string_preview_bytes = 40;
constexpr std::size_t key_preview_bytes = 20;
// An object's preview names at most this many keys.
constexpr std::uint32_t keys_shown = 3;

std::string_view node_bytes(const ravik_node_t &node) {
    return std::string_view(reinterpret_cast<const char *>(node.payload.string), ravik_node_count(&node));
}

// At most `limit` bytes of UTF-8 `bytes`, never cutting a character in two.
std::string_view utf8_prefix(std::string_view bytes, std::size_t limit) {
    if (bytes.size() <= limit) {
        return bytes;
    }
    std::size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(bytes[end]) & 0xC0) == 0x80) {
        --end;
    }
    return bytes.substr(0, end);
}

py::str decoded(std::string_view bytes) {
    return py::reinterpret_steal<py::str>(
        PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "backslashreplace"));
}

// Python's repr of the start of a string, with "…" when it goes on.
std::string quoted_preview(std::string_view bytes, std::size_t limit) {
    const std::string_view shown = utf8_prefix(bytes, limit);
    std::string text = py::repr(decoded(shown)).cast<std::string>();
    return shown.size() < bytes.size() ? text + "…" : text;
}

// A key as the example shows it: bare when that reads unambiguously,
// else quoted like a Python string.
std::string key_preview(std::string_view bytes) {
    const std::string_view shown = utf8_prefix(bytes, key_preview_bytes);
    py::str text = decoded(shown);
    const bool bare = !shown.empty() && text.attr("isprintable")().cast<bool>() &&
                      shown.find_first_of(" ,'\"") == std::string_view::npos;
    std::string preview = bare ? text.cast<std::string>() : py::repr(text).cast<std::string>();
    return shown.size() < bytes.size() ? preview + "…" : preview;
}

std::string number_text(double number) {
    char *text = PyOS_double_to_string(number, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
    if (text == nullptr) {
        throw py::error_already_set();
    }
    std::string result(text);
    PyMem_Free(text);
    return result;
}

std::string object_preview(const PyValue &value) {
    const std::uint32_t count = ravik_node_count(&value.node());
    std::string text = " of " + std::to_string(count);
    ravik_iter_t it = ravik_iter_init(value.value);
    for (std::uint32_t shown = 0; shown < keys_shown && ravik_iter_next(&it); ++shown) {
        text += shown == 0 ? ": " : ", ";
        text += key_preview(node_bytes(value.value.doc->tape[it.key.index]));
    }
    return count > keys_shown ? text + ", …" : text;
}

std::string preview(const PyValue &value) {
    if (value.value.doc == nullptr) {
        return "";
    }
    const ravik_node_t &node = value.node();
    switch (ravik_node_type(&node)) {
        case RAVIK_BOOL: return node.payload.boolean != 0 ? " True" : " False";
        case RAVIK_NUMBER: return " " + number_text(ravik_number_to_double(&node));
        case RAVIK_STRING: {
            std::string text = " " + quoted_preview(node_bytes(node), string_preview_bytes);
            return ravik_node_count(&node) > string_preview_bytes
                       ? text + " (" + std::to_string(ravik_node_count(&node)) + " bytes)"
                       : text;
        }
        case RAVIK_ARRAY: return " of " + std::to_string(ravik_node_count(&node));
        case RAVIK_OBJECT: return object_preview(value);
        default: return "";
    }
}

}  // namespace

std::string value_repr(const PyValue &value) {
    return std::string("<ravik.Value ") + type_names[value.type()] + preview(value) + ">";
}
