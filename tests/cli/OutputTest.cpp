// Where -o writes: a symbolic link is followed and its target replaced, a
// device or a FIFO is written to as `cat > path` would, and a file that is
// replaced keeps its permission bits (and, for root, its owner).

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CliRunner.h"

namespace {

// Two 4x4 frames of raw pixels, and the GIF the tool makes of them, as
// written to standard output.
const std::string kFrames(2 * 4 * 4 * 4, '\x40');

std::string gifOnStandardOutput() {
    CliOptions options;
    options.input = kFrames;
    const CliRun run = runCli({"encode", "-q", "--size", "4x4", "-o", "-", "-"}, options);
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    return run.out;
}

CliRun encodeTo(const ScratchDirectory& scratch, const std::string& output) {
    writeFile(scratch.file("frames.raw"), kFrames);
    return runCli({"encode", "-q", "--size", "4x4", "-o", output, "frames.raw"}, scratch.path());
}

std::string linkTarget(const std::string& path) {
    char target[4096];
    const ssize_t length = readlink(path.c_str(), target, sizeof target);
    return length < 0 ? std::string() : std::string(target, static_cast<size_t>(length));
}

struct LinkCase {
    const char* name;
    // Makes the links in the scratch directory; "out.gif" is the one written.
    std::function<void(const ScratchDirectory&)> prepare;
    // Where the GIF must land, under the scratch directory.
    std::string target;
};

void PrintTo(const LinkCase& link, std::ostream* out) {
    *out << link.name;
}

class CliOutputLink : public ::testing::TestWithParam<LinkCase> {};

TEST_P(CliOutputLink, ReplacesWhatTheLinkNames) {
    const LinkCase& link = GetParam();
    ScratchDirectory scratch;
    mkdir(scratch.file("store").c_str(), 0755);
    link.prepare(scratch);
    const std::string linkBefore = linkTarget(scratch.file("out.gif"));
    ASSERT_FALSE(linkBefore.empty());

    const CliRun run = encodeTo(scratch, "out.gif");
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_EQ(linkTarget(scratch.file("out.gif")), linkBefore) << "the link itself stays as it was";
    EXPECT_TRUE(readFile(scratch.file(link.target)) == gifOnStandardOutput())
        << "have " << readFile(scratch.file(link.target)).size() << " bytes in " << link.target << ", want the GIF";
    EXPECT_EQ(scratch.entries(), (std::vector<std::string>{"frames.raw", "out.gif", "store"}))
        << "no temporary file beside the link";
    for (const auto& entry : std::filesystem::directory_iterator(scratch.file("store"))) {
        EXPECT_NE(entry.path().filename().string()[0], '.') << "left behind: " << entry.path();
    }
}

const LinkCase kLinkCases[] = {
    {"relative_link",
     [](const ScratchDirectory& s) {
         writeFile(s.file("store/anim.gif"), "older");
         symlink("store/anim.gif", s.file("out.gif").c_str());
     },
     "store/anim.gif"},
    {"absolute_link",
     [](const ScratchDirectory& s) {
         writeFile(s.file("store/anim.gif"), "older");
         symlink(s.file("store/anim.gif").c_str(), s.file("out.gif").c_str());
     },
     "store/anim.gif"},
    // A link relative to its own directory, reached through another link.
    {"chain_of_links",
     [](const ScratchDirectory& s) {
         writeFile(s.file("store/anim.gif"), "older");
         symlink("anim.gif", s.file("store/latest.gif").c_str());
         symlink("store/latest.gif", s.file("out.gif").c_str());
     },
     "store/anim.gif"},
    {"dangling_link", [](const ScratchDirectory& s) { symlink("store/new.gif", s.file("out.gif").c_str()); },
     "store/new.gif"},
};

INSTANTIATE_TEST_SUITE_P(EveryKind, CliOutputLink, ::testing::ValuesIn(kLinkCases),
                         [](const ::testing::TestParamInfo<LinkCase>& info) { return std::string(info.param.name); });

TEST(CliOutput, WritesThroughAFifo) {
    ScratchDirectory scratch;
    ASSERT_EQ(mkfifo(scratch.file("pipe").c_str(), 0644), 0);
    // Open for reading first, so that the tool's open does not wait; the
    // GIF is small enough to wait in the pipe until the tool is done.
    const int fifo = open(scratch.file("pipe").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(fifo, 0);
    const CliRun run = encodeTo(scratch, "pipe");
    std::string received;
    char buffer[4096];
    for (ssize_t got; (got = read(fifo, buffer, sizeof buffer)) > 0;) received.append(buffer, static_cast<size_t>(got));
    close(fifo);
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_TRUE(received == gifOnStandardOutput()) << "have " << received.size() << " bytes through the FIFO";
    struct stat status {};
    ASSERT_EQ(lstat(scratch.file("pipe").c_str(), &status), 0);
    EXPECT_TRUE(S_ISFIFO(status.st_mode)) << "the FIFO stays a FIFO";
    EXPECT_EQ(scratch.entries(), (std::vector<std::string>{"frames.raw", "pipe"}));
}

// Root can make a null device of its own to write to; anyone else writes to
// the system's, which they could not replace anyway.
TEST(CliOutput, WritesThroughADevice) {
    ScratchDirectory scratch;
    std::string device = "/dev/null";
    if (geteuid() == 0) {
        device = scratch.file("null");
        if (mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) GTEST_SKIP() << "no device nodes here";
    }
    const CliRun run = encodeTo(scratch, device);
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    struct stat status {};
    ASSERT_EQ(lstat(device.c_str(), &status), 0);
    EXPECT_TRUE(S_ISCHR(status.st_mode)) << device << " is no longer a device";
    EXPECT_EQ(status.st_rdev, makedev(1, 3));
    const std::vector<std::string> want =
        geteuid() == 0 ? std::vector<std::string>{"frames.raw", "null"} : std::vector<std::string>{"frames.raw"};
    EXPECT_EQ(scratch.entries(), want);
}

TEST(CliOutput, AReplacedFileKeepsItsMode) {
    for (mode_t mode : {0600, 0640, 0664, 0444}) {
        SCOPED_TRACE("mode " + std::to_string(mode));
        ScratchDirectory scratch;
        writeFile(scratch.file("out.gif"), "older");
        ASSERT_EQ(chmod(scratch.file("out.gif").c_str(), mode), 0);
        const CliRun run = encodeTo(scratch, "out.gif");
        ASSERT_EQ(run.exitStatus, 0) << run.err;
        struct stat status {};
        ASSERT_EQ(stat(scratch.file("out.gif").c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, mode) << "have mode " << (status.st_mode & 07777);
        EXPECT_TRUE(readFile(scratch.file("out.gif")) == gifOnStandardOutput());
    }
}

TEST(CliOutput, ANewFileTakesTheUmask) {
    ScratchDirectory scratch;
    const mode_t mask = umask(0027);
    const CliRun run = encodeTo(scratch, "out.gif");
    umask(mask);
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    struct stat status {};
    ASSERT_EQ(stat(scratch.file("out.gif").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0640u) << "have mode " << (status.st_mode & 07777);
}

TEST(CliOutput, AReplacedFileKeepsItsOwnerForRoot) {
    if (geteuid() != 0) GTEST_SKIP() << "only root can give a file away";
    ScratchDirectory scratch;
    writeFile(scratch.file("out.gif"), "older");
    ASSERT_EQ(chown(scratch.file("out.gif").c_str(), 4321, 8765), 0);
    const CliRun run = encodeTo(scratch, "out.gif");
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    struct stat status {};
    ASSERT_EQ(stat(scratch.file("out.gif").c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, 4321u);
    EXPECT_EQ(status.st_gid, 8765u);
}

}  // namespace
