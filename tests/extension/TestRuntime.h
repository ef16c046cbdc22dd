#pragma once

// An in-process stand-in for the AIR runtime: it makes the runtime values the
// extension's host functions take and return, and implements the FRE*
// functions the loaded extension calls (exported from the test executable).
//
// Any call can be told to fail. A failing call still writes a decoy into its
// out-parameter, a value that changes the encoder visibly if it is used, so
// tests see an extension that ignores the failure instead of guessing.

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
FREObject makeByteArray(std::vector<uint8_t> bytes);

std::optional<bool> booleanOf(FREObject object);
std::optional<double> numberOf(FREObject object);
const std::vector<uint8_t>& bytesOf(FREObject byteArray);
std::string describe(FREObject object);

// The nth call of this kind from now on (1 = the next) fails.
void failCall(Call call, unsigned nth = 1);
unsigned pendingFailures();

unsigned acquireCount();
// Byte arrays acquired and not yet released.
unsigned heldCount();
// Releases of byte arrays that were not held.
unsigned strayReleaseCount();

// Drops every value, pending failure and count.
void reset();

}  // namespace testruntime
