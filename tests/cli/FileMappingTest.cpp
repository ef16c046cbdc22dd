// FileMapping: the bytes of a range are the file's, wherever the range lies
// against page boundaries, and a range the file no longer holds comes back
// empty instead of faulting when read.

#include "FileMapping.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace {

// Three pages and a bit, each byte telling its offset apart from its page's.
std::string patternBytes() {
    std::string bytes(3 * 4096 + 100, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + i / 4096);
    return bytes;
}

// A file of `bytes` under the temporary directory, open for reading and
// writing, removed when the test ends.
class TemporaryFile {
public:
    explicit TemporaryFile(const std::string& bytes) {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/flickerloom-mapping-XXXXXX";
        descriptor = mkstemp(pattern.data());
        if (descriptor < 0) return;
        path = pattern;
        if (write(descriptor, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
            close(descriptor);
            descriptor = -1;
        }
    }
    ~TemporaryFile() {
        if (descriptor >= 0) close(descriptor);
        if (!path.empty()) unlink(path.c_str());
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    int get() const { return descriptor; }

private:
    int descriptor = -1;
    std::string path;
};

struct RangeCase {
    const char* name;
    uint64_t offset;
    size_t length;
};

void PrintTo(const RangeCase& range, std::ostream* out) { *out << range.name; }

class FileMappingRange : public ::testing::TestWithParam<RangeCase> {};

TEST_P(FileMappingRange, HoldsTheFileBytes) {
    const RangeCase& range = GetParam();
    const std::string bytes = patternBytes();
    const TemporaryFile file(bytes);
    ASSERT_GE(file.get(), 0);
    const FileMapping mapping(file.get(), bytes.size());
    ASSERT_FALSE(mapping.empty());

    const FileMapping::Range taken = mapping.take(range.offset, range.length);
    ASSERT_FALSE(taken.empty());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(taken.data()), range.length),
              bytes.substr(static_cast<size_t>(range.offset), range.length));
}

const RangeCase kRanges[] = {
    {"whole_file", 0, 3 * 4096 + 100},
    {"inside_one_page", 10, 100},
    {"across_a_page_boundary", 4000, 300},
    {"one_byte_starting_a_page", 8192, 1},
    {"the_last_bytes", 3 * 4096 + 93, 7},
};

INSTANTIATE_TEST_SUITE_P(Ranges, FileMappingRange, ::testing::ValuesIn(kRanges),
                         [](const ::testing::TestParamInfo<RangeCase>& info) { return std::string(info.param.name); });

TEST(FileMapping, GivesNothingPastTheEndOfTheFile) {
    const std::string bytes = patternBytes();
    const TemporaryFile file(bytes);
    ASSERT_GE(file.get(), 0);
    const FileMapping mapping(file.get(), bytes.size());
    ASSERT_FALSE(mapping.empty());
    EXPECT_TRUE(mapping.take(bytes.size() - 7, 8).empty()) << "one byte past the end";
    EXPECT_TRUE(mapping.take(bytes.size() + 1, 0).empty()) << "starting past the end";

    // Cut short after it was measured and mapped: its last pages are gone.
    ASSERT_EQ(ftruncate(file.get(), 5000), 0);
    EXPECT_TRUE(mapping.take(8192, 100).empty()) << "a page the file no longer has";
    EXPECT_TRUE(mapping.take(4096, 3 * 4096).empty()) << "a range running past the new end";
    const FileMapping::Range kept = mapping.take(4096, 900);
    ASSERT_FALSE(kept.empty()) << "the page that still holds the end";
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(kept.data()), 900), bytes.substr(4096, 900));
}

TEST(FileMapping, IsEmptyWhereTheSystemCannotMap) {
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    const FileMapping mapping(ends[0], 4096);
    EXPECT_TRUE(mapping.empty()) << "a pipe cannot be mapped";
    EXPECT_TRUE(mapping.take(0, 1).empty());
    close(ends[0]);
    close(ends[1]);

    const FileMapping nothing(-1, 0);
    EXPECT_TRUE(nothing.empty()) << "an empty file has nothing to map";
}

}  // namespace
