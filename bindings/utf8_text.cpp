#include "utf8_text.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// What the bytes tell about the text: how many are continuation bytes
// (10xxxxxx, one for each byte of a character after its first), whether any
// is not ASCII, and whether any leads a character above U+00FF (0xC4 and
// up: well-formed UTF-8 holds no 0xC0 or 0xC1) or above U+FFFF (0xF0 and up).
struct Shape {
    std::size_t continuations = 0;
    bool any_high = false;
    bool above_latin1 = false;
    bool above_bmp = false;

    void add_byte(unsigned char byte) {
        continuations += (byte & 0xC0) == 0x80;
        any_high |= byte >= 0x80;
        above_latin1 |= byte >= 0xC4;
        above_bmp |= byte >= 0xF0;
    }
};

#if defined(__SSE2__)
// Bits set in the 16-bit mask of one vector: the module is built for any
// x86-64, which may lack a popcount instruction.
unsigned bits_in(unsigned mask) {
    mask -= (mask >> 1) & 0x5555;
    mask = (mask & 0x3333) + ((mask >> 2) & 0x3333);
    mask = (mask + (mask >> 4)) & 0x0F0F;
    return (mask + (mask >> 8)) & 0x1F;
}
#endif

Shape shape_of(const unsigned char *bytes, std::size_t length) {
    Shape shape;
    std::size_t i = 0;
#if defined(__SSE2__)
    unsigned high = 0, latin1 = 0, bmp = 0;
    const __m128i lead_or_ascii = _mm_set1_epi8(static_cast<char>(0xC0));  // signed: continuations are below it
    const __m128i above_c3 = _mm_set1_epi8(static_cast<char>(0xC3));
    const __m128i above_ef = _mm_set1_epi8(static_cast<char>(0xEF));
    // Adds the bytes of `v` whose bits are set in `taken`.
    const auto add_vector = [&](__m128i v, unsigned taken) {
        const auto v_high = static_cast<unsigned>(_mm_movemask_epi8(v)) & taken;
        if (v_high == 0) {
            return;
        }
        high |= v_high;
        shape.continuations +=
            bits_in(static_cast<unsigned>(_mm_movemask_epi8(_mm_cmplt_epi8(v, lead_or_ascii))) & taken);
        // Signed comparisons: ASCII bytes pass them too, and their clear top bit drops them.
        latin1 |= v_high & static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpgt_epi8(v, above_c3)));
        bmp |= v_high & static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpgt_epi8(v, above_ef)));
    };
    for (; i + 16 <= length; i += 16) {
        add_vector(_mm_loadu_si128(reinterpret_cast<const __m128i *>(bytes + i)), 0xFFFF);
    }
    if (i > 0 && i < length) {
        // The tail as the text's last 16 bytes, of which only the bytes not
        // yet counted are taken: byte by byte it cost more than the whole
        // vector loop of a text of a few dozen bytes.
        const std::size_t counted = 16 - (length - i);
        add_vector(_mm_loadu_si128(reinterpret_cast<const __m128i *>(bytes + length - 16)), 0xFFFFu << counted);
        i = length;
    }
    shape.any_high = high != 0;
    shape.above_latin1 = latin1 != 0;
    shape.above_bmp = bmp != 0;
#endif
    for (; i < length; ++i) {
        shape.add_byte(bytes[i]);
    }
    return shape;
}

#if defined(__SSE2__)
// The bytes `widen_ascii_prefix` reads and the characters it writes.
constexpr std::size_t kAsciiStep = 16;

// Writes the next 16 bytes to `out` widened to `Unit`, ASCII or not, and
// returns how many of them come before the first that is not ASCII (16 when
// none is). Both sides must have room for 16; what `out` gets past the ASCII
// ones is overwritten by the characters decoded next.
template <class Unit>
std::size_t widen_ascii_prefix(const unsigned char *bytes, Unit *out) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(bytes));
    if constexpr (sizeof(Unit) == 1) {
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out), v);
    } else {
        const __m128i zero = _mm_setzero_si128();
        const __m128i low = _mm_unpacklo_epi8(v, zero), high = _mm_unpackhi_epi8(v, zero);
        if constexpr (sizeof(Unit) == 2) {
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out), low);
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 8), high);
        } else {
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out), _mm_unpacklo_epi16(low, zero));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 4), _mm_unpackhi_epi16(low, zero));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 8), _mm_unpacklo_epi16(high, zero));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 12), _mm_unpackhi_epi16(high, zero));
        }
    }
    const auto high_bytes = static_cast<unsigned>(_mm_movemask_epi8(v));
    return high_bytes == 0 ? kAsciiStep : static_cast<std::size_t>(__builtin_ctz(high_bytes));
}
#else
constexpr std::size_t kAsciiStep = 8;

// As above, 8 bytes at a time, and only when all 8 are ASCII.
template <class Unit>
std::size_t widen_ascii_prefix(const unsigned char *bytes, Unit *out) {
    std::uint64_t word;
    std::memcpy(&word, bytes, sizeof word);
    if ((word & 0x8080808080808080ull) != 0) {
        return 0;
    }
    for (std::size_t i = 0; i < kAsciiStep; ++i) {
        out[i] = bytes[i];
    }
    return kAsciiStep;
}
#endif

// Whether the `kAsciiStep` bytes from `bytes` are all ASCII.
bool step_is_ascii(const unsigned char *bytes) {
#if defined(__SSE2__)
    return _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(bytes))) == 0;
#else
    std::uint64_t word;
    std::memcpy(&word, bytes, sizeof word);
    return (word & 0x8080808080808080ull) == 0;
#endif
}

// Decodes `bytes` up to `end` into `out`, which has room for `count`
// characters of the kind `Unit`; false when the bytes end inside a character
// or do not fill `out` exactly, which well-formed UTF-8 of the measured
// shape never does.
template <class Unit>
bool decode_into(const unsigned char *bytes, const unsigned char *end, Unit *out, std::size_t count) {
    const unsigned char *const begin = bytes;
    Unit *const out_end = out + count;
    constexpr auto step = static_cast<std::ptrdiff_t>(kAsciiStep);
    while (bytes < end) {
        const std::ptrdiff_t left = end - bytes;
        if (left >= step && out_end - out >= step) {
            const std::size_t ascii = widen_ascii_prefix(bytes, out);
            bytes += ascii;
            out += ascii;
            if (ascii == kAsciiStep) {
                continue;
            }
        } else if (left == out_end - out && end - begin >= step && step_is_ascii(end - step)) {
            // An ASCII tail shorter than a step (most text ends in one) is
            // widened as the text's last step, which overlaps characters
            // already written with the same ones: as many bytes as
            // characters are left, so each is one ASCII byte.
            widen_ascii_prefix(end - step, out_end - step);
            return true;
        }
        // Then one character at a time up to the next ASCII byte: a run of
        // them (text in most scripts but the Latin one) is decoded without a
        // look for ASCII between each two, whose wide stores the next
        // character's would partly overwrite.
        do {
            if (out == out_end) {
                return false;
            }
            const std::uint32_t lead = *bytes;
            const std::ptrdiff_t left = end - bytes;
            if (lead < 0x80) {
                *out++ = static_cast<Unit>(lead);
                bytes += 1;
            } else if (lead < 0xE0) {
                if (left < 2) return false;
                *out++ = static_cast<Unit>((lead & 0x1F) << 6 | (bytes[1] & 0x3F));
                bytes += 2;
            } else if (lead < 0xF0) {
                if (left < 3) return false;
                *out++ = static_cast<Unit>((lead & 0x0F) << 12 | (bytes[1] & 0x3F) << 6 | (bytes[2] & 0x3F));
                bytes += 3;
                // Text in the scripts of East Asia is runs of three-byte
                // characters: each after the first needs only its lead looked at.
                while (end - bytes >= 3 && out != out_end && (bytes[0] & 0xF0) == 0xE0) {
                    *out++ = static_cast<Unit>((bytes[0] & 0x0F) << 12 | (bytes[1] & 0x3F) << 6 | (bytes[2] & 0x3F));
                    bytes += 3;
                }
            } else {
                if (left < 4) return false;
                *out++ = static_cast<Unit>((lead & 0x07) << 18 | (bytes[1] & 0x3F) << 12 | (bytes[2] & 0x3F) << 6 |
                                           (bytes[3] & 0x3F));
                bytes += 4;
            }
        } while (bytes < end && *bytes >= 0x80);
    }
    return out == out_end;
}

template <class Word>
Word load(const unsigned char *bytes) {
    Word word;
    std::memcpy(&word, bytes, sizeof word);
    return word;
}

// Whether a text shorter than 16 bytes is all ASCII, read as two words that
// overlap (or, below 4 bytes, byte by byte): most keys and many strings are
// that short, and the look at their shape byte by byte would cost more.
bool short_text_is_ascii(const unsigned char *bytes, std::size_t length) {
    if (length >= 8) {
        return ((load<std::uint64_t>(bytes) | load<std::uint64_t>(bytes + length - 8)) & 0x8080808080808080ull) == 0;
    }
    if (length >= 4) {
        return ((load<std::uint32_t>(bytes) | load<std::uint32_t>(bytes + length - 4)) & 0x80808080u) == 0;
    }
    unsigned any = 0;
    for (std::size_t i = 0; i < length; ++i) {
        any |= bytes[i];
    }
    return any < 0x80;
}

// Copies fewer than 16 bytes as two words that overlap (or, below 4 bytes,
// byte by byte), where a copy of unknown length would be a call.
void copy_short(unsigned char *out, const unsigned char *bytes, std::size_t length) {
    if (length >= 8) {
        const auto first = load<std::uint64_t>(bytes), last = load<std::uint64_t>(bytes + length - 8);
        std::memcpy(out, &first, sizeof first);
        std::memcpy(out + length - 8, &last, sizeof last);
    } else if (length >= 4) {
        const auto first = load<std::uint32_t>(bytes), last = load<std::uint32_t>(bytes + length - 4);
        std::memcpy(out, &first, sizeof first);
        std::memcpy(out + length - 4, &last, sizeof last);
    } else {
        for (std::size_t i = 0; i < length; ++i) {
            out[i] = bytes[i];
        }
    }
}

PyObject *ascii_str(const unsigned char *bytes, std::size_t length) {
    PyObject *ascii = PyUnicode_New(static_cast<Py_ssize_t>(length), 0x7F);
    if (ascii != nullptr) {
        auto *out = static_cast<unsigned char *>(PyUnicode_DATA(ascii));
        if (length < 16) {
            copy_short(out, bytes, length);
        } else {
            std::memcpy(out, bytes, length);
        }
    }
    return ascii;
}

}  // namespace

PyObject *str_from_utf8(const char *text, Py_ssize_t length) {
    const auto *bytes = reinterpret_cast<const unsigned char *>(text);
    const auto size = static_cast<std::size_t>(length);
    if (size < 16 && size > 1 && short_text_is_ascii(bytes, size)) {
        return ascii_str(bytes, size);
    }
    const Shape shape = shape_of(bytes, size);
    if (!shape.any_high && size > 1) {
        return ascii_str(bytes, size);
    }
    const std::size_t count = size - shape.continuations;
    if (count == 1) {  // the interpreter's own str of that character, kept once for all below U+0100
        return PyUnicode_DecodeUTF8(text, length, nullptr);
    }
    const Py_UCS4 widest = shape.above_bmp ? 0x10FFFF : shape.above_latin1 ? 0xFFFF : 0xFF;
    PyObject *made = PyUnicode_New(static_cast<Py_ssize_t>(count), widest);
    if (made == nullptr) {
        return nullptr;
    }
    void *data = PyUnicode_DATA(made);
    const unsigned char *end = bytes + size;
    bool decoded = false;
    switch (PyUnicode_KIND(made)) {
        case PyUnicode_1BYTE_KIND: decoded = decode_into(bytes, end, static_cast<Py_UCS1 *>(data), count); break;
        case PyUnicode_2BYTE_KIND: decoded = decode_into(bytes, end, static_cast<Py_UCS2 *>(data), count); break;
        default: decoded = decode_into(bytes, end, static_cast<Py_UCS4 *>(data), count); break;
    }
    if (!decoded) {
        Py_DECREF(made);
        return PyUnicode_DecodeUTF8(text, length, nullptr);
    }
    return made;
}

namespace {

// Keys up to this many bytes are kept: the names of most members, read as
// two words that overlap, with no call.
constexpr std::size_t kKeptKeyBytes = 16;
constexpr std::size_t kKeptKeySlots = 256;

// The table of `key_str_from_utf8`, a slot per hash of the key's bytes; each
// slot holds a strong reference to an ASCII str, or null.
PyObject *kept_keys[kKeptKeySlots] = {};

// The slot of a key of 2 to 16 bytes: its first and last word (or half
// words, for a short key) with its length, mixed by one multiply.
std::size_t key_slot(const unsigned char *bytes, std::size_t length) {
    std::uint64_t first = 0, last = 0;
    if (length >= 8) {
        first = load<std::uint64_t>(bytes);
        last = load<std::uint64_t>(bytes + length - 8);
    } else if (length >= 4) {
        first = load<std::uint32_t>(bytes);
        last = load<std::uint32_t>(bytes + length - 4);
    } else {
        first = load<std::uint16_t>(bytes);
        last = bytes[length - 1];
    }
    const std::uint64_t mixed = (first ^ (last << 1 | last >> 63) ^ length) * 0x9E3779B97F4A7C15ull;
    return static_cast<std::size_t>(mixed >> 56);
}

bool holds_key(PyObject *kept, const unsigned char *bytes, std::size_t length) {
    return kept != nullptr && static_cast<std::size_t>(PyUnicode_GET_LENGTH(kept)) == length &&
           std::memcmp(PyUnicode_DATA(kept), bytes, length) == 0;
}

}  // namespace

PyObject *key_str_from_utf8(const char *text, Py_ssize_t length) {
    const auto *bytes = reinterpret_cast<const unsigned char *>(text);
    const auto size = static_cast<std::size_t>(length);
    if (size < 2 || size > kKeptKeyBytes || !short_text_is_ascii(bytes, size)) {
        return str_from_utf8(text, length);
    }
    PyObject *&kept = kept_keys[key_slot(bytes, size)];
    if (holds_key(kept, bytes, size)) {
        return Py_NewRef(kept);
    }
    PyObject *made = ascii_str(bytes, size);
    if (made != nullptr) {
        Py_XSETREF(kept, Py_NewRef(made));
    }
    return made;
}
