#include "TestRuntime.h"

#include <deque>
#include <memory>
#include <utility>

namespace testruntime {
namespace {

struct Value {
    enum class Kind { Uint32, ByteArray, Boolean, Number } kind;
    uint32_t uint32 = 0;
    std::vector<uint8_t> bytes;
    bool boolean = false;
    double number = 0;
    bool held = false;
};

struct PendingFailure {
    Call call;
    unsigned callsLeft;
};

struct State {
    std::deque<std::unique_ptr<Value>> values;
    std::vector<PendingFailure> failures;
    std::vector<uint8_t> decoyBytes = std::vector<uint8_t>(decoyByteCount, 0x5a);
    unsigned acquires = 0;
    unsigned strayReleases = 0;
};

State& state()
{
    static State instance;
    return instance;
}

FREObject store(Value value)
{
    state().values.push_back(std::make_unique<Value>(std::move(value)));
    return state().values.back().get();
}

Value* find(FREObject object, Value::Kind kind)
{
    for (const auto& value : state().values) {
        if (value.get() == object) {
            return value->kind == kind ? value.get() : nullptr;
        }
    }
    return nullptr;
}

// Counts the call against every pending failure of its kind; true when one
// of them falls due now.
bool failsNow(Call call)
{
    auto& failures = state().failures;
    bool fails = false;
    for (auto it = failures.begin(); it != failures.end();) {
        if (it->call == call && --it->callsLeft == 0) {
            fails = true;
            it = failures.erase(it);
        } else {
            ++it;
        }
    }
    return fails;
}

FREObject decoyObject()
{
    return store(Value{Value::Kind::Boolean, 0, {}, true, 0, false});
}

}  // namespace

const char* nameOf(Call call)
{
    switch (call) {
    case Call::AcquireByteArray: return "FREAcquireByteArray";
    case Call::ReleaseByteArray: return "FREReleaseByteArray";
    case Call::GetObjectAsUint32: return "FREGetObjectAsUint32";
    case Call::NewObjectFromBool: return "FRENewObjectFromBool";
    case Call::NewObjectFromDouble: return "FRENewObjectFromDouble";
    }
    return "?";
}

FREObject makeUint32(uint32_t value)
{
    return store(Value{Value::Kind::Uint32, value, {}, false, 0, false});
}

FREObject makeByteArray(std::vector<uint8_t> bytes)
{
    return store(Value{Value::Kind::ByteArray, 0, std::move(bytes), false, 0, false});
}

std::optional<bool> booleanOf(FREObject object)
{
    const Value* value = find(object, Value::Kind::Boolean);
    return value ? std::optional<bool>(value->boolean) : std::nullopt;
}

std::optional<double> numberOf(FREObject object)
{
    const Value* value = find(object, Value::Kind::Number);
    return value ? std::optional<double>(value->number) : std::nullopt;
}

const std::vector<uint8_t>& bytesOf(FREObject byteArray)
{
    static const std::vector<uint8_t> none;
    const Value* value = find(byteArray, Value::Kind::ByteArray);
    return value ? value->bytes : none;
}

std::string describe(FREObject object)
{
    if (object == nullptr) return "null";
    if (auto boolean = booleanOf(object)) return *boolean ? "Boolean true" : "Boolean false";
    if (auto number = numberOf(object)) return "Number " + std::to_string(*number);
    return "another object";
}

void failCall(Call call, unsigned nth)
{
    state().failures.push_back(PendingFailure{call, nth});
}

unsigned pendingFailures()
{
    return static_cast<unsigned>(state().failures.size());
}

unsigned acquireCount()
{
    return state().acquires;
}

unsigned heldCount()
{
    unsigned held = 0;
    for (const auto& value : state().values) {
        held += value->held ? 1 : 0;
    }
    return held;
}

unsigned strayReleaseCount()
{
    return state().strayReleases;
}

void reset()
{
    State& current = state();
    current.values.clear();
    current.failures.clear();
    current.acquires = 0;
    current.strayReleases = 0;
}

}  // namespace testruntime

using namespace testruntime;

extern "C" FREResult FREAcquireByteArray(FREObject object, FREByteArray* byteArrayToSet)
{
    Value* array = find(object, Value::Kind::ByteArray);
    if (failsNow(Call::AcquireByteArray) || array == nullptr || array->held) {
        byteArrayToSet->length = decoyByteCount;
        byteArrayToSet->bytes = state().decoyBytes.data();
        return array == nullptr ? FRE_TYPE_MISMATCH : FRE_ILLEGAL_STATE;
    }
    array->held = true;
    ++state().acquires;
    byteArrayToSet->length = static_cast<uint32_t>(array->bytes.size());
    byteArrayToSet->bytes = array->bytes.data();
    return FRE_OK;
}

// A release that fails still ends the hold: the extension has done its part.
extern "C" FREResult FREReleaseByteArray(FREObject object)
{
    Value* array = find(object, Value::Kind::ByteArray);
    if (array == nullptr || !array->held) {
        ++state().strayReleases;
        return FRE_ILLEGAL_STATE;
    }
    array->held = false;
    return failsNow(Call::ReleaseByteArray) ? FRE_ILLEGAL_STATE : FRE_OK;
}

extern "C" FREResult FREGetObjectAsUint32(FREObject object, uint32_t* value)
{
    const Value* number = find(object, Value::Kind::Uint32);
    if (failsNow(Call::GetObjectAsUint32) || number == nullptr) {
        *value = decoyUint32;
        return number == nullptr ? FRE_TYPE_MISMATCH : FRE_INVALID_OBJECT;
    }
    *value = number->uint32;
    return FRE_OK;
}

extern "C" FREResult FRENewObjectFromBool(uint32_t value, FREObject* object)
{
    if (failsNow(Call::NewObjectFromBool)) {
        *object = decoyObject();
        return FRE_INSUFFICIENT_MEMORY;
    }
    *object = store(Value{Value::Kind::Boolean, 0, {}, value != 0, 0, false});
    return FRE_OK;
}

extern "C" FREResult FRENewObjectFromDouble(double value, FREObject* object)
{
    if (failsNow(Call::NewObjectFromDouble)) {
        *object = decoyObject();
        return FRE_INSUFFICIENT_MEMORY;
    }
    *object = store(Value{Value::Kind::Number, 0, {}, false, value, false});
    return FRE_OK;
}
