/*
 * utf8_proof.h: proving a text well-formed UTF-8 a vector at a time, by the
 * nibble look-ups of Keiser and Lemire ("Validating UTF-8 In Less Than One
 * Instruction Per Byte", 2021). Every byte is judged with the byte before
 * it: three 16-entry tables, indexed by the previous byte's high and low
 * nibbles and the current byte's high nibble, each give the error kinds that
 * the nibble allows; their AND is the set of errors the pair makes. Third and
 * fourth bytes of a sequence are continuation-after-continuation pairs, which
 * are errors unless the byte two or three back is a lead that asks for them.
 *
 * The check only ever proves validity: the first pass reports no UTF-8
 * error, and when the proof fails the string decoder's automaton finds and
 * places the error as before.
 *
 * Like blocks.h, this is compiled once per kernel file (unnamed
 * namespace). A vector set V provides: `vec`, `kBytes`, zero(), splat(u8),
 * table(16 bytes) (repeated in every 128-bit lane), load(ptr), lookup(table,
 * nibbles), high_nibbles(v), low_nibbles(v), both(a, b) (AND), either(a, b)
 * (OR), differ(a, b) (XOR), subtract_saturated(a, b), earlier<N>(v, before)
 * (v shifted up N bytes, the top N of `before` shifted in), any(v) and
 * opaque(v) (v, its value hidden from the optimiser, which would otherwise
 * rebuild a known constant inside the loop at every use).
 */
#ifndef RAVIK_UTF8_LOOKUP_H
#define RAVIK_UTF8_LOOKUP_H

#include <stdint.h>

#include <concepts>

namespace {
namespace utf8 {

// Error kinds, one bit each; the pair tables mark which kinds a nibble allows.
constexpr uint8_t kTooShort = 1 << 0;      // a lead not followed by a continuation
constexpr uint8_t kTooLong = 1 << 1;       // a continuation after an ASCII byte
constexpr uint8_t kOverlong3 = 1 << 2;     // E0 80..9F
constexpr uint8_t kTooLarge = 1 << 3;      // F4 90..BF, and any F5..FF
constexpr uint8_t kSurrogate = 1 << 4;     // ED A0..BF
constexpr uint8_t kOverlong2 = 1 << 5;     // C0 or C1, then a continuation
constexpr uint8_t kTooLarge1000 = 1 << 6;  // F5..FF 80..8F
constexpr uint8_t kOverlong4 = 1 << 6;     // F0 80..8F (shares the bit: the low nibbles tell them apart)
constexpr uint8_t kTwoConts = 1 << 7;      // a continuation after a continuation
// Errors decided by the previous byte's high nibble alone.
constexpr uint8_t kAnyLow = kTooShort | kTooLong | kTwoConts;

/** Allowed errors by the previous byte's high nibble. */
alignas(16) constexpr uint8_t kPreviousHigh[16] = {
    kTooLong,
    kTooLong,
    kTooLong,
    kTooLong,
    kTooLong,
    kTooLong,
    kTooLong,
    kTooLong,  // ASCII
    kTwoConts,
    kTwoConts,
    kTwoConts,
    kTwoConts,                                           // continuations
    kTooShort | kOverlong2,                              // C
    kTooShort,                                           // D
    kTooShort | kOverlong3 | kSurrogate,                 // E
    kTooShort | kTooLarge | kTooLarge1000 | kOverlong4,  // F
};

/** Allowed errors by the previous byte's low nibble. */
alignas(16) constexpr uint8_t kPreviousLow[16] = {
    kAnyLow | kOverlong3 | kOverlong2 | kOverlong4,  // C0 E0 F0
    kAnyLow | kOverlong2,                            // C1
    kAnyLow,
    kAnyLow,
    kAnyLow | kTooLarge,                  // F4
    kAnyLow | kTooLarge | kTooLarge1000,  // F5 ..
    kAnyLow | kTooLarge | kTooLarge1000,
    kAnyLow | kTooLarge | kTooLarge1000,
    kAnyLow | kTooLarge | kTooLarge1000,
    kAnyLow | kTooLarge | kTooLarge1000,
    kAnyLow | kTooLarge | kTooLarge1000,
    kAnyLow | kTooLarge | kTooLarge1000,
    kAnyLow | kTooLarge | kTooLarge1000,
    kAnyLow | kTooLarge | kTooLarge1000 | kSurrogate,  // ED FD
    kAnyLow | kTooLarge | kTooLarge1000,
    kAnyLow | kTooLarge | kTooLarge1000,
};

/** Allowed errors by the current byte's high nibble. */
alignas(16) constexpr uint8_t kCurrentHigh[16] = {
    kTooShort,
    kTooShort,
    kTooShort,
    kTooShort,
    kTooShort,
    kTooShort,
    kTooShort,
    kTooShort,
    kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge1000 | kOverlong4,  // 80..8F
    kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge,                   // 90..9F
    kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge,                   // A0..AF
    kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge,                   // B0..BF
    kTooShort,
    kTooShort,
    kTooShort,
    kTooShort,
};

/*
 * The highest byte each place of a vector may hold at its end for every
 * sequence begun there to be complete: F0.. three from the end, E0.. two,
 * C0.. one. A vector's limits are its width's last bytes. Loaded from
 * constant data: built in a stack array by stores of other sizes than the
 * vector's, the load waited for them to reach the cache (a sixth of the
 * first pass over a text of two blocks with AVX2).
 */
alignas(64) constexpr uint8_t kCompleteLimits[64] = {
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,     0xFF,     0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,     0xFF,     0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,     0xFF,     0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xF0 - 1, 0xE0 - 1, 0xC0 - 1,
};

/*
 * A vector set may look a byte's nibble up in one step, from tables of its
 * own form, where a permute wider than 16 entries needs no nibble split:
 * high_table and low_table(16 bytes) make the tables, lookup_high and
 * lookup_low(table, v) give each byte's entry for its high or low nibble.
 * Other sets split the nibbles and look them up in 16-entry tables.
 */
template <class V>
concept NibbleLookups = requires(typename V::vec v, const uint8_t *sixteen) {
    { V::high_table(sixteen) } -> std::same_as<typename V::vec>;
    { V::low_table(sixteen) } -> std::same_as<typename V::vec>;
    { V::lookup_high(v, v) } -> std::same_as<typename V::vec>;
    { V::lookup_low(v, v) } -> std::same_as<typename V::vec>;
};

template <class V>
typename V::vec high_table(const uint8_t *sixteen) {
    if constexpr (NibbleLookups<V>) {
        return V::high_table(sixteen);
    } else {
        return V::table(sixteen);
    }
}

template <class V>
typename V::vec low_table(const uint8_t *sixteen) {
    if constexpr (NibbleLookups<V>) {
        return V::low_table(sixteen);
    } else {
        return V::table(sixteen);
    }
}

template <class V>
typename V::vec lookup_high(typename V::vec table, typename V::vec v) {
    if constexpr (NibbleLookups<V>) {
        return V::lookup_high(table, v);
    } else {
        return V::lookup(table, V::high_nibbles(v));
    }
}

template <class V>
typename V::vec lookup_low(typename V::vec table, typename V::vec v) {
    if constexpr (NibbleLookups<V>) {
        return V::lookup_low(table, v);
    } else {
        return V::lookup(table, V::low_nibbles(v));
    }
}

/** Proves a sequence of vectors, fed in order, well-formed UTF-8. */
template <class V>
class Checker {
public:
    using vec = typename V::vec;

    Checker() {
        static_assert(V::kBytes <= sizeof kCompleteLimits, "the limits cover a whole vector");
        complete_limits_ = V::load(kCompleteLimits + sizeof kCompleteLimits - V::kBytes);
        previous_high_ = high_table<V>(kPreviousHigh);
        previous_low_ = low_table<V>(kPreviousLow);
        current_high_ = high_table<V>(kCurrentHigh);
        third_floor_ = V::opaque(V::splat(0xE0 - 0x80));
        fourth_floor_ = V::opaque(V::splat(0xF0 - 0x80));
        top_bits_ = V::opaque(V::splat(0x80));
    }

    /** Takes the next vector holding no byte from 0x80 up. */
    void ascii() {
        // Only a sequence cut short by it can be wrong. The next vector is
        // still judged against the last one that held a high byte: that one
        // ended every sequence it began, or the error is already recorded,
        // so its last bytes ask for no continuation, as ASCII would not.
        error_ = V::either(error_, incomplete_);
    }

    /** Takes the next vector. */
    void check(vec input) {
        const vec before1 = V::template earlier<1>(input, previous_);
        const vec pair_errors =
            V::both(V::both(lookup_high<V>(previous_high_, before1), lookup_low<V>(previous_low_, before1)),
                    lookup_high<V>(current_high_, input));
        // Third bytes follow E0..FF two back, fourth bytes F0..FF three back:
        // exactly there a continuation after a continuation is right.
        const vec third = V::subtract_saturated(V::template earlier<2>(input, previous_), third_floor_);
        const vec fourth = V::subtract_saturated(V::template earlier<3>(input, previous_), fourth_floor_);
        const vec expected_conts = V::both(V::either(third, fourth), top_bits_);
        error_ = V::either(error_, V::differ(pair_errors, expected_conts));
        incomplete_ = V::subtract_saturated(input, complete_limits_);
        previous_ = input;
    }

    /** True when everything fed so far is well-formed and ends no sequence short. */
    bool valid() const { return !V::any(V::either(error_, incomplete_)); }

private:
    vec error_ = V::zero();
    vec incomplete_ = V::zero();
    vec previous_ = V::zero();
    vec complete_limits_;
    vec previous_high_;
    vec previous_low_;
    vec current_high_;
    vec third_floor_;   // E0..FF two back, less 0x80, keeps its top bit
    vec fourth_floor_;  // F0..FF three back, likewise
    vec top_bits_;
};

}  // namespace utf8
}  // namespace

#endif /* RAVIK_UTF8_LOOKUP_H */
