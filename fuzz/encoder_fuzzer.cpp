// Flickerloom driven straight: random settings, frames and calling orders,
// every result and every whole animation checked against AnimationModel.

#include "FuzzSupport.h"
#include "ModelledEncoder.h"

#include "encoder/Kernels.h"

#include <cstring>

namespace {

// Keeps one input from running for seconds.
constexpr int kMostCalls = 64;

int32_t nextSigned(FuzzInput& input)
{
    // Small values most of the time; any 32-bit value now and then.
    return (input.byte() & 7) == 0 ? static_cast<int32_t>(input.u32())
                                   : static_cast<int32_t>(input.range(0, 600)) - 100;
}

// Screen sides a frame can fill, and now and then any 32-bit value.
int32_t nextSide(FuzzInput& input)
{
    return (input.byte() & 7) == 0 ? static_cast<int32_t>(input.u32()) : static_cast<int32_t>(input.range(0, 64)) - 8;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzInput input(data, size);
    flickerloomForcePlainKernels(input.byte() & 1);
    ModelledEncoder encoder;
    for (int call = 0; call < kMostCalls && !input.empty(); ++call) {
        switch (input.byte() % 12) {
        case 0:
        case 1:
            encoder.start();
            break;
        case 2:
            encoder.finish();
            break;
        case 3:
        case 4: {
            const HostFrame frame = nextHostFrame(input);
            encoder.addFrame(frame.bytes.data(), frame.pixelCount, frame.width, frame.height);
            break;
        }
        case 5:
            encoder.drain();
            break;
        case 6:
            encoder.set([value = nextSigned(input)](auto& e) { e.setDelay(value); });
            break;
        case 7:
            encoder.set([value = nextSigned(input)](auto& e) { e.setRepeat(value); });
            break;
        case 8:
            encoder.set([value = nextSigned(input)](auto& e) { e.setDispose(value); });
            break;
        case 9:
            encoder.set([color = input.u32()](auto& e) { e.setTransparent(color); });
            break;
        case 10:
            encoder.set([value = nextSigned(input)](auto& e) { e.setQuality(value); });
            break;
        default: {
            if (input.byte() & 1) {
                const int32_t width = nextSide(input);
                const int32_t height = nextSide(input);
                encoder.set([=](auto& e) { e.setSize(width, height); });
            } else {
                float fps = 0;
                const uint32_t bits = input.u32();
                std::memcpy(&fps, &bits, sizeof fps);
                encoder.set([=](auto& e) { e.setFrameRate(fps); });
            }
            break;
        }
        }
    }
    encoder.finish();
    encoder.drain();
    flickerloomForcePlainKernels(false);
    return 0;
}
