#include "FileMapping.h"

#include <sys/mman.h>
#include <unistd.h>

#include <utility>

namespace {

// Whole pages from the one holding `bytes` through the one holding the last
// byte, as the calls on pages need them.
void pagesAround(const uint8_t* bytes, size_t length, void*& pages, size_t& pagesLength) {
    const auto pageSize = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const auto first = reinterpret_cast<uintptr_t>(bytes) & ~(pageSize - 1);
    const auto end = (reinterpret_cast<uintptr_t>(bytes) + length + pageSize - 1) & ~(pageSize - 1);
    pages = reinterpret_cast<void*>(first);
    pagesLength = end - first;
}

}  // namespace

FileMapping::FileMapping(int descriptor, uint64_t length) {
    if (length == 0 || length > SIZE_MAX) return;
    void* pages = mmap(nullptr, static_cast<size_t>(length), PROT_READ, MAP_SHARED, descriptor, 0);
    if (pages == MAP_FAILED) return;
    start = static_cast<uint8_t*>(pages);
    mappedLength = static_cast<size_t>(length);
}

FileMapping::~FileMapping() {
    if (start) munmap(start, mappedLength);
}

FileMapping::Range FileMapping::take(uint64_t offset, size_t length) const {
    if (empty() || offset > mappedLength || length > mappedLength - offset) return {};
    const uint8_t* bytes = start + offset;
    void* pages = nullptr;
    size_t pagesLength = 0;
    pagesAround(bytes, length, pages, pagesLength);
    // One call for every page; it fails for a page past the end of the file.
    if (madvise(pages, pagesLength, MADV_POPULATE_READ) != 0) return {};
    return Range(bytes, length, start);
}

FileMapping::Range::Range(Range&& other) noexcept
    : bytes(std::exchange(other.bytes, nullptr)), length(std::exchange(other.length, 0)),
      mappingStart(std::exchange(other.mappingStart, nullptr)) {}

FileMapping::Range& FileMapping::Range::operator=(Range&& other) noexcept {
    if (this != &other) {
        reset();
        bytes = std::exchange(other.bytes, nullptr);
        length = std::exchange(other.length, 0);
        mappingStart = std::exchange(other.mappingStart, nullptr);
    }
    return *this;
}

void FileMapping::Range::reset() {
    if (!bytes) return;
    // The pages stay in the page cache; a neighbouring range that shares an
    // edge page with this one simply maps that page again when it reads it.
    // The kernel maps pages around each one read, earlier ones among them,
    // so everything from the mapping's start goes: otherwise those strays
    // pile up over a long clip. Stretches already let go cost next to
    // nothing to go over.
    void* pages = nullptr;
    size_t pagesLength = 0;
    pagesAround(bytes, length, pages, pagesLength);
    const uintptr_t end = reinterpret_cast<uintptr_t>(pages) + pagesLength;
    madvise(const_cast<uint8_t*>(mappingStart), end - reinterpret_cast<uintptr_t>(mappingStart), MADV_DONTNEED);
    bytes = nullptr;
    length = 0;
}
