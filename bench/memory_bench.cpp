// Memory benchmark: what a parse costs in memory, and what a small parse
// costs in time.
//
// For every file it starts a fresh copy of itself (so the allocator starts
// from nothing, as in a new process) and reports:
//
//   peak B/B      resident memory the first parse adds, per input byte: the
//                 rise of the peak-RSS counter across one ravik_parse, with
//                 the input already read and paged in
//   asked B/B     the most bytes held through the document's hooks at once,
//                 per input byte: address space, of which only touched pages
//                 become resident
//   faults 1st    minor page faults of that first parse
//   faults/parse  minor page faults per ravik_parse + ravik_doc_free once the
//                 loop is warm (getrusage before and after the loop)
//   best us       the fastest of those parses, in microseconds
//
// Then, in this process, the fixed cost of small texts: the best time per
// ravik_parse + ravik_doc_free over batches, and faults per parse.
//
// Usage: ravik_memory_bench [--parses N] [FILE...]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_support.h"
#include "ravik.h"
#include "document/document.h"
#include "support/counting_heap.h"

namespace {

using ravik_bench::base_name;
using ravik_bench::read_file;

using Clock = std::chrono::steady_clock;

long minor_faults() {
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

// Sets the peak-RSS counter back to the current RSS; false where the kernel
// does not allow it.
bool reset_peak_rss() {
    FILE *file = std::fopen("/proc/self/clear_refs", "w");
    if (!file) return false;
    const bool ok = std::fputs("5", file) >= 0;
    return std::fclose(file) == 0 && ok;
}

// Peak RSS in bytes, from /proc/self/status; -1 when unreadable.
long long peak_rss() {
    FILE *file = std::fopen("/proc/self/status", "r");
    if (!file) return -1;
    char line[256];
    long long kib = -1;
    while (std::fgets(line, sizeof line, file)) {
        if (std::sscanf(line, "VmHWM: %lld kB", &kib) == 1) break;
    }
    std::fclose(file);
    return kib < 0 ? -1 : kib * 1024;
}

struct FileFigures {
    double peak_per_byte = -1;
    double asked_per_byte = -1;
    long first_faults = -1;
    double faults_per_parse = -1;
    double best_us = -1;
};

bool parse_and_free(const std::vector<uint8_t> &in) {
    ravik_doc_t *doc = ravik_parse(in.data(), in.size());
    const bool ok = doc != nullptr;
    ravik_doc_free(doc);
    return ok;
}

double timed_parse_us(const std::vector<uint8_t> &in) {
    const auto start = Clock::now();
    parse_and_free(in);
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// The child's work for one file; prints one line of figures.
int measure_one_file(const char *path, int parses) {
    std::vector<uint8_t> in;
    if (!read_file(path, &in) || in.empty()) return 2;
    FileFigures f;

    const bool peak_known = reset_peak_rss();
    const long long before = peak_rss();
    const long faults_before = minor_faults();
    ravik_doc_t *doc = ravik_parse(in.data(), in.size());
    f.first_faults = minor_faults() - faults_before;
    const long long after = peak_rss();
    if (!doc) return 3;
    if (peak_known && before >= 0 && after >= 0) {
        f.peak_per_byte = static_cast<double>(after - before) / static_cast<double>(in.size());
    }
    ravik_doc_free(doc);

    // The warm-up runs the same timed loop, so the clock's first reads fault
    // before the count starts.
    constexpr int kWarmUp = 5;
    double best = 1e30;
    for (int i = 0; i < kWarmUp; ++i) best = std::min(best, timed_parse_us(in));
    const long loop_faults = minor_faults();
    for (int i = 0; i < parses; ++i) best = std::min(best, timed_parse_us(in));
    f.faults_per_parse = static_cast<double>(minor_faults() - loop_faults) / parses;
    f.best_us = best;

    ravik_test::CountingHeap heap;
    const ravik_alloc_t hooks = heap.hooks();
    ravik_doc_free(ravik_parse_hooked(in.data(), in.size(), &hooks));
    f.asked_per_byte = static_cast<double>(heap.peak) / static_cast<double>(in.size());

    std::printf("%.3f %.3f %ld %.3f %.1f\n", f.peak_per_byte, f.asked_per_byte, f.first_faults, f.faults_per_parse,
                f.best_us);
    return 0;
}

// Runs this program again on one file and reads back its figures.
bool measure_in_child(const char *self, const std::string &path, int parses, FileFigures *out) {
    int pipe_ends[2];
    if (pipe(pipe_ends) != 0) return false;
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child < 0) return false;
    if (child == 0) {
        dup2(pipe_ends[1], STDOUT_FILENO);
        close(pipe_ends[0]);
        close(pipe_ends[1]);
        const std::string count = std::to_string(parses);
        execl(self, self, "--one", path.c_str(), count.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    close(pipe_ends[1]);
    char line[256] = {};
    size_t got = 0;
    ssize_t n;
    while (got + 1 < sizeof line && (n = read(pipe_ends[0], line + got, sizeof line - 1 - got)) > 0) got += n;
    close(pipe_ends[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
    return std::sscanf(line, "%lf %lf %ld %lf %lf", &out->peak_per_byte, &out->asked_per_byte, &out->first_faults,
                       &out->faults_per_parse, &out->best_us) == 5;
}

// --- Small texts --------------------------------------------------------------

std::string small_text(size_t target) {
    if (target <= 20) return R"({"id":123,"ok":true})";
    if (target <= 80) return R"({"user":"alice","id":1234567,"tags":["a","b"],"score":9.75,"active":true,"x":null})";
    std::string text = "[";
    for (int i = 0; text.size() + 80 < target; ++i) {
        if (i) text += ',';
        text += R"({"id":)" + std::to_string(1000 + i) + R"(,"name":"item \")" + std::to_string(i) + R"(\"","price":)" +
                std::to_string(i) + R"(.25,"tags":["x","y"],"ok":false})";
    }
    while (text.size() + 1 < target) text += ' ';
    return text + "]";
}

void measure_small_texts() {
    std::printf("\nFixed cost of a small parse: ravik_parse + ravik_doc_free, best of 15 batches\n");
    std::printf("%-10s %8s %10s %14s\n", "text", "bytes", "ns/parse", "faults/parse");
    for (const size_t target : {20, 80, 1024}) {
        const std::string text = small_text(target);
        std::vector<uint8_t> in(text.begin(), text.end());
        ravik_doc_t *doc = ravik_parse(in.data(), in.size());
        if (!doc || !doc->valid) {
            std::printf("%-10zu the text does not parse\n", target);
            ravik_doc_free(doc);
            continue;
        }
        ravik_doc_free(doc);
        constexpr int kBatch = 20000;
        constexpr int kRounds = 15;
        for (int i = 0; i < kBatch; ++i) parse_and_free(in);
        double best = 1e30;
        const long faults = minor_faults();
        for (int round = 0; round < kRounds; ++round) {
            const auto start = Clock::now();
            for (int i = 0; i < kBatch; ++i) parse_and_free(in);
            best = std::min(best, std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kBatch);
        }
        const double per_parse = static_cast<double>(minor_faults() - faults) / (kBatch * kRounds);
        std::printf("%-10s %8zu %10.1f %14.4f\n", (std::to_string(target) + " B").c_str(), in.size(), best, per_parse);
    }
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 4 && std::strcmp(argv[1], "--one") == 0) return measure_one_file(argv[2], std::atoi(argv[3]));

    int parses = 30;
    std::vector<std::string> paths;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--parses") == 0 && i + 1 < argc) {
            parses = std::max(1, std::atoi(argv[++i]));
        } else {
            paths.emplace_back(argv[i]);
        }
    }

    if (!paths.empty()) {
        std::printf("Memory of one parse, each file in a fresh process (%d warm parses counted)\n", parses);
        std::printf("%-22s %11s %8s %9s %10s %13s %10s\n", "file", "bytes", "peak B/B", "asked B/B", "faults 1st",
                    "faults/parse", "best us");
    }
    int failures = 0;
    for (const std::string &path : paths) {
        FileFigures f;
        std::vector<uint8_t> probe;
        const bool readable = read_file(path.c_str(), &probe);
        if (!readable || !measure_in_child("/proc/self/exe", path, parses, &f)) {
            std::printf("%-22s failed\n", base_name(path).c_str());
            ++failures;
            continue;
        }
        std::printf("%-22s %11zu %8.2f %9.2f %10ld %13.2f %10.1f\n", base_name(path).c_str(), probe.size(),
                    f.peak_per_byte, f.asked_per_byte, f.first_faults, f.faults_per_parse, f.best_us);
    }
    measure_small_texts();
    return failures ? 1 : 0;
}
