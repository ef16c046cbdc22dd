// The encode loop fed one frame at a time (EncodeSession) against the loop
// pulling the same frames from a source, and its failures.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../core/Images.h"
#include "Encode.h"
#include "EncodeSession.h"
#include "Output.h"
#include "Progress.h"

namespace {

// Keeps what is written; fails every write from the `failAt`th on, when set.
class MemoryOutput : public Output {
public:
    explicit MemoryOutput(int failAt = -1) : Output(Interrupts::LeaveToHost), failAt(failAt) {}

    bool write(const char* bytes, size_t count, std::string& error) override {
        // With failAt 1 the first write sees 0 >= 1 and passes, the second sees 1 >= 1 and fails,
        // and so do later ones because the count keeps rising. With failAt negative the && stops
        // before counting.
        if (failAt >= 0 && writes++ >= failAt) {
            error = "memory: write failed";
            return false;
        }
        written.append(bytes, count);
        return true;
    }

    std::string written;

private:
    const int failAt;
    int writes = 0;
};

class VectorSource : public FrameSource {
public:
    VectorSource(FrameSize size, std::vector<std::vector<uint8_t>> frames) : size(size), frames(std::move(frames)) {}

    FrameStatus claim(Frame& frame, std::string&) override {
        if (next == frames.size()) return FrameStatus::End;
        frame.size = size;
        frame.index = next;
        frame.pixels = frames[next++];
        // next has already moved on, so origin counts from 1 while index counts from 0: the first
        // frame has index 0 and origin "frame 1".
        frame.origin = "frame " + std::to_string(next);
        return FrameStatus::Ready;
    }
    bool load(Frame&, std::string&) const override { return true; }

private:
    FrameSize size;
    std::vector<std::vector<uint8_t>> frames;
    size_t next = 0;
};

constexpr FrameSize kSize{40, 24};

std::vector<std::vector<uint8_t>> clip(size_t count) {
    std::vector<std::vector<uint8_t>> frames;
    for (size_t i = 0; i < count; ++i) {
        // Even places get noise seeded with their index, odd ones a gradient from the same call
        // each time: noise 0, gradient, noise 2, gradient. The 40 by 24 has to agree with kSize.
        frames.push_back(hostFrame(i % 2 ? gradientImage(40, 24) : noiseImage(40, 24, static_cast<uint32_t>(i))));
    }
    return frames;
}

// Shared by the session and the pulling loop, so that a difference in their bytes comes from the
// way the frames arrive.
EncodeSettings settings() {
    EncodeSettings chosen;
    chosen.delayMs = 80;
    chosen.quality = 3;
    return chosen;
}

// Gives the reference bytes: encode() runs over a source and output of its own, which leaves the
// caller's session untouched.
std::string pulled(const std::vector<std::vector<uint8_t>>& frames, unsigned threads) {
    VectorSource source(kSize, frames);
    MemoryOutput output;
    Progress silent(false);
    EncodeSummary summary;
    std::string error;
    EXPECT_TRUE(encode(source, settings(), threads, output, silent, summary, error)) << error;
    return output.written;
}

TEST(EncodeSessionTest, FramesHandedOverGiveTheBytesOfTheLoopThatPullsThem) {
    const std::vector<std::vector<uint8_t>> frames = clip(9);
    for (unsigned threads : {1u, 3u, 0u}) {
        MemoryOutput output;
        EncodeSummary summary;
        std::string error;
        {
            // The inner scope destroys the session before output is read, so the bytes compared
            // are what remains after its destructor has run.
            EncodeSession session(settings(), threads, output);
            for (const std::vector<uint8_t>& frame : frames) ASSERT_TRUE(session.add(kSize, frame, error)) << error;
            ASSERT_TRUE(session.finish(summary, error)) << error;
        }
        // For a session given 0 threads the pulling loop runs on 4, which works because the bytes
        // are expected not to depend on the count.
        const std::string want = pulled(frames, threads > 0 ? threads : 4);
        EXPECT_EQ(output.written, want) << threads << " threads: have " << output.written.size()
                                        << " bytes, want the pulling loop's " << want.size();
        EXPECT_EQ(summary.frames, frames.size()) << threads << " threads";
        EXPECT_EQ(summary.bytes, want.size()) << threads << " threads";
    }
}

TEST(EncodeSessionTest, FailedOutputStopsTheFramesAndIsReported) {
    for (unsigned threads : {1u, 3u}) {
        // The header and the first frame go out; the second frame's bytes fail.
        MemoryOutput output(1);
        EncodeSession session(settings(), threads, output);
        std::string error;
        bool refused = false;
        // The refusal may come at any of the 40 frames, so the test does not depend on how soon a
        // failed write reaches add().
        for (const std::vector<uint8_t>& frame : clip(40)) {
            if (!session.add(kSize, frame, error)) {
                refused = true;
                break;
            }
        }
        EXPECT_TRUE(refused) << threads << " threads: have every frame taken, want a refusal once writing failed";
        EXPECT_EQ(error, "memory: write failed") << threads << " threads";
        EncodeSummary summary;
        // A separate string shows that finish() reports the failure itself rather than leaving
        // add()'s text in place.
        std::string finishError;
        EXPECT_FALSE(session.finish(summary, finishError)) << threads << " threads";
        EXPECT_EQ(finishError, "memory: write failed") << threads << " threads";
    }
}

TEST(EncodeSessionTest, NoFramesIsAnError) {
    MemoryOutput output;
    EncodeSession session(settings(), 2, output);
    EncodeSummary summary;
    std::string error;
    EXPECT_FALSE(session.finish(summary, error));
    EXPECT_EQ(error, "no frames to encode");
}

TEST(EncodeSessionTest, SessionLeftUnfinishedStopsWithoutTheTrailer) {
    for (unsigned threads : {1u, 3u}) {
        MemoryOutput output;
        {
            EncodeSession session(settings(), threads, output);
            std::string error;
            for (const std::vector<uint8_t>& frame : clip(6)) ASSERT_TRUE(session.add(kSize, frame, error)) << error;
        }
        // back() needs a non-empty string, so this must stop the test first; it also shows that
        // frames had been written before the session was dropped.
        ASSERT_FALSE(output.written.empty()) << threads << " threads";
        // The semicolon is the byte that ends a GIF file.
        EXPECT_NE(output.written.back(), ';') << threads << " threads: have a trailer, want none";
    }
}

}  // namespace
