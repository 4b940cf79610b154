/*
 * xorshift.h: a small xorshift generator for tests that make their own
 * texts. Fixed seeds give the same texts on every run and every CPU.
 */
#ifndef RAVIK_TEST_XORSHIFT_H
#define RAVIK_TEST_XORSHIFT_H

#include <cstddef>
#include <cstdint>

namespace ravik_test {

struct Xorshift {
    uint64_t state;

    uint64_t next() {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    }

    /** A value below `n`; 0 when `n` is 0. */
    uint64_t below(uint64_t n) { return n ? next() % n : 0; }

    template <class T, size_t N>
    T pick(const T (&items)[N]) {
        return items[below(N)];
    }
};

}  // namespace ravik_test

#endif /* RAVIK_TEST_XORSHIFT_H */
