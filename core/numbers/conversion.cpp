/*
 * conversion.cpp: the correctly rounding fallback of the number conversion.
 */
#include "numbers/conversion.h"

#include <locale.h>

#include <cstdlib>

namespace {

/* Stack room for the fallback's copy of the number text. */
constexpr size_t kStackTextSize = 512;

/* strtod under a fresh "C" locale, so the process locale never changes the result. */
double strtod_c_locale(const char *text, char **stop) {
    locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    if (c_locale == static_cast<locale_t>(0)) return strtod(text, stop);
    const double value = strtod_l(text, stop, c_locale);
    freelocale(c_locale);
    return value;
}

bool is_number_text_byte(uint8_t c) {
    return ravik_number::is_digit(c) || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E';
}

}  // namespace

namespace ravik_number {

ravik_error_t strtod_in_c_locale(const ravik_alloc_t *hooks, const uint8_t *begin, const uint8_t *end, double *out,
                                 size_t *consumed) {
    const uint8_t *run_end = begin;
    while (run_end < end && is_number_text_byte(*run_end)) ++run_end;
    const size_t length = static_cast<size_t>(run_end - begin);

    char stack_text[kStackTextSize];
    char *text = stack_text;
    if (length >= kStackTextSize) {
        text = static_cast<char *>(ravik_hook_alloc(hooks, length + 1));
        if (text == nullptr) return RAVIK_ERR_NOMEM;
    }
    for (size_t i = 0; i < length; ++i) text[i] = static_cast<char>(begin[i]);
    text[length] = '\0';

    char *stop = text;
    const double value = strtod_c_locale(text, &stop);
    *consumed = static_cast<size_t>(stop - text);

    if (text != stack_text) ravik_hook_free(hooks, text);
    if (*consumed == 0) return RAVIK_ERR_NUMBER;
    *out = value;
    return RAVIK_OK;
}

}  // namespace ravik_number
