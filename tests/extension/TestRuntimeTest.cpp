// The stand-in runtime holds a host function to the rules the runtime's
// reference states: a stand-in that let a breach through would hide the
// extension's faults that only a real runtime shows.

#include "TestRuntime.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

// A result that matches no case falls past the switch and comes back by number, so a value of 42
// reads "FREResult 42" in a failure message instead of an empty string.
std::string resultName(FREResult result)
{
    switch (result) {
    case FRE_OK: return "FRE_OK";
    case FRE_NO_SUCH_NAME: return "FRE_NO_SUCH_NAME";
    case FRE_INVALID_OBJECT: return "FRE_INVALID_OBJECT";
    case FRE_TYPE_MISMATCH: return "FRE_TYPE_MISMATCH";
    case FRE_ACTIONSCRIPT_ERROR: return "FRE_ACTIONSCRIPT_ERROR";
    case FRE_INVALID_ARGUMENT: return "FRE_INVALID_ARGUMENT";
    case FRE_READ_ONLY: return "FRE_READ_ONLY";
    case FRE_WRONG_THREAD: return "FRE_WRONG_THREAD";
    case FRE_ILLEGAL_STATE: return "FRE_ILLEGAL_STATE";
    case FRE_INSUFFICIENT_MEMORY: return "FRE_INSUFFICIENT_MEMORY";
    }
    return "FREResult " + std::to_string(static_cast<int>(result));
}

// What a probe did, as "FRE_OK 7": the result of the call under test and,
// when it delivers a number, the number.
using Probe = std::function<std::string(uint32_t argc, FREObject argv[])>;

// A host function is a plain function pointer and cannot carry a lambda's captures, so runProbe
// parks the probe here for probeFunction to find.
Probe currentProbe;
// The way back out: probeFunction stores the probe's text here and runProbe returns it once the
// host call is over.
std::string probeOutcome;

// The one host function all probes share. It returns null because the outcome travels as text, not
// as a runtime object.
FREObject probeFunction(FREContext, void*, uint32_t argc, FREObject argv[])
{
    probeOutcome = currentProbe(argc, argv);
    return nullptr;
}

// Runs one probe inside a host call of its own. The probe stays in currentProbe until the next run
// replaces it, but it is called only from within invoke, so lambdas that capture a test's locals
// by reference work.
std::string runProbe(const std::vector<FREObject>& arguments, Probe probe)
{
    currentProbe = std::move(probe);
    // Without this, a probe that was never reached would report the outcome of the run before it.
    probeOutcome.clear();
    testruntime::invoke(probeFunction, nullptr, nullptr, arguments);
    return probeOutcome;
}

// Gives the number only on FRE_OK. A failing call may have written a decoy into value, so that is
// left out and the result's name stands alone.
std::string readUint32(FREObject object)
{
    uint32_t value = 0;
    const FREResult result = FREGetObjectAsUint32(object, &value);
    return result == FRE_OK ? "FRE_OK " + std::to_string(value) : resultName(result);
}

// Runs `inner` with argument 0 acquired, then releases it.
std::string whileHolding(FREObject argv[], const std::function<std::string()>& inner)
{
    FREByteArray bytes;
    // Nothing is held after a failed acquire, so this path returns without a release. Its text
    // equals no expected result, and the case fails visibly.
    if (FREAcquireByteArray(argv[0], &bytes) != FRE_OK) {
        return "the acquire failed";
    }
    // The outcome is kept as text before the release, so the release cannot disturb it.
    const std::string outcome = inner();
    // The release follows even when the inner call was refused, as it is in most of the cases that
    // use this. A refused call must leave the hold intact: otherwise the outcome gains the suffix,
    // as in "FRE_ILLEGAL_STATE, then the release failed", and no longer matches what the case
    // wants.
    return FREReleaseByteArray(argv[0]) == FRE_OK ? outcome : outcome + ", then the release failed";
}

}  // namespace

TEST(StandInRuntime, HoldsHostFunctionsToTheRuntimesRules)
{
    using testruntime::makeByteArray;
    using testruntime::makeUint32;
    const struct {
        const char* name;
        // A function rather than ready values, because reset() drops every value: the loop has to
        // make them after its reset.
        std::function<std::vector<FREObject>()> arguments;
        Probe probe;
        const char* want;
        // Independent of the result. A null argument and argv[argc] both give FRE_INVALID_OBJECT,
        // but only the second is a breach; the first is a refused bad value.
        bool wantBreach;
    } cases[] = {
        {"reading an int", [] { return std::vector<FREObject>{makeUint32(7)}; },
         [](uint32_t, FREObject argv[]) { return readUint32(argv[0]); }, "FRE_OK 7", false},
        {"reading a Boolean", [] { return std::vector<FREObject>{testruntime::makeBoolean(true)}; },
         [](uint32_t, FREObject argv[]) { return readUint32(argv[0]); }, "FRE_OK 1", false},
        {"reading a negative int", [] { return std::vector<FREObject>{testruntime::makeInt(-5)}; },
         [](uint32_t, FREObject argv[]) { return readUint32(argv[0]); }, "FRE_TYPE_MISMATCH", false},
        {"reading a byte array as a number", [] { return std::vector<FREObject>{makeByteArray({1, 2, 3, 4})}; },
         [](uint32_t, FREObject argv[]) { return readUint32(argv[0]); }, "FRE_TYPE_MISMATCH", false},
        {"reading a null object", [] { return std::vector<FREObject>{nullptr}; },
         [](uint32_t, FREObject argv[]) { return readUint32(argv[0]); }, "FRE_INVALID_OBJECT", false},
        {"reading an int while a byte array is held",
         [] { return std::vector<FREObject>{makeByteArray({1}), makeUint32(7)}; },
         [](uint32_t, FREObject argv[]) { return whileHolding(argv, [&] { return readUint32(argv[1]); }); },
         "FRE_ILLEGAL_STATE", true},
        {"making a Boolean while a byte array is held", [] { return std::vector<FREObject>{makeByteArray({1})}; },
         [](uint32_t, FREObject argv[]) {
             return whileHolding(argv, [] {
                 // A real out-parameter, so the held array is the only reason left for the
                 // refusal.
                 FREObject made = nullptr;
                 return resultName(FRENewObjectFromBool(1, &made));
             });
         },
         "FRE_ILLEGAL_STATE", true},
        {"making a Number while a byte array is held", [] { return std::vector<FREObject>{makeByteArray({1})}; },
         [](uint32_t, FREObject argv[]) {
             return whileHolding(argv, [] {
                 FREObject made = nullptr;
                 return resultName(FRENewObjectFromDouble(6, &made));
             });
         },
         "FRE_ILLEGAL_STATE", true},
        {"acquiring a second array while one is held",
         [] { return std::vector<FREObject>{makeByteArray({1}), makeByteArray({2})}; },
         [](uint32_t, FREObject argv[]) {
             return whileHolding(argv, [&] {
                 FREByteArray second;
                 return resultName(FREAcquireByteArray(argv[1], &second));
             });
         },
         "FRE_ILLEGAL_STATE", true},
        {"acquiring the held array again", [] { return std::vector<FREObject>{makeByteArray({1})}; },
         [](uint32_t, FREObject argv[]) {
             // The inner acquire names the array already held. Since it is refused, the single
             // release in whileHolding still balances the count.
             return whileHolding(argv, [&] {
                 FREByteArray again;
                 return resultName(FREAcquireByteArray(argv[0], &again));
             });
         },
         "FRE_ILLEGAL_STATE", true},
        {"releasing another array while one is held",
         [] { return std::vector<FREObject>{makeByteArray({1}), makeByteArray({2})}; },
         [](uint32_t, FREObject argv[]) {
             // Only the inner release names argument 1. The hold on argument 0 has to survive it,
             // since whileHolding releases that one afterwards.
             return whileHolding(argv, [&] { return resultName(FREReleaseByteArray(argv[1])); });
         },
         "FRE_ILLEGAL_STATE", true},
        {"releasing an array never acquired", [] { return std::vector<FREObject>{makeByteArray({1})}; },
         [](uint32_t, FREObject argv[]) { return resultName(FREReleaseByteArray(argv[0])); }, "FRE_ILLEGAL_STATE",
         true},
        {"releasing an array twice", [] { return std::vector<FREObject>{makeByteArray({1})}; },
         [](uint32_t, FREObject argv[]) {
             // A complete acquire and release, its text ignored. The release below is then the
             // second one, the call under test.
             whileHolding(argv, [] { return std::string(); });
             return resultName(FREReleaseByteArray(argv[0]));
         },
         "FRE_ILLEGAL_STATE", true},
        {"reading an int once the array is released",
         [] { return std::vector<FREObject>{makeByteArray({1}), makeUint32(7)}; },
         [](uint32_t, FREObject argv[]) {
             whileHolding(argv, [] { return std::string(); });
             return readUint32(argv[1]);
         },
         "FRE_OK 7", false},
        {"acquiring into a null FREByteArray", [] { return std::vector<FREObject>{makeByteArray({1})}; },
         [](uint32_t, FREObject argv[]) { return resultName(FREAcquireByteArray(argv[0], nullptr)); },
         "FRE_INVALID_ARGUMENT", true},
        {"reading an int into a null value", [] { return std::vector<FREObject>{makeUint32(7)}; },
         [](uint32_t, FREObject argv[]) { return resultName(FREGetObjectAsUint32(argv[0], nullptr)); },
         "FRE_INVALID_ARGUMENT", true},
        {"making a Boolean into a null object", [] { return std::vector<FREObject>{}; },
         [](uint32_t, FREObject[]) { return resultName(FRENewObjectFromBool(1, nullptr)); }, "FRE_INVALID_ARGUMENT",
         true},
        {"making a Number into a null object", [] { return std::vector<FREObject>{}; },
         [](uint32_t, FREObject[]) { return resultName(FRENewObjectFromDouble(1, nullptr)); },
         "FRE_INVALID_ARGUMENT", true},
        {"reading the argument after the last", [] { return std::vector<FREObject>{makeUint32(7)}; },
         [](uint32_t argc, FREObject argv[]) { return readUint32(argv[argc]); }, "FRE_INVALID_OBJECT", true},
        {"reading from another thread", [] { return std::vector<FREObject>{makeUint32(7)}; },
         [](uint32_t, FREObject argv[]) {
             // The host call is still outstanding while the other thread runs, so the thread alone
             // causes the refusal. The join comes before outcome is read, which keeps the two
             // threads from touching the string at once.
             std::string outcome;
             std::thread other([&] { outcome = readUint32(argv[0]); });
             other.join();
             return outcome;
         },
         "FRE_WRONG_THREAD", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Comes before c.arguments(), so that the values survive and breaches of the previous case
        // are not counted here.
        testruntime::reset();
        EXPECT_EQ(runProbe(c.arguments(), c.probe), c.want);
        // Checks only whether there was a breach, not how many; the text lists them when the two
        // sides disagree.
        EXPECT_EQ(testruntime::violations().empty(), !c.wantBreach)
            << "have the breaches: " << testruntime::violationText();
        // Holds for refused acquires too: a call that fails must not leave its array counted as
        // held.
        EXPECT_EQ(testruntime::heldCount(), 0u);
    }
    testruntime::reset();
}

// Follows two objects past the end of the host call they belong to. There is no reset between the
// steps, so the breaches add up: one outside a call, then two inside later calls, three in all.
TEST(StandInRuntime, ObjectsAndCallsAreValidOnlyDuringTheirHostCall)
{
    testruntime::reset();
    FREObject kept = nullptr;
    FREObject made = nullptr;
    // The lambda copies both handles out through its references, so they can be used after the
    // host call has ended.
    runProbe({testruntime::makeUint32(7)}, [&](uint32_t, FREObject argv[]) {
        kept = argv[0];
        return resultName(FRENewObjectFromBool(1, &made));
    });
    EXPECT_EQ(testruntime::violationText(), "none");

    // Called straight from the test, outside invoke. The missing host call is reported before the
    // stale object is.
    EXPECT_EQ(readUint32(kept), "FRE_WRONG_THREAD") << "with no host call outstanding";
    EXPECT_EQ(testruntime::violations().size(), 1u);
    // A new host call on the right thread, so now the object itself is what gets refused.
    EXPECT_EQ(runProbe({}, [&](uint32_t, FREObject[]) { return readUint32(kept); }), "FRE_INVALID_OBJECT")
        << "an argument of the earlier call";
    EXPECT_EQ(runProbe({}, [&](uint32_t, FREObject[]) { return readUint32(made); }), "FRE_INVALID_OBJECT")
        << "an object made in the earlier call";
    EXPECT_EQ(testruntime::violations().size(), 3u) << "have the breaches: " << testruntime::violationText();
    // Validity belongs to the call, not to the handle: the value lives until reset(), and passing
    // it as an argument makes it usable again. The breach count therefore stays at three.
    EXPECT_EQ(runProbe({kept}, [&](uint32_t, FREObject argv[]) { return readUint32(argv[0]); }), "FRE_OK 7")
        << "the same value passed again";
    EXPECT_EQ(testruntime::violations().size(), 3u);
    testruntime::reset();
}
