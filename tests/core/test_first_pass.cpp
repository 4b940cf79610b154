// The first pass's structural index, and reading whole files.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support.h"
#include "support/kernel_oracle.h"

using namespace ravik_test;

namespace {

// The reference's record of `text`, checked against every block kernel of
// this CPU (test_kernels.cpp holds them equal on many more texts).
PassRecord record(std::string_view text) {
    const PassRecord reference = run_pass(RAVIK_KERNEL_REFERENCE, text);
    for (const ravik_kernel_t kernel : block_kernels()) {
        const PassRecord fast = run_pass(kernel, text);
        EXPECT_EQ(fast.pass, reference.pass) << ravik_kernel_name(kernel) << ": " << text;
        EXPECT_EQ(fast.offsets, reference.offsets) << ravik_kernel_name(kernel) << ": " << text;
        EXPECT_EQ(fast.nodes, reference.nodes) << ravik_kernel_name(kernel) << ": " << text;
        EXPECT_EQ(fast.escaped, reference.escaped) << ravik_kernel_name(kernel) << ": " << text;
    }
    return reference;
}

}  // namespace

TEST(FirstPass, RecordsStructureQuotesAndTokenStarts) {
    struct Case {
        std::string text;
        std::vector<uint32_t> offsets;
    } cases[] = {
        {"[1,2]", {0, 1, 2, 3, 4}},
        {"1 2", {0, 2}},
        {"truefalse", {0}},
        {"\"a\\\"b\"", {0, 5}},
        {"\"x\"y", {0, 2, 3}},
        {"[\x80]", {0, 1, 2}},
        {"{\"k\" : [ null,\ttrue ]}", {0, 1, 3, 5, 7, 9, 13, 15, 20, 21}},
        {"\"a\\\\\"b", {0, 4, 5}},
        {"-1.5e3]x", {0, 6, 7}},
        {"", {}},
        {" \t\r\n ", {}},
    };
    for (const Case &c : cases) {
        // A capacity of 4 also makes every longer case grow the index.
        const PassRecord got = record(c.text);
        EXPECT_EQ(got.pass, RAVIK_PASS_COMPLETE) << c.text;
        EXPECT_EQ(got.offsets, c.offsets) << c.text;
    }
}

TEST(FirstPass, FailsInsideStrings) {
    const std::string texts[] = {
        "\"abc", "[\"a\nb\"]", "\"\\", "\"a\\\x1f\"", std::string("\"\0\"", 3), "[\"" + std::string(100, 'z')};
    for (const std::string &text : texts) {
        EXPECT_EQ(record(text).pass, RAVIK_PASS_FAILED) << text;
    }
    // Control bytes outside strings are ordinary token bytes here.
    EXPECT_EQ(record("\x01").pass, RAVIK_PASS_COMPLETE);
}

TEST(FirstPass, GrownIndexParsesLikeAnUngrownOne) {
    std::string dense = "[";
    for (int i = 0; i < 20000; ++i) dense += i ? ",[]" : "[]";
    dense += "]";
    DocPtr doc = parse(dense);
    ASSERT_TRUE(doc && doc->valid);
    EXPECT_EQ(doc->tape_size, 20001u);
    EXPECT_EQ(ravik_node_count(&doc->tape[0]), 20000u);
    EXPECT_EQ(doc->tape[20000].next, 20001u);
}

namespace {

class TempDir : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ =
            std::filesystem::temp_directory_path() / ("ravik-core-" + std::to_string(::getpid()) + "-" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string write(const std::string &name, const std::string &bytes) {
        const std::string path = (dir_ / name).string();
        FILE *f = std::fopen(path.c_str(), "wb");
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
        return path;
    }
    std::filesystem::path dir_;
};

}  // namespace

TEST_F(TempDir, ParseFileOwnsItsBufferAndMatchesParse) {
    const std::string text = "{\"a\": [1, \"x\\ny\", null]} ";
    const std::string path = write("doc.json", text);
    ravik_doc_t *from_file = ravik_parse_file(path.c_str());
    ASSERT_NE(from_file, nullptr);
    DocPtr from_memory = parse(text);
    ASSERT_TRUE(from_file->valid);
    ASSERT_EQ(from_file->tape_size, from_memory->tape_size);
    EXPECT_EQ(std::memcmp(from_file->owned_input, text.data(), text.size()), 0);
    EXPECT_EQ(from_file->owned_input[text.size()], 0);
    EXPECT_EQ(from_file->input, from_file->owned_input);
    for (uint64_t i = 0; i < from_file->tape_size; ++i) {
        EXPECT_EQ(from_file->tape[i].tag, from_memory->tape[i].tag);
        EXPECT_EQ(from_file->tape[i].next, from_memory->tape[i].next);
    }
    ravik_doc_free(from_file);
}

TEST_F(TempDir, ParseFileFailuresAndInvalidFiles) {
    EXPECT_EQ(ravik_parse_file((dir_ / "missing.json").c_str()), nullptr);
    EXPECT_EQ(ravik_parse_file(dir_.c_str()), nullptr);
    const std::string fifo = (dir_ / "pipe").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(ravik_parse_file(fifo.c_str()), nullptr);  // and does not wait for a writer

    DocPtr empty(ravik_parse_file(write("empty.json", "").c_str()));
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->error, RAVIK_ERR_EMPTY);
    EXPECT_EQ(empty->error_offset, 0u);

    DocPtr broken(ravik_parse_file(write("broken.json", "[1,]").c_str()));
    ASSERT_TRUE(broken);
    EXPECT_EQ(broken->error, RAVIK_ERR_TRAILING_COMMA);
    EXPECT_EQ(broken->error_offset, 3u);
}

namespace {

// The bytes a plain read() loop gets from `path`; nullopt when it cannot be opened.
std::optional<std::string> read_with_read(const std::string &path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string bytes;
    char chunk[1024];
    ssize_t got;
    while ((got = ::read(fd, chunk, sizeof chunk)) > 0) bytes.append(chunk, static_cast<size_t>(got));
    ::close(fd);
    return bytes;
}

// `ravik_parse_file` of a file whose reported size is not its length holds
// every byte of it and answers as `ravik_parse` of those bytes.
void expect_read_whole(const std::string &path, const std::string &bytes) {
    struct stat info;
    ASSERT_EQ(::stat(path.c_str(), &info), 0) << path;
    EXPECT_NE(static_cast<uint64_t>(info.st_size), bytes.size()) << path << " reports its true size";
    DocPtr from_file(ravik_parse_file(path.c_str()));
    ASSERT_TRUE(from_file) << path;
    ASSERT_EQ(from_file->input_len, bytes.size()) << path;
    EXPECT_EQ(std::memcmp(from_file->owned_input, bytes.data(), bytes.size()), 0) << path;
    EXPECT_EQ(from_file->owned_input[bytes.size()], 0) << path;
    DocPtr from_memory = parse(bytes);
    EXPECT_EQ(from_file->valid, from_memory->valid) << path;
    EXPECT_EQ(from_file->error, from_memory->error) << path;
    EXPECT_EQ(from_file->error_offset, from_memory->error_offset) << path;
}

}  // namespace

// Files under /proc report size 0 and sysfs files a whole page, whatever they
// hold; both are regular files all the same.
TEST(ParseFile, ReadsToTheEndWhateverSizeIsReported) {
    int checked = 0;
    for (const char *path : {"/proc/sys/kernel/pid_max", "/proc/self/cmdline", "/sys/class/net/lo/mtu"}) {
        const std::optional<std::string> bytes = read_with_read(path);
        if (!bytes) continue;
        expect_read_whole(path, *bytes);
        ++checked;
    }
    if (checked == 0) GTEST_SKIP() << "no /proc or /sys file to read";
}

// A file reporting size 0 and holding many pages: the command line of a
// process whose first argument is a long JSON array.
TEST(ParseFile, ReadsPastManyPagesOfAFileReportingNoSize) {
    std::string array = "[0";
    for (int i = 1; i < 20000; ++i) array += "," + std::to_string(i);
    array += "]";
    char *const argv[] = {array.data(), const_cast<char *>("60"), nullptr};
    struct Child {
        pid_t pid = 0;
        ~Child() {
            if (pid <= 0) return;
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    } child;
    if (::posix_spawn(&child.pid, "/bin/sleep", nullptr, nullptr, argv, environ) != 0) GTEST_SKIP() << "no sleep";

    // The new command line shows a moment after posix_spawn returns.
    const std::string path = "/proc/" + std::to_string(child.pid) + "/cmdline";
    const std::string expected = array + '\0' + "60" + '\0';
    std::optional<std::string> bytes = read_with_read(path);
    for (int wait = 0; bytes && *bytes != expected && wait < 500; ++wait) {
        ::usleep(10000);
        bytes = read_with_read(path);
    }
    if (!bytes) GTEST_SKIP() << "cannot read " << path;
    ASSERT_EQ(*bytes, expected);
    ASSERT_GT(expected.size(), 16u * 4096);
    expect_read_whole(path, *bytes);
}
