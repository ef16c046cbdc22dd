/*
 * Drives the GIF encoder class through its calls and checks return values, internal fields and the
 * bytes in its stream. The expected bytes are written out as hex or come from a separate reference
 * quantiser, while a probe type gives access to fields and block writers that callers do not see.
 * Settings come first, then start, frames and finish; several tests break that order on purpose or
 * run a second animation to show what is kept and what is reset. Most tests are tables of small
 * functions, and each row gets a fresh encoder, so no state passes between rows.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "GifDecode.h"
#include "ImageData.h"
#include "Images.h"
#include "Probes.h"
#include "encoder/Flickerloom.h"

namespace {

using Probe = FlickerloomProbe;

// Compared as a whole with what reaches standard error, so the text must come without a newline or
// prefix.
const char kRefusalMessage[] = "Please call start method before calling addFrame";

// Expands the picture to four bytes a pixel and takes the pixel count from that buffer, not from
// width times height. That lets a test pass a picture whose size differs from the one it states.
// The buffer is gone when the call returns.
bool addRgb(Flickerloom& encoder, const Rgb& rgb, uint32_t width, uint32_t height) {
    const std::vector<uint8_t> host = hostFrame(rgb);
    return encoder.addFrame(host.data(), static_cast<uint32_t>(host.size() / 4), width, height);
}

// Copies the whole stream without moving its read position, so looking at it in the middle of an
// animation does not disturb it.
std::string streamOf(Flickerloom& encoder) { return encoder.getStream()->str(); }

// Pins the values of an untouched encoder. Repeat -1 stands for no looping block, a transparent
// colour of 0 for none, and palette size code 7 for 2^(7+1) = 256 entries.
TEST(Flickerloom, NewEncoderDefaults) {
    Flickerloom encoder;
    EXPECT_EQ(Probe::repeatCount(encoder), -1);
    EXPECT_EQ(Probe::frameDelay(encoder), 0);
    EXPECT_EQ(Probe::transparentColor(encoder), 0u);
    EXPECT_EQ(Probe::disposalCode(encoder), -1);
    EXPECT_EQ(Probe::sampleFactor(encoder), 10);
    EXPECT_EQ(Probe::paletteSizeCode(encoder), 7);
    EXPECT_TRUE(Probe::firstFrame(encoder));
    EXPECT_FALSE(Probe::started(encoder));
    EXPECT_FALSE(Probe::sizeFixed(encoder));
    EXPECT_EQ(Probe::colorTable(encoder), nullptr);
    for (bool used : Probe::paletteEntryUsed(encoder)) EXPECT_FALSE(used);
    EXPECT_EQ(streamOf(encoder), "");
}

// Operations: S = start, F = finish, A = a 2 x 2 frame.
TEST(Flickerloom, LifecycleResultsAndStream) {
    // Each letter of the operations adds one entry to the results, so the two lists must be
    // equally long. The stream is the content after the last operation.
    struct Case {
        const char* name;
        std::string operations;
        std::vector<bool> results;
        std::string stream;
    };
    const std::vector<Case> cases = {
        {"finish on a new encoder", "F", {false}, ""},
        {"start, finish", "SF", {true, true}, "GIF89a;"},
        {"second finish", "SFF", {true, true, false}, "GIF89a;"},
        {"start twice", "SS", {true, true}, "GIF89a"},
        {"start discards an unfetched animation", "SAFS", {true, true, true, true}, "GIF89a"},
    };
    // A single small frame is enough here: the row that adds it ends with a start, which has to
    // throw its bytes away.
    const Rgb frame = solidImage(2, 2, 10, 20, 30);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Flickerloom encoder;
        std::vector<bool> results;
        for (char operation : c.operations) {
            if (operation == 'S') results.push_back(encoder.start());
            if (operation == 'F') results.push_back(encoder.finish());
            if (operation == 'A') results.push_back(addRgb(encoder, frame, 2, 2));
        }
        EXPECT_EQ(results, c.results);
        // Both sides are compared as hex, so a difference in unprintable bytes can be read in the
        // failure.
        EXPECT_EQ(hex(streamOf(encoder)), hex(c.stream));
    }
}

// The host reads the stream from its read position: start must bring both
// positions back to the start, even after a read ran past the end.
TEST(Flickerloom, StartEmptiesTheStreamAndRewindsIt) {
    Flickerloom encoder;
    encoder.start();
    ASSERT_TRUE(addRgb(encoder, solidImage(3, 3, 1, 2, 3), 3, 3));
    encoder.finish();
    // 5000 bytes are more than this tiny animation holds, so the read runs into the end and sets
    // the stream's end and fail flags. Unless start clears them, the next read would deliver
    // nothing.
    std::string drained(5000, '\0');
    encoder.getStream()->read(&drained[0], static_cast<std::streamsize>(drained.size()));
    encoder.start();
    encoder.finish();
    std::string again(7, '\0');
    encoder.getStream()->read(&again[0], 7);
    EXPECT_EQ(encoder.getStream()->gcount(), 7);
    EXPECT_EQ(hex(again), hex("GIF89a;"));
    // The header's 6 bytes and the trailer make 7. A write position left over from the first
    // animation, or a stream still in the failed state, would give another value.
    EXPECT_EQ(static_cast<long>(encoder.getStream()->tellp()), 7);
}

TEST(Flickerloom, FrameWithoutStartIsRefusedWithTheMessage) {
    const Rgb frame = solidImage(2, 2, 10, 20, 30);
    struct Case {
        const char* name;
        // Brings the encoder into a state without a running animation: either never started, or
        // already finished.
        std::function<void(Flickerloom&)> setUp;
    };
    const std::vector<Case> cases = {
        {"new encoder", [](Flickerloom&) {}},
        {"after finish",
         [&frame](Flickerloom& encoder) {
             encoder.start();
             addRgb(encoder, frame, 2, 2);
             encoder.finish();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Flickerloom encoder;
        c.setUp(encoder);
        // Fields and stream are recorded before the call, so the checks below prove that a refused
        // frame changes neither.
        const std::string fields = Probe::fields(encoder);
        const std::string stream = streamOf(encoder);
        testing::internal::CaptureStderr();
        const bool accepted = addRgb(encoder, frame, 2, 2);
        const std::string message = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(accepted);
        EXPECT_EQ(message, kRefusalMessage);
        // Pins the length on its own, so a newline added to both the constant and the encoder
        // would still be noticed.
        EXPECT_EQ(message.size(), 48u);
        EXPECT_EQ(Probe::fields(encoder), fields);
        EXPECT_EQ(hex(streamOf(encoder)), hex(stream));
    }
}

// Frames that a GIF cannot hold, or that bring fewer pixels than the screen,
// are refused without a trace.
TEST(Flickerloom, UnencodableFramesAreRefusedWithNothingChanged) {
    const Rgb small = solidImage(2, 2, 10, 20, 30);
    // The pixel count is given apart from the size, so a row can bring one pixel too few: 15 for 4
    // x 4, or 63 for 8 x 8.
    struct Case {
        const char* name;
        std::function<void(Flickerloom&)> setUp;  // ends with an animation started
        uint32_t pixels;
        uint32_t width;
        uint32_t height;
    };
    // A size of 0 x 0 falls back to 320 x 240, so that row needs 76800 pixels and offers 76799.
    // The rows with 65536 and 70000 bring enough pixels and fail only because a GIF stores each
    // side in 16 bits. The last row shows that a finished animation does not lift that limit.
    const std::vector<Case> cases = {
        {"empty frame", [](Flickerloom& e) { e.start(); }, 0, 4, 4},
        {"empty frame of 0 x 0", [](Flickerloom& e) { e.start(); }, 0, 0, 0},
        {"empty frame in a running animation",
         [&small](Flickerloom& e) {
             e.start();
             addRgb(e, small, 2, 2);
         },
         0, 2, 2},
        {"one pixel short", [](Flickerloom& e) { e.start(); }, 15, 4, 4},
        {"one pixel short of a set size",
         [](Flickerloom& e) {
             e.setSize(8, 8);
             e.start();
         },
         63, 8, 8},
        {"one pixel short of the 320 x 240 default", [](Flickerloom& e) { e.start(); }, 320 * 240 - 1, 0, 0},
        {"frame width 65536", [](Flickerloom& e) { e.start(); }, 65536, 65536, 1},
        {"set height 65536",
         [](Flickerloom& e) {
             e.setSize(1, 65536);
             e.start();
         },
         65536, 1, 65536},
        {"width 70000 set for a second animation",
         [&small](Flickerloom& e) {
             e.start();
             addRgb(e, small, 2, 2);
             e.finish();
             e.setSize(70000, 1);
             e.start();
         },
         70000, 70000, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Flickerloom encoder;
        c.setUp(encoder);
        const std::vector<uint8_t> host = hostFrame(noiseImage(static_cast<int>(c.pixels), 1, 1));
        const std::string fields = Probe::fields(encoder);
        const std::string stream = streamOf(encoder);
        testing::internal::CaptureStderr();
        // A row without pixels passes a null pointer together with a count of 0.
        EXPECT_FALSE(encoder.addFrame(host.empty() ? nullptr : host.data(), c.pixels, c.width, c.height));
        // These refusals are silent; the message is only for a missing start.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(Probe::fields(encoder), fields);
        EXPECT_EQ(hex(streamOf(encoder)), hex(stream));
    }
}

// After each accepted frame the working buffers must be gone and only the colour table left, with
// its entries as the reference gives them. The second frame has 31 * 20 = 620 pixels for a screen
// of 600, so it also shows how the extra ones are treated.
TEST(Flickerloom, AcceptedFrameLeavesOnlyItsColourTable) {
    Flickerloom encoder;
    encoder.start();
    const Rgb first = gradientImage(30, 20);
    const Rgb second = noiseImage(31, 20, 4);  // 20 pixels more than the screen
    std::vector<bool> used;
    for (const Rgb* rgb : {&first, &second}) {
        ASSERT_TRUE(addRgb(encoder, *rgb, 30, 20));
        const Quantized want = quantizeReference(*rgb, 10);
        // The marks are added to those of the earlier frame and not cleared, which is how the
        // encoder's own list is expected to behave.
        markUsed(used, want.indices);
        EXPECT_EQ(Probe::image(encoder), nullptr);
        EXPECT_EQ(Probe::rgbPixels(encoder), nullptr);
        EXPECT_EQ(Probe::indexedPixels(encoder), nullptr);
        ASSERT_NE(Probe::colorTable(encoder), nullptr);
        // The table is 256 entries of three bytes, 768 in all.
        EXPECT_EQ(hex(std::string(Probe::colorTable(encoder), Probe::colorTable(encoder) + 768)), hex(asBytes(want.table)));
        EXPECT_FALSE(Probe::firstFrame(encoder));
        // The count covers the whole frame including pixels beyond the screen: 1800 bytes for the
        // first frame and 1860 for the second.
        EXPECT_EQ(Probe::rgbByteCount(encoder), rgb->size());
        EXPECT_EQ(Probe::colorDepth(encoder), 8);
        EXPECT_EQ(Probe::paletteSizeCode(encoder), 7);
        for (int k = 0; k < 256; ++k) EXPECT_EQ(Probe::paletteEntryUsed(encoder)[k], used[static_cast<size_t>(k)]) << k;
    }
    EXPECT_TRUE(encoder.finish());
    // Finish releases the table but does not set the first-frame flag again, as the next line
    // checks.
    EXPECT_EQ(Probe::colorTable(encoder), nullptr);
    EXPECT_FALSE(Probe::firstFrame(encoder));
}

// Two frames of 100 x 50, looping, delay 10: every block at its offset.
TEST(Flickerloom, TwoFrameLoopingFileLayout) {
    Flickerloom encoder;
    encoder.setRepeat(0);
    // 100 ms becomes 10 hundredths, the 0A in both graphic control blocks below.
    encoder.setDelay(100);
    encoder.start();
    const Rgb first = gradientImage(100, 50);
    const Rgb second = noiseImage(100, 50, 8);
    ASSERT_TRUE(addRgb(encoder, first, 100, 50));
    ASSERT_TRUE(addRgb(encoder, second, 100, 50));
    ASSERT_TRUE(encoder.finish());
    const std::string gif = streamOf(encoder);
    const Quantized want1 = quantizeReference(first, 10);
    const Quantized want2 = quantizeReference(second, 10);

    EXPECT_EQ(bytesAt(gif, 0, 6), "GIF89a");
    // Numbers are stored low byte first, so 64 00 is 100 and 32 00 is 50. F7 announces a global
    // colour table of 256 entries.
    EXPECT_EQ(hex(bytesAt(gif, 6, 7)), "64 00 32 00 F7 00 00");
    // The 6-byte signature and the 7-byte screen block put the table at 13, and its 768 bytes end
    // at 781. The looping block of 19 bytes then leads to 800.
    EXPECT_EQ(hex(bytesAt(gif, 13, 768)), hex(asBytes(want1.table)));
    EXPECT_EQ(hex(bytesAt(gif, 781, 19)), "21 FF 0B " + hex("NETSCAPE2.0") + " 03 01 00 00 00");
    EXPECT_EQ(hex(bytesAt(gif, 800, 8)), "21 F9 04 00 0A 00 00 00");
    // The final 00 means no table of its own: the first image uses the global one, which was made
    // from its colours.
    EXPECT_EQ(hex(bytesAt(gif, 808, 10)), "2C 00 00 00 00 64 00 32 00 00");
    const DecodedImageData data1 = decodeImageData(gif, 818);
    ASSERT_TRUE(data1.ok) << data1.error;
    EXPECT_EQ(data1.minCodeSize, 8);
    EXPECT_TRUE(data1.indices == want1.indices);
    // The compressed length depends on the picture, so from here on the offsets are counted from
    // the end of the first image's data.
    const size_t d1 = data1.length;
    EXPECT_EQ(hex(bytesAt(gif, 818 + d1, 8)), "21 F9 04 00 0A 00 00 00");
    // Here the final byte is 87: a local table of 256 entries follows, because the global one
    // belongs to the first frame.
    EXPECT_EQ(hex(bytesAt(gif, 826 + d1, 10)), "2C 00 00 00 00 64 00 32 00 87");
    EXPECT_EQ(hex(bytesAt(gif, 836 + d1, 768)), hex(asBytes(want2.table)));
    // The local table starts at 836 and takes 768 bytes, so the second image's data begins at 1604
    // past the length of the first.
    const DecodedImageData data2 = decodeImageData(gif, 1604 + d1);
    ASSERT_TRUE(data2.ok) << data2.error;
    EXPECT_TRUE(data2.indices == want2.indices);
    const size_t d2 = data2.length;
    EXPECT_EQ(hex(bytesAt(gif, 1604 + d1 + d2, 1)), "3B");
    // With the trailer as the last byte, the exact size shows that nothing stands between the
    // blocks or after them.
    EXPECT_EQ(gif.size(), 1605 + d1 + d2);
}

TEST(Flickerloom, OneFrameWithoutLoopingFileLayout) {
    Flickerloom encoder;
    encoder.start();
    const Rgb frame = fewColourImage(7, 3);
    ASSERT_TRUE(addRgb(encoder, frame, 7, 3));
    ASSERT_TRUE(encoder.finish());
    const std::string gif = streamOf(encoder);
    EXPECT_EQ(hex(bytesAt(gif, 6, 7)), "07 00 03 00 F7 00 00");
    // Without a repeat count there is no looping block, so the graphic control block follows the
    // global table directly at 781.
    EXPECT_EQ(hex(bytesAt(gif, 781, 8)), "21 F9 04 00 00 00 00 00");
    EXPECT_EQ(hex(bytesAt(gif, 789, 10)), "2C 00 00 00 00 07 00 03 00 00");
    const DecodedImageData data = decodeImageData(gif, 799);
    ASSERT_TRUE(data.ok) << data.error;
    EXPECT_TRUE(data.indices == quantizeReference(frame, 10).indices);
    // The sum of all blocks: signature, screen, table, graphic control, image descriptor, data and
    // trailer.
    EXPECT_EQ(gif.size(), 6 + 7 + 768 + 8 + 10 + data.length + 1);
    EXPECT_EQ(gif.back(), ';');
}

// Calls single block writers on a fresh encoder to see what happens to values wider than their
// field. 70000 is 0x11170; its low 16 bits are 0x1170, written low byte first as 70 11.
TEST(Flickerloom, BlockWritersCutFieldsToTheirWidth) {
    struct Case {
        const char* name;
        std::function<void(Flickerloom&)> write;
        const char* bytes;
    };
    const std::vector<Case> cases = {
        {"screen 100 x 50",
         [](Flickerloom& e) {
             e.setSize(100, 50);
             Probe::writeLSD(e);
         },
         "64 00 32 00 F7 00 00"},
        {"screen 70000 x 65535",
         [](Flickerloom& e) {
             // Setting the fields directly reaches the writer with a width that addFrame would
             // refuse.
             Probe::width(e) = 70000;
             Probe::height(e) = 65535;
             Probe::writeLSD(e);
         },
         "70 11 FF FF F7 00 00"},
        {"first image 70000 x 1",
         [](Flickerloom& e) {
             Probe::width(e) = 70000;
             Probe::height(e) = 1;
             Probe::writeImageDesc(e);
         },
         "2C 00 00 00 00 70 11 01 00 00"},
        {"later image",
         [](Flickerloom& e) {
             e.setSize(3, 4);
             // The writer decides by this flag alone whether the image announces a local table, so
             // clearing it is enough to get the 87 of a later frame.
             Probe::firstFrame(e) = false;
             Probe::writeImageDesc(e);
         },
         "2C 00 00 00 00 03 00 04 00 87"},
        {"loop count 3",
         [](Flickerloom& e) {
             e.setRepeat(3);
             Probe::writeNetscapeExt(e);
         },
         "21 FF 0B 4E 45 54 53 43 41 50 45 32 2E 30 03 01 03 00 00"},
        {"loop count 70000",
         [](Flickerloom& e) {
             e.setRepeat(70000);
             Probe::writeNetscapeExt(e);
         },
         "21 FF 0B 4E 45 54 53 43 41 50 45 32 2E 30 03 01 70 11 00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Flickerloom encoder;
        c.write(encoder);
        EXPECT_EQ(hex(streamOf(encoder)), c.bytes);
    }
}

// The fourth byte holds the disposal method times 4, plus 1 if there is a transparent colour.
// After it come the delay in two bytes, low byte first, and the transparent index.
TEST(Flickerloom, GraphicControlExtension) {
    struct Case {
        uint32_t transparentColor;
        int32_t disposalCode;
        int32_t frameDelay;
        int32_t transparentIndex;
        std::string bytes;
    };
    // With disposal -1 the method is 0, or 2 if a transparent colour is set, hence 2 * 4 + 1 = 09.
    // 0xFF000000 counts as set because the whole value is not 0. Disposal 9 keeps its low three
    // bits, giving 1 * 4 = 04. The index 0x1FE is cut to FE, and the delay -1 is written as FF FF.
    std::vector<Case> cases = {
        {0, -1, 10, 0, "21 F9 04 00 0A 00 00 00"},
        {0x123456, -1, 10, 5, "21 F9 04 09 0A 00 05 00"},
        {0xFF000000, -1, 0, 0, "21 F9 04 09 00 00 00 00"},
        {0, 9, 0, 0, "21 F9 04 04 00 00 00 00"},
        {0, -1, -1, 0x1FE, "21 F9 04 00 FF FF FE 00"},
        {0, -1, 70000, 7, "21 F9 04 00 70 11 07 00"},
    };
    // An explicit method from 0 to 7 goes in as it is, and a transparent colour adds only its bit.
    // Method 0 with transparency therefore gives 01, not the 09 of an unset method.
    for (int32_t d = 0; d < 8; ++d) {
        cases.push_back({0, d, 0, 0, "21 F9 04 " + hex(std::string(1, static_cast<char>(d * 4))) + " 00 00 00 00"});
        cases.push_back({0xABCDEF, d, 0, 0, "21 F9 04 " + hex(std::string(1, static_cast<char>(d * 4 + 1))) + " 00 00 00 00"});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE("transparent " + std::to_string(c.transparentColor) + ", disposal " + std::to_string(c.disposalCode) +
                     ", delay " + std::to_string(c.frameDelay) + ", index " + std::to_string(c.transparentIndex));
        Flickerloom encoder;
        // The fields are written directly, so the values reach the block writer without passing
        // the setters or a frame.
        Probe::transparentColor(encoder) = c.transparentColor;
        Probe::disposalCode(encoder) = c.disposalCode;
        Probe::frameDelay(encoder) = c.frameDelay;
        Probe::transparentIndex(encoder) = c.transparentIndex;
        Probe::writeGraphicCtrlExt(encoder);
        EXPECT_EQ(hex(streamOf(encoder)), c.bytes);
    }
}

TEST(Flickerloom, SettersKeepTheirRules) {
    // Each row pairs a sequence of calls with a function that reads one setting back as text, so
    // numbers and sizes share one table.
    struct Case {
        const char* name;
        std::function<void(Flickerloom&)> set;
        std::function<std::string(Flickerloom&)> read;
        std::string want;
    };
    auto sampleFactor = [](Flickerloom& e) { return std::to_string(Probe::sampleFactor(e)); };
    auto repeat = [](Flickerloom& e) { return std::to_string(Probe::repeatCount(e)); };
    auto disposal = [](Flickerloom& e) { return std::to_string(Probe::disposalCode(e)); };
    // Also tells whether the size counts as settled or is still open for the first frame to
    // decide.
    auto size = [](Flickerloom& e) {
        return std::to_string(Probe::width(e)) + "x" + std::to_string(Probe::height(e)) +
               (Probe::sizeFixed(e) ? " fixed" : " open");
    };
    const Rgb frame = solidImage(6, 5, 1, 2, 3);
    // Quality below 1 becomes 1. A negative repeat or disposal leaves the earlier value alone,
    // while a disposal of 9 is stored whole and cut only on writing. A side below 1 takes its
    // default, 320 or 240, without affecting the other. The size can be set until the first frame
    // and again after finish, but not in between.
    const std::vector<Case> cases = {
        {"quality 0", [](Flickerloom& e) { e.setQuality(0); }, sampleFactor, "1"},
        {"quality -5", [](Flickerloom& e) { e.setQuality(-5); }, sampleFactor, "1"},
        {"quality 30", [](Flickerloom& e) { e.setQuality(30); }, sampleFactor, "30"},
        {"repeat 0 then -1",
         [](Flickerloom& e) {
             e.setRepeat(0);
             e.setRepeat(-1);
         },
         repeat, "0"},
        {"dispose 3 then -1",
         [](Flickerloom& e) {
             e.setDispose(3);
             e.setDispose(-1);
         },
         disposal, "3"},
        {"dispose 9", [](Flickerloom& e) { e.setDispose(9); }, disposal, "9"},
        {"size 0, 0", [](Flickerloom& e) { e.setSize(0, 0); }, size, "320x240 fixed"},
        {"size -1, 100", [](Flickerloom& e) { e.setSize(-1, 100); }, size, "320x100 fixed"},
        {"size 7, -3", [](Flickerloom& e) { e.setSize(7, -3); }, size, "7x240 fixed"},
        {"size after start, before a frame",
         [](Flickerloom& e) {
             e.start();
             e.setSize(9, 4);
         },
         size, "9x4 fixed"},
        {"size in a running animation",
         [&frame](Flickerloom& e) {
             e.start();
             addRgb(e, frame, 6, 5);
             e.setSize(9, 4);
         },
         size, "6x5 fixed"},
        {"size after finish",
         [&frame](Flickerloom& e) {
             e.start();
             addRgb(e, frame, 6, 5);
             e.finish();
             e.setSize(9, 4);
         },
         size, "9x4 fixed"},
        {"first frame of 0 x 0", [](Flickerloom& e) {
             e.start();
             addRgb(e, solidImage(320, 240, 5, 5, 5), 0, 0);
         },
         size, "320x240 fixed"},
        {"first frame 2^31 wide", [](Flickerloom& e) {
             // Taken as a signed 32-bit number 2^31 is negative, so the width falls back to 320 as
             // for -1. The height of 2 is kept, and 640 pixels are enough.
             e.start();
             addRgb(e, solidImage(320, 2, 5, 5, 5), 0x80000000u, 2);
         },
         size, "320x2 fixed"},
        {"first frame 2^32-1 high", [](Flickerloom& e) {
             // 2^32 - 1 reads as -1 in the same way, so the height becomes 240 and the width stays
             // 3.
             e.start();
             addRgb(e, solidImage(3, 240, 5, 5, 5), 3, 0xFFFFFFFFu);
         },
         size, "3x240 fixed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Flickerloom encoder;
        c.set(encoder);
        EXPECT_EQ(c.read(encoder), c.want);
    }
}

TEST(Flickerloom, DelayFromMillisecondsAndFrameRate) {
    // Milliseconds are divided by 10 and halves are rounded away from zero: 25 gives 3, and -5
    // gives -1. 16777225 has no exact single-precision value and becomes 16777224, so the result
    // is 1677722 and not 1677723. Calculating in double would change it.
    const std::vector<std::pair<int32_t, int32_t>> delays = {
        {0, 0},     {4, 0},       {5, 1},      {14, 1},  {15, 2},  {25, 3},
        {100, 10},  {1000, 100},  {-5, -1},    {-4, 0},  {16777225, 1677722}, {700000, 70000}};
    for (const auto& [ms, want] : delays) {
        Flickerloom encoder;
        encoder.setDelay(ms);
        EXPECT_EQ(Probe::frameDelay(encoder), want) << "setDelay(" << ms << ")";
    }
    // The delay is 100 / fps, rounded in the same way: 8 fps is 12.5 and gives 13, 200 fps is 0.5
    // and gives 1, and 400 fps is 0.25 and gives 0.
    const std::vector<std::pair<float, int32_t>> rates = {{10, 10}, {24, 4},   {25, 4},  {8, 13},  {40, 3},
                                                          {3, 33},  {0.5f, 200}, {200, 1}, {400, 0}, {-10, -10},
                                                          {1.6f, 63}};  // 62.5 in single precision, 62.4999... in double
    for (const auto& [fps, want] : rates) {
        Flickerloom encoder;
        encoder.setFrameRate(fps);
        EXPECT_EQ(Probe::frameDelay(encoder), want) << "setFrameRate(" << fps << ")";
    }
    // Zero of either sign and NaN give no usable delay, and 100 / 1e-30 is far beyond a 32-bit
    // integer. Such rates must leave the earlier delay in place.
    const std::vector<float> ignored = {0.0f, -0.0f, std::numeric_limits<float>::quiet_NaN(), 1e-30f, -1e-30f};
    for (float fps : ignored) {
        Flickerloom encoder;
        // A delay of 77 differs from a new encoder's 0, so a reset would be noticed as well as a
        // wrong value.
        encoder.setDelay(770);
        encoder.setFrameRate(fps);
        EXPECT_EQ(Probe::frameDelay(encoder), 77) << "setFrameRate(" << fps << ") must change nothing";
    }
}

TEST(Flickerloom, DelayAndLoopCountAreWrittenAsTheirLow16Bits) {
    Flickerloom encoder;
    encoder.setDelay(700000);
    encoder.setRepeat(70000);
    encoder.start();
    ASSERT_TRUE(addRgb(encoder, solidImage(2, 2, 9, 9, 9), 2, 2));
    // Read without calling finish: the blocks are in the stream as soon as the frame has been
    // accepted.
    const std::string gif = streamOf(encoder);
    // In the looping block the count follows 3 bytes of introduction, the 11-byte name and 2 more
    // bytes, so it stands at 16.
    EXPECT_EQ(hex(bytesAt(gif, 781 + 16, 2)), "70 11");
    // The graphic control block begins at 800, right after the looping block, and its delay is at
    // offset 4. 700000 ms are 70000 hundredths, the same number as the loop count, so the same two
    // bytes appear.
    EXPECT_EQ(hex(bytesAt(gif, 800 + 4, 2)), "70 11");
}

// 65535 is the last width that fits the field, one below the width that is refused.
TEST(Flickerloom, LargestGifScreenIsAccepted) {
    Flickerloom encoder;
    encoder.start();
    ASSERT_TRUE(addRgb(encoder, gradientImage(65535, 1), 65535, 1));
    EXPECT_EQ(hex(bytesAt(streamOf(encoder), 6, 4)), "FF FF 01 00");
}

// The second animation keeps the first one's screen and settings; its
// frames' own sizes play no part, and extra pixels are quantised but not
// written.
TEST(Flickerloom, SizeAndSettingsCarryIntoTheNextAnimation) {
    Flickerloom encoder;
    encoder.setRepeat(2);
    encoder.setDelay(70);
    encoder.setDispose(3);
    encoder.setQuality(5);
    encoder.setTransparent(0x102030);
    encoder.start();
    ASSERT_TRUE(addRgb(encoder, gradientImage(40, 30), 40, 30));
    ASSERT_TRUE(encoder.finish());

    // 30 * 40 pixels are just the 1200 that the 40 x 30 screen needs, although the shape differs.
    // The other picture has 41 * 30 = 1230, so 30 of them are left over.
    const Rgb sameCount = noiseImage(30, 40, 2);
    const Rgb moreCount = gradientImage(41, 30);
    encoder.start();
    ASSERT_TRUE(addRgb(encoder, sameCount, 30, 40));
    ASSERT_TRUE(addRgb(encoder, moreCount, 41, 30));
    ASSERT_TRUE(encoder.finish());

    const DecodedGif gif = decodeGif(streamOf(encoder));
    ASSERT_TRUE(gif.ok) << gif.error;
    EXPECT_EQ(gif.screenWidth, 40);
    EXPECT_EQ(gif.screenHeight, 30);
    EXPECT_EQ(gif.loopCount, 2);
    ASSERT_EQ(gif.frames.size(), 2u);
    const Rgb* frames[] = {&sameCount, &moreCount};
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        // The reference uses the same quality, 5, over the whole picture. Leaving out the extra
        // pixels would change the sampling and so the table.
        const Quantized want = quantizeReference(*frames[i], 5);
        const DecodedFrame& frame = gif.frames[i];
        EXPECT_EQ(frame.width, 40);
        EXPECT_EQ(frame.height, 30);
        EXPECT_EQ(hex(asBytes(frame.palette)), hex(asBytes(want.table)));
        // Only the first 1200 indices are in the file, taken in order and without regard to the
        // frame's own rows.
        EXPECT_TRUE(frame.indices == std::vector<uint8_t>(want.indices.begin(), want.indices.begin() + 40 * 30));
        EXPECT_EQ(frame.delay, 7);
        EXPECT_EQ(frame.disposal, 3);
        // A valid index shows that the transparent colour set before the first animation is still
        // in force.
        EXPECT_GE(frame.transparentIndex, 0);
    }
}

// The same picture is encoded with different bytes in front of each pixel's colours, and the two
// streams must be equal.
TEST(Flickerloom, ByteZeroOfEachPixelIsIgnored) {
    const Rgb rgb = noiseImage(23, 17, 6);
    std::string streams[2];
    for (int i = 0; i < 2; ++i) {
        Flickerloom encoder;
        encoder.start();
        std::vector<uint8_t> host = hostFrame(rgb, i == 0 ? 0x00 : 0xFF);
        if (i == 1) {
            // Eight bytes are two pixels, so each second pixel gets a changing value. The filler
            // thus also varies within the frame.
            for (size_t p = 0; p < host.size(); p += 8) host[p] = static_cast<uint8_t>(p);
        }
        ASSERT_TRUE(encoder.addFrame(host.data(), static_cast<uint32_t>(host.size() / 4), 23, 17));
        encoder.finish();
        streams[i] = streamOf(encoder);
    }
    EXPECT_TRUE(streams[0] == streams[1]);
}

// Fills a colour table by hand and checks which entry is taken for a colour. The rows cover ties,
// unused entries, no used entry at all, the ignored high byte and the way distance is measured.
TEST(Flickerloom, FindClosestTakesTheNearestUsedEntry) {
    struct Entry {
        int index;
        uint8_t red, green, blue;
        bool used;
    };
    struct Case {
        const char* name;
        std::vector<Entry> entries;  // all others are white and unused
        uint32_t colour;
        int32_t want;
    };
    // In the tie each of the three entries is 10 * 10 = 100 away from black, and index 3 wins
    // although 7 is listed first: the search goes by index. With nothing used the answer is 0 even
    // if an unused entry matches exactly, so 0 does not prove a match.
    const std::vector<Case> cases = {
        {"tie goes to the lower index", {{7, 10, 0, 0, true}, {3, 0, 10, 0, true}, {9, 0, 0, 10, true}}, 0, 3},
        {"unused entries are never chosen", {{2, 0, 0, 0, false}, {200, 60, 60, 60, true}}, 0x000000, 200},
        {"nothing used gives 0", {{50, 1, 2, 3, false}}, 0x010203, 0},
        {"bits 24-31 take no part", {{4, 0, 0, 0, true}, {5, 255, 255, 255, true}}, 0xFF000000, 4},
        {"squared distance, not absolute",
         {{1, 40, 0, 0, true}, {2, 25, 25, 0, true}},  // absolute 40 vs 50, squared 1600 vs 1250
         0x000000, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Flickerloom encoder;
        EXPECT_EQ(Probe::findClosest(encoder, c.colour), -1) << "no colour table";
        // Taken from malloc and handed over: once it is stored in the encoder's field, the test
        // neither frees it nor keeps track of it.
        auto* table = static_cast<uint8_t*>(std::malloc(768));
        ASSERT_NE(table, nullptr);
        // White for all entries puts the unlisted ones far from the dark colours asked for; they
        // are not marked as used either.
        std::memset(table, 255, 768);
        for (const Entry& e : c.entries) {
            table[3 * e.index] = e.red;
            table[3 * e.index + 1] = e.green;
            table[3 * e.index + 2] = e.blue;
            Probe::paletteEntryUsed(encoder)[e.index] = e.used;
        }
        Probe::colorTable(encoder) = table;
        EXPECT_EQ(Probe::findClosest(encoder, c.colour), c.want);
    }
}

// In a frame of one colour all pixels share one index. That is the only entry in use on a new
// encoder, so the search for the transparent colour has to end there.
TEST(Flickerloom, TransparentIndexOfASingleColourFrame) {
    struct Case {
        const char* name;
        uint8_t red, green, blue;
        uint32_t transparent;
    };
    // Plain black is 0, which means no transparency. Setting bits in the high byte makes the value
    // count as set, while the colour compared is still black.
    const std::vector<Case> cases = {
        {"that colour", 0x33, 0x66, 0xCC, 0x3366CC},
        {"black through the high byte", 0, 0, 0, 0xFF000000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Rgb rgb = solidImage(20, 10, c.red, c.green, c.blue);
        Flickerloom encoder;
        encoder.setTransparent(c.transparent);
        encoder.start();
        ASSERT_TRUE(addRgb(encoder, rgb, 20, 10));
        const int want = quantizeReference(rgb, 10).indices[0];
        EXPECT_EQ(Probe::transparentIndex(encoder), want);
        // No looping block is written here, so the graphic control block is at 781. Its 09 is the
        // default method 2 with the transparency bit.
        const std::string gce = bytesAt(streamOf(encoder), 781, 8);
        EXPECT_EQ(hex(gce), "21 F9 04 09 00 00 " + hex(std::string(1, static_cast<char>(want))) + " 00");
    }
}

// The transparent index stays while transparency is off, and start resets it.
TEST(Flickerloom, TransparentIndexLastsUntilStart) {
    const Rgb white = solidImage(20, 10, 255, 255, 255);
    Flickerloom encoder;
    encoder.setTransparent(0xFFFFFF);
    encoder.start();
    ASSERT_TRUE(addRgb(encoder, white, 20, 10));
    const int32_t index = Probe::transparentIndex(encoder);
    // With an index of 0, a value that was kept could not be told from one that was reset.
    ASSERT_NE(index, 0) << "the case needs an index other than 0";
    // Turning transparency off between two frames of one animation stops the search for an index
    // but does not clear the last result.
    encoder.setTransparent(0);
    // No trailer has been written yet, so the next frame's first block begins exactly where the
    // stream ends now.
    const size_t secondFrameAt = streamOf(encoder).size();
    ASSERT_TRUE(addRgb(encoder, white, 20, 10));
    EXPECT_EQ(Probe::transparentIndex(encoder), index);
    // The transparency bit is off, yet the index byte still holds the old value; it is written
    // whether or not it is in use.
    EXPECT_EQ(hex(bytesAt(streamOf(encoder), secondFrameAt, 8)),
              "21 F9 04 00 00 00 " + hex(std::string(1, static_cast<char>(index))) + " 00");
    encoder.finish();
    encoder.start();
    EXPECT_EQ(Probe::transparentIndex(encoder), 0);
    ASSERT_TRUE(addRgb(encoder, white, 20, 10));
    // After start both the bit and the index are 0, since this animation never looked for a
    // transparent colour.
    EXPECT_EQ(hex(bytesAt(streamOf(encoder), 781, 8)), "21 F9 04 00 00 00 00 00");
}

// Palette entries marked as used stay marked across animations, so the
// transparent colour can match an entry that only an earlier animation used.
TEST(Flickerloom, UsedEntriesAccumulateOverAnimations) {
    const Rgb white = solidImage(40, 30, 255, 255, 255);
    const Rgb blue = solidImage(40, 30, 0, 0, 255);
    const uint32_t transparent = 0xFFFFFF;
    Flickerloom encoder;
    encoder.start();
    ASSERT_TRUE(addRgb(encoder, white, 40, 30));
    encoder.finish();
    // Set between the animations, so the search for white runs only on the blue frame, whose own
    // pixels do not use it.
    encoder.setTransparent(transparent);
    encoder.start();
    EXPECT_EQ(Probe::transparentIndex(encoder), 0) << "start resets the index";
    ASSERT_TRUE(addRgb(encoder, blue, 40, 30));

    const Quantized first = quantizeReference(white, 10);
    const Quantized second = quantizeReference(blue, 10);
    std::vector<bool> usedBySecond;
    // Builds two sets of marks: one from the blue frame alone, and a copy that also holds those of
    // the white frame.
    markUsed(usedBySecond, second.indices);
    std::vector<bool> usedByBoth = usedBySecond;
    markUsed(usedByBoth, first.indices);
    // The colours come from the second frame's table, as it is the one in force. Only the marks
    // reach back to the first animation.
    const int want = nearestUsedEntry(second.table, usedByBoth, transparent);
    // If both sets led to the same entry, the test would pass whether or not marks are kept, so
    // that case is ruled out first.
    ASSERT_NE(want, nearestUsedEntry(second.table, usedBySecond, transparent)) << "the case does not tell them apart";
    EXPECT_EQ(Probe::transparentIndex(encoder), want);
}

}  // namespace
