/*
 * common/text.h: what counts as whitespace, for every stage that skips it.
 */
#ifndef RAVIK_COMMON_TEXT_H
#define RAVIK_COMMON_TEXT_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/** Whitespace is exactly space, tab, line feed and carriage return. */
static inline bool ravik_is_space(uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

#ifdef __cplusplus
}
#endif

#endif /* RAVIK_COMMON_TEXT_H */
