/*
 * Plays the runtime's side of the FRE* interface on values kept in memory, so that tests can run
 * host functions and see which rules they break. A test makes objects, passes them to invoke,
 * which opens a host call, and the FRE* functions called from there check the thread, the held
 * array, the out-parameter and the object before doing their work. Breaches are collected as text
 * rather than failing at once. Everything lives in one unlocked State, and an FREObject is the
 * address of a Value in it, so objects from before a reset() must not be used afterwards.
 */
#include "TestRuntime.h"

#include <algorithm>
#include <array>
#include <deque>
#include <memory>
#include <thread>
#include <utility>

namespace testruntime {
namespace {

// Enough for every argument a host function could read past its argc.
constexpr uint32_t kGuardCount = 3;

// One object as the extension sees it; kind decides which of the payload fields below counts.
struct Value {
    enum class Kind { Integer, ByteArray, Boolean, Number, Guard };
    explicit Value(Kind of) : kind(of) {}

    Kind kind;
    // An int or uint; for a guard, how far past argc it stands.
    int64_t integer = 0;
    std::vector<uint8_t> bytes;
    bool boolean = false;
    double number = 0;
    // The host call in which the object may be used (0: none yet).
    unsigned validInCall = 0;
    // Its index in that call's argv; -1 for an object made during the call.
    int64_t argumentIndex = -1;
};

// A failure ordered by failCall. With callsLeft at 1 the next counted call of that kind fails.
struct PendingFailure {
    Call call;
    unsigned callsLeft;
};

Value makeGuard(int64_t pastArgc)
{
    Value guard(Value::Kind::Guard);
    guard.integer = pastArgc;
    return guard;
}

struct State {
    // Made once, so that a host call leaves the heap as it found it.
    std::array<Value, kGuardCount> guards{makeGuard(0), makeGuard(1), makeGuard(2)};
    // Each value is allocated on its own because its address is the FREObject handed out and must
    // not move as the list grows.
    std::deque<std::unique_ptr<Value>> values;
    std::vector<PendingFailure> failures;
    // Handed out with a failed acquire, so an extension that ignores the result works on
    // recognisable bytes instead of crashing on null.
    std::vector<uint8_t> decoyBytes = std::vector<uint8_t>(decoyByteCount, 0x5a);
    unsigned acquires = 0;
    // Points into values, null when nothing is held. One pointer is enough, as admit refuses a
    // second acquire during a hold.
    Value* held = nullptr;
    // The held array's bytes are handed out in a block of their own, copied
    // back and freed on release: a pointer used past the release, or past
    // the length, is caught by AddressSanitizer.
    std::unique_ptr<uint8_t[]> heldBytes;
    bool callOutstanding = false;
    std::thread::id callThread;
    // Incremented before each host call and left alone by reset(), so the first call has serial 1
    // and a fresh value's 0 matches no call.
    unsigned callSerial = 0;
    uint32_t callArgc = 0;
    std::vector<std::string> violations;
    std::vector<std::string> log;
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

// The 64-bit field keeps int and uint apart: the int -1 stays -1, while the uint 4294967295 stays
// positive.
FREObject storeInteger(int64_t integer)
{
    Value made(Value::Kind::Integer);
    made.integer = integer;
    return store(std::move(made));
}

// Objects made by the runtime during a host call are valid in that call.
FREObject storeMade(Value value)
{
    value.validInCall = state().callSerial;
    return store(std::move(value));
}

// Compares addresses only and does not dereference the object, so an unknown or stale pointer
// gives null rather than a bad read.
Value* lookup(FREObject object)
{
    for (Value& guard : state().guards) {
        if (&guard == object) {
            return &guard;
        }
    }
    for (const auto& value : state().values) {
        if (value.get() == object) {
            return value.get();
        }
    }
    return nullptr;
}

Value* find(FREObject object, Value::Kind kind)
{
    Value* value = lookup(object);
    return value != nullptr && value->kind == kind ? value : nullptr;
}

// Counts the call against every pending failure of its kind; true when one
// of them falls due now.
bool failsNow(Call call)
{
    auto& failures = state().failures;
    bool fails = false;
    for (auto it = failures.begin(); it != failures.end();) {
        // The kind is tested first, so other calls do not count down. The loop goes on after a hit
        // because the remaining entries must count this call too: with entries 1 and 2, the first
        // call erases one and lowers the other to 1, and the second call fails as well.
        if (it->call == call && --it->callsLeft == 0) {
            fails = true;
            it = failures.erase(it);
        } else {
            ++it;
        }
    }
    return fails;
}

// Given out in place of a failed result. It is a true Boolean valid in the current call, so an
// extension that ignores the failure returns something a test can tell from null or false.
FREObject decoyObject()
{
    Value decoy(Value::Kind::Boolean);
    decoy.boolean = true;
    return storeMade(std::move(decoy));
}

std::string argumentName(FREObject object)
{
    const Value* value = lookup(object);
    if (object == nullptr) return "null";
    if (value == nullptr) return "an unknown object";
    if (value->kind == Value::Kind::Guard) {
        // Indexes count from 0: in a call with 2 arguments the first guard reads "argument 2 past
        // argc".
        return "argument " + std::to_string(state().callArgc + value->integer) + " past argc";
    }
    // Must come before the index is used, because argumentIndex keeps its value from an earlier
    // call.
    if (value->validInCall != state().callSerial || !state().callOutstanding) return "an object of another call";
    if (value->argumentIndex < 0) return "an object made in this call";
    return "argument " + std::to_string(value->argumentIndex);
}

// Records the breach and passes the result through, so a check can report and return in one
// expression.
FREResult breach(FREResult result, const std::string& what)
{
    state().violations.push_back(what);
    return result;
}

// The rules every call is held to, whatever its object: FRE_OK when the call
// may go on.
FREResult admit(Call call, const std::string& logEntry, FREObject releasing = nullptr)
{
    State& s = state();
    // Logged before any check, so refused calls show up in the log too.
    s.log.push_back(logEntry);
    if (!s.callOutstanding || std::this_thread::get_id() != s.callThread) {
        return breach(FRE_WRONG_THREAD, logEntry + " outside the thread of a host call");
    }
    // During a hold the only call let through is the release of that very array; a second acquire
    // or the release of another object is a breach.
    if (s.held != nullptr && !(call == Call::ReleaseByteArray && releasing == s.held)) {
        return breach(FRE_ILLEGAL_STATE, logEntry + " while a byte array is held");
    }
    return FRE_OK;
}

// The rules for the object a call works on. Null and unknown objects are the
// caller's doing and fail without a breach.
FREResult checkObject(FREObject object, const std::string& logEntry)
{
    const Value* value = lookup(object);
    if (value == nullptr) {
        return FRE_INVALID_OBJECT;
    }
    if (value->kind == Value::Kind::Guard) {
        return breach(FRE_INVALID_OBJECT,
                      logEntry + " in a call with " + std::to_string(state().callArgc) + " arguments");
    }
    // The serial matches only for arguments of the current invoke and objects made during it. An
    // object the extension kept from an earlier call is caught here, even though its memory is
    // still there.
    if (value->validInCall != state().callSerial) {
        return breach(FRE_INVALID_OBJECT, logEntry + ": objects are valid only during their own host call");
    }
    return FRE_OK;
}

FREResult checkOut(const void* outParameter, const std::string& logEntry)
{
    return outParameter == nullptr ? breach(FRE_INVALID_ARGUMENT, logEntry + " with a null out-parameter") : FRE_OK;
}

std::string entryFor(Call call, FREObject object)
{
    return std::string(nameOf(call)) + "(" + argumentName(object) + ")";
}

// FRENewObjectFromBool and FRENewObjectFromDouble.
FREResult newObject(Call call, Value made, FREObject* object)
{
    const std::string entry = nameOf(call);
    FREResult result = admit(call, entry);
    if (result == FRE_OK) result = checkOut(object, entry);
    // Asked last, so a call refused by the checks above does not use up an ordered failure.
    if (result == FRE_OK && failsNow(call)) result = FRE_INSUFFICIENT_MEMORY;
    // The out-parameter is written on failure too, with a decoy, so leaving the result unchecked
    // has a visible effect.
    if (object != nullptr) {
        *object = result == FRE_OK ? storeMade(std::move(made)) : decoyObject();
    }
    return result;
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

// Objects made by a test carry serial 0 and become usable by the extension only once they are
// passed to invoke as arguments.
FREObject makeUint32(uint32_t value)
{
    return storeInteger(value);
}

FREObject makeInt(int32_t value)
{
    return storeInteger(value);
}

FREObject makeBoolean(bool value)
{
    Value made(Value::Kind::Boolean);
    made.boolean = value;
    return store(std::move(made));
}

FREObject makeByteArray(std::vector<uint8_t> bytes)
{
    Value made(Value::Kind::ByteArray);
    made.bytes = std::move(bytes);
    return store(std::move(made));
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

// Gives an empty vector for anything but a byte array. During a hold it still shows the old bytes,
// since the extension's writes are copied back on release. The reference into an array ends with
// reset().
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
    // std::to_string prints six decimals, so 0.5 reads "Number 0.500000".
    if (auto number = numberOf(object)) return "Number " + std::to_string(*number);
    return "another object";
}

// Runs one host call on the current thread. The result is returned unchecked, and an array still
// held at the end stays held, which a test can see through heldCount().
FREObject invoke(FREFunction function, FREContext context, void* functionData, const std::vector<FREObject>& arguments)
{
    State& s = state();
    // A new serial makes the objects of earlier calls invalid at once, without visiting them.
    ++s.callSerial;
    s.callArgc = static_cast<uint32_t>(arguments.size());
    // Sized exactly on the heap: 2 arguments give 5 slots, with guards in 2 to 4. Using a guard is
    // reported as a breach, and a read beyond the last slot can be caught by AddressSanitizer.
    auto argv = std::make_unique<FREObject[]>(s.callArgc + kGuardCount);
    for (uint32_t index = 0; index < s.callArgc; ++index) {
        argv[index] = arguments[index];
        // Null and unknown arguments are passed on as they are, without a stamp. An object passed
        // twice keeps the later index, which is the one that messages name.
        if (Value* value = lookup(arguments[index]); value != nullptr && value->kind != Value::Kind::Guard) {
            value->validInCall = s.callSerial;
            value->argumentIndex = index;
        }
    }
    for (uint32_t guard = 0; guard < kGuardCount; ++guard) {
        argv[s.callArgc + guard] = &s.guards[guard];
    }
    s.callOutstanding = true;
    s.callThread = std::this_thread::get_id();
    FREObject result = function(context, functionData, s.callArgc, argv.get());
    s.callOutstanding = false;
    return result;
}

// Counting starts at registration: nth 1 fails the next call of that kind that passes its checks.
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
    return state().held != nullptr ? 1 : 0;
}

const std::vector<std::string>& violations()
{
    return state().violations;
}

const std::vector<std::string>& callLog()
{
    return state().log;
}

std::string violationText()
{
    std::string text;
    for (const std::string& violation : state().violations) {
        text += (text.empty() ? "" : "; ") + violation;
    }
    return text.empty() ? "none" : text;
}

// Frees the values and any held bytes and forgets ordered failures, counts and messages. The
// guards and decoy bytes stay for reuse.
void reset()
{
    State& current = state();
    current.values.clear();
    current.failures.clear();
    current.acquires = 0;
    current.held = nullptr;
    current.heldBytes.reset();
    current.violations.clear();
    current.log.clear();
}

}  // namespace testruntime

using namespace testruntime;

extern "C" FREResult FREAcquireByteArray(FREObject object, FREByteArray* byteArrayToSet)
{
    const std::string entry = entryFor(Call::AcquireByteArray, object);
    FREResult result = admit(Call::AcquireByteArray, entry);
    if (result == FRE_OK) result = checkOut(byteArrayToSet, entry);
    if (result == FRE_OK) result = checkObject(object, entry);
    // Comes before the type check, so an ordered failure is used up, and its result reported, even
    // when the object is not a byte array.
    if (result == FRE_OK && failsNow(Call::AcquireByteArray)) result = FRE_ILLEGAL_STATE;
    Value* array = find(object, Value::Kind::ByteArray);
    if (result == FRE_OK && array == nullptr) result = FRE_TYPE_MISMATCH;
    if (result != FRE_OK) {
        if (byteArrayToSet != nullptr) {
            byteArrayToSet->length = decoyByteCount;
            byteArrayToSet->bytes = state().decoyBytes.data();
        }
        return result;
    }
    State& s = state();
    s.held = array;
    // For an empty array this still gives a non-null pointer, with length 0.
    s.heldBytes = std::make_unique<uint8_t[]>(array->bytes.size());
    std::copy(array->bytes.begin(), array->bytes.end(), s.heldBytes.get());
    ++s.acquires;
    byteArrayToSet->length = static_cast<uint32_t>(array->bytes.size());
    byteArrayToSet->bytes = s.heldBytes.get();
    return FRE_OK;
}

// A release that fails as told still ends the hold: the extension has done
// its part.
extern "C" FREResult FREReleaseByteArray(FREObject object)
{
    const std::string entry = entryFor(Call::ReleaseByteArray, object);
    FREResult result = admit(Call::ReleaseByteArray, entry, object);
    if (result == FRE_OK) result = checkObject(object, entry);
    if (result != FRE_OK) {
        return result;
    }
    State& s = state();
    Value* array = find(object, Value::Kind::ByteArray);
    // Reached only when nothing is held, as during a hold admit lets through no object but the
    // held array.
    if (array == nullptr) {
        return breach(FRE_TYPE_MISMATCH, entry + ": not a byte array");
    }
    // Here the array was released already or not acquired at all.
    if (array != s.held) {
        return breach(FRE_ILLEGAL_STATE, entry + ": the array is not held");
    }
    // Brings the extension's writes into the array. This has to happen before the block is freed,
    // and the length stays as it was at acquire.
    std::copy(s.heldBytes.get(), s.heldBytes.get() + array->bytes.size(), array->bytes.begin());
    s.heldBytes.reset();
    s.held = nullptr;
    // Asked after the hold has ended, so the bytes are written back even when the release reports
    // failure.
    return failsNow(Call::ReleaseByteArray) ? FRE_ILLEGAL_STATE : FRE_OK;
}

extern "C" FREResult FREGetObjectAsUint32(FREObject object, uint32_t* value)
{
    const std::string entry = entryFor(Call::GetObjectAsUint32, object);
    FREResult result = admit(Call::GetObjectAsUint32, entry);
    if (result == FRE_OK) result = checkOut(value, entry);
    if (result == FRE_OK) result = checkObject(object, entry);
    if (result == FRE_OK && failsNow(Call::GetObjectAsUint32)) result = FRE_INVALID_OBJECT;
    // May be null here; it is dereferenced only when the result is FRE_OK, which checkObject gives
    // only for a known object.
    const Value* number = lookup(object);
    uint32_t delivered = 0;
    if (result == FRE_OK) {
        // A negative int does not fit the out type and ends as a type mismatch, as do Numbers and
        // byte arrays: -1 is refused, 4294967295 from a uint is delivered.
        if (number->kind == Value::Kind::Integer && number->integer >= 0) {
            delivered = static_cast<uint32_t>(number->integer);
        } else if (number->kind == Value::Kind::Boolean) {
            delivered = number->boolean ? 1 : 0;
        } else {
            result = FRE_TYPE_MISMATCH;
        }
    }
    // On failure the caller gets the decoy number rather than an untouched variable.
    if (value != nullptr) {
        *value = result == FRE_OK ? delivered : decoyUint32;
    }
    return result;
}

extern "C" FREResult FRENewObjectFromBool(uint32_t value, FREObject* object)
{
    Value made(Value::Kind::Boolean);
    // Any nonzero value counts as true, so 2 gives the same object as 1.
    made.boolean = value != 0;
    return newObject(Call::NewObjectFromBool, std::move(made), object);
}

extern "C" FREResult FRENewObjectFromDouble(double value, FREObject* object)
{
    Value made(Value::Kind::Number);
    made.number = value;
    return newObject(Call::NewObjectFromDouble, std::move(made), object);
}
