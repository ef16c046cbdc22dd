// Every fast path against its plain reference on the same input: contest
// and the neighbourhood moves of each kernel set on a network made from the
// input, training on an image made from it, colour lookups in the trained
// and the made network, the buffered LZW coder, the whole frame with the
// plain path forced against the dispatched kernels, and the lookups again
// in runs and with colours that share cache slots. Stops at the first
// difference, naming the kernel set and the values.

#include <cstdint>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "KernelDiff.h"

namespace {

using kerneldiff::NetworkState;
using kerneldiff::Sample;

constexpr int32_t kLargest = 255 << NeuQuant::colorShift;

void check(const std::string& difference) {
    if (!difference.empty()) fuzzFail(difference);
}

// Components anywhere in 0..4080 (only 0 and 4080, or a few colours over
// again, for ties), frequencies anywhere training takes them and biases in
// step with them.
NetworkState networkFrom(FuzzInput& input) {
    const uint32_t layout = input.range(0, 2);
    const uint32_t distinct = input.range(1, 256);
    NetworkState state;
    for (int i = 0; i < 256; ++i) {
        const int source = static_cast<int>(static_cast<uint32_t>(i) % distinct);
        for (int c = 0; c < 3; ++c) {
            if (source != i) {
                state.neurons[i][c] = state.neurons[source][c];
            } else if (layout == 0) {
                state.neurons[i][c] = (input.byte() & 1) ? kLargest : 0;
            } else {
                state.neurons[i][c] = static_cast<int32_t>(input.range(0, kLargest));
            }
        }
        state.frequencies[i] = static_cast<int32_t>(input.range(0, 70000));
        state.biases[i] = static_cast<int32_t>(input.range(0, 1 << 21)) - (1 << 20) - state.frequencies[i] * 1024;
    }
    return state;
}

Sample sampleFrom(FuzzInput& input) {
    return {static_cast<int32_t>(input.byte()) << 4, static_cast<int32_t>(input.byte()) << 4,
            static_cast<int32_t>(input.byte()) << 4};
}

void sortForLookups(NeuQuant& quantizer) {
    quantizer.unbiasnet();
    quantizer.inxbuild();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput input(data, size);

    const NetworkState state = networkFrom(input);
    std::vector<Sample> samples(input.range(1, 64));
    for (Sample& sample : samples) sample = sampleFrom(input);
    check(kerneldiff::diffContest(state, samples));
    const int32_t rate = static_cast<int32_t>(input.range(1, NeuQuant::initialRate));
    const int32_t reach = static_cast<int32_t>(input.range(0, 32));
    check(kerneldiff::diffMove(state, rate, reach, static_cast<int32_t>(input.range(0, 255)), sampleFrom(input)));

    // Small frames keep a run fast; the kernels see every size class of
    // training (below and above the small-image limit) all the same.
    const int32_t width = static_cast<int32_t>(input.range(1, 32));
    const int32_t height = static_cast<int32_t>(input.range(1, 32));
    const int32_t quality = static_cast<int32_t>(input.range(1, 40));
    const std::vector<uint8_t> rgb = input.bytes(static_cast<size_t>(width) * height * 3);
    check(kerneldiff::diffTraining(rgb, quality));

    std::vector<uint8_t> colours = input.bytes(3 * input.range(1, 256));
    colours.insert(colours.end(), rgb.begin(), rgb.end());
    NeuQuant trained(rgb.data(), rgb.size(), quality);
    trained.learn();
    sortForLookups(trained);
    check(kerneldiff::diffLookup(trained, colours));
    NeuQuant made(nullptr, 0, 1);
    kerneldiff::load(made, state);
    sortForLookups(made);
    check(kerneldiff::diffLookup(made, colours));

    const int32_t depth = static_cast<int32_t>(input.range(1, 8));
    std::vector<uint8_t> indices = input.bytes(static_cast<size_t>(width) * height * input.range(1, 16));
    for (uint8_t& index : indices) index = static_cast<uint8_t>(index & ((1 << (depth < 2 ? 2 : depth)) - 1));
    check(kerneldiff::diffLzw(static_cast<int32_t>(indices.size() / static_cast<size_t>(height)), height, indices,
                              depth));

    kerneldiff::Animation animation;
    animation.width = width;
    animation.height = height;
    animation.quality = quality;
    animation.transparent = input.u32() & 0xFFFFFF;
    for (uint32_t frames = input.range(1, 3); frames > 0; --frames) {
        animation.frames.push_back(input.bytes(static_cast<size_t>(width) * height * 4));
    }
    check(kerneldiff::diffEncode(animation));

    // The lookup colours again in runs, some beside another colour of
    // their cache slot, so that runs and evictions straddle the batches in
    // which the cache is probed.
    std::vector<uint8_t> runs;
    for (size_t at = 0; at + 3 <= colours.size() && at < 3 * 64; at += 3) {
        const uint32_t colour =
            static_cast<uint32_t>(colours[at]) << 16 | static_cast<uint32_t>(colours[at + 1]) << 8 | colours[at + 2];
        kerneldiff::appendColour(runs, colour, input.range(1, 9));
        if (input.byte() & 1) kerneldiff::appendColour(runs, kerneldiff::collidingColour(colour), input.range(1, 4));
    }
    check(kerneldiff::diffLookup(trained, runs));
    check(kerneldiff::diffLookup(made, runs));
    return 0;
}
