// Every block kernel of the first pass against the byte-by-byte pass: the
// same entries, outcome, nodes, escaped strings and index growth, and a UTF-8
// verdict equal to an independent decoder's. Each kernel the CPU lacks is
// skipped (run the binary under qemu-x86_64 -cpu ... to cover narrower CPUs;
// `make test-arm` runs the NEON kernels under qemu-aarch64).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support.h"
#include "support/kernel_oracle.h"
#include "support/reference_utf8.h"
#include "support/xorshift.h"

using namespace ravik_test;

namespace {

using Random = Xorshift;

bool well_formed(const std::string &text) {
    return well_formed_utf8(reinterpret_cast<const uint8_t *>(text.data()), text.size());
}

// Everything the reference records must come out of the kernel, outcome and
// partial index included; on completion the kernel's UTF-8 verdict is the
// decoder's, which the reference never claims. Returns the kernel's record.
PassRecord expect_same_as_reference(ravik_kernel_t kernel, const std::string &text, uint64_t capacity = 4) {
    const PassRecord want = run_pass(RAVIK_KERNEL_REFERENCE, text, capacity);
    const PassRecord got = run_pass(kernel, text, capacity);
    EXPECT_EQ(got.pass, want.pass) << testing::PrintToString(text);
    EXPECT_EQ(got.offsets, want.offsets) << testing::PrintToString(text);
    EXPECT_EQ(got.capacity, want.capacity) << testing::PrintToString(text);
    EXPECT_EQ(got.nodes, want.nodes) << testing::PrintToString(text);
    EXPECT_EQ(got.escaped, want.escaped) << testing::PrintToString(text);
    EXPECT_EQ(want.utf8_valid, 0);
    if (got.pass == RAVIK_PASS_COMPLETE && !got.fell_back) {
        EXPECT_EQ(got.utf8_valid, well_formed(text) ? 1 : 0) << testing::PrintToString(text);
    }
    return got;
}

// Texts made of tokens, so that backslashes occur only inside strings (the
// kernels' own path): strings holding escapes of every kind, escaped quotes,
// multi-byte UTF-8, stray high bytes and, now and then, a raw control byte
// that stops the pass; between them structure, whitespace, numbers, words,
// control bytes and high bytes, which are token bytes outside strings.
class TokenTexts {
public:
    explicit TokenTexts(uint64_t seed) : random_{seed} {}

    std::string next() {
        std::string text;
        const uint64_t target = random_.below(400);
        while (text.size() < target) {
            if (random_.below(3) == 0) {
                append_string(&text);
            } else {
                append_outside(&text);
            }
        }
        // Sometimes cut anywhere, also inside a string or an escape.
        if (random_.below(4) == 0 && !text.empty()) text.resize(random_.below(text.size()));
        return text;
    }

    // An array of strings, so that most texts reach the builder's string
    // checks: some hold ill-formed UTF-8, bad escapes or a control byte.
    std::string next_strings() {
        std::string text = "[";
        const uint64_t count = random_.below(12);
        for (uint64_t i = 0; i < count; ++i) {
            if (i) text += ',';
            append_string(&text);
        }
        return text + "]";
    }

private:
    void append_string(std::string *text) {
        *text += '"';
        const uint64_t length = random_.below(random_.below(8) == 0 ? 150 : 20);
        for (uint64_t i = 0; i < length; ++i) append_content(text);
        *text += '"';
    }

    void append_content(std::string *text) {
        static const char *const kPieces[] = {
            "a",
            "b",
            "Z",
            "7",
            " ",
            "{",
            "]",
            ",",
            ":",
            "\\\"",
            "\\\\",
            "\\n",
            "\\t",
            "\\/",
            "\\u00e9",
            "\\ud83d\\ude00",
            "\\\\\\\"",
            "\xc3\xa9",
            "\xe2\x82\xac",
            "\xf0\x9f\x98\x80",
            "\xed\x9f\xbf",
            "\xef\xbf\xbf",
        };
        const uint64_t roll = random_.below(1000);
        if (roll < 4) {
            static const char kControls[] = {'\t', '\r', '\n', '\0', '\x1f'};
            *text += random_.pick(kControls);  // stops the pass
        } else if (roll < 12) {
            *text += static_cast<char>(0x80 + random_.below(128));  // most likely ill-formed
        } else if (roll < 20) {
            *text += '\\';
            *text += static_cast<char>(0x20 + random_.below(0x60));  // any escape, even a wrong one
        } else {
            *text += random_.pick(kPieces);
        }
    }

    void append_outside(std::string *text) {
        static const char *const kPieces[] = {
            "[", "]",      "{",    "}",    ",", ":",    " ",    "\t",       "\n",   "\r",   "  ",
            "1", "-2.5e3", "true", "null", "x", "\x01", "\x7f", "\xc3\xa9", "\x80", "\xff",
        };
        *text += random_.pick(kPieces);
    }

    Random random_;
};

// `head`, then `n` copies of `fill`, then `tail`.
std::string surround(const char *head, size_t n, char fill, const char *tail) {
    std::string text = head;
    text.append(n, fill);
    text += tail;
    return text;
}

class Kernel : public testing::TestWithParam<ravik_kernel_t> {
protected:
    void SetUp() override {
        if (!(ravik_first_pass_kernels() & (1u << GetParam()))) {
            GTEST_SKIP() << ravik_kernel_name(GetParam()) << " is not available on this CPU";
        }
    }
    ravik_kernel_t kernel() const { return GetParam(); }
};

}  // namespace

TEST_P(Kernel, AgreesWithReferenceOnTokenTexts) {
    TokenTexts texts(0x9E3779B97F4A7C15ull);
    int complete = 0, failed = 0, fell_back = 0, proven = 0;
    for (int round = 0; round < 20000; ++round) {
        const std::string text = texts.next();
        const PassRecord got = expect_same_as_reference(kernel(), text);
        fell_back += got.fell_back;
        complete += got.pass == RAVIK_PASS_COMPLETE;
        failed += got.pass == RAVIK_PASS_FAILED;
        proven += got.utf8_valid;
        if (HasFailure()) break;
    }
    // Every text stayed on the kernel's path, and the outcomes are mixed.
    EXPECT_EQ(fell_back, 0);
    EXPECT_GT(complete, 4000);
    EXPECT_GT(failed, 4000);
    EXPECT_GT(proven, 1000);
    EXPECT_GT(complete - proven, 1000);
}

// Arbitrary bytes, backslashes outside strings included: the kernel hands
// those texts to the reference, and the result is the reference's.
TEST_P(Kernel, AgreesWithReferenceOnArbitraryBytes) {
    const char alphabet[] = {'"', '"', '\\', '[', ']', '{', '}', ',', ':', ' ', '\n', 'a', '1', '\x01', '\x80', '\xe2'};
    Random random{0x2545F4914F6CDD1Dull};
    int fell_back = 0;
    for (int round = 0; round < 5000 && !HasFailure(); ++round) {
        std::string text(random.below(300), ' ');
        for (char &c : text) c = random.below(3) ? 'x' : random.pick(alphabet);
        fell_back += expect_same_as_reference(kernel(), text).fell_back;
    }
    EXPECT_GT(fell_back, 0);
}

// Backslash runs of every length ending just before, on and after the 32-
// and 64-byte boundaries, followed by a quote (escaped or closing) or not.
TEST_P(Kernel, EscapeRunsAndQuotesAcrossBlockBoundaries) {
    for (size_t run = 1; run <= 70; ++run) {
        for (size_t start = 0; start < 136; ++start) {
            for (const char *after : {"\"]", "x\"]", "\"x\"]", "\"\\n\"]", "\" \"\\\\\"]"}) {
                std::string text = "[";
                text.append(start, ' ');
                text += '"';
                text.append(run, '\\');
                text += after;
                expect_same_as_reference(kernel(), text);
            }
        }
        if (HasFailure()) return;
    }
    // A quote, an open string and a token at every position around the boundaries.
    for (size_t at = 0; at < 200; ++at) {
        expect_same_as_reference(kernel(), surround("", at, ' ', "\"ab\\\"c\" x"));
        expect_same_as_reference(kernel(), surround("", at, ' ', "\"open"));
        expect_same_as_reference(kernel(), surround("\"", at, 'q', "\"1"));
        expect_same_as_reference(kernel(), surround("[", at, '7', "]"));
        expect_same_as_reference(kernel(), surround("\"", at, 'q', "\n\""));
    }
}

// Texts longer than RAVIK_COUNTED_NODES_LEN take the pass's other form: the
// nodes bounded from the entries, and blocks classified without the masks
// only node counting reads. Arrays of strings, whole, then the same text
// stopped late by a control byte inside a string.
TEST_P(Kernel, TextsPastTheCountedLengthAgreeWithReference) {
    TokenTexts texts(0x94D049BB133111EBull);
    Random random{0xBF58476D1CE4E5B9ull};
    for (int round = 0; round < 6 && !HasFailure(); ++round) {
        const size_t length = RAVIK_COUNTED_NODES_LEN + random.below(3000);
        std::string text = "[";
        while (text.size() <= length) text += texts.next_strings() + ",\n";
        text += "1]";
        for (char &c : text) {
            if (static_cast<unsigned char>(c) < 0x20) c = ' ';
        }
        for (uint64_t capacity : {4, 1 << 16}) {
            const PassRecord whole = expect_same_as_reference(kernel(), text, capacity);
            EXPECT_EQ(whole.pass, RAVIK_PASS_COMPLETE);
            EXPECT_EQ(whole.fell_back, 0);
        }
        std::string stopped = text;
        const size_t quote = stopped.find("[\"", stopped.size() - 1000);
        ASSERT_NE(quote, std::string::npos);
        stopped.insert(quote + 2, 1, '\x01');
        EXPECT_EQ(expect_same_as_reference(kernel(), stopped).pass, RAVIK_PASS_FAILED);
    }
}

// Every length of one text, so the last block is padded in every way, into
// an index that grows and into one with room to spare, where even the last
// block's entries are written the fast way.
TEST_P(Kernel, EveryLengthOfAText) {
    std::string text;
    while (text.size() < 300) text += "{\"k\\\\\": [1, \"\xc3\xa9\\\"\", true],\t\"\xe2\x82\xac\":null}\r\n";
    for (size_t len = 0; len <= text.size(); ++len) {
        for (uint64_t capacity : {4, 1 << 12}) expect_same_as_reference(kernel(), text.substr(0, len), capacity);
    }
}

// The index grows at the same entries as the reference's, from any starting
// room, and with allocation failing at each growth in turn the pass stops
// with the same outcome and the same entries.
// The rest of the parse takes its instruction sets from the kernel the pass
// records, whether the kernel finished the pass or handed it to the
// reference (a backslash outside strings).
TEST_P(Kernel, PassRecordsItsKernel) {
    for (const std::string text : {"[\"a\\n\", 1]", "[1] \\"}) {
        ravik_index_t index{};
        index.capacity = text.size();
        std::vector<uint32_t> offsets(text.size());
        index.offsets = offsets.data();
        index.borrowed = 1;
        std::vector<uint64_t> escaped(ravik_scan_words(text.size()), 0);
        ravik_scan_t scan{};
        scan.escaped = escaped.data();
        scan.kernel = RAVIK_KERNEL_COUNT;
        ravik_first_pass_with(kernel(), reinterpret_cast<const uint8_t *>(text.data()), text.size(), &index, &scan,
                              nullptr);
        EXPECT_EQ(scan.kernel, kernel()) << text;
    }
}

TEST_P(Kernel, GrowsTheIndexWhereTheReferenceDoes) {
    std::string text;
    while (text.size() < 700) text += "[1,\"a\\\"b\",{\"k\":[[],{}]},x,\"\xc3\xa9\"],";
    for (uint64_t capacity : {0, 1, 2, 3, 4, 7, 8, 31, 63, 64, 65, 100, 127, 128, 129, 200, 255, 256, 300, 500}) {
        for (size_t refuse = 0; refuse <= 12; ++refuse) {
            CountingHeap reference_heap, kernel_heap;
            reference_heap.fail_at = kernel_heap.fail_at = refuse;
            ravik_alloc_t reference_hooks = reference_heap.hooks(), kernel_hooks = kernel_heap.hooks();
            const PassRecord want = run_pass(RAVIK_KERNEL_REFERENCE, text, capacity, &reference_hooks);
            const PassRecord got = run_pass(kernel(), text, capacity, &kernel_hooks);
            EXPECT_EQ(got.pass, want.pass) << capacity << " " << refuse;
            EXPECT_EQ(got.offsets, want.offsets) << capacity << " " << refuse;
            EXPECT_EQ(got.capacity, want.capacity) << capacity << " " << refuse;
            EXPECT_EQ(kernel_heap.sizes, reference_heap.sizes) << capacity << " " << refuse;
            if (refuse == 0) {
                EXPECT_EQ(got.pass, RAVIK_PASS_COMPLETE);
            }
        }
    }
}

// Blocks holding every number of entries from none to 64, spread over the
// block or packed at its end or its start, next to blocks of other counts:
// written the fast way into an index with room to spare, and entry by entry
// into one that has to grow.
TEST_P(Kernel, BlocksOfEveryEntryCount) {
    std::string spread, packed;
    for (size_t n = 0; n <= 64; ++n) {
        std::string block(64, ' ');
        for (size_t i = 0; i < n; ++i) block[i * 64 / n] = i % 3 ? ',' : '7';
        spread += block;
        packed += std::string(64 - n, ' ') + std::string(n, ':');
    }
    for (const std::string &text :
         {spread, packed, std::string(spread.rbegin(), spread.rend()), std::string(packed.rbegin(), packed.rend())}) {
        for (uint64_t capacity : {4, 1 << 14}) expect_same_as_reference(kernel(), text, capacity);
    }
    // Texts of one or two blocks, which the pass takes without its loop:
    // each count as the only block, as the second after a full one, and cut
    // short into a padded last block.
    const std::string full = spread.substr(64 * 64, 64);
    for (size_t n = 0; n <= 64 && !HasFailure(); ++n) {
        const std::string block = spread.substr(64 * n, 64);
        for (const std::string &text : {block, full + block, block.substr(0, 40), full + block.substr(0, 40)}) {
            for (uint64_t capacity : {4, 1 << 12}) expect_same_as_reference(kernel(), text, capacity);
        }
    }
}

// Every byte value in each place a byte can take (a token of its own, inside
// a token, inside a string, escaped in a string), at every offset of a block
// and across its end: each kernel's classes, high bytes included, are the
// reference's.
TEST_P(Kernel, EveryByteValueInEveryPlace) {
    for (unsigned value = 0; value < 256 && !HasFailure(); ++value) {
        const std::string byte(1, static_cast<char>(value));
        for (const std::string &place : {byte, "x" + byte + "y", "\"" + byte + "\"", "\"\\" + byte + "\""}) {
            for (size_t at = 0; at < 70; ++at) {
                expect_same_as_reference(kernel(), std::string(at, ' ') + "[" + place + ",1]");
            }
        }
    }
}

TEST_P(Kernel, BorrowedIndexNeverGrows) {
    const std::string text = "[" + std::string(100, ' ') + "1,2,3,4,5,6,7,8]";
    for (uint64_t capacity : {0, 3, 16, 17, 18}) {
        ravik_index_t want_index{}, got_index{};
        std::vector<uint32_t> want_room(capacity + 1), got_room(capacity + 1);
        want_index.offsets = want_room.data();
        got_index.offsets = got_room.data();
        want_index.capacity = got_index.capacity = capacity;
        want_index.borrowed = got_index.borrowed = 1;
        std::vector<uint64_t> escaped(ravik_scan_words(text.size()));
        ravik_scan_t scan{};
        scan.escaped = escaped.data();
        const auto *bytes = reinterpret_cast<const uint8_t *>(text.data());
        const ravik_pass_t want = ravik_first_pass_scalar(bytes, text.size(), &want_index, &scan);
        const ravik_pass_t got = ravik_first_pass_with(kernel(), bytes, text.size(), &got_index, &scan, nullptr);
        EXPECT_EQ(got, want) << capacity;
        EXPECT_EQ(got_index.count, want_index.count) << capacity;
        EXPECT_EQ(got_index.offsets, got_room.data());
        EXPECT_EQ(got_room, want_room) << capacity;
    }
}

namespace {

// The kernel's UTF-8 proof for `bytes` placed at `at` in a run of ASCII
// letters of `len` bytes, checked against the decoder.
void expect_utf8_verdict(ravik_kernel_t kernel, const uint8_t *bytes, size_t n, size_t at, size_t len,
                         std::string *text) {
    text->assign(len, 'a');
    std::memcpy(&(*text)[at], bytes, n);
    const auto *data = reinterpret_cast<const uint8_t *>(text->data());
    const bool proven = ravik_utf8_proven_with(kernel, data, len);
    if (proven != well_formed_utf8(data, len)) {
        ADD_FAILURE() << ravik_kernel_name(kernel) << " says " << proven << " for " << testing::PrintToString(*text)
                      << " at " << at;
    }
}

}  // namespace

TEST_P(Kernel, Utf8OfEveryOneAndTwoByteSequenceAtEveryPosition) {
    std::string text;
    for (size_t at = 0; at < 66 && !HasFailure(); ++at) {
        for (unsigned a = 0; a < 256; ++a) {
            const uint8_t one[] = {static_cast<uint8_t>(a)};
            expect_utf8_verdict(kernel(), one, 1, at, 130, &text);
            expect_utf8_verdict(kernel(), one, 1, at, at + 1, &text);  // as the last byte
            for (unsigned b = 0x80; b < 256; ++b) {
                const uint8_t two[] = {static_cast<uint8_t>(a), static_cast<uint8_t>(b)};
                expect_utf8_verdict(kernel(), two, 2, at, 130, &text);
            }
        }
    }
    // A second byte below 0x80 ends whatever the first began, which the
    // single bytes above already cover at every position; once everywhere:
    for (unsigned a = 0x80; a < 256; ++a) {
        for (unsigned b = 0; b < 0x80; ++b) {
            const uint8_t two[] = {static_cast<uint8_t>(a), static_cast<uint8_t>(b)};
            expect_utf8_verdict(kernel(), two, 2, (a + b) % 66, 130, &text);
        }
    }
}

// Three-byte windows starting with a byte from 0x80 up (those starting with
// ASCII are a one-byte and a two-byte case), each at a position taken in turn
// from every offset of a block and across its end, then random four-byte
// windows at every position, in the middle and at the end of the input.
TEST_P(Kernel, Utf8OfThreeAndFourByteSequences) {
    std::string text;
    uint64_t position = 0;
    for (unsigned a = 0x80; a < 256 && !HasFailure(); ++a) {
        for (unsigned b = 0; b < 256; ++b) {
            for (unsigned c = 0; c < 256; ++c) {
                const uint8_t three[] = {static_cast<uint8_t>(a), static_cast<uint8_t>(b), static_cast<uint8_t>(c)};
                const size_t at = position++ % 66;
                expect_utf8_verdict(kernel(), three, 3, at, 70, &text);
            }
        }
    }
    Random random{0xD1B54A32D192ED03ull};
    for (int round = 0; round < 3000 && !HasFailure(); ++round) {
        uint8_t four[4];
        // Mostly lead F0..F4 and continuations, so well-formed ones are common.
        four[0] = static_cast<uint8_t>(random.below(2) ? 0xF0 + random.below(6) : random.below(256));
        for (int k = 1; k < 4; ++k) {
            four[k] = static_cast<uint8_t>(random.below(4) ? 0x80 + random.below(64) : random.below(256));
        }
        for (size_t at = 0; at < 66; ++at) {
            expect_utf8_verdict(kernel(), four, 4, at, 130, &text);
            expect_utf8_verdict(kernel(), four, 4, at, at + 4, &text);
            expect_utf8_verdict(kernel(), four, 3, at, at + 3, &text);  // cut short at the end
        }
    }
}

// Two non-ASCII stretches with whole ASCII blocks between them: the second
// must be judged against the ASCII just before it, never against the last
// bytes of the first, which the check keeps over ASCII blocks. The first
// stretch ends its block (complete, cut short or stray), the second starts
// at or just after a later block's start, with the blocks placed every way
// the pass pairs them.
TEST_P(Kernel, Utf8AfterAsciiBlocks) {
    const std::string ends[] = {"\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\xc3", "\xe2\x82", "\xf0\x9f\x98",
                                "\xf4",     "a\x80"};
    const std::string starts[] = {"\x80",     "\x82\xac",     "\x9f\x98\x80", "\xbf",
                                  "\xc3\xa9", "\xe2\x82\xac", "\xed\xa0\x80"};
    std::string text;
    for (size_t end_block = 0; end_block < 2; ++end_block) {
        for (size_t gap = 1; gap <= 3; ++gap) {
            for (size_t offset = 0; offset < 3; ++offset) {
                for (const std::string &end : ends) {
                    for (const std::string &start : starts) {
                        text.assign(64 * (end_block + 1) - end.size(), 'a');
                        text += end;
                        text.append(64 * gap + offset, 'a');
                        text += start;
                        text.append(70, 'a');
                        const auto *data = reinterpret_cast<const uint8_t *>(text.data());
                        EXPECT_EQ(ravik_utf8_proven_with(kernel(), data, text.size()),
                                  well_formed_utf8(data, text.size()))
                            << testing::PrintToString(text);
                        expect_same_as_reference(kernel(), text);
                    }
                }
            }
        }
    }
}

namespace {

// The differences between the documents the reference kernel and `kernel`
// make of `text`; empty when they are the same. `*error` is the code of the
// reference kernel's document.
std::string whole_parse_difference(ravik_kernel_t kernel, const std::string &text, ravik_error_t *error = nullptr) {
    const auto *bytes = reinterpret_cast<const uint8_t *>(text.data());
    DocPtr want(ravik_parse_with_kernel(bytes, text.size(), RAVIK_KERNEL_REFERENCE, nullptr));
    DocPtr got(ravik_parse_with_kernel(bytes, text.size(), kernel, nullptr));
    if (error) *error = want ? want->error : RAVIK_ERR_NOMEM;
    return document_difference(want.get(), got.get());
}

}  // namespace

// A block kernel proves UTF-8 and so spares the builder its own check of
// plain strings; the reference proves nothing. The documents must not show
// it: the same tape, or the same error at the same offset, whoever checked.
TEST_P(Kernel, WholeParseGivesTheReferenceKernelsDocument) {
    std::string long_plain = "[\"";
    for (int i = 0; i < 100; ++i) long_plain += "\xc3\xa9";
    long_plain += "\", \"\xf0\x9f\x98\x80\"]";
    const std::string texts[] = {
        "{\"a\":\"\xc3\xa9\",\"b\":[\"x\\n\",1.5,-0.0,true,null],\"\xe2\x82\xac\":{}}",
        long_plain,
        long_plain.substr(0, 150),                                        // cut inside the string
        long_plain.substr(0, 100) + "\xc3\x28" + long_plain.substr(100),  // ill-formed inside it
        "[\"ok\", \"\xc3\x28\"]",                                         // a bad second byte
        "[\"\xed\xa0\x80\"]",                                             // a surrogate
        "[\"\xf4\x90\x80\x80\"]",                                         // past U+10FFFF
        "[\"a\xc3\"]",                                                    // cut short before the quote
        "[1, \"\xff\", 2]",
        "[\"\\u00e9\\ud83d\\ude00\", \"\xc3\xa9\\n\"]",  // escapes beside raw UTF-8
        "[\"\\x\", \"\xc3\x28\"]",                       // a bad escape before bad UTF-8
        "[\x80]",                                        // a high byte outside strings
        "\xef\xbb\xbf[1]",                               // a byte order mark
        "{\"k\": \"\xc3\xa9\" \"v\"}",
        std::string(1001, '[') + std::string(1001, ']'),
    };
    for (const std::string &text : texts) {
        EXPECT_EQ(whole_parse_difference(kernel(), text), "") << testing::PrintToString(text);
    }
    // The decoder follows the kernel's vector width: strings of a few
    // vectors with an escape (or a bad one) at every place around the 16-,
    // 32- and 64-byte steps, and a surrogate pair across them.
    for (const char *escape : {"\\t", "\\u00e9", "\\uD83D\\uDE00", "\\q"}) {
        for (size_t at = 0; at < 140 && !HasFailure(); at += 3) {
            std::string body(at, 'a');
            body += escape;
            body.append(140 - at, 'z');
            const std::string text = "[\"" + body + "\", \"\\n" + body.substr(at / 2) + "\"]";
            EXPECT_EQ(whole_parse_difference(kernel(), text), "") << testing::PrintToString(text);
        }
    }
    TokenTexts random_texts(0xC2B2AE3D27D4EB4Full);
    int valid = 0, utf8 = 0, escape = 0;
    for (int round = 0; round < 4000 && !HasFailure(); ++round) {
        const std::string text = round % 2 ? random_texts.next() : random_texts.next_strings();
        ravik_error_t error;
        EXPECT_EQ(whole_parse_difference(kernel(), text, &error), "") << testing::PrintToString(text);
        valid += error == RAVIK_OK;
        utf8 += error == RAVIK_ERR_UTF8;
        escape += error == RAVIK_ERR_ESCAPE;
    }
    // Both checkers of UTF-8 had work, and so did the decoder.
    EXPECT_GT(valid, 200);
    EXPECT_GT(utf8, 200);
    EXPECT_GT(escape, 200);
}

INSTANTIATE_TEST_SUITE_P(FirstPass, Kernel,
                         testing::Values(RAVIK_KERNEL_SSE2, RAVIK_KERNEL_SSE42, RAVIK_KERNEL_AVX2, RAVIK_KERNEL_AVX512,
                                         RAVIK_KERNEL_AVX512_VBMI2, RAVIK_KERNEL_NEON, RAVIK_KERNEL_NEON_PMULL),
                         [](const testing::TestParamInfo<ravik_kernel_t> &info) {
                             return std::string(ravik_kernel_name(info.param));
                         });

TEST(FirstPassChoice, ReferenceAlwaysAndTheWidestKernelByDefault) {
    const uint32_t kernels = ravik_first_pass_kernels();
    EXPECT_TRUE(kernels & (1u << RAVIK_KERNEL_REFERENCE));
    const ravik_kernel_t best = ravik_first_pass_best_kernel();
    EXPECT_TRUE(kernels & (1u << best));
    EXPECT_EQ(kernels >> best, 1u) << "a wider kernel than " << ravik_kernel_name(best) << " is available";
#if defined(__x86_64__)
    EXPECT_TRUE(kernels & (1u << RAVIK_KERNEL_SSE2));
#endif
#if defined(__aarch64__)
    EXPECT_TRUE(kernels & (1u << RAVIK_KERNEL_NEON));
#endif
    // The pass the parse runs is the widest kernel's.
    const std::string text = "{\"a\": [1, \"\xc3\xa9\"], \"b\\n\": null}";
    ravik_index_t index{};
    index.capacity = 64;
    std::vector<uint32_t> room(64);
    index.offsets = room.data();
    index.borrowed = 1;
    std::vector<uint64_t> escaped(ravik_scan_words(text.size()));
    ravik_scan_t scan{};
    scan.escaped = escaped.data();
    ASSERT_EQ(ravik_first_pass(reinterpret_cast<const uint8_t *>(text.data()), text.size(), &index, &scan),
              RAVIK_PASS_COMPLETE);
    const PassRecord widest = run_pass(best, text);
    EXPECT_EQ(std::vector<uint32_t>(room.begin(), room.begin() + index.count), widest.offsets);
    EXPECT_EQ(scan.utf8_valid, best == RAVIK_KERNEL_REFERENCE ? 0 : 1);
}

// A run that knows its CPU (the aarch64 runs under qemu, with and without
// PMULL, and the x86-64 run as a Westmere) names the kernel the parse must
// choose in RAVIK_TEST_KERNEL.
TEST(FirstPassChoice, TheKernelTheRunExpects) {
    const char *expected = std::getenv("RAVIK_TEST_KERNEL");
    if (!expected) GTEST_SKIP() << "RAVIK_TEST_KERNEL names no kernel for this run";
    EXPECT_STREQ(ravik_kernel_name(ravik_first_pass_best_kernel()), expected);
}
