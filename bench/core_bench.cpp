// Core benchmark: ravik's stages side by side with simdjson (Debian's
// libsimdjson-dev, a peer used through its public API only) in one process.
// For every corpus file it times, over the same bytes:
//
//   memcpy           copying the input into a buffer already paged in
//   pass1 <kernel>   ravik's first pass (UTF-8 proof included) with each
//                    kernel this CPU runs, into one index reused every time
//   sj stage1        simdjson's structural index alone: ondemand::parser::
//                    iterate on a reused parser (UTF-8 validation included)
//   build            ravik_build_tree on a prepared index: tape, strings and
//                    numbers, with the document's creation and release
//   parse            ravik_parse and ravik_doc_free: the whole job
//   sj dom           simdjson's DOM parse on a reused parser
//   numbers          the builder's number step over every number token, alone
//   parse <kernel>   the whole parse with each kernel this CPU runs forced
//   sj dom <impl>    simdjson's DOM parse with each of its implementations
//                    this CPU runs forced, each against the kernels of its
//                    level: icelake against avx512vbmi2, haswell against
//                    avx512 and avx2, westmere against sse42 and sse2,
//                    fallback against the reference
//
// Last, the fixed cost of small documents: a 20-byte, an 80-byte and a 1 KB
// text and the 2 KB API payload parsed and released, beside simdjson's DOM
// parse on a reused parser.
//
// Rounds are interleaved: round r of every job on every corpus runs before
// round r + 1 of any, so a noisy moment on the shared machine spreads over
// all jobs instead of spoiling one. The summary gives the best and the
// median CPU time over the rounds, and ratios ravik ÷ simdjson of speed
// (above 1: ravik faster).
//
// Usage: ravik_core_bench [--rounds N] [--min-time S] [benchmark flags] FILE...
#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bench_support.h"
#include "ravik.h"
#include "document/document.h"
#include "first_pass/first_pass.h"
#include "builder/builder.h"
#include "numbers/numbers.h"
#include "support/kernel_oracle.h"

namespace {

using ravik_bench::base_name;
using ravik_bench::read_file;

struct NumberSpan {
    uint32_t start;
    uint32_t end;
};

struct Corpus {
    std::string name;
    std::vector<uint8_t> bytes;
    simdjson::padded_string padded;
    ravik_test::PassRecord first_pass;  // the best kernel's, for `build` and the number spans
    ravik_index_t index{};              // over `first_pass`
    ravik_scan_t scan{};                // likewise
    std::vector<NumberSpan> numbers;
};

struct Settings {
    int rounds = 5;
    double min_time = 0.2;
    std::vector<std::string> paths;
};

// Room for one offset per input byte, as the parse entry gives the index, so
// the timed passes never grow it.
uint64_t initial_index_capacity(size_t len) { return std::max<uint64_t>(1, len); }

bool is_space(uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Runs the best kernel once into the corpus's own index and collects the
// number tokens: entries starting with '-' or a digit, up to the next entry
// less the whitespace before it.
bool prepare(Corpus *corpus) {
    const uint8_t *in = corpus->bytes.data();
    const uint64_t len = corpus->bytes.size();
    corpus->first_pass = ravik_test::run_pass(ravik_first_pass_best_kernel(), in, len, initial_index_capacity(len));
    if (corpus->first_pass.pass != RAVIK_PASS_COMPLETE) return false;
    ravik_index_t &index = corpus->index;
    index.offsets = corpus->first_pass.offsets.data();
    index.count = index.capacity = corpus->first_pass.offsets.size();
    index.borrowed = 1;
    corpus->scan.nodes = corpus->first_pass.nodes;
    corpus->scan.escaped = corpus->first_pass.escaped.data();
    corpus->scan.utf8_valid = corpus->first_pass.utf8_valid;
    corpus->scan.kernel = static_cast<uint8_t>(ravik_first_pass_best_kernel());
    for (uint64_t i = 0; i < index.count; ++i) {
        const uint32_t start = index.offsets[i];
        if (in[start] != '-' && (in[start] < '0' || in[start] > '9')) continue;
        uint32_t end = i + 1 < index.count ? index.offsets[i + 1] : static_cast<uint32_t>(len);
        while (end > start && is_space(in[end - 1])) --end;
        corpus->numbers.push_back({start, end});
    }
    return true;
}

// --- The measured jobs ---------------------------------------------------------

void bench_memcpy(benchmark::State &state, const Corpus *corpus) {
    const std::vector<uint8_t> &in = corpus->bytes;
    std::vector<uint8_t> out(in.size(), 1);
    for (auto _ : state) {
        std::memcpy(out.data(), in.data(), in.size());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
}

void bench_first_pass(benchmark::State &state, const Corpus *corpus, ravik_kernel_t kernel) {
    const std::vector<uint8_t> &in = corpus->bytes;
    ravik_index_t index{};
    index.capacity = initial_index_capacity(in.size());
    index.offsets = static_cast<uint32_t *>(std::malloc(4 * index.capacity));
    std::vector<uint64_t> escaped(ravik_scan_words(in.size()), 0);
    ravik_scan_t scan{};
    scan.escaped = escaped.data();
    // One untimed pass grows the index to its final size and pages it in.
    ravik_pass_t pass = ravik_first_pass_with(kernel, in.data(), in.size(), &index, &scan, nullptr);
    for (auto _ : state) {
        index.count = 0;
        pass = ravik_first_pass_with(kernel, in.data(), in.size(), &index, &scan, nullptr);
        benchmark::DoNotOptimize(index.offsets);
        benchmark::ClobberMemory();
    }
    std::free(index.offsets);
    if (pass != RAVIK_PASS_COMPLETE) state.SkipWithError("the first pass failed");
}

void bench_simdjson_stage1(benchmark::State &state, const Corpus *corpus) {
    simdjson::ondemand::parser parser;
    simdjson::padded_string &padded = const_cast<Corpus *>(corpus)->padded;
    for (auto _ : state) {
        auto doc = parser.iterate(padded);
        if (doc.error()) {
            state.SkipWithError(simdjson::error_message(doc.error()));
            break;
        }
        benchmark::DoNotOptimize(doc);
        benchmark::ClobberMemory();
    }
}

void bench_build(benchmark::State &state, const Corpus *corpus) {
    const std::vector<uint8_t> &in = corpus->bytes;
    for (auto _ : state) {
        ravik_doc_t *doc = ravik_doc_new(in.data(), in.size(), nullptr);
        const bool valid = ravik_build_tree(doc, in.data(), &corpus->index, &corpus->scan);
        benchmark::DoNotOptimize(doc);
        ravik_doc_free(doc);
        if (!valid) {
            state.SkipWithError("the build failed");
            break;
        }
    }
}

// Times `parse` (input, length -> document) over the corpus, each document freed.
template <class Parse>
void time_parses(benchmark::State &state, const Corpus *corpus, Parse parse) {
    const std::vector<uint8_t> &in = corpus->bytes;
    for (auto _ : state) {
        ravik_doc_t *doc = parse(in.data(), in.size());
        const bool valid = doc && doc->valid;
        benchmark::DoNotOptimize(doc);
        ravik_doc_free(doc);
        if (!valid) {
            state.SkipWithError("the parse failed");
            break;
        }
    }
}

void bench_parse(benchmark::State &state, const Corpus *corpus) { time_parses(state, corpus, ravik_parse); }

// simdjson's DOM parse with whichever implementation is active.
void bench_simdjson_dom(benchmark::State &state, const Corpus *corpus) {
    simdjson::dom::parser parser;
    for (auto _ : state) {
        auto element = parser.parse(corpus->padded);
        if (element.error()) {
            state.SkipWithError(simdjson::error_message(element.error()));
            break;
        }
        benchmark::DoNotOptimize(element);
        benchmark::ClobberMemory();
    }
}

void bench_parse_with(benchmark::State &state, const Corpus *corpus, ravik_kernel_t kernel) {
    time_parses(state, corpus, [kernel](const uint8_t *input, size_t len) {
        return ravik_parse_with_kernel(input, len, kernel, nullptr);
    });
}

// simdjson's DOM parse with `implementation` forced. A parser takes the
// active implementation when it first allocates, so the choice is made
// before the parser exists and undone after, leaving the other jobs theirs.
void bench_simdjson_dom_with(benchmark::State &state, const Corpus *corpus,
                             const simdjson::implementation *implementation) {
    const simdjson::implementation *before = simdjson::get_active_implementation();
    simdjson::get_active_implementation() = implementation;
    bench_simdjson_dom(state, corpus);
    simdjson::get_active_implementation() = before;
}

void bench_numbers(benchmark::State &state, const Corpus *corpus) {
    const uint8_t *in = corpus->bytes.data();
    const uint8_t *end = in + corpus->bytes.size();
    ravik_doc_t *doc = ravik_doc_new(in, corpus->bytes.size(), nullptr);
    // As the builder does it: each number fills the next node of a tape, the
    // token ends at the next entry, and all of the input may be read.
    std::vector<ravik_node_t> tape(corpus->numbers.size() + 1);
    for (auto _ : state) {
        uint32_t index = 0;
        for (const NumberSpan &span : corpus->numbers) {
            if (ravik_number::parse_number<true>(in + span.start, in + span.end, end, &doc->hooks, tape.data(),
                                                 index++) != RAVIK_OK) {
                state.SkipWithError("a number failed");
                break;
            }
        }
        benchmark::ClobberMemory();
    }
    ravik_doc_free(doc);
}

// --- Jobs and their summary ------------------------------------------------------

enum class Peer { kNone, kStage1, kDom };

struct Job {
    std::string label;
    void (*run)(benchmark::State &, const Corpus *, const Job &);
    ravik_kernel_t kernel = RAVIK_KERNEL_REFERENCE;
    const simdjson::implementation *peer = nullptr;  // simdjson's implementation, for its per-level jobs
    bool per_level = false;                          // shown in the per-level table only
};

template <void (*F)(benchmark::State &, const Corpus *)>
void plain(benchmark::State &state, const Corpus *corpus, const Job &) {
    F(state, corpus);
}

template <void (*F)(benchmark::State &, const Corpus *, ravik_kernel_t)>
void with_kernel(benchmark::State &state, const Corpus *corpus, const Job &job) {
    F(state, corpus, job.kernel);
}

void with_peer(benchmark::State &state, const Corpus *corpus, const Job &job) {
    bench_simdjson_dom_with(state, corpus, job.peer);
}

/*
 * A CPU level: ravik's kernels of that level and simdjson's implementation
 * for it, which the per-level table sets side by side. simdjson has no
 * kernel for AVX-512 without VBMI2, so its AVX2 one stands against both.
 */
struct Level {
    ravik_kernel_t kernel;
    const char *peer;
};

constexpr Level kLevels[] = {
    {RAVIK_KERNEL_AVX512_VBMI2, "icelake"}, {RAVIK_KERNEL_AVX512, "haswell"}, {RAVIK_KERNEL_AVX2, "haswell"},
    {RAVIK_KERNEL_SSE42, "westmere"},       {RAVIK_KERNEL_SSE2, "westmere"},  {RAVIK_KERNEL_REFERENCE, "fallback"},
};

// simdjson's implementation `name` when this build has it and this CPU runs it.
const simdjson::implementation *runnable_peer(const char *name) {
    const simdjson::implementation *peer = simdjson::get_available_implementations()[name];
    return peer && peer->supported_by_runtime_system() ? peer : nullptr;
}

std::string level_parse_label(ravik_kernel_t kernel) { return std::string("parse ") + ravik_kernel_name(kernel); }
std::string level_peer_label(const char *peer) { return std::string("sj dom ") + peer; }

// The levels both sides run on this CPU, widest first.
std::vector<Level> runnable_levels() {
    std::vector<Level> levels;
    const uint32_t kernels = ravik_first_pass_kernels();
    for (const Level &level : kLevels) {
        if ((kernels & (1u << level.kernel)) && runnable_peer(level.peer)) levels.push_back(level);
    }
    return levels;
}

std::vector<Job> make_jobs() {
    std::vector<Job> jobs;
    jobs.push_back({"memcpy", plain<bench_memcpy>});
    const uint32_t kernels = ravik_first_pass_kernels();
    for (int k = 0; k < RAVIK_KERNEL_COUNT; ++k) {
        if (!(kernels & (1u << k))) continue;
        const auto kernel = static_cast<ravik_kernel_t>(k);
        jobs.push_back({std::string("pass1 ") + ravik_kernel_name(kernel), with_kernel<bench_first_pass>, kernel});
    }
    jobs.push_back({"sj stage1", plain<bench_simdjson_stage1>});
    jobs.push_back({"build", plain<bench_build>});
    jobs.push_back({"parse", plain<bench_parse>});
    jobs.push_back({"sj dom", plain<bench_simdjson_dom>});
    jobs.push_back({"numbers", plain<bench_numbers>});
    // Per level, each simdjson implementation once, next to ravik's kernels of that level.
    std::vector<std::string> peers;
    for (const Level &level : runnable_levels()) {
        jobs.push_back({level_parse_label(level.kernel), with_kernel<bench_parse_with>, level.kernel, nullptr, true});
        if (std::find(peers.begin(), peers.end(), level.peer) != peers.end()) continue;
        peers.push_back(level.peer);
        jobs.push_back(
            {level_peer_label(level.peer), with_peer, RAVIK_KERNEL_REFERENCE, runnable_peer(level.peer), true});
    }
    return jobs;
}

struct Figure {
    std::vector<double> seconds;  // CPU time per iteration, one per round
    bool failed = false;

    bool usable() const { return !failed && !seconds.empty(); }
    double best() const { return *std::min_element(seconds.begin(), seconds.end()); }
    double median() const {
        std::vector<double> sorted = seconds;
        std::sort(sorted.begin(), sorted.end());
        const size_t n = sorted.size();
        return n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
    }
};

std::string job_key(const Corpus &corpus, const Job &job) { return corpus.name + "/" + job.label; }

// Prints Google Benchmark's usual lines and keeps each round's CPU time.
class CollectingReporter : public benchmark::ConsoleReporter {
public:
    CollectingReporter() : benchmark::ConsoleReporter(OO_None) {}

    void ReportRuns(const std::vector<Run> &runs) override {
        benchmark::ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs) {
            std::string name = run.run_name.function_name;
            name = name.substr(0, name.rfind("/round"));
            Figure &figure = figures_[name];
            if (run.error_occurred) {
                figure.failed = true;
                continue;
            }
            if (run.run_type != Run::RT_Iteration) continue;
            figure.seconds.push_back(run.GetAdjustedCPUTime() / benchmark::GetTimeUnitMultiplier(run.time_unit));
        }
    }

    const Figure *find(const std::string &key) const {
        const auto found = figures_.find(key);
        return found == figures_.end() || !found->second.usable() ? nullptr : &found->second;
    }

private:
    std::map<std::string, Figure> figures_;
};

// "best / median" throughput in GB/s, or "-".
std::string rate_cell(const Figure *figure, size_t bytes) {
    if (!figure) return "-";
    char cell[48];
    std::snprintf(cell, sizeof cell, "%.2f/%.2f", bytes / figure->best() / 1e9, bytes / figure->median() / 1e9);
    return cell;
}

// Speed of `ours` over `theirs` on best and on median times.
std::string ratio_cell(const Figure *ours, const Figure *theirs) {
    if (!ours || !theirs) return "-";
    char cell[48];
    std::snprintf(cell, sizeof cell, "%.2f/%.2f", theirs->best() / ours->best(), theirs->median() / ours->median());
    return cell;
}

void print_throughput(const std::vector<Corpus> &corpora, const std::vector<Job> &jobs,
                      const CollectingReporter &reporter, const std::string &best_pass) {
    std::printf("\nThroughput in GB/s (10^9 bytes/s of input), best/median CPU time over the rounds.\n");
    std::printf("Ratios are speed ravik ÷ simdjson (best/median): %s ÷ sj stage1, parse ÷ sj dom.\n",
                best_pass.c_str());
    std::printf("%-18s %9s", "corpus", "bytes");
    for (const Job &job : jobs) {
        if (job.label != "numbers" && job.label != "build" && !job.per_level) {
            std::printf(" %12s", job.label.c_str());
        }
    }
    std::printf(" %12s %12s\n", "pass1÷stage1", "parse÷dom");
    for (const Corpus &corpus : corpora) {
        std::printf("%-18s %9zu", corpus.name.c_str(), corpus.bytes.size());
        for (const Job &job : jobs) {
            if (job.label == "numbers" || job.label == "build" || job.per_level) continue;
            std::printf(" %12s", rate_cell(reporter.find(job_key(corpus, job)), corpus.bytes.size()).c_str());
        }
        const auto find = [&](const std::string &label) { return reporter.find(corpus.name + "/" + label); };
        std::printf(" %12s %12s\n", ratio_cell(find(best_pass), find("sj stage1")).c_str(),
                    ratio_cell(find("parse"), find("sj dom")).c_str());
    }
}

void print_stages(const std::vector<Corpus> &corpora, const CollectingReporter &reporter,
                  const std::string &best_pass) {
    std::printf("\nravik by stage, median CPU time in ms (share of the parse), and number conversion alone\n");
    std::printf("(ns/number: best/median; a round's time is its mean, so a noisy moment raises it, never lowers it)\n");
    std::printf("%-18s %10s %16s %16s %9s %12s\n", "corpus", "parse", best_pass.c_str(), "build", "numbers",
                "ns/number");
    for (const Corpus &corpus : corpora) {
        const auto find = [&](const std::string &label) { return reporter.find(corpus.name + "/" + label); };
        const Figure *parse = find("parse");
        const Figure *pass = find(best_pass);
        const Figure *build = find("build");
        const Figure *numbers = find("numbers");
        const auto share = [&](const Figure *stage) -> std::string {
            if (!stage || !parse) return "-";
            char cell[48];
            std::snprintf(cell, sizeof cell, "%.3f (%2.0f%%)", 1e3 * stage->median(),
                          100 * stage->median() / parse->median());
            return cell;
        };
        char per_number[48] = "-";
        if (numbers && !corpus.numbers.empty()) {
            const double count = static_cast<double>(corpus.numbers.size());
            std::snprintf(per_number, sizeof per_number, "%.1f/%.1f", 1e9 * numbers->best() / count,
                          1e9 * numbers->median() / count);
        }
        std::printf("%-18s %10.3f %16s %16s %9zu %12s\n", corpus.name.c_str(), parse ? 1e3 * parse->median() : 0.0,
                    share(pass).c_str(), share(build).c_str(), corpus.numbers.size(), per_number);
    }
}

/*
 * The whole parse at every CPU level: per file, the speed of ravik with each
 * kernel forced over simdjson's DOM parse with its implementation of that
 * level forced, best/median; the last row is each column's lowest.
 */
void print_levels(const std::vector<Corpus> &corpora, const CollectingReporter &reporter) {
    const std::vector<Level> levels = runnable_levels();
    if (levels.empty()) return;
    std::printf("\nWhole parse at every CPU level: speed of ravik with the kernel forced ÷ simdjson's DOM parse\n");
    std::printf("with its implementation forced (best/median; above 1: ravik faster)\n");
    std::printf("%-18s", "corpus");
    for (const Level &level : levels) {
        const std::string head = std::string(ravik_kernel_name(level.kernel)) + "÷" + level.peer;
        // The division sign takes two bytes for one column.
        std::printf(" %*s", 21, head.c_str());
    }
    std::printf("\n");
    std::vector<double> lowest_best(levels.size(), 1e300), lowest_median(levels.size(), 1e300);
    for (const Corpus &corpus : corpora) {
        std::printf("%-18s", corpus.name.c_str());
        for (size_t i = 0; i < levels.size(); ++i) {
            const Figure *ours = reporter.find(corpus.name + "/" + level_parse_label(levels[i].kernel));
            const Figure *theirs = reporter.find(corpus.name + "/" + level_peer_label(levels[i].peer));
            std::printf(" %20s", ratio_cell(ours, theirs).c_str());
            if (ours && theirs) {
                lowest_best[i] = std::min(lowest_best[i], theirs->best() / ours->best());
                lowest_median[i] = std::min(lowest_median[i], theirs->median() / ours->median());
            }
        }
        std::printf("\n");
    }
    std::printf("%-18s", "lowest");
    for (size_t i = 0; i < levels.size(); ++i) {
        char cell[48];
        std::snprintf(cell, sizeof cell, "%.2f/%.2f", lowest_best[i], lowest_median[i]);
        std::printf(" %20s", lowest_best[i] < 1e300 ? cell : "-");
    }
    std::printf("\n");
}

// --- Command line ------------------------------------------------------------------

bool parse_settings(int argc, char **argv, Settings *settings) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if ((arg == "--rounds" || arg == "--min-time") && i + 1 < argc) {
            const char *value = argv[++i];
            if (arg == "--rounds")
                settings->rounds = std::atoi(value);
            else
                settings->min_time = std::atof(value);
        } else if (arg.rfind("--", 0) == 0) {
            std::fprintf(stderr, "unknown option %s\n", arg.c_str());
            return false;
        } else {
            settings->paths.push_back(arg);
        }
    }
    return settings->rounds >= 1 && settings->min_time > 0 && !settings->paths.empty();
}

// --- Small documents ----------------------------------------------------------
//
// The fixed cost of a parse: ravik_parse + ravik_doc_free of a 20-byte, an
// 80-byte and a 1 KB text and the API payload (those of the calls benchmark,
// bench/calls.py) beside simdjson's DOM parse of the same text on a reused
// parser, timed in batches with the two interleaved, best batch of each.

// The calls benchmark's API payload, `json.dumps(api_status(7))`: 2060
// bytes, just past the longest text whose temporaries live in automatic
// storage, with long strings, \u escapes and 18-digit integers.
std::string api_payload() {
    const std::string date = R"("Sun Aug 31 00:29:15 +0000 2014")";
    std::string text;
    for (int i = 0; i < 3; ++i) {
        text += R"(status 7: \u3053\u3093\u306b\u3061\u306f, a longer line of text for the payload )";
    }
    std::string description;
    for (int i = 0; i < 16; ++i) description += "Analyst of engines ";
    return R"({"metadata": {"result_type": "recent", "iso_language_code": "en"}, "created_at": )" + date +
           R"(, "id": 505874924095815688, "id_str": "505874924095815688", "text": ")" + text +
           R"(", "source": "<a href=\"https://example.org/app\" rel=\"nofollow\">Example App</a>", )"
           R"("truncated": false, "in_reply_to_status_id": null, "in_reply_to_user_id": null, "user": {"id": )"
           R"(4000007, "id_str": "4000007", "name": "Ada Lovelace 7", "screen_name": "ada_7", "location": )"
           R"("London, \u82f1\u56fd", "description": ")" +
           description +
           R"(", "url": null, "entities": {"description": {"urls": []}}, "protected": false, )"
           R"("followers_count": 1207, "friends_count": 310, "listed_count": 7, "created_at": )" +
           date +
           R"(, "favourites_count": 40, "utc_offset": null, "time_zone": null, "geo_enabled": false, )"
           R"("verified": false, "statuses_count": 5791, "lang": "en", "profile_background_color": "C0DEED", )"
           R"("profile_image_url_https": "https://pbs.example.org/profile_images/1/abcdefgh_normal.jpeg", )"
           R"("profile_banner_url": "https://pbs.example.org/profile_banners/1/1409520000", "default_profile": )"
           R"(true, "following": false, "follow_request_sent": false, "notifications": false}, "geo": null, )"
           R"("coordinates": null, "place": null, "contributors": null, "retweet_count": 7, "favorite_count": 7, )"
           R"("entities": {"hashtags": [{"text": "engines", "indices": [10, 18]}], "symbols": [], "urls": [], )"
           R"("user_mentions": [{"screen_name": "charles", "name": "Charles Babbage", "id": 1, "id_str": "1", )"
           R"("indices": [0, 8]}]}, "favorited": false, "retweeted": false, "lang": "ja"})";
}

struct SmallDocument {
    std::string label;
    std::string text;
};

std::vector<SmallDocument> small_documents() {
    std::string kilobyte = R"({"items":[)";
    for (int i = 0; kilobyte.size() < 1000; ++i) {
        char item[128];
        std::snprintf(item, sizeof item, R"(%s{"id":%d,"name":"item-%d","price":%.2f,"stock":%s})", i ? "," : "", i, i,
                      i * 1.25, i % 2 == 0 ? "true" : "false");
        kilobyte += item;
    }
    kilobyte += "]}";
    return {{"20 B", R"({"id":123,"ok":true})"},
            {"80 B", R"({"id":1234,"user":"ada","mail":"ada@example.org","active":true,"tags":["a","b"]})"},
            {"1 KB", kilobyte},
            {"API 2 KB", api_payload()}};
}

// Nanoseconds per call of `once` over a batch of `batch` calls.
template <class Once>
double batch_ns(int batch, Once &&once) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < batch; ++i) once();
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / batch;
}

void print_small_documents(int rounds) {
    std::printf(
        "\n== small documents: ns per parse, best of %d batches; ratio = ravik / simdjson (below 1: ravik faster)\n",
        rounds);
    std::printf("%-8s %6s %14s %14s %7s\n", "text", "bytes", "ravik parse", "sj dom", "ratio");
    simdjson::dom::parser parser;
    for (const auto &[label, text] : small_documents()) {
        const auto *in = reinterpret_cast<const uint8_t *>(text.data());
        const simdjson::padded_string padded(text);
        bool valid = true;
        const auto ravik_once = [&] {
            ravik_doc_t *doc = ravik_parse(in, text.size());
            valid &= doc != nullptr && doc->valid;
            benchmark::DoNotOptimize(doc);
            ravik_doc_free(doc);
        };
        const auto simdjson_once = [&] {
            auto element = parser.parse(padded);
            valid &= !element.error();
            benchmark::DoNotOptimize(element);
        };
        constexpr int kBatch = 20000;
        double ours = 1e30, theirs = 1e30;
        for (int round = 0; round <= rounds; ++round) {  // round 0 warms up
            const double a = batch_ns(kBatch, ravik_once), b = batch_ns(kBatch, simdjson_once);
            if (round > 0) ours = std::min(ours, a), theirs = std::min(theirs, b);
        }
        std::printf("%-8s %6zu %14.1f %14.1f %7.2f%s\n", label.c_str(), text.size(), ours, theirs, ours / theirs,
                    valid ? "" : "  (a parse failed)");
    }
}

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);  // takes the --benchmark_* flags out
    Settings settings;
    if (!parse_settings(argc, argv, &settings)) {
        std::fprintf(stderr, "usage: %s [--rounds N] [--min-time SECONDS] [--benchmark_...] FILE...\n", argv[0]);
        return 2;
    }
    std::vector<Corpus> corpora(settings.paths.size());
    for (size_t i = 0; i < settings.paths.size(); ++i) {
        Corpus &corpus = corpora[i];
        corpus.name = base_name(settings.paths[i]);
        if (!read_file(settings.paths[i], &corpus.bytes)) {
            std::fprintf(stderr, "cannot read %s\n", settings.paths[i].c_str());
            return 1;
        }
        corpus.padded =
            simdjson::padded_string(reinterpret_cast<const char *>(corpus.bytes.data()), corpus.bytes.size());
        if (!prepare(&corpus)) {
            std::fprintf(stderr, "the first pass fails on %s\n", settings.paths[i].c_str());
            return 1;
        }
    }
    const ravik_kernel_t best = ravik_first_pass_best_kernel();
    const std::string best_pass = std::string("pass1 ") + ravik_kernel_name(best);
    std::printf("ravik first pass: best kernel here %s; simdjson %d.%d.%d, kernel %s\n", ravik_kernel_name(best),
                int(simdjson::SIMDJSON_VERSION_MAJOR), int(simdjson::SIMDJSON_VERSION_MINOR),
                int(simdjson::SIMDJSON_VERSION_REVISION), simdjson::get_active_implementation()->name().c_str());

    const std::vector<Job> jobs = make_jobs();
    for (int round = 0; round < settings.rounds; ++round) {
        for (const Corpus &corpus : corpora) {
            for (const Job &job : jobs) {
                const std::string name = job_key(corpus, job) + "/round" + std::to_string(round);
                benchmark::RegisterBenchmark(name.c_str(), job.run, &corpus, job)
                    ->Unit(benchmark::kMicrosecond)
                    ->MinTime(settings.min_time);
            }
        }
    }
    CollectingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    print_throughput(corpora, jobs, reporter, best_pass);
    print_stages(corpora, reporter, best_pass);
    print_levels(corpora, reporter);
    print_small_documents(std::max(settings.rounds, 15));
    benchmark::Shutdown();
    return 0;
}
