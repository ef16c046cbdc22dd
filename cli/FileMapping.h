#pragma once

// A whole file seen through one read-only mapping, so that raw frames are
// read in place: no copy out of the page cache and no memory to copy into.
// A range of it comes into memory when taken and leaves when let go, with
// every page before it, so memory holds only the frames in use however long
// the file. Meant for ranges taken one after another: a range still held
// when a later one is let go reads its pages in again from the page cache.

#include <cstddef>
#include <cstdint>

class FileMapping {
public:
    // The bytes of one range, taken in; lets them go when reset, replaced
    // or destroyed. Must not outlive the mapping it comes from.
    class Range {
    public:
        Range() = default;
        ~Range() { reset(); }
        Range(Range&& other) noexcept;
        Range& operator=(Range&& other) noexcept;
        Range(const Range&) = delete;
        Range& operator=(const Range&) = delete;

        bool empty() const { return bytes == nullptr; }
        // The first byte of the range; null while empty.
        const uint8_t* data() const { return bytes; }
        void reset();

    private:
        friend class FileMapping;
        Range(const uint8_t* bytes, size_t length, const uint8_t* mappingStart)
            : bytes(bytes), length(length), mappingStart(mappingStart) {}

        const uint8_t* bytes = nullptr;
        size_t length = 0;
        const uint8_t* mappingStart = nullptr;
    };

    // Maps the first `length` bytes of `descriptor`; empty when the system
    // cannot map the file.
    FileMapping(int descriptor, uint64_t length);
    ~FileMapping();
    FileMapping(const FileMapping&) = delete;
    FileMapping& operator=(const FileMapping&) = delete;

    bool empty() const { return start == nullptr; }

    // Brings the `length` bytes from `offset` into memory, all at once. Empty
    // when the mapping is, and when they are no longer all in the file (it
    // was cut short since it was measured), so that the caller reads them
    // instead and a missing page never surfaces later as SIGBUS. Safe on any
    // thread.
    Range take(uint64_t offset, size_t length) const;

private:
    uint8_t* start = nullptr;
    size_t mappedLength = 0;
};
