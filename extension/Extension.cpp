// The AIR native extension: the two exported entry points, the context
// initializer that hands the runtime its table of host functions, and those
// functions, which drive the one encoder shared by every context.
//
// Every host function tolerates what the runtime may do to it: with no
// encoder it does nothing, and a runtime call that fails, or an argument
// that was not passed, leaves the encoder as it was, since the value it
// should have delivered cannot be trusted. Either way the result is null, or
// a false Boolean from addFrame. While a byte array is held no other runtime
// call is made: the runtime would refuse it.

#include "FlashRuntimeExtensions.h"
#include "encoder/Flickerloom.h"

#include <new>

#if defined(_WIN32)
#define FLICKERLOOM_EXPORT __declspec(dllexport)
#define FLICKERLOOM_INTERNAL
#else
#define FLICKERLOOM_EXPORT __attribute__((visibility("default")))
#define FLICKERLOOM_INTERNAL __attribute__((visibility("hidden")))
#endif

extern "C" {
FLICKERLOOM_EXPORT void ExtInitializer(void** extDataToSet, FREContextInitializer* ctxInitializerToSet,
                                       FREContextFinalizer* ctxFinalizerToSet);
FLICKERLOOM_EXPORT void ExtFinalizer(void* extData);
}

namespace {

// One encoder per loaded library, shared by all contexts.
Flickerloom* FlickerloomInstance = nullptr;

FREObject newBoolean(bool value)
{
    FREObject object = nullptr;
    if (FRENewObjectFromBool(value ? 1 : 0, &object) != FRE_OK) {
        return nullptr;
    }
    return object;
}

// Argument `index` of a call with `argc` arguments. The runtime passes
// exactly argc, so one it did not pass is a failed read, not a read past
// its array.
bool readUint32(uint32_t argc, FREObject argv[], uint32_t index, uint32_t* value)
{
    return index < argc && FREGetObjectAsUint32(argv[index], value) == FRE_OK;
}

// Until the release the runtime refuses every other call, so whatever else a
// function needs from it comes before or after.
bool acquireBytes(uint32_t argc, FREObject argv[], uint32_t index, FREByteArray* bytes)
{
    return index < argc && FREAcquireByteArray(argv[index], bytes) == FRE_OK;
}

// Leaves the write position at the end so that anything written before the
// stream is drained is appended rather than written over its first bytes.
uint32_t measureStream(std::stringstream& stream)
{
    stream.flush();
    stream.seekp(0, std::ios_base::end);
    return static_cast<uint32_t>(static_cast<std::streamoff>(stream.tellp()));
}

void emptyStream(std::stringstream& stream)
{
    stream.str("");
    stream.clear();
    stream.seekg(0);
    stream.seekp(0);
}

} // namespace

// C linkage gives each host function the symbol name of its table row (a
// static function would be mangled by some compilers); hidden visibility
// keeps them, and the context functions, out of the export list.
extern "C" {

FLICKERLOOM_INTERNAL FREObject flickerloom_create(FREContext, void*, uint32_t, FREObject[])
{
    delete FlickerloomInstance;
    FlickerloomInstance = new (std::nothrow) Flickerloom();
    return nullptr;
}

FLICKERLOOM_INTERNAL FREObject flickerloom_free(FREContext, void*, uint32_t, FREObject[])
{
    delete FlickerloomInstance;
    FlickerloomInstance = nullptr;
    return nullptr;
}

// The size is read before the frame is acquired and the Boolean made after
// it is released.
FLICKERLOOM_INTERNAL FREObject flickerloom_addFrame(FREContext, void*, uint32_t argc, FREObject argv[])
{
    uint32_t width = 0;
    uint32_t height = 0;
    FREByteArray frame;
    if (FlickerloomInstance == nullptr || !readUint32(argc, argv, 1, &width) || !readUint32(argc, argv, 2, &height) ||
        !acquireBytes(argc, argv, 0, &frame)) {
        return newBoolean(false);
    }
    // Trailing bytes short of a whole 4-byte pixel are ignored.
    const bool added = FlickerloomInstance->addFrame(frame.bytes, frame.length >> 2, width, height);
    FREReleaseByteArray(argv[0]);
    return newBoolean(added);
}

FLICKERLOOM_INTERNAL FREObject flickerloom_finish(FREContext, void*, uint32_t, FREObject[])
{
    if (FlickerloomInstance != nullptr) {
        FlickerloomInstance->finish();
    }
    return nullptr;
}

// An array too short for the stream receives nothing and the stream is kept,
// so the host can fetch again with a large enough one.
FLICKERLOOM_INTERNAL FREObject flickerloom_getStream(FREContext, void*, uint32_t argc, FREObject argv[])
{
    if (FlickerloomInstance == nullptr) {
        return nullptr;
    }
    std::stringstream& stream = *FlickerloomInstance->getStream();
    const uint32_t size = measureStream(stream);
    FREByteArray target;
    if (!acquireBytes(argc, argv, 0, &target)) {
        return nullptr;
    }
    if (target.length < size) {
        FREReleaseByteArray(argv[0]);
        return nullptr;
    }
    const std::streampos readStart = stream.tellg();
    if (size > 0) {
        stream.read(reinterpret_cast<char*>(target.bytes), static_cast<std::streamsize>(size));
    }
    // Without a successful release the host may not have the copy: keep the
    // stream whole for another fetch.
    if (FREReleaseByteArray(argv[0]) == FRE_OK) {
        emptyStream(stream);
    } else {
        stream.clear();
        stream.seekg(readStart);
    }
    return nullptr;
}

FLICKERLOOM_INTERNAL FREObject flickerloom_getStreamSize(FREContext, void*, uint32_t, FREObject[])
{
    if (FlickerloomInstance == nullptr) {
        return nullptr;
    }
    const uint32_t size = measureStream(*FlickerloomInstance->getStream());
    FREObject number = nullptr;
    if (FRENewObjectFromDouble(static_cast<double>(size), &number) != FRE_OK) {
        return nullptr;
    }
    return number;
}

FLICKERLOOM_INTERNAL FREObject flickerloom_setDelay(FREContext, void*, uint32_t argc, FREObject argv[])
{
    uint32_t milliseconds = 0;
    if (FlickerloomInstance != nullptr && readUint32(argc, argv, 0, &milliseconds)) {
        FlickerloomInstance->setDelay(static_cast<int32_t>(milliseconds));
    }
    return nullptr;
}

// Counts of 2^31 and more arrive negative, and the encoder ignores them.
FLICKERLOOM_INTERNAL FREObject flickerloom_setRepeat(FREContext, void*, uint32_t argc, FREObject argv[])
{
    uint32_t count = 0;
    if (FlickerloomInstance != nullptr && readUint32(argc, argv, 0, &count)) {
        FlickerloomInstance->setRepeat(static_cast<int32_t>(count));
    }
    return nullptr;
}

FLICKERLOOM_INTERNAL FREObject flickerloom_start(FREContext, void*, uint32_t, FREObject[])
{
    if (FlickerloomInstance != nullptr) {
        FlickerloomInstance->start();
    }
    return nullptr;
}

// The runtime keeps using the table for the life of the context and gives no
// moment at which to release it, so it is never released.
FLICKERLOOM_INTERNAL void ContextInitializer(void*, const uint8_t*, FREContext, uint32_t* numFunctionsToSet,
                                             const FRENamedFunction** functionsToSet)
{
    static const FRENamedFunction rows[] = {
        {reinterpret_cast<const uint8_t*>("flickerloom_create"), nullptr, flickerloom_create},
        {reinterpret_cast<const uint8_t*>("flickerloom_free"), nullptr, flickerloom_free},
        {reinterpret_cast<const uint8_t*>("flickerloom_addFrame"), nullptr, flickerloom_addFrame},
        {reinterpret_cast<const uint8_t*>("flickerloom_finish"), nullptr, flickerloom_finish},
        {reinterpret_cast<const uint8_t*>("flickerloom_getStream"), nullptr, flickerloom_getStream},
        {reinterpret_cast<const uint8_t*>("flickerloom_getStreamSize"), nullptr, flickerloom_getStreamSize},
        {reinterpret_cast<const uint8_t*>("flickerloom_setDelay"), nullptr, flickerloom_setDelay},
        {reinterpret_cast<const uint8_t*>("flickerloom_setRepeat"), nullptr, flickerloom_setRepeat},
        {reinterpret_cast<const uint8_t*>("flickerloom_start"), nullptr, flickerloom_start},
    };
    constexpr uint32_t rowCount = sizeof rows / sizeof rows[0];
    FRENamedFunction* table = new (std::nothrow) FRENamedFunction[rowCount];
    if (table == nullptr) {
        *numFunctionsToSet = 0;
        *functionsToSet = nullptr;
        return;
    }
    for (uint32_t row = 0; row < rowCount; ++row) {
        table[row] = rows[row];
    }
    *numFunctionsToSet = rowCount;
    *functionsToSet = table;
}

FLICKERLOOM_INTERNAL void ContextFinalizer(FREContext)
{
}

void ExtInitializer(void**, FREContextInitializer* ctxInitializerToSet, FREContextFinalizer* ctxFinalizerToSet)
{
    *ctxInitializerToSet = ContextInitializer;
    *ctxFinalizerToSet = ContextFinalizer;
}

void ExtFinalizer(void*)
{
}

} // extern "C"
