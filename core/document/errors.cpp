// Error messages of the parsing core.
#include "ravik.h"

namespace {

// Indexed by the numeric error code, so the order must follow the enum: entry 0 is success and
// entry 16 the size limit.
constexpr const char *kMessages[] = {
    "success",
    "out of memory",
    "empty input or whitespace only",
    "unterminated string (missing closing quote)",
    "invalid raw control character in string",
    "invalid escape sequence inside string",
    "invalid json number format",
    "invalid keyword (expected true, false, or null)",
    "nesting depth limit exceeded",
    "missing comma separator",
    "missing colon separator",
    "trailing comma is not allowed",
    "unexpected token",
    "unclosed container",
    "trailing garbage after root value",
    "invalid utf-8 sequence in string",
    "string or container size exceeds 24-bit maximum (16MB/16M elements)",
};

constexpr int32_t kMessageCount = static_cast<int32_t>(sizeof(kMessages) / sizeof(kMessages[0]));
// Checks the count only, so a message put in the wrong position still compiles.
static_assert(kMessageCount == RAVIK_ERR_TOO_LARGE + 1, "one message per error code");

}  // namespace

// Returns a string literal, never null, which the caller must not free.
extern "C" const char *ravik_error_str(ravik_error_t code) {
    const int32_t n = static_cast<int32_t>(code);
    // Guards the array index: 16 gets the last message, 17 or -1 the fallback.
    if (n < 0 || n >= kMessageCount) return "unknown error";
    return kMessages[n];
}
