#pragma once

// Taking back the bytes that a failed run of writes left in the encoder's
// stream: a std::stringstream that cannot grow swallows the bad_alloc into
// its badbit and may keep part of what was being written. Internal to the
// core: not installed.

#include <sstream>

// Where a stream stood before a run of writes: its write position, where
// the writes append, and its read position.
struct StreamMark {
    std::streamoff write = 0;
    std::streamoff read = 0;
};

// The mark of a good stream; false, with nothing changed, when the stream
// is not good, since it would then take no writes.
bool markStream(std::stringstream& stream, StreamMark& mark);

// Puts the stream back to `mark` after failed writes: its state cleared,
// every byte from mark.write on dropped, both positions as they were. False
// when the bytes could not be dropped (the positions are restored anyway).
bool rewindStream(std::stringstream& stream, const StreamMark& mark);

// The two ways in which rewindStream drops the bytes, tried in this order.
// In place: the buffer's own pointers move back, which needs no memory and
// works where the standard library keeps the content's end in them, as
// libstdc++ does; false, with the pointers to be set again, elsewhere.
bool cutInPlace(std::stringstream& stream, std::streamoff end);
// By copy: the first `end` bytes are copied and installed as the content,
// into the capacity the stream already has; needs `end` bytes of memory for
// a moment, and false when they cannot be had.
bool cutByCopy(std::stringstream& stream, std::streamoff end);
