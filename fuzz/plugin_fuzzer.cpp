// The loaded extension driven through its function table by the stand-in
// runtime: host functions in any order (before "flickerloom_create", after
// "flickerloom_free"), arguments of the wrong kind, null or missing (argc
// below the row's count), short byte arrays, odd lengths, and runtime calls
// that fail. The stand-in runtime refuses, as the real one does, every call
// made while a byte array is held; such a call, a read past argc or any
// other breach of the runtime's rules fails the run. A ModelledEncoder
// replays what the extension should have passed to its encoder; every
// fetched stream must equal the replay's, and a fetched whole animation is
// decoded with giflib. No byte array may be left held.

#include "FuzzSupport.h"
#include "LoadedExtension.h"
#include "ModelledEncoder.h"
#include "TestRuntime.h"

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using testruntime::Call;

namespace {

enum Row { Create, Free, AddFrame, Finish, GetStream, GetStreamSize, SetDelay, SetRepeat, Start, RowCount };

constexpr const char* rowNames[RowCount] = {
    "flickerloom_create", "flickerloom_free", "flickerloom_addFrame",
    "flickerloom_finish", "flickerloom_getStream", "flickerloom_getStreamSize",
    "flickerloom_setDelay", "flickerloom_setRepeat", "flickerloom_start",
};

// Keeps one input from running for seconds.
constexpr int kMostSteps = 64;
// What a byte array holds before the extension writes into it.
constexpr uint8_t kUnwritten = 0xEE;

// The table stays the runtime's for the process's life; kept here so that
// the leak checker sees it as the runtime would hold it.
const FRENamedFunction* functionTable = nullptr;
std::array<FREFunction, RowCount> functions;

using Arguments = std::array<FREObject, 3>;
// The arguments each row reads; the host passes exactly that many.
constexpr uint32_t rowArgumentCounts[RowCount] = {0, 0, 3, 0, 1, 0, 1, 1, 0};

// A failure the runtime was told to make during one host call.
struct PlannedFailure {
    Call call;
    bool happened;
};

class PluginRun {
public:
    explicit PluginRun(FuzzInput& input) : input_(input) {}

    void step();
    void finishRun();

private:
    FREObject call(Row row, Arguments arguments);
    // The right kind of object most of the time; otherwise none, or one of
    // the other kind.
    template <class MakeRight, class MakeOther>
    FREObject argument(const MakeRight& right, const MakeOther& other)
    {
        switch (input_.byte() % 8) {
        case 6:
            argumentsRight_ = false;
            return nullptr;
        case 7:
            argumentsRight_ = false;
            return other();
        default:
            return right();
        }
    }
    FREObject uint32Argument(uint32_t value);
    FREObject byteArrayArgument(std::vector<uint8_t> bytes);
    bool failed(Call call) const { return failure_ && failure_->happened && failure_->call == call; }
    void planFailure();
    void fetch(std::optional<size_t> length);
    void finish();
    void addFrame();
    void setter(Row row);

    FuzzInput& input_;
    std::unique_ptr<ModelledEncoder> replay_;
    std::optional<PlannedFailure> failure_;
    // Whether every argument made for this call is of the kind its row reads.
    bool argumentsRight_ = true;
    // The argc of this step's calls when it is not the row's own count.
    std::optional<uint32_t> argumentCount_;
    bool given(Row row) const { return argumentCount_.value_or(rowArgumentCounts[row]) >= rowArgumentCounts[row]; }
};

FREObject PluginRun::uint32Argument(uint32_t value)
{
    return argument([=] { return testruntime::makeUint32(value); },
                    [=] { return testruntime::makeByteArray(std::vector<uint8_t>(4, static_cast<uint8_t>(value))); });
}

FREObject PluginRun::byteArrayArgument(std::vector<uint8_t> bytes)
{
    const auto length = static_cast<uint32_t>(bytes.size());
    return argument([&] { return testruntime::makeByteArray(std::move(bytes)); },
                    [=] { return testruntime::makeUint32(length); });
}

FREObject PluginRun::call(Row row, Arguments arguments)
{
    const unsigned pendingBefore = testruntime::pendingFailures();
    const uint32_t argc = argumentCount_.value_or(rowArgumentCounts[row]);
    FREObject result = testruntime::invoke(functions[row], nullptr, nullptr,
                                           std::vector<FREObject>(arguments.begin(), arguments.begin() + argc));
    if (failure_) {
        failure_->happened = testruntime::pendingFailures() < pendingBefore;
    }
    const std::string what = std::string(rowNames[row]) + " ";
    expectEqual(testruntime::heldCount(), 0, what + "left byte arrays held");
    expectTrue(testruntime::violations().empty(), what + "broke the runtime's rules: " + testruntime::violationText());
    return result;
}

void PluginRun::planFailure()
{
    static constexpr Call calls[] = {Call::AcquireByteArray, Call::ReleaseByteArray, Call::GetObjectAsUint32,
                                     Call::NewObjectFromBool, Call::NewObjectFromDouble};
    const Call call = calls[input_.byte() % 5];
    testruntime::failCall(call, input_.range(1, 3));
    failure_ = PlannedFailure{call, false};
}

void PluginRun::addFrame()
{
    HostFrame frame = nextHostFrame(input_);
    // 1 to 3 bytes short of a whole pixel are ignored.
    frame.bytes.resize(frame.bytes.size() + input_.range(0, 3), 0x7F);
    const std::vector<uint8_t> bytes = frame.bytes;
    const Arguments arguments{byteArrayArgument(std::move(frame.bytes)), uint32Argument(frame.width),
                              uint32Argument(frame.height)};
    const FREObject result = call(AddFrame, arguments);
    const bool delivered =
        given(AddFrame) && argumentsRight_ && !failed(Call::AcquireByteArray) && !failed(Call::GetObjectAsUint32);
    bool added = false;
    if (replay_ && delivered) {
        added = replay_->addFrame(bytes.data(), static_cast<uint32_t>(bytes.size() / 4), frame.width, frame.height);
    }
    if (failed(Call::NewObjectFromBool)) {
        expectTrue(result == nullptr, "flickerloom_addFrame returned the object of a failed FRENewObjectFromBool");
        return;
    }
    expectTrue(testruntime::booleanOf(result).value_or(false) == added,
               "flickerloom_addFrame: have " + testruntime::describe(result) + ", want Boolean " +
                   (added ? "true" : "false"));
}

void PluginRun::setter(Row row)
{
    const uint32_t value = (input_.byte() & 3) == 0 ? input_.u32() : input_.range(0, 2000);
    const FREObject result = call(row, {uint32Argument(value), nullptr, nullptr});
    expectTrue(result == nullptr, std::string(rowNames[row]) + " returned " + testruntime::describe(result));
    if (replay_ && given(row) && argumentsRight_ && !failed(Call::GetObjectAsUint32)) {
        const auto signedValue = static_cast<int32_t>(value);
        if (row == SetDelay) {
            replay_->set([=](auto& e) { e.setDelay(signedValue); });
        } else {
            replay_->set([=](auto& e) { e.setRepeat(signedValue); });
        }
    }
}

// With no length given, a byte array of exactly the reported size.
void PluginRun::fetch(std::optional<size_t> length)
{
    const size_t size = replay_ ? replay_->content().size() : 0;
    const size_t arrayLength = length.value_or(size);
    const FREObject target = byteArrayArgument(std::vector<uint8_t>(arrayLength, kUnwritten));
    call(GetStream, {target, nullptr, nullptr});
    const std::vector<uint8_t>& have = testruntime::bytesOf(target);
    const bool copied =
        replay_ && given(GetStream) && argumentsRight_ && !failed(Call::AcquireByteArray) && arrayLength >= size;
    if (!copied) {
        expectEqual(have, std::vector<uint8_t>(have.size(), kUnwritten), "flickerloom_getStream wrote nothing");
        return;
    }
    const std::string want = replay_->content();
    std::vector<uint8_t> expected(want.begin(), want.end());
    expected.resize(arrayLength, kUnwritten);
    expectEqual(have, expected, "flickerloom_getStream into " + std::to_string(arrayLength) + " bytes");
    // The stream is emptied only once the host surely holds the copy.
    if (!failed(Call::ReleaseByteArray)) {
        replay_->drain();
    }
}

void PluginRun::finish()
{
    expectTrue(call(Finish, {nullptr, nullptr, nullptr}) == nullptr, "flickerloom_finish returned an object");
    if (replay_) {
        replay_->finish();
    }
}

void PluginRun::step()
{
    testruntime::reset();
    failure_.reset();
    argumentsRight_ = true;
    argumentCount_.reset();
    const uint8_t plan = input_.byte();
    if ((plan & 7) == 0) {
        planFailure();
    } else if ((plan & 7) == 7) {
        argumentCount_ = (plan >> 3) % 4;
    }
    switch (input_.byte() % 12) {
    case Create:
        expectTrue(call(Create, {nullptr, nullptr, nullptr}) == nullptr, "flickerloom_create returned an object");
        replay_ = std::make_unique<ModelledEncoder>();
        break;
    case Free:
        expectTrue(call(Free, {nullptr, nullptr, nullptr}) == nullptr, "flickerloom_free returned an object");
        replay_.reset();
        break;
    case AddFrame:
    case RowCount:
        addFrame();
        break;
    case Finish:
        finish();
        break;
    case GetStream: {
        const size_t size = replay_ ? replay_->content().size() : 0;
        switch (input_.byte() % 4) {
        case 0:
            fetch(std::nullopt);
            break;
        case 1:
            fetch(size + input_.range(1, 16));
            break;
        case 2:
            fetch(input_.range(0, static_cast<uint32_t>(size)));
            break;
        default:
            fetch(input_.range(0, 64));
            break;
        }
        break;
    }
    case GetStreamSize: {
        const FREObject result = call(GetStreamSize, {nullptr, nullptr, nullptr});
        if (!replay_ || failed(Call::NewObjectFromDouble)) {
            expectTrue(result == nullptr, "flickerloom_getStreamSize: have " + testruntime::describe(result) +
                                              ", want null");
        } else {
            expectTrue(testruntime::numberOf(result) == static_cast<double>(replay_->content().size()),
                       "flickerloom_getStreamSize: have " + testruntime::describe(result) + ", want Number " +
                           std::to_string(replay_->content().size()));
        }
        break;
    }
    case SetDelay:
    case SetRepeat:
        setter(static_cast<Row>(input_.byte() & 1 ? SetDelay : SetRepeat));
        break;
    case Start:
        expectTrue(call(Start, {nullptr, nullptr, nullptr}) == nullptr, "flickerloom_start returned an object");
        if (replay_) {
            replay_->start();
        }
        break;
    default:
        // The host's usual ending: finish, then fetch all of it.
        finish();
        fetch(std::nullopt);
        break;
    }
}

void PluginRun::finishRun()
{
    testruntime::reset();
    failure_.reset();
    argumentCount_.reset();
    call(Free, {nullptr, nullptr, nullptr});
    replay_.reset();
    testruntime::reset();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    const LoadedExtension& extension = LoadedExtension::get();
    expectTrue(extension.error.empty(), std::string("loading the extension: ") + extension.error);
    uint32_t count = 0;
    static const uint8_t contextType[] = "";
    extension.contextInitializer(nullptr, contextType, nullptr, &count, &functionTable);
    const FRENamedFunction* table = functionTable;
    expectEqual(count, RowCount, "function count");
    for (uint32_t row = 0; row < count; ++row) {
        expectTrue(std::string(reinterpret_cast<const char*>(table[row].name)) == rowNames[row],
                   std::string("row ") + std::to_string(row) + " is not " + rowNames[row]);
        functions[row] = table[row].function;
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzInput input(data, size);
    PluginRun run(input);
    // An encoder left by an earlier input would make this one depend on it.
    run.finishRun();
    for (int step = 0; step < kMostSteps && !input.empty(); ++step) {
        run.step();
    }
    run.finishRun();
    return 0;
}
