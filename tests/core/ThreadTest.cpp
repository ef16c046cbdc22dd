// The library in threads of a program that links it: every thread carries
// the library's static thread-local storage, so it must stay small, and a
// thread with a small stack must be able to start and encode.

#include <gtest/gtest.h>
#include <link.h>
#include <pthread.h>

#include <cstring>
#include <string>
#include <vector>

#include "Images.h"
#include "encoder/Flickerloom.h"
#include "encoder/QuantizedFrame.h"

namespace {

constexpr uint32_t kWidth = 96;
constexpr uint32_t kHeight = 64;

struct Encoded {
    std::string added;      // through addFrame
    std::string quantized;  // through QuantizedFrame and addQuantizedFrame
};

Encoded encodeFrame() {
    const std::vector<uint8_t> host = hostFrame(noiseImage(kWidth, kHeight, 7));
    Encoded encoded;
    Flickerloom encoder;
    if (encoder.start() && encoder.addFrame(host.data(), kWidth * kHeight, kWidth, kHeight) && encoder.finish()) {
        encoded.added = encoder.getStream()->str();
    }
    QuantizedFrame frame;
    QuantizedFrame::Scratch scratch;
    if (encoder.start() && frame.quantize(host.data(), kWidth * kHeight, 10, 0, scratch) &&
        frame.encodeImageData(kWidth, kHeight, scratch) && encoder.addQuantizedFrame(frame, kWidth, kHeight) &&
        encoder.finish()) {
        encoded.quantized = encoder.getStream()->str();
    }
    return encoded;
}

void* encodeInThread(void* result) {
    *static_cast<Encoded*>(result) = encodeFrame();
    return nullptr;
}

// The static TLS block of the program itself, which holds the library's.
int programTlsSize(dl_phdr_info* info, size_t, void* size) {
    // The program is the first object listed, under an empty name.
    if (info->dlpi_name && info->dlpi_name[0] != '\0') return 0;
    for (ElfW(Half) k = 0; k < info->dlpi_phnum; ++k) {
        if (info->dlpi_phdr[k].p_type == PT_TLS) *static_cast<size_t*>(size) = info->dlpi_phdr[k].p_memsz;
    }
    return 1;
}

TEST(Threads, ThreadWithA64KiBStackStartsAndEncodesTheSameBytes) {
    const Encoded want = encodeFrame();
    ASSERT_FALSE(want.added.empty());
    ASSERT_EQ(want.quantized, want.added);

    pthread_attr_t attributes;
    ASSERT_EQ(pthread_attr_init(&attributes), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attributes, 64 * 1024), 0);
    Encoded have;
    pthread_t thread;
    const int created = pthread_create(&thread, &attributes, encodeInThread, &have);
    pthread_attr_destroy(&attributes);
    ASSERT_EQ(created, 0) << "have pthread_create failing with \"" << std::strerror(created)
                          << "\" for a 64 KiB stack, want a thread";
    ASSERT_EQ(pthread_join(thread, nullptr), 0);
    EXPECT_TRUE(have.added == want.added) << "addFrame in the small thread: have " << have.added.size()
                                          << " bytes, want the " << want.added.size() << " of the main thread";
    EXPECT_TRUE(have.quantized == want.added) << "addQuantizedFrame in the small thread: have "
                                              << have.quantized.size() << " bytes, want the " << want.added.size()
                                              << " of the main thread";
}

TEST(Threads, StaticThreadLocalStorageStaysSmall) {
    size_t size = 0;
    dl_iterate_phdr(programTlsSize, &size);
    EXPECT_LE(size, 4096u) << "have " << size
                           << " bytes of static TLS in a program linking the library, want 4 KiB at most";
}

}  // namespace
