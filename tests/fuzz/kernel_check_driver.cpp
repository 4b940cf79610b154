// The fuzz harness's kernel cross-check without libFuzzer, for targets that
// have no libFuzzer runtime (aarch64 under qemu): for a given number of
// seconds it feeds the check the committed parse seeds, then texts mutated
// from them and from one another, and random texts over JSON's alphabet. No
// coverage guides it, so the mutations lean on what the kernels get wrong:
// quotes, backslash runs, control and high bytes, and block edges.
//
//   kernel_check_driver SECONDS SEED_DIR [RANDOM_SEED]
//
// A difference aborts with the check's message after writing the input to
// kernel-check-failure.bin in the working directory.
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "kernel_check.h"
#include "support/xorshift.h"

namespace {

// The input under check, for the abort handler to save.
std::string g_current;

void save_current(int) {
    if (FILE *out = std::fopen("kernel-check-failure.bin", "wb")) {
        std::fwrite(g_current.data(), 1, g_current.size(), out);
        std::fclose(out);
    }
    std::signal(SIGABRT, SIG_DFL);
}

using Random = ravik_test::Xorshift;

const char *const kPieces[] = {
    "\"",
    "\\",
    "\\\\",
    "\\\"",
    "{",
    "}",
    "[",
    "]",
    ",",
    ":",
    " ",
    "\n",
    "\t",
    "\r",
    "true",
    "null",
    "-1.5e3",
    "\x01",
    "\x1f",
    "\x7f",
    "\x80",
    "\xc3\xa9",
    "\xe2\x82\xac",
    "\xf0\x9f\x98\x80",
    "\xed\xa0\x80",
    "\xff",
    "a",
};

std::string random_text(Random *random) {
    std::string text;
    const uint64_t target = random->below(random->below(8) ? 200 : 1200);
    while (text.size() < target) text += kPieces[random->below(std::size(kPieces))];
    return text;
}

// One to eight edits: a piece inserted, a byte replaced or dropped, a run of
// backslashes or spaces (which moves everything after it across block
// edges), a slice of another text, or a cut.
std::string mutate(std::string text, const std::vector<std::string> &pool, Random *random) {
    const uint64_t edits = 1 + random->below(8);
    for (uint64_t e = 0; e < edits; ++e) {
        const size_t at = random->below(text.size() + 1);
        switch (random->below(7)) {
            case 0: text.insert(at, kPieces[random->below(std::size(kPieces))]); break;
            case 1:
                if (at < text.size()) text[at] = static_cast<char>(random->below(256));
                break;
            case 2:
                if (at < text.size()) text.erase(at, 1 + random->below(4));
                break;
            case 3: text.insert(at, 1 + random->below(70), '\\'); break;
            case 4: text.insert(at, 1 + random->below(70), ' '); break;
            case 5: {
                const std::string &other = pool[random->below(pool.size())];
                const size_t from = random->below(other.size() + 1);
                text.insert(at, other, from, random->below(300));
                break;
            }
            default: text.resize(at); break;
        }
    }
    // Long enough for many blocks, short enough to keep the pace.
    if (text.size() > 4096) text.resize(4096);
    return text;
}

std::vector<std::string> read_seeds(const char *directory) {
    std::vector<std::string> seeds;
    for (const auto &entry : std::filesystem::directory_iterator(directory)) {
        std::ifstream in(entry.path(), std::ios::binary);
        seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return seeds;
}

void check(const std::string &text) {
    g_current = text;
    ravik_fuzz::check_kernels(reinterpret_cast<const uint8_t *>(text.data()), text.size());
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s SECONDS SEED_DIR [RANDOM_SEED]\n", argv[0]);
        return 2;
    }
    const double seconds = std::atof(argv[1]);
    Random random{argc > 3 ? std::strtoull(argv[3], nullptr, 0) : 0x9E3779B97F4A7C15ull};
    std::signal(SIGABRT, save_current);

    std::vector<std::string> pool = read_seeds(argv[2]);
    pool.emplace_back();
    for (const std::string &seed : pool) check(seed);
    uint64_t inputs = pool.size();
    const auto start = std::chrono::steady_clock::now();
    const auto elapsed = [&] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    while (elapsed() < seconds) {
        for (int i = 0; i < 64; ++i, ++inputs) {
            std::string text =
                random.below(4) ? mutate(pool[random.below(pool.size())], pool, &random) : random_text(&random);
            check(text);
            // Keep some of what was made, so that edits build on edits.
            if (random.below(16) == 0) pool[random.below(pool.size())] = std::move(text);
        }
    }
    std::printf("kernel check: %llu inputs in %.0f s without a difference, kernels 0x%x\n",
                static_cast<unsigned long long>(inputs), elapsed(), ravik_first_pass_kernels());
    return 0;
}
