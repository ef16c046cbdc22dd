// Drives the loaded extension through its function table, as the runtime
// does, and checks what reaches the host against the encoder class used
// directly and against giflib's reading of the stream.

#include "GifDecode.h"
#include "LoadedExtension.h"
#include "TestRuntime.h"
#include "encoder/Flickerloom.h"

#include <gtest/gtest.h>

#include <malloc.h>

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

using testruntime::Call;

namespace {

// The position is part of the expectation: the registration test compares entry k with row k of
// the table.
constexpr const char* tableOrder[] = {
    "flickerloom_create", "flickerloom_free", "flickerloom_addFrame",
    "flickerloom_finish", "flickerloom_getStream", "flickerloom_getStreamSize",
    "flickerloom_setDelay", "flickerloom_setRepeat", "flickerloom_start",
};

// Pixels are four bytes each, so a frame from makeFrame holds 4 * width * height bytes. Tests that
// need another length pass their bytes separately and take just the size from here.
struct Frame {
    uint32_t width;
    uint32_t height;
    std::vector<uint8_t> bytes;  // an unused byte, then red, green, blue per pixel
    uint32_t pixelCount() const { return width * height; }
};

// Smooth gradients that differ with the seed, so every frame gets its own palette.
Frame makeFrame(uint32_t width, uint32_t height, uint32_t seed)
{
    Frame frame{width, height, {}};
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            frame.bytes.push_back(0xff);
            // The cast keeps the low eight bits, so a gradient may wrap. With width 8, x 7 and
            // seed 1 the sum is 223 + 70 = 293, stored as 37.
            frame.bytes.push_back(static_cast<uint8_t>(x * 255 / width + seed * 70));
            frame.bytes.push_back(static_cast<uint8_t>(y * 255 / height + seed * 30));
            frame.bytes.push_back(static_cast<uint8_t>((x + y) * seed * 5));
        }
    }
    return frame;
}

bool addFrameTo(Flickerloom& encoder, const Frame& frame)
{
    // The pixel count comes from the frame's size, not from the length of its bytes, so the two
    // must agree.
    return encoder.addFrame(frame.bytes.data(), frame.pixelCount(), frame.width, frame.height);
}

// One animation of these frames by the class itself, with its defaults.
std::string encodedDirectly(const std::vector<Frame>& frames)
{
    Flickerloom direct;
    direct.start();
    for (const Frame& frame : frames) {
        addFrameTo(direct, frame);
    }
    direct.finish();
    return direct.getStream()->str();
}

::testing::AssertionResult sameBytes(const std::string& have, const std::string& want)
{
    if (have == want) {
        return ::testing::AssertionSuccess();
    }
    // Finds the first difference for the message: "abcd" against "abXd" stops at 2. When one
    // string is the start of the other, it stops at the shorter length.
    size_t at = 0;
    while (at < have.size() && at < want.size() && have[at] == want[at]) {
        ++at;
    }
    return ::testing::AssertionFailure() << "have " << have.size() << " bytes, want " << want.size()
                                         << "; they first differ at byte " << at;
}

// Delays stay in the file's unit, hundredths of a second, so a setDelay of 100 milliseconds is
// expected here as 10.
std::vector<int> delaysOf(const DecodedGif& gif)
{
    std::vector<int> delays;
    for (const DecodedFrame& frame : gif.frames) {
        delays.push_back(frame.delay);
    }
    return delays;
}

// A context on the loaded extension, with no encoder at the start of a test.
class HostFunctionTest : public ::testing::Test {
protected:
    // Clears the runtime's record first, because several tests compare the acquire count with a
    // fixed number.
    void SetUp() override { testruntime::reset(); }

    // The encoder is shared by all contexts and outlives them, so it must be freed here or the
    // next test would start with it. Freeing comes before the checks so that its own runtime calls
    // are checked too, and the reset comes last because it clears what the checks read.
    void TearDown() override
    {
        context.call("flickerloom_free");
        EXPECT_EQ(testruntime::heldCount(), 0u) << "byte arrays acquired and never released";
        EXPECT_TRUE(testruntime::violations().empty())
            << "have the runtime's rules broken: " << testruntime::violationText() << "; want none";
        // A failure that was set up but never reached would mean the test did not exercise the
        // call it claims to.
        EXPECT_EQ(testruntime::pendingFailures(), 0u) << "a runtime failure was set up but the call never came";
        testruntime::reset();
    }

    FREObject call(const std::string& name, const std::vector<FREObject>& arguments = {})
    {
        return context.call(name, arguments);
    }

    // The frame's size with bytes that need not be the frame's own.
    FREObject callAddFrame(const std::vector<uint8_t>& bytes, const Frame& frame)
    {
        return call("flickerloom_addFrame", {testruntime::makeByteArray(bytes), testruntime::makeUint32(frame.width),
                           testruntime::makeUint32(frame.height)});
    }

    // An empty optional equals neither true nor false, so a call that returns no Boolean cannot
    // pass for a refused frame.
    std::optional<bool> addFrame(const Frame& frame)
    {
        return testruntime::booleanOf(callAddFrame(frame.bytes, frame));
    }

    // The value travels as unsigned 32-bit; a negative setting is passed as its two's complement
    // bits.
    void setValue(const std::string& name, uint32_t value) { call(name, {testruntime::makeUint32(value)}); }

    std::optional<double> streamSize() { return testruntime::numberOf(call("flickerloom_getStreamSize")); }

    // Fetches the stream the way the host does: measure, then copy into an
    // array of exactly that size.
    std::string fetch()
    {
        // Without a Number there is no size to allocate, so the test is marked failed and an empty
        // string returned instead of reading an empty optional.
        const std::optional<double> size = streamSize();
        if (!size) {
            ADD_FAILURE() << "flickerloom_getStreamSize gave no Number";
            return {};
        }
        // A successful getStream empties the encoder's stream, so a second fetch without new
        // output gives an empty string.
        FREObject array = testruntime::makeByteArray(std::vector<uint8_t>(static_cast<size_t>(*size)));
        call("flickerloom_getStream", {array});
        const std::vector<uint8_t>& bytes = testruntime::bytesOf(array);
        return std::string(bytes.begin(), bytes.end());
    }

    // One context serves the whole test. It is destroyed after TearDown has run, which still calls
    // through it.
    ExtensionContext context;
};

}  // namespace

TEST(Registration, ExtInitializerHandsOutTheContextFunctionsAndNoExtensionData)
{
    const LoadedExtension& extension = LoadedExtension::get();
    ASSERT_EQ(extension.error, "");
    // The address of a local is a value the initializer could not produce by itself, so a write of
    // null or of anything else to the data pointer shows.
    int marker = 0;
    void* extensionData = &marker;
    FREContextInitializer initializer = nullptr;
    FREContextFinalizer finalizer = nullptr;
    extension.extInitializer(&extensionData, &initializer, &finalizer);
    EXPECT_EQ(extensionData, &marker) << "want the extension data left unwritten";
    EXPECT_NE(initializer, nullptr);
    EXPECT_NE(finalizer, nullptr);
    // The pointer is compared with the one the loader obtained earlier, so two separate calls of
    // the entry point must agree.
    EXPECT_EQ(initializer, extension.contextInitializer) << "want the same initializer on every call";
    extension.extFinalizer(extensionData);
}

TEST(Registration, EachContextGetsItsOwnTableOfTheNineFunctionsInOrder)
{
    ExtensionContext first;
    ExtensionContext second;
    // These have to stop the test on failure, because the loop below indexes nine rows in both
    // tables.
    ASSERT_EQ(first.functionCount(), 9u);
    ASSERT_EQ(second.functionCount(), 9u);
    EXPECT_NE(first.table(), second.table()) << "want a table allocated per context";
    std::set<FREFunction> distinct;
    for (uint32_t row = 0; row < 9; ++row) {
        SCOPED_TRACE("row " + std::to_string(row + 1) + ", want " + tableOrder[row]);
        EXPECT_STREQ(reinterpret_cast<const char*>(first.table()[row].name), tableOrder[row]);
        EXPECT_EQ(first.table()[row].functionData, nullptr);
        ASSERT_NE(first.table()[row].function, nullptr);
        // The tables are separate memory, but their rows must lead to the same functions.
        EXPECT_EQ(second.table()[row].function, first.table()[row].function);
        // Two rows sharing a function would leave eight entries in the set, which the name
        // comparison alone would not notice.
        distinct.insert(first.table()[row].function);
    }
    EXPECT_EQ(distinct.size(), 9u) << "want nine different functions";
}

TEST_F(HostFunctionTest, ContextsShareOneEncoderThatOutlivesItsContext)
{
    {
        // The inner block finalizes this context before the size is read through the fixture's own
        // context. Six bytes are the length of "GIF89a", so the encoder must have survived.
        ExtensionContext other;
        other.call("flickerloom_create");
        other.call("flickerloom_start");
    }
    EXPECT_EQ(streamSize(), 6.0) << "want the header written through the finalized context";
}

TEST_F(HostFunctionTest, FunctionsWithoutAnEncoderDoNothing)
{
    const Frame frame = makeFrame(4, 4, 1);
    // The first state relies on the previous test's TearDown having freed the encoder. The second
    // frees twice, so it also covers a free with nothing left to release.
    const std::vector<std::pair<std::string, std::function<void()>>> states = {
        {"before any create", [] {}},
        {"after free", [&] {
             call("flickerloom_create");
             call("flickerloom_start");
             call("flickerloom_free");
             call("flickerloom_free");
         }},
    };
    for (const auto& [state, enter] : states) {
        SCOPED_TRACE(state);
        enter();
        // Taken after the state is entered, so that the later comparison covers just the calls
        // made without an encoder.
        const unsigned acquiresBefore = testruntime::acquireCount();
        EXPECT_EQ(testruntime::describe(call("flickerloom_start")), "null");
        EXPECT_EQ(testruntime::describe(call("flickerloom_finish")), "null");
        EXPECT_EQ(testruntime::describe(call("flickerloom_setDelay", {testruntime::makeUint32(50)})), "null");
        EXPECT_EQ(testruntime::describe(call("flickerloom_setRepeat", {testruntime::makeUint32(0)})), "null");
        // addFrame answers with a Boolean even when there is no encoder, while the other functions
        // here give null.
        EXPECT_EQ(testruntime::describe(callAddFrame(frame.bytes, frame)), "Boolean false");
        EXPECT_EQ(testruntime::describe(call("flickerloom_getStream", {testruntime::makeByteArray({0, 0, 0})})),
                  "null");
        EXPECT_EQ(testruntime::describe(call("flickerloom_getStreamSize")), "null");
        EXPECT_EQ(testruntime::acquireCount(), acquiresBefore) << "want no byte array touched";
    }
    call("flickerloom_create");
    EXPECT_EQ(streamSize(), 0.0) << "want a new encoder untouched by the calls before it";
}

TEST_F(HostFunctionTest, StreamSizeFollowsTheAnimationLifecycle)
{
    call("flickerloom_create");
    EXPECT_EQ(streamSize(), 0.0) << "new encoder";
    call("flickerloom_start");
    EXPECT_EQ(streamSize(), 6.0) << "after start";
    // No frame was added, so finishing appends just the trailer byte, a semicolon, and the size
    // goes from 6 to 7.
    call("flickerloom_finish");
    EXPECT_EQ(streamSize(), 7.0) << "after finish";
    EXPECT_EQ(fetch(), "GIF89a;");
    EXPECT_EQ(streamSize(), 0.0) << "after getStream";
    call("flickerloom_start");
    // This animation is never finished, so the header stands without a trailer. Bytes left over
    // from the first one would show before it.
    EXPECT_EQ(fetch(), "GIF89a") << "a second animation after the stream was drained";
}

TEST_F(HostFunctionTest, AnimationsMatchTheClassByteForByte)
{
    const Frame first = makeFrame(20, 16, 1);
    const Frame second = makeFrame(20, 16, 2);
    const Frame third = makeFrame(20, 16, 3);

    // The calls on the class and those through the table below must keep the same order, because a
    // delay applies to the frames added after it is set.
    Flickerloom direct;
    direct.setRepeat(0);
    direct.start();
    direct.setDelay(100);
    addFrameTo(direct, first);
    addFrameTo(direct, second);
    direct.setDelay(250);
    addFrameTo(direct, third);
    direct.finish();
    // str() copies the bytes out, so this text stays fixed whatever the second animation does to
    // the stream.
    const std::string wantFirst = direct.getStream()->str();
    direct.start();
    addFrameTo(direct, third);
    addFrameTo(direct, first);
    direct.finish();
    const std::string wantSecond = direct.getStream()->str();

    call("flickerloom_create");
    setValue("flickerloom_setRepeat", 0);
    call("flickerloom_start");
    setValue("flickerloom_setDelay", 100);
    EXPECT_EQ(addFrame(first), true);
    EXPECT_EQ(addFrame(second), true);
    setValue("flickerloom_setDelay", 250);
    EXPECT_EQ(addFrame(third), true);
    call("flickerloom_finish");
    const std::string haveFirst = fetch();
    // Neither the repeat count nor the delay is set again, so the second animation shows whether
    // the encoder keeps both.
    call("flickerloom_start");
    EXPECT_EQ(addFrame(third), true);
    EXPECT_EQ(addFrame(first), true);
    call("flickerloom_finish");
    const std::string haveSecond = fetch();

    EXPECT_TRUE(sameBytes(haveFirst, wantFirst)) << "first animation";
    EXPECT_TRUE(sameBytes(haveSecond, wantSecond)) << "second animation on the same encoder";
    // Making an array, measuring the stream and the setters acquire nothing, which leaves 5 + 2 =
    // 7.
    EXPECT_EQ(testruntime::acquireCount(), 7u) << "five frames and two fetches";

    // Equal bytes would not reveal a mistake common to both sides, so the stream is also read by
    // an independent decoder. The delays of 100, 100 and 250 milliseconds must come out as 10, 10
    // and 25.
    const DecodedGif firstGif = decodeGif(haveFirst);
    ASSERT_TRUE(firstGif.ok) << firstGif.error;
    EXPECT_EQ(firstGif.screenWidth, 20);
    EXPECT_EQ(firstGif.screenHeight, 16);
    EXPECT_EQ(firstGif.loopCount, 0);
    EXPECT_EQ(delaysOf(firstGif), (std::vector<int>{10, 10, 25}));
    const DecodedGif secondGif = decodeGif(haveSecond);
    ASSERT_TRUE(secondGif.ok) << secondGif.error;
    EXPECT_EQ(secondGif.loopCount, 0) << "the loop count carries over";
    EXPECT_EQ(delaysOf(secondGif), (std::vector<int>{25, 25})) << "the delay carries over";
}

TEST_F(HostFunctionTest, AddFrameBeforeStartIsRefusedAndWritesNothing)
{
    const Frame frame = makeFrame(8, 6, 1);
    call("flickerloom_create");
    EXPECT_EQ(addFrame(frame), false) << "on a new encoder";
    EXPECT_EQ(streamSize(), 0.0);
    call("flickerloom_start");
    call("flickerloom_finish");
    EXPECT_EQ(addFrame(frame), false) << "after finish";
    EXPECT_EQ(fetch(), "GIF89a;");
    // A refused frame is still acquired, as the encoder itself does the refusing. That gives 2 + 1
    // = 3, unlike a call with no encoder, which touches no array.
    EXPECT_EQ(testruntime::acquireCount(), 3u) << "two frames and one fetch";
}

TEST_F(HostFunctionTest, AddFrameHandsOverWholePixelsOnly)
{
    const Frame frame = makeFrame(8, 6, 1);
    const struct {
        const char* name;
        std::vector<uint8_t> bytes;
        // The byte length divided by four, rounded down. An 8 by 6 frame has 192 bytes, so 195
        // still gives 48 pixels, while 191 gives 47, one fewer than the size needs.
        uint32_t wantPixelCount;
        bool wantAccepted;
    } cases[] = {
        {"4n bytes", frame.bytes, 48, true},
        {"4n+3 bytes", [&] { auto b = frame.bytes; b.insert(b.end(), {1, 2, 3}); return b; }(), 48, true},
        {"4n-1 bytes", std::vector<uint8_t>(frame.bytes.begin(), frame.bytes.end() - 1), 47, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Flickerloom direct;
        direct.start();
        // The same full bytes are passed in each case and just the count varies, so the reference
        // depends on the count the extension should have worked out.
        EXPECT_EQ(direct.addFrame(frame.bytes.data(), c.wantPixelCount, frame.width, frame.height), c.wantAccepted);
        direct.finish();

        // Creating again replaces the encoder of the previous case, so the cases do not affect
        // each other.
        call("flickerloom_create");
        call("flickerloom_start");
        EXPECT_EQ(testruntime::booleanOf(callAddFrame(c.bytes, frame)), c.wantAccepted);
        call("flickerloom_finish");
        EXPECT_TRUE(sameBytes(fetch(), direct.getStream()->str()));
    }
}

TEST_F(HostFunctionTest, SetDelayAndSetRepeatPassTheirBitsAsSigned)
{
    const Frame frame = makeFrame(8, 6, 1);
    const struct {
        const char* name;
        const char* function;
        // Written as unsigned: 4294967291 is 2^32 - 5, whose bits read as signed are -5. The
        // repeat values 2^31 and 2^32 - 1 likewise become the lowest signed number and -1.
        uint32_t value;
        // Empty for the negative repeat counts, so their streams must match those of an encoder
        // whose repeat count was never set.
        std::function<void(Flickerloom&)> applyDirectly;
        // In hundredths of a second as the decoder reads them; 0xffff is the largest value the
        // file's 16-bit delay field holds.
        int wantDelay;
        // The decoder reports -1 when no repeat was set, as the delay cases show; 0 is a count of
        // its own and must be told apart from it.
        int wantLoopCount;
    } cases[] = {
        {"delay 50 ms", "flickerloom_setDelay", 50, [](Flickerloom& e) { e.setDelay(50); }, 5, -1},
        {"delay with the bits of -5", "flickerloom_setDelay", 4294967291u, [](Flickerloom& e) { e.setDelay(-5); },
         0xffff, -1},
        {"repeat 0", "flickerloom_setRepeat", 0, [](Flickerloom& e) { e.setRepeat(0); }, 0, 0},
        {"repeat 7", "flickerloom_setRepeat", 7, [](Flickerloom& e) { e.setRepeat(7); }, 0, 7},
        {"repeat 2^31", "flickerloom_setRepeat", 2147483648u, [](Flickerloom&) {}, 0, -1},
        {"repeat 2^32-1", "flickerloom_setRepeat", 4294967295u, [](Flickerloom&) {}, 0, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Flickerloom direct;
        c.applyDirectly(direct);
        direct.start();
        addFrameTo(direct, frame);
        direct.finish();

        call("flickerloom_create");
        // Set before start on both sides, so that the value is in place when the frame is written.
        setValue(c.function, c.value);
        call("flickerloom_start");
        addFrame(frame);
        call("flickerloom_finish");
        const std::string have = fetch();

        EXPECT_TRUE(sameBytes(have, direct.getStream()->str()));
        const DecodedGif gif = decodeGif(have);
        ASSERT_TRUE(gif.ok) << gif.error;
        EXPECT_EQ(delaysOf(gif), std::vector<int>{c.wantDelay});
        EXPECT_EQ(gif.loopCount, c.wantLoopCount);
    }
}

TEST_F(HostFunctionTest, GetStreamCopiesOnlyIntoAnArrayThatHoldsTheStream)
{
    const Frame frame = makeFrame(8, 6, 1);
    Flickerloom direct;
    direct.start();
    addFrameTo(direct, frame);
    direct.finish();
    const std::string want = direct.getStream()->str();

    const struct {
        const char* name;
        int extraBytes;
    } cases[] = {{"one byte short", -1}, {"exact", 0}, {"five bytes over", 5}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        call("flickerloom_create");
        call("flickerloom_start");
        addFrame(frame);
        call("flickerloom_finish");
        // Stops the test if the sizes differ, since the array lengths below are worked out from
        // the expected stream and not from the measured one.
        ASSERT_EQ(streamSize(), static_cast<double>(want.size()));

        // Adding -1 to an unsigned size wraps to one less, which is the short length wanted. The
        // fill byte makes any write to the array visible.
        const std::vector<uint8_t> untouched(want.size() + c.extraBytes, 0xaa);
        FREObject array = testruntime::makeByteArray(untouched);
        // The result is null whether or not anything was copied, so success has to be read from
        // the array and from the stream's size.
        EXPECT_EQ(call("flickerloom_getStream", {array}), nullptr);
        const std::vector<uint8_t>& bytes = testruntime::bytesOf(array);
        if (c.extraBytes < 0) {
            EXPECT_EQ(bytes, untouched) << "want nothing copied into a short array";
            EXPECT_EQ(streamSize(), static_cast<double>(want.size())) << "want the stream kept";
            // Fetching in full afterwards shows that the refused copy neither removed nor changed
            // a byte of the stream.
            EXPECT_TRUE(sameBytes(fetch(), want)) << "fetching again with a large enough array";
        } else {
            EXPECT_TRUE(sameBytes(std::string(bytes.begin(), bytes.begin() + want.size()), want));
            // For the exact case both sides are empty vectors, so the comparison holds with
            // nothing to check.
            EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + want.size(), bytes.end()),
                      std::vector<uint8_t>(c.extraBytes, 0xaa))
                << "want the bytes past the stream untouched";
            EXPECT_EQ(streamSize(), 0.0) << "want the stream emptied";
        }
    }
}

TEST_F(HostFunctionTest, FrameAddedBetweenMeasuringAndFetchingIsAppended)
{
    const Frame first = makeFrame(8, 6, 1);
    const Frame second = makeFrame(8, 6, 2);
    Flickerloom direct;
    direct.start();
    addFrameTo(direct, first);
    addFrameTo(direct, second);
    direct.finish();

    call("flickerloom_create");
    call("flickerloom_start");
    addFrame(first);
    // This size is dropped on purpose. fetch measures again after the second frame, so its array
    // fits the longer stream.
    ASSERT_TRUE(streamSize().has_value());
    addFrame(second);
    call("flickerloom_finish");
    EXPECT_TRUE(sameBytes(fetch(), direct.getStream()->str()));
}

TEST_F(HostFunctionTest, CreateReplacesTheEncoderWithANewOne)
{
    const Frame frame = makeFrame(8, 6, 1);
    Flickerloom direct;
    direct.start();
    addFrameTo(direct, frame);
    direct.finish();

    call("flickerloom_create");
    setValue("flickerloom_setRepeat", 3);
    setValue("flickerloom_setDelay", 1000);
    call("flickerloom_start");
    // Size and colours differ from the frame used after the second create, so a screen size or
    // palette that was kept would change the bytes.
    addFrame(makeFrame(16, 12, 2));
    call("flickerloom_create");
    EXPECT_EQ(streamSize(), 0.0) << "want the earlier animation gone";
    call("flickerloom_start");
    addFrame(frame);
    call("flickerloom_finish");
    EXPECT_TRUE(sameBytes(fetch(), direct.getStream()->str())) << "want no setting or size carried over";
}

TEST_F(HostFunctionTest, CreateReleasesTheEncoderItReplaces)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's allocator is invisible to mallinfo2; LeakSanitizer reports a lost encoder";
#else
    // A first round lets allocations made once and then kept happen before the baseline is taken.
    call("flickerloom_create");
    call("flickerloom_free");
    // uordblks is the number of allocated bytes in use, so memory that malloc merely holds back
    // for reuse does not count.
    const size_t inUseBefore = mallinfo2().uordblks;
    call("flickerloom_create");
    // Replaces an encoder that was not freed. If create dropped it without releasing it, the
    // single free below would leave its bytes in use.
    call("flickerloom_create");
    call("flickerloom_free");
    EXPECT_EQ(mallinfo2().uordblks, inUseBefore) << "have the heap bytes in use after, want those before";
#endif
}

TEST_F(HostFunctionTest, FailedRuntimeCallLeavesTheEncoderAsItWas)
{
    // A square of the decoy's side, so that a decoy that gets used makes a
    // frame the encoder accepts.
    const Frame failing = makeFrame(testruntime::decoyUint32, testruntime::decoyUint32, 1);
    const Frame following = makeFrame(testruntime::decoyUint32, testruntime::decoyUint32, 2);
    const struct {
        const char* name;
        const char* function;
        Call failingCall;
        // Picks which call of that kind fails. addFrame reads the width first and the height
        // second, so 2 makes the height fail.
        unsigned nth;
        const char* wantResult;
        // True for just the failed Boolean: it is made after the frame has gone into the encoder,
        // so that frame stays in the stream although the host gets null.
        bool wantFailingFrameEncoded;
    } cases[] = {
        {"addFrame, acquiring the frame", "flickerloom_addFrame", Call::AcquireByteArray, 1, "Boolean false", false},
        {"addFrame, reading the width", "flickerloom_addFrame", Call::GetObjectAsUint32, 1, "Boolean false", false},
        {"addFrame, reading the height", "flickerloom_addFrame", Call::GetObjectAsUint32, 2, "Boolean false", false},
        {"addFrame, making the Boolean", "flickerloom_addFrame", Call::NewObjectFromBool, 1, "null", true},
        {"getStream, acquiring the array", "flickerloom_getStream", Call::AcquireByteArray, 1, "null", false},
        {"getStream, releasing the array", "flickerloom_getStream", Call::ReleaseByteArray, 1, "null", false},
        {"getStreamSize, making the Number", "flickerloom_getStreamSize", Call::NewObjectFromDouble, 1, "null", false},
        {"setDelay, reading the delay", "flickerloom_setDelay", Call::GetObjectAsUint32, 1, "null", false},
        {"setRepeat, reading the count", "flickerloom_setRepeat", Call::GetObjectAsUint32, 1, "null", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " fails (" + testruntime::nameOf(c.failingCall) + ")");
        Flickerloom direct;
        direct.start();
        // The reference holds the failing frame just where the extension is expected to have
        // encoded it; the following frame is in both streams.
        if (c.wantFailingFrameEncoded) {
            addFrameTo(direct, failing);
        }
        addFrameTo(direct, following);
        direct.finish();

        call("flickerloom_create");
        call("flickerloom_start");
        // Armed after create and start, so the failure is left for the function under test.
        testruntime::failCall(c.failingCall, c.nth);
        const std::string function = c.function;
        FREObject result = nullptr;
        if (function == "flickerloom_addFrame") {
            result = callAddFrame(failing.bytes, failing);
        } else if (function == "flickerloom_getStream") {
            // The stream holds just the six-byte header now, so 1000 bytes leave the injected
            // failure as the sole obstacle. The header must also survive a failed release, or the
            // final stream would lack it.
            result = call(function, {testruntime::makeByteArray(std::vector<uint8_t>(1000))});
        } else if (function == "flickerloom_getStreamSize") {
            result = call(function);
        } else {
            // A delay or repeat count of 30 differs from what a new encoder writes, so a value
            // stored despite the failed read would change the stream.
            result = call(function, {testruntime::makeUint32(30)});
        }
        EXPECT_EQ(testruntime::describe(result), c.wantResult);
        EXPECT_EQ(testruntime::pendingFailures(), 0u) << "want the failing call made";
        // Added without a failure: it shows that the encoder still works and brings any setting
        // changed by mistake into the bytes.
        addFrame(following);
        call("flickerloom_finish");
        EXPECT_TRUE(sameBytes(fetch(), direct.getStream()->str()));
    }
}

// The runtime refuses every call while a byte array is held (it may move the
// bytes otherwise), so each function reads its numbers before it acquires
// and makes its result only after it releases.
TEST_F(HostFunctionTest, NoRuntimeCallIsMadeWhileAByteArrayIsHeld)
{
    const Frame frame = makeFrame(8, 6, 1);
    Flickerloom direct;
    direct.setRepeat(0);
    direct.start();
    direct.setDelay(40);
    addFrameTo(direct, frame);
    direct.finish();
    // Needed before the steps are built, as both the target array's length and the expected Number
    // come from its size.
    const std::string want = direct.getStream()->str();

    FREObject target = testruntime::makeByteArray(std::vector<uint8_t>(want.size()));
    const std::string readArgument0 = "FREGetObjectAsUint32(argument 0)";
    // The rows are one sequence on one encoder, not separate cases, so their order matters. All
    // arguments are made while the table is built, before the first call is measured.
    const struct {
        const char* function;
        std::vector<FREObject> arguments;
        // std::to_string writes a double with six decimals, so a stream of 100 bytes is expected
        // as "Number 100.000000".
        std::string wantResult;
        std::vector<std::string> wantCalls;
    } steps[] = {
        {"flickerloom_create", {}, "null", {}},
        {"flickerloom_setRepeat", {testruntime::makeUint32(0)}, "null", {readArgument0}},
        {"flickerloom_start", {}, "null", {}},
        {"flickerloom_setDelay", {testruntime::makeUint32(40)}, "null", {readArgument0}},
        {"flickerloom_addFrame",
         {testruntime::makeByteArray(frame.bytes), testruntime::makeUint32(frame.width),
          testruntime::makeUint32(frame.height)},
         "Boolean true",
         {"FREGetObjectAsUint32(argument 1)", "FREGetObjectAsUint32(argument 2)", "FREAcquireByteArray(argument 0)",
          "FREReleaseByteArray(argument 0)", "FRENewObjectFromBool"}},
        {"flickerloom_finish", {}, "null", {}},
        {"flickerloom_getStreamSize", {}, "Number " + std::to_string(static_cast<double>(want.size())),
         {"FRENewObjectFromDouble"}},
        {"flickerloom_getStream", {target}, "null",
         {"FREAcquireByteArray(argument 0)", "FREReleaseByteArray(argument 0)"}},
        {"flickerloom_free", {}, "null", {}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.function);
        // The log runs on through the whole test, so its length before the call marks where this
        // step's entries begin.
        const size_t callsBefore = testruntime::callLog().size();
        EXPECT_EQ(testruntime::describe(call(step.function, step.arguments)), step.wantResult);
        const std::vector<std::string> made(testruntime::callLog().begin() + callsBefore, testruntime::callLog().end());
        EXPECT_EQ(made, step.wantCalls) << "the runtime calls, in order";
        EXPECT_EQ(testruntime::violationText(), "none");
    }
    // Read after the encoder has been freed, so the array must hold its own copy of the stream.
    const std::vector<uint8_t>& fetched = testruntime::bytesOf(target);
    EXPECT_TRUE(sameBytes(std::string(fetched.begin(), fetched.end()), want));
}

// A function reads only the arguments it was given; with fewer than its row
// names, a missing one is a failed read and nothing changes.
TEST_F(HostFunctionTest, FewerArgumentsThanTheRowReadsChangeNothing)
{
    const Frame frame = makeFrame(8, 6, 1);
    // Differs from the frame added afterwards, so encoding it despite the missing argument would
    // show in the stream.
    const Frame other = makeFrame(8, 6, 2);
    const std::string want = encodedDirectly({frame});

    const auto addFrameArguments = [&] {
        return std::vector<FREObject>{testruntime::makeByteArray(other.bytes), testruntime::makeUint32(other.width),
                                      testruntime::makeUint32(other.height)};
    };
    const struct {
        const char* function;
        // A function instead of a ready list, so that the cases sharing it get new objects.
        std::function<std::vector<FREObject>()> allArguments;
        size_t given;
        const char* wantResult;
    } cases[] = {
        {"flickerloom_addFrame", addFrameArguments, 0, "Boolean false"},
        {"flickerloom_addFrame", addFrameArguments, 1, "Boolean false"},
        {"flickerloom_addFrame", addFrameArguments, 2, "Boolean false"},
        {"flickerloom_getStream",
         [] { return std::vector<FREObject>{testruntime::makeByteArray(std::vector<uint8_t>(1000, 0xaa))}; }, 0,
         "null"},
        {"flickerloom_setDelay", [] { return std::vector<FREObject>{testruntime::makeUint32(30)}; }, 0, "null"},
        {"flickerloom_setRepeat", [] { return std::vector<FREObject>{testruntime::makeUint32(0)}; }, 0, "null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.function) + " with " + std::to_string(c.given) + " arguments");
        call("flickerloom_create");
        call("flickerloom_start");
        std::vector<FREObject> arguments = c.allArguments();
        // Drops arguments from the end: with 2 given, addFrame has its bytes and width but no
        // height. The count must stay below the full number, as a larger one would add null
        // arguments instead.
        arguments.resize(c.given);
        EXPECT_EQ(testruntime::describe(call(c.function, arguments)), c.wantResult);
        EXPECT_EQ(testruntime::violationText(), "none");
        // The frame comes after the incomplete call, so a delay, repeat count or extra frame taken
        // from that call would change the bytes compared below.
        EXPECT_EQ(addFrame(frame), true);
        call("flickerloom_finish");
        EXPECT_TRUE(sameBytes(fetch(), want)) << "want the stream as if the call had not been made";
    }
}
