// A stream that cannot take what the encoder writes: the frame (or header,
// or trailer) is refused and the stream and the encoder are as before.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "Images.h"
#include "Probes.h"
#include "encoder/Flickerloom.h"
#include "encoder/StreamRewind.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// GCC announces its sanitizers with macros, the other compilers through `__has_feature` below.
#define FLICKERLOOM_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
// The feature tests sit in an #if of their own, because a preprocessor without `__has_feature`
// could not parse them on the line that checks whether it exists.
#define FLICKERLOOM_TEST_SANITIZED 1
#endif
#endif

namespace {

// A stream holding `kept` and then what a failed write left after it, with
// its read position at `read`.
void fillAsAfterAFailedWrite(std::stringstream& stream, const std::string& kept, const std::string& partial,
                             std::streamoff read) {
    stream.write(kept.data(), static_cast<std::streamsize>(kept.size()));
    stream.seekg(read);
    stream.write(partial.data(), static_cast<std::streamsize>(partial.size()));
    // Set last: on a stream with badbit the write and the seek above would do nothing.
    stream.setstate(std::ios::badbit);
}

// Runs every way of cutting over every case. A cut must leave the kept bytes, the end of the
// stream and the read position right, and the stream usable afterwards.
TEST(StreamRewind, EachCutKeepsTheBytesBeforeTheMarkAndBothPositions) {
    struct Case {
        const char* name;
        size_t kept;
        size_t partial;
        std::streamoff read;
    };
    // Sizes about the short-string buffer, the first block and a large one.
    const std::vector<Case> cases = {
        {"empty, nothing after", 0, 0, 0},       {"empty, 700 after", 0, 700, 0},
        {"6 kept, 1 after", 6, 1, 0},            {"15 kept, 2 after", 15, 2, 15},
        {"511 kept, 600 after", 511, 600, 100},  {"5000 kept, 1 after", 5000, 1, 4999},
        {"300000 kept, 70000 after", 300000, 70000, 123456},
    };
    // A null `cut` stands for `rewindStream`, which takes the whole mark. The other two only cut
    // at the write position, so the loop clears the stream and restores the read position for
    // them. `cutInPlace` is tried only with libstdc++.
    const struct {
        const char* name;
        bool (*cut)(std::stringstream&, std::streamoff);
    } cuts[] = {{"cutByCopy", cutByCopy}, {"rewindStream", nullptr}
#if defined(__GLIBCXX__)
                , {"cutInPlace", cutInPlace}
#endif
    };
    for (const auto& way : cuts) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(way.name) + ", " + c.name);
            std::string kept(c.kept, '\0');
            // The letters repeat every 23 bytes, which divides no power of two, so bytes displaced
            // by a whole block show up: a shift of 512 is 6 letters off. The '#' of the partial
            // write never occurs among them.
            for (size_t i = 0; i < kept.size(); ++i) kept[i] = static_cast<char>('a' + i % 23);
            std::stringstream stream(std::ios::in | std::ios::out | std::ios::binary);
            fillAsAfterAFailedWrite(stream, kept, std::string(c.partial, '#'), c.read);
            const StreamMark mark{static_cast<std::streamoff>(c.kept), c.read};
            if (way.cut) {
                stream.clear();
                ASSERT_TRUE(way.cut(stream, mark.write));
                stream.seekg(mark.read);
            } else {
                // Called with badbit still set, unlike the cuts above, so clearing the state is
                // part of what is tested.
                ASSERT_TRUE(rewindStream(stream, mark));
            }
            EXPECT_TRUE(stream.good());
            EXPECT_EQ(stream.str().size(), kept.size());
            EXPECT_TRUE(stream.str() == kept) << "the bytes before the mark changed";
            EXPECT_EQ(static_cast<std::streamoff>(stream.tellg()), mark.read);
            // Seeking to the end asks the buffer where it thinks its data stops, which must be the
            // mark and not the end of the dropped bytes.
            stream.seekp(0, std::ios::end);
            EXPECT_EQ(static_cast<std::streamoff>(stream.tellp()), mark.write)
                << "have the end here, want it at the mark";
            // Writing and reading go on from there as in any stream.
            stream.write("XYZ", 3);
            // The three new bytes must start exactly at the mark; leftover partial data would show
            // here or in the size below.
            stream.seekg(mark.write);
            char back[4] = {};
            stream.read(back, 3);
            EXPECT_EQ(std::string(back), "XYZ");
            EXPECT_EQ(stream.str().size(), kept.size() + 3);
        }
    }
}

// The stream is put in a failed state from outside, between two calls to the encoder. Both
// `addFrame` and `finish` must then refuse without touching a field or a byte.
TEST(StreamFailure, AStreamThatIsNotGoodTakesNoFrameAndNothingChanges) {
    Flickerloom encoder;
    ASSERT_TRUE(encoder.start());
    const std::vector<uint8_t> host = hostFrame(noiseImage(8, 8, 3));
    ASSERT_TRUE(encoder.addFrame(host.data(), 64, 8, 8));
    std::stringstream& stream = *encoder.getStream();
    const std::string before = stream.str();
    // A read past the end, as a host draining the stream might do.
    std::string drained(before.size() + 1, '\0');
    // Asks for one byte more than there is, which sets eofbit and failbit.
    stream.read(&drained[0], static_cast<std::streamsize>(drained.size()));
    ASSERT_FALSE(stream.good());
    const std::string fieldsBefore = FlickerloomProbe::fields(encoder);
    EXPECT_FALSE(encoder.addFrame(host.data(), 64, 8, 8)) << "have a frame taken by a failed stream, want a refusal";
    EXPECT_FALSE(encoder.finish()) << "have the trailer taken by a failed stream, want a refusal";
    EXPECT_EQ(FlickerloomProbe::fields(encoder), fieldsBefore);
    stream.clear();
    EXPECT_TRUE(stream.str() == before) << "have " << stream.str().size() << " bytes, want the " << before.size()
                                        << " from before";
}

#if !defined(FLICKERLOOM_TEST_SANITIZED)

// A frame is 512 * 512 = 262144 pixels, 1 MiB in host form.
constexpr uint32_t kSide = 512;
constexpr int kFrameKinds = 3;
// Ends the loop should the limit never cause a refusal; the test then fails instead of running on.
constexpr int kMostFrames = 400;
// Room for a frame's own buffers, far less than the stream's next growth.
constexpr size_t kHeadroom = 16u << 20;

// Noise compresses badly, so the stream grows fast. The seeds 40, 41 and 42 give three different
// images, which lets a lost or repeated frame change the final bytes.
std::vector<std::vector<uint8_t>> noiseFrames() {
    std::vector<std::vector<uint8_t>> frames;
    for (int kind = 0; kind < kFrameKinds; ++kind) {
        frames.push_back(hostFrame(noiseImage(kSide, kSide, 40 + static_cast<uint32_t>(kind))));
    }
    return frames;
}

// Shared by the encoder under test and the reference, whose outputs can only match with equal
// settings.
void setUp(Flickerloom& encoder) {
    encoder.setQuality(30);
    encoder.setRepeat(0);
    encoder.setTransparent(0x808080);
}

// The GIF of the frames of the given kinds, with no limit.
std::string reference(const std::vector<std::vector<uint8_t>>& frames, const std::vector<int>& kinds) {
    Flickerloom encoder;
    setUp(encoder);
    encoder.start();
    for (int kind : kinds) encoder.addFrame(frames[kind].data(), kSide * kSide, kSide, kSide);
    encoder.finish();
    return encoder.getStream()->str();
}

// The first number in statm is the process's total virtual size in pages, the quantity RLIMIT_AS
// restricts. With 4096-byte pages, 5000 pages give 20480000 bytes. If the file can't be read the
// result is 0.
size_t addressSpaceInUse() {
    unsigned long pages = 0;
    if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%lu", &pages) != 1) pages = 0;
        std::fclose(statm);
    }
    return pages * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// Adds frames under an address-space limit until one is refused, then,
// with the limit lifted, checks the stream and the encoder against a GIF
// that never had the refused frame. What went wrong, or nothing.
std::string refusedFrameLeavesNoTrace() {
    const std::vector<std::vector<uint8_t>> frames = noiseFrames();
    Flickerloom encoder;
    setUp(encoder);
    encoder.start();
    std::stringstream& stream = *encoder.getStream();

    rlimit limit;
    if (getrlimit(RLIMIT_AS, &limit) != 0) return "getrlimit failed";
    // The soft limit as found, which need not be infinite. Only the soft limit is changed, so the
    // process may raise it again without privileges.
    const rlim_t unlimited = limit.rlim_cur;
    limit.rlim_cur = addressSpaceInUse() + kHeadroom;
    if (setrlimit(RLIMIT_AS, &limit) != 0) return "setrlimit failed";
    std::vector<int> kinds;
    std::streamoff sizeBefore = 0;
    std::string fieldsBefore;
    bool refused = false;
    // Both snapshots are retaken before each attempt, so after the loop they describe the state
    // just before the refused frame. `kinds` collects accepted frames only.
    while (!refused && kinds.size() < kMostFrames) {
        const int kind = static_cast<int>(kinds.size() % kFrameKinds);
        sizeBefore = stream.tellp();
        fieldsBefore = FlickerloomProbe::fields(encoder);
        refused = !encoder.addFrame(frames[kind].data(), kSide * kSide, kSide, kSide);
        // A frame reported as taken by a failed stream ends the loop with `refused` still false,
        // which is reported below as a failure.
        if (!refused && !stream.good()) break;
        if (!refused) kinds.push_back(kind);
    }
    // Lifted before any checking, since the messages, the reference encoder and the copies of the
    // GIF all need memory.
    limit.rlim_cur = unlimited;
    if (setrlimit(RLIMIT_AS, &limit) != 0) return "setrlimit failed";

    if (!refused) {
        return "frame " + std::to_string(kinds.size()) +
               ": have the frame taken while the stream failed, or every frame taken, want a refusal";
    }
    const std::string frame = "frame " + std::to_string(kinds.size()) + ": ";
    if (!stream.good()) return frame + "have a stream that is not good after the refusal, want a good one";
    // Nothing has read from this stream, so its read position must still be 0.
    if (stream.tellp() != sizeBefore || stream.tellg() != 0) {
        return frame + "have write position " + std::to_string(stream.tellp()) + " and read position " +
               std::to_string(stream.tellg()) + ", want " + std::to_string(sizeBefore) + " and 0";
    }
    if (FlickerloomProbe::fields(encoder) != fieldsBefore) {
        return frame + "have fields " + FlickerloomProbe::fields(encoder) + ", want " + fieldsBefore;
    }
    // The refused frame is skipped; the next one follows where it would have.
    const int next = static_cast<int>((kinds.size() + 1) % kFrameKinds);
    if (!encoder.addFrame(frames[next].data(), kSide * kSide, kSide, kSide) || !encoder.finish()) {
        return frame + "have the next frame or the trailer refused without a limit, want them taken";
    }
    kinds.push_back(next);
    const std::string want = reference(frames, kinds);
    const std::string have = stream.str();
    if (have != want) {
        return frame + "have a GIF of " + std::to_string(have.size()) + " bytes, want the " +
               std::to_string(want.size()) + " of the same frames encoded without a limit";
    }
    return "";
}

// The limit applies to a whole process, so the work runs in a forked child and the test runner
// keeps its memory. The child sends its message through a pipe; an empty one means success.
TEST(StreamFailure, AFrameTheStreamCannotTakeIsRefusedAndLeavesNoTrace) {
    int pipeEnds[2];
    ASSERT_EQ(pipe(pipeEnds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(pipeEnds[0]);
        const std::string failure = refusedFrameLeavesNoTrace();
        if (write(pipeEnds[1], failure.data(), failure.size()) < 0) _exit(2);
        // `_exit` skips the exit handlers and stream flushing that the child inherited from the
        // test program.
        _exit(0);
    }
    // While the parent held this end open, the read loop would never see the end of the data.
    close(pipeEnds[1]);
    std::string failure;
    char chunk[512];
    // Drained before waiting for the child, which could otherwise block on a full pipe while the
    // parent waits for it.
    for (ssize_t got; (got = read(pipeEnds[0], chunk, sizeof chunk)) > 0;) {
        failure.append(chunk, static_cast<size_t>(got));
    }
    close(pipeEnds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child under the limit died, status " << status;
    EXPECT_EQ(failure, "");
}

#else

// Keeps the test's name, so sanitized builds list it as skipped.
TEST(StreamFailure, AFrameTheStreamCannotTakeIsRefusedAndLeavesNoTrace) {
    GTEST_SKIP() << "sanitizers reserve more address space than the limit this test sets";
}

#endif

}  // namespace
