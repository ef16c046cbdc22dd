#pragma once

// An in-process stand-in for the AIR runtime: it makes the runtime values the
// extension's host functions take and return, calls the host functions, and
// implements the FRE* functions the loaded extension calls (exported from the
// test executable).
//
// It is as strict as the runtime's reference says the runtime is, since a
// stand-in kinder than the platform hides the faults that only show there:
// - while a byte array is held, every call but the release of that array
//   fails with FRE_ILLEGAL_STATE (the runtime may move the bytes otherwise);
// - releasing an array that is not held fails with FRE_ILLEGAL_STATE;
// - a null out-parameter fails with FRE_INVALID_ARGUMENT;
// - a call from any thread but that of the outstanding host call, or with
//   no host call outstanding, fails with FRE_WRONG_THREAD;
// - an object is valid only during the host call it was passed to or made
//   in; any other fails with FRE_INVALID_OBJECT;
// - FREGetObjectAsUint32 takes an int or a Boolean and refuses a negative
//   int with FRE_TYPE_MISMATCH.
// Each breach by the extension is recorded (violations()); the runtime's
// refusals of the caller's bad values (a wrong kind, a null object) are not.
//
// Any call can also be told to fail. A failing call still writes a decoy into
// its out-parameter, a value that changes the encoder visibly if it is used,
// so tests see an extension that ignores the failure instead of guessing.

#include "FlashRuntimeExtensions.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace testruntime {

enum class Call { AcquireByteArray, ReleaseByteArray, GetObjectAsUint32, NewObjectFromBool, NewObjectFromDouble };
const char* nameOf(Call call);

// What a failing FREGetObjectAsUint32 delivers: as a delay, a loop count or
// a frame side it changes the encoder's output.
constexpr uint32_t decoyUint32 = 100;
// What a failing FREAcquireByteArray delivers: a whole decoyUint32 square
// frame, large enough for any stream a test fetches.
constexpr uint32_t decoyByteCount = decoyUint32 * decoyUint32 * 4;

// Values live until reset().
FREObject makeUint32(uint32_t value);
// An ActionScript int, negative ones included.
FREObject makeInt(int32_t value);
FREObject makeBoolean(bool value);
FREObject makeByteArray(std::vector<uint8_t> bytes);

std::optional<bool> booleanOf(FREObject object);
std::optional<double> numberOf(FREObject object);
const std::vector<uint8_t>& bytesOf(FREObject byteArray);
std::string describe(FREObject object);

// Calls a host function as the runtime does: with exactly the given
// arguments as argc, in a heap array followed by guard objects, so that a
// function reading past argc reaches a guard (any runtime call on it is a
// breach) and AddressSanitizer catches reads beyond the guards.
FREObject invoke(FREFunction function, FREContext context, void* functionData, const std::vector<FREObject>& arguments);

// The nth call of this kind from now on (1 = the next) fails.
void failCall(Call call, unsigned nth = 1);
unsigned pendingFailures();

unsigned acquireCount();
// Byte arrays acquired and not yet released.
unsigned heldCount();
// Every breach of the runtime's rules, one line each.
const std::vector<std::string>& violations();
// Every runtime call, as "FREGetObjectAsUint32(argument 1)".
const std::vector<std::string>& callLog();
// violations() as one text, "none" when there is none.
std::string violationText();

// Drops every value, pending failure, record and count.
void reset();

}  // namespace testruntime
