#include "encoder/StreamRewind.h"

#include <new>
#include <string>

namespace {

// The buffer's protected pointer operations, reached as the language allows
// from outside: through member pointers named in a derived class.
struct BufferPointers : std::stringbuf {
    static char* readStart(std::stringbuf& buffer) { return (buffer.*&BufferPointers::eback)(); }
    static void setReadArea(std::stringbuf& buffer, char* start, char* next, char* end) {
        (buffer.*&BufferPointers::setg)(start, next, end);
    }
};

bool seekTo(std::stringbuf& buffer, std::streamoff offset, std::ios::openmode which) {
    return buffer.pubseekpos(offset, which) == std::streampos(offset);
}

}  // namespace

bool markStream(std::stringstream& stream, StreamMark& mark) {
    if (!stream.good()) return false;
    mark.write = stream.tellp();
    mark.read = stream.tellg();
    return stream.good();
}

bool cutInPlace(std::stringstream& stream, std::streamoff end) {
    std::stringbuf& buffer = *stream.rdbuf();
    // An empty stream may have no buffer to point into; emptying needs none.
    if (end == 0) {
        buffer.str(std::string());
        return true;
    }
    char* const start = BufferPointers::readStart(buffer);
    if (!start || !seekTo(buffer, end, std::ios::out)) return false;
    // The content ends at the further of the write position and the end of
    // the read area; both are now at `end`.
    BufferPointers::setReadArea(buffer, start, start, start + end);
    return buffer.pubseekoff(0, std::ios::end, std::ios::out) == std::streampos(end);
}

bool cutByCopy(std::stringstream& stream, std::streamoff end) {
    std::stringbuf& buffer = *stream.rdbuf();
    try {
        std::string kept(static_cast<size_t>(end), '\0');
        if (!seekTo(buffer, 0, std::ios::in) || buffer.sgetn(&kept[0], end) != end) return false;
        buffer.str(kept);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return seekTo(buffer, end, std::ios::out);
}

bool rewindStream(std::stringstream& stream, const StreamMark& mark) {
    stream.clear();
    const bool cut = cutInPlace(stream, mark.write) || cutByCopy(stream, mark.write);
    std::stringbuf& buffer = *stream.rdbuf();
    const bool positioned = seekTo(buffer, mark.write, std::ios::out) && seekTo(buffer, mark.read, std::ios::in);
    return cut && positioned;
}
