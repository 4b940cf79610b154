// Core benchmark: how close the parser comes to the cost of merely copying
// its input. For every corpus file it times four things over the same bytes:
//
//   memcpy      copying the input into a buffer already paged in
//   pass1       the first pass alone, into an index sized and allocated the
//               way the parse entry does it (allocation and page faults in)
//   pass1 warm  the first pass alone, into one index reused every time
//   parse       ravik_parse and ravik_doc_free: the whole job
//
// and after Google Benchmark's own table prints them side by side, each as a
// ratio of its throughput to memcpy's. Times are CPU times: the process runs
// one thread and never waits, and CPU time leaves out the moments other
// processes on the machine hold the core.
//
// Usage: ravik_core_bench [--rounds N] [--min-time S] [benchmark flags] FILE...
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "ravik.h"
#include "ravik_internal.h"

namespace {

struct Corpus {
    std::string name;
    std::vector<uint8_t> bytes;
};

struct Settings {
    int rounds = 5;
    double min_time = 0.2;
    std::vector<std::string> paths;
};

bool read_file(const std::string &path, std::vector<uint8_t> *out) {
    FILE *file = std::fopen(path.c_str(), "rb");
    if (!file) return false;
    uint8_t chunk[1 << 16];
    size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) out->insert(out->end(), chunk, chunk + got);
    const bool ok = !std::ferror(file);
    std::fclose(file);
    return ok;
}

std::string base_name(const std::string &path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// --- The four measured jobs ------------------------------------------------

void bench_memcpy(benchmark::State &state, const Corpus *corpus) {
    const std::vector<uint8_t> &in = corpus->bytes;
    std::vector<uint8_t> out(in.size(), 1);
    for (auto _ : state) {
        std::memcpy(out.data(), in.data(), in.size());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}

// The parse entry's first guess at the index size: one offset per 8 bytes,
// at least 256. Kept in step by hand so `pass1` pays what the parse pays.
uint64_t initial_index_capacity(size_t len) { return std::max<uint64_t>(256, len / 8); }

void bench_first_pass(benchmark::State &state, const Corpus *corpus) {
    const std::vector<uint8_t> &in = corpus->bytes;
    const ravik_alloc_t hooks{};
    for (auto _ : state) {
        ravik_index_t index{};
        index.hooks = &hooks;
        index.capacity = initial_index_capacity(in.size());
        index.offsets = static_cast<uint32_t *>(ravik_hook_alloc(&hooks, 4 * index.capacity));
        ravik_scan_t scan{};
        scan.escaped = static_cast<uint64_t *>(std::calloc(ravik_scan_words(in.size()), 8));
        const ravik_pass_t pass = ravik_first_pass(in.data(), in.size(), &index, &scan);
        benchmark::DoNotOptimize(index.count);
        ravik_hook_free(&hooks, index.offsets);
        std::free(scan.escaped);
        if (pass != RAVIK_PASS_COMPLETE) {
            state.SkipWithError("the first pass failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}

void bench_first_pass_warm(benchmark::State &state, const Corpus *corpus) {
    const std::vector<uint8_t> &in = corpus->bytes;
    const ravik_alloc_t hooks{};
    ravik_index_t index{};
    index.hooks = &hooks;
    index.capacity = initial_index_capacity(in.size());
    index.offsets = static_cast<uint32_t *>(ravik_hook_alloc(&hooks, 4 * index.capacity));
    std::vector<uint64_t> escaped(ravik_scan_words(in.size()), 0);
    ravik_scan_t scan{};
    scan.escaped = escaped.data();
    // One untimed pass grows the index to its final size and pages it in.
    ravik_pass_t pass = ravik_first_pass(in.data(), in.size(), &index, &scan);
    for (auto _ : state) {
        index.count = 0;
        pass = ravik_first_pass(in.data(), in.size(), &index, &scan);
        benchmark::DoNotOptimize(index.offsets);
        benchmark::ClobberMemory();
    }
    ravik_hook_free(&hooks, index.offsets);
    if (pass != RAVIK_PASS_COMPLETE) state.SkipWithError("the first pass failed");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}

void bench_parse(benchmark::State &state, const Corpus *corpus) {
    const std::vector<uint8_t> &in = corpus->bytes;
    for (auto _ : state) {
        ravik_doc_t *doc = ravik_parse(in.data(), in.size());
        const bool valid = doc && doc->valid;
        benchmark::DoNotOptimize(doc);
        ravik_doc_free(doc);
        if (!valid) {
            state.SkipWithError("the parse failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}

struct Job {
    const char *label;
    void (*run)(benchmark::State &, const Corpus *);
};

constexpr Job kJobs[] = {
    {"memcpy", bench_memcpy},
    {"pass1", bench_first_pass},
    {"pass1 warm", bench_first_pass_warm},
    {"parse", bench_parse},
};

// --- Side-by-side summary ----------------------------------------------------

struct Figure {
    double seconds = 0;  // median CPU time per iteration
    double cv = 0;       // coefficient of variation over the rounds
    bool failed = false;
};

// Prints Google Benchmark's usual table and keeps each job's median and spread.
class CollectingReporter : public benchmark::ConsoleReporter {
public:
    CollectingReporter() : benchmark::ConsoleReporter(OO_None) {}

    void ReportRuns(const std::vector<Run> &runs) override {
        benchmark::ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs) {
            Figure &figure = figures_[run.run_name.function_name];
            if (run.error_occurred) figure.failed = true;
            if (run.run_type != Run::RT_Aggregate) continue;
            if (run.aggregate_name == "median") {
                figure.seconds = run.GetAdjustedCPUTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
            } else if (run.aggregate_name == "cv") {
                // The cv aggregate is stored as a fraction in the time fields.
                figure.cv = run.cpu_accumulated_time;
            }
        }
    }

    const Figure *find(const std::string &name) const {
        const auto found = figures_.find(name);
        return found == figures_.end() ? nullptr : &found->second;
    }

private:
    std::map<std::string, Figure> figures_;
};

std::string job_name(const Corpus &corpus, const Job &job) { return corpus.name + "/" + job.label; }

void print_summary(const std::vector<Corpus> &corpora, const CollectingReporter &reporter) {
    std::printf("\nThroughput in GB/s (10^9 bytes/s, median of rounds, ±cv) and, in brackets, as a ratio to memcpy\n");
    std::printf("%-22s %11s", "corpus", "bytes");
    for (const Job &job : kJobs) std::printf(" %24s", job.label);
    std::printf("\n");
    for (const Corpus &corpus : corpora) {
        std::printf("%-22s %11zu", corpus.name.c_str(), corpus.bytes.size());
        const Figure *reference = reporter.find(job_name(corpus, kJobs[0]));
        for (const Job &job : kJobs) {
            const Figure *figure = reporter.find(job_name(corpus, job));
            if (!figure || figure->failed || figure->seconds <= 0) {
                std::printf(" %24s", "failed");
                continue;
            }
            const double rate = static_cast<double>(corpus.bytes.size()) / figure->seconds / 1e9;
            const double ratio = reference && reference->seconds > 0 ? reference->seconds / figure->seconds : 0;
            char cell[64];
            std::snprintf(cell, sizeof cell, "%7.3f ±%4.1f%% [%6.4f]", rate, 100 * figure->cv, ratio);
            std::printf(" %24s", cell);
        }
        std::printf("\n");
    }
}

// --- Command line ------------------------------------------------------------

bool parse_settings(int argc, char **argv, Settings *settings) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if ((arg == "--rounds" || arg == "--min-time") && i + 1 < argc) {
            const char *value = argv[++i];
            if (arg == "--rounds") settings->rounds = std::atoi(value);
            else settings->min_time = std::atof(value);
        } else if (arg.rfind("--", 0) == 0) {
            std::fprintf(stderr, "unknown option %s\n", arg.c_str());
            return false;
        } else {
            settings->paths.push_back(arg);
        }
    }
    return settings->rounds >= 1 && settings->min_time > 0 && !settings->paths.empty();
}

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);  // takes the --benchmark_* flags out
    Settings settings;
    if (!parse_settings(argc, argv, &settings)) {
        std::fprintf(stderr, "usage: %s [--rounds N] [--min-time SECONDS] [--benchmark_...] FILE...\n", argv[0]);
        return 2;
    }
    std::vector<Corpus> corpora;
    corpora.reserve(settings.paths.size());
    for (const std::string &path : settings.paths) {
        Corpus corpus{base_name(path), {}};
        if (!read_file(path, &corpus.bytes)) {
            std::fprintf(stderr, "cannot read %s\n", path.c_str());
            return 1;
        }
        corpora.push_back(std::move(corpus));
    }
    for (const Corpus &corpus : corpora) {
        for (const Job &job : kJobs) {
            benchmark::RegisterBenchmark(job_name(corpus, job).c_str(), job.run, &corpus)
                ->Unit(benchmark::kMicrosecond)
                ->MinTime(settings.min_time)
                ->Repetitions(settings.rounds)
                ->ReportAggregatesOnly(true);
        }
    }
    CollectingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    print_summary(corpora, reporter);
    benchmark::Shutdown();
    return 0;
}
